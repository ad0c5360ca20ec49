/*
 * Turns a transaction and its sender's account into a fixed row of numbers, measured against
 * bounded in-memory history. extract reads that history and update_stats writes it, so a
 * transaction should be extracted before it is recorded, or it is compared with itself. Both share
 * counter_, a logical clock that extract advances by one per call and update_stats stamps onto
 * sender history; gaps and ages therefore count extractions, not seconds. Recent values and gas
 * prices are held twice, in arrival order for eviction and in ascending order for the percentile
 * and median. extract also keeps its latest rows for get_recent_sequence.
 */
#include "ai/features.h"

#include <algorithm>
#include <cmath>

#include "ai/exact.h"

namespace tessaron::ai {

using utils::BigInt;

namespace {

const BigInt kCoin = BigInt(1000000000000000000ULL);

bool is_contract_type(core::TxType t) {
  return t == core::TxType::CONTRACT_CREATE || t == core::TxType::CONTRACT_CALL;
}

double b2d(bool b) { return b ? 1.0 : 0.0; }
double i2d(std::int64_t v) { return static_cast<double>(v); }

// The magnitude is formed in unsigned arithmetic because negating the lowest __int128 would
// overflow. It is then rebuilt from two 64-bit halves: -5 gives m = 5, a high half of 0 and a low
// half of 5, and the sign is restored at the end.
BigInt from_int128(__int128 v) {
  bool neg = v < 0;
  unsigned __int128 m = neg ? static_cast<unsigned __int128>(0) - static_cast<unsigned __int128>(v)
                            : static_cast<unsigned __int128>(v);
  BigInt r = BigInt(static_cast<std::uint64_t>(m >> 64));
  r <<= 64;
  r += BigInt(static_cast<std::uint64_t>(m));
  return neg ? BigInt(-r) : r;
}

// Requires v > 0, since msb throws on zero and negative numbers; the caller tests the sign first.
// Values whose top bit is below 64 fit a machine word and skip the slower big-integer remainder.
bool divisible_by_coin(const BigInt& v) {
  if (boost::multiprecision::msb(v) < 64) {
    return static_cast<std::uint64_t>(v) % 1000000000000000000ULL == 0;
  }
  return v % kCoin == 0;
}

}  // namespace

// The position of each value is its meaning to consumers, so this order must match feature_names
// entry by entry. Booleans become 0 or 1 and integers are widened to double.
std::array<double, TransactionFeatures::kSize> TransactionFeatures::to_array() const {
  return {sender_balance_ratio,
          i2d(sender_nonce),
          sender_avg_value,
          sender_value_deviation,
          sender_tx_frequency,
          sender_age,
          i2d(sender_unique_recipients),
          sender_reputation,
          value_log,
          b2d(value_is_round),
          gas_price_ratio,
          total_cost_ratio,
          value_percentile,
          time_since_last_tx,
          hour_of_day,
          b2d(is_burst),
          mempool_wait_time,
          i2d(tx_type),
          b2d(has_data),
          i2d(data_size),
          b2d(is_contract_interaction),
          i2d(mempool_size),
          recent_block_fullness,
          network_tx_rate,
          gas_price_vs_median,
          i2d(pending_from_sender),
          sender_recipient_tx_count,
          sender_cluster_diversity,
          recipient_popularity,
          sender_tx_regularity,
          contract_call_ratio,
          value_entropy,
          incoming_outgoing_ratio,
          value_velocity,
          gas_efficiency};
}

std::vector<double> TransactionFeatures::to_vector() const {
  auto a = to_array();
  return std::vector<double>(a.begin(), a.end());
}

// The list is built once, on the first call, and the returned reference stays valid until the
// program ends. Reorder it only together with to_array.
const std::vector<std::string>& TransactionFeatures::feature_names() {
  static const std::vector<std::string> names = {"sender_balance_ratio",
                                                 "sender_nonce",
                                                 "sender_avg_value",
                                                 "sender_value_deviation",
                                                 "sender_tx_frequency",
                                                 "sender_age",
                                                 "sender_unique_recipients",
                                                 "sender_reputation",
                                                 "value_log",
                                                 "value_is_round",
                                                 "gas_price_ratio",
                                                 "total_cost_ratio",
                                                 "value_percentile",
                                                 "time_since_last_tx",
                                                 "hour_of_day",
                                                 "is_burst",
                                                 "mempool_wait_time",
                                                 "tx_type",
                                                 "has_data",
                                                 "data_size",
                                                 "is_contract_interaction",
                                                 "mempool_size",
                                                 "recent_block_fullness",
                                                 "network_tx_rate",
                                                 "gas_price_vs_median",
                                                 "pending_from_sender",
                                                 "sender_recipient_tx_count",
                                                 "sender_cluster_diversity",
                                                 "recipient_popularity",
                                                 "sender_tx_regularity",
                                                 "contract_call_ratio",
                                                 "value_entropy",
                                                 "incoming_outgoing_ratio",
                                                 "value_velocity",
                                                 "gas_efficiency"};
  return names;
}

// Appends the products after the base row, so the base indices do not move. The last product acts
// as a switch: total_cost_ratio passes through when the nonce is above 0 and becomes 0 otherwise.
std::vector<double> TransactionFeatures::to_extended_vector() const {
  std::vector<double> v = to_vector();
  v.push_back(sender_balance_ratio * value_log);
  v.push_back(b2d(is_burst) * sender_tx_frequency);
  v.push_back(gas_price_ratio * b2d(is_contract_interaction));
  v.push_back(total_cost_ratio * (sender_nonce > 0 ? 1.0 : 0.0));
  return v;
}

FeatureExtractor::FeatureExtractor() = default;

// Fills the features from the state before this transaction, then advances the clock and stores
// the row, so even a repeated call with the same transaction changes the extractor. A null account
// is treated as zero balance, zero nonce and reputation 1.
TransactionFeatures FeatureExtractor::extract(const core::Transaction& tx,
                                              const core::Account* account,
                                              std::int64_t mempool_size) {
  TransactionFeatures f;
  const BigInt& value = tx.value();
  BigInt balance = account ? account->balance : BigInt(0);
  std::int64_t nonce = account ? account->nonce : 0;
  double reputation = account ? account->ai_reputation : 1.0;

  // A missing or zero balance gives the fixed ratio 1.0 instead of a division by zero.
  f.sender_balance_ratio = balance > 0 ? exact_quotient(value, balance) : 1.0;
  f.sender_nonce = nonce;
  f.sender_reputation = reputation;

  const SenderHistory* hist = senders_.find(tx.sender());
  double value_d = exact_to_double(value);

  if (hist && !hist->values.empty()) {
    // Summing as BigInt keeps the total exact; rounding to double happens once, in the quotient.
    BigInt sum = 0;
    for (const BigInt& v : hist->values) sum += v;
    f.sender_avg_value = exact_quotient(sum, BigInt(hist->values.size()));
    if (f.sender_avg_value > 0) {
      // Relative distance from the average: an average of 100 and a value of 150 give 0.5. A zero
      // average leaves the default 0.
      f.sender_value_deviation = std::fabs(value_d - f.sender_avg_value) / f.sender_avg_value;
    }
  }

  if (hist && !hist->stamps.empty()) {
    const auto& st = hist->stamps;
    std::int64_t first = st.front();
    std::int64_t last = st.back();
    // Stamps are counter_ readings taken in order, so front is the oldest. Stamps 10, 12 and 14
    // give a span of 4 and a frequency of 3 / (4 / 3600) = 2700. Equal stamps give a span of 0 and
    // must not reach the division.
    std::int64_t span = last - first;
    if (st.size() >= 2 && span > 0) {
      f.sender_tx_frequency =
          i2d(static_cast<std::int64_t>(st.size())) / exact_quotient(span, 3600);
    }
    // When extract and update_stats alternate, the sender's previous transaction carries the
    // current counter_ if it was the last one seen, so the gap is 0; each other extraction in
    // between adds 1.
    f.time_since_last_tx = i2d(counter_ - last);
    f.sender_age = exact_quotient(counter_ - first, std::int64_t{3600});
  }

  if (hist) f.sender_unique_recipients = static_cast<std::int64_t>(hist->recipients.size());

  // Adding 1 maps a zero value to log10(1) = 0 instead of minus infinity; 999 gives 3.
  if (value >= 0) f.value_log = std::log10(exact_to_double(value + 1));
  // The sign test must come first, because divisible_by_coin cannot take zero.
  f.value_is_round = value > 0 && divisible_by_coin(value);

  f.gas_price_ratio = i2d(tx.gas_price()) / std::max(avg_gas_price_, 1.0);
  if (balance > 0) {
    // Both gas factors are widened before multiplying, so the product cannot overflow 64 bits.
    BigInt cost = value + BigInt(tx.gas_limit()) * BigInt(tx.gas_price());
    f.total_cost_ratio = exact_quotient(cost, balance);
  } else {
    f.total_cost_ratio = 1.0;
  }

  if (!recent_values_.empty()) {
    // Share of the recent window at or below this value: with 1, 2, 2, 5 recorded, a value of 2
    // gives 3 / 4 = 0.75.
    f.value_percentile = exact_quotient(static_cast<std::int64_t>(count_at_most(value)),
                                        static_cast<std::int64_t>(recent_values_.size()));
  }

  double ts = tx.timestamp().seconds();
  if (ts > 0 && std::isfinite(ts)) {
    // Keeps the seconds within a UTC day: 90000 leaves 3600, which is hour 1 and yields 1 / 24. A
    // timestamp that is not positive or not finite falls back to the counter modulo 24.
    double in_day = std::fmod(std::floor(ts), 86400.0);  // exact for integral doubles
    f.hour_of_day = std::floor(in_day / 3600.0) / 24.0;
  } else {
    f.hour_of_day = i2d(counter_ % 24) / 24.0;
  }

  if (hist) {
    // Counts the sender's stamps that lie fewer than 10 ticks back; five or more make a burst. The
    // same count is reported as pending_from_sender.
    std::int64_t recent = 0;
    for (std::int64_t s : hist->stamps) {
      if (counter_ - s < 10) ++recent;
    }
    f.is_burst = recent >= 5;
    f.pending_from_sender = recent;
  }

  f.tx_type = static_cast<std::int64_t>(tx.tx_type());
  f.has_data = !tx.data().empty();
  f.data_size = static_cast<std::int64_t>(tx.data().size());
  f.is_contract_interaction = is_contract_type(tx.tx_type());

  f.mempool_size = mempool_size;
  f.recent_block_fullness = avg_block_fullness_;
  f.network_tx_rate = network_tx_rate_;
  // Flooring the median at 1 keeps the divisor positive.
  f.gas_price_vs_median = i2d(tx.gas_price()) / i2d(std::max<std::int64_t>(median_gas_price_, 1));

  if (hist) {
    auto pc = hist->pair_counts.find(tx.recipient());
    if (pc != hist->pair_counts.end()) f.sender_recipient_tx_count = i2d(pc->second);
    // The floor of 1 protects the two divisions below. The recipient set stops growing at
    // kMaxSetMembers while tx_count does not, so 2000 transactions to 2000 recipients give a
    // diversity of 1000 / 2000 = 0.5.
    std::int64_t count = std::max<std::int64_t>(hist->tx_count, 1);
    f.sender_cluster_diversity =
        exact_quotient(static_cast<std::int64_t>(hist->recipients.size()), count);
    f.contract_call_ratio = exact_quotient(hist->contract_calls, count);
  }
  if (const RecipientHistory* rh = recipients_.find(tx.recipient())) {
    f.recipient_popularity = i2d(static_cast<std::int64_t>(rh->senders.size()));
  }

  if (hist && hist->stamps.size() >= 3) {
    const auto& st = hist->stamps;
    // n is the number of gaps, one less than the stamps. The gaps add up to last minus first, so
    // their mean needs no loop.
    std::int64_t n = static_cast<std::int64_t>(st.size()) - 1;
    double mean = exact_quotient(st.back() - st.front(), n);
    if (mean > 0) {
      utils::NeumaierSum sq;
      for (std::size_t i = 1; i < st.size(); ++i) {
        double d = i2d(st[i] - st[i - 1]) - mean;
        sq.add(d * d);
      }
      // Standard deviation of the gaps divided by their mean, so 0 means perfectly even spacing.
      // Stamps 0, 2 and 6 have gaps 2 and 4, mean 3, and give sqrt(2 / 2) / 3, about 0.33.
      f.sender_tx_regularity = std::sqrt(sq.result() / i2d(n)) / mean;
    }
  }

  if (hist && hist->values.size() >= 2) {
    BigInt total = 0;
    for (const BigInt& v : hist->values) total += boost::multiprecision::abs(v);
    if (total > 0) {
      double entropy = 0.0;
      for (const BigInt& v : hist->values) {
        // Each value's share of the total serves as a probability; absolute values keep the shares
        // non-negative. Four equal values give 2 bits. Zero shares are skipped because log2(0) is
        // infinite.
        double p = exact_quotient(boost::multiprecision::abs(v), total);
        if (p > 0) entropy -= p * std::log2(p);
      }
      f.value_entropy = entropy;
    }
  }

  {
    BigInt received = 0;
    // The sender's own income is filed under its address as a recipient, hence the lookup in the
    // other map.
    if (const RecipientHistory* own = recipients_.find(tx.sender_address().to_bytes())) {
      received = own->total_received;
    }
    BigInt sent = hist ? hist->total_sent : BigInt(0);
    f.incoming_outgoing_ratio = exact_quotient(received, sent > 1 ? sent : BigInt(1));
  }

  if (hist && hist->values.size() >= 2 && hist->stamps.size() >= 2) {
    std::int64_t span = hist->stamps.back() - hist->stamps.front();
    if (span > 0) {
      // The spread is put on a log scale before dividing by the span: values from 1 to 1000 over 6
      // ticks give log10(1000) / 6 = 0.5.
      auto [lo, hi] = std::minmax_element(hist->values.begin(), hist->values.end());
      f.value_velocity = std::log10(exact_to_double((*hi - *lo) + 1)) / i2d(span);
    }
  }

  f.gas_efficiency = tx.gas_limit() > 0 ? 1.0 : 0.0;

  // Advanced only after every feature has read the clock, so the whole row sees one moment.
  ++counter_;
  sequence_.push_back(f.to_vector());
  while (sequence_.size() > kMaxSequence) sequence_.pop_front();
  return f;
}

// Records a transaction in the recent windows and in both per-address histories. It does not move
// counter_, so calls without an extract between them share a stamp.
void FeatureExtractor::update_stats(const core::Transaction& tx) {
  const BigInt& value = tx.value();
  std::int64_t gp = tx.gas_price();

  recent_values_.push_back(value);
  sorted_insert(value);
  if (recent_values_.size() > kRecentWindow) {
    // Erase from the sorted copy before pop_front, because the argument is a reference to the
    // element about to be destroyed.
    sorted_erase(recent_values_.front());
    recent_values_.pop_front();
  }
  recent_gas_prices_.push_back(gp);
  // The 128-bit running sum cannot overflow with a window of 64-bit prices, and it avoids adding
  // up the window on each call.
  gas_price_sum_ += gp;
  sorted_gas_prices_.insert(
      std::upper_bound(sorted_gas_prices_.begin(), sorted_gas_prices_.end(), gp), gp);
  if (recent_gas_prices_.size() > kRecentWindow) {
    std::int64_t old = recent_gas_prices_.front();
    recent_gas_prices_.pop_front();
    gas_price_sum_ -= old;
    sorted_gas_prices_.erase(
        std::lower_bound(sorted_gas_prices_.begin(), sorted_gas_prices_.end(), old));
  }
  std::int64_t n = static_cast<std::int64_t>(recent_gas_prices_.size());
  // Below 2^62 in magnitude the sum fits an int64 and can be divided without building big
  // integers.
  constexpr __int128 kExact = static_cast<__int128>(1) << 62;
  if (gas_price_sum_ < kExact && gas_price_sum_ > -kExact) {
    avg_gas_price_ = exact_quotient(static_cast<std::int64_t>(gas_price_sum_), n);
  } else {
    avg_gas_price_ = exact_quotient(from_int128(gas_price_sum_), BigInt(n));
  }
  // n is at least 1 here because a price was just added, so the index is valid. Prices 1, 3, 5, 7
  // give index 2, which is 5.
  median_gas_price_ = sorted_gas_prices_[static_cast<std::size_t>(n / 2)];

  SenderHistory& h = senders_[tx.sender()];
  // Stamps and values are pushed and trimmed together under one limit, so both deques have the
  // same length and cover the same transactions.
  h.stamps.push_back(counter_);
  if (h.stamps.size() > kPerSenderHistory) h.stamps.pop_front();
  h.values.push_back(value);
  if (h.values.size() > kPerSenderHistory) h.values.pop_front();

  if (h.recipients.size() < kMaxSetMembers) h.recipients.insert(tx.recipient());
  RecipientHistory& r = recipients_[tx.recipient()];
  if (r.senders.size() < kMaxSetMembers) r.senders.insert(tx.sender());

  // These totals and counts cover the whole time the address is tracked, unlike the trimmed deques
  // above.
  h.total_sent += value;
  r.total_received += value;
  h.tx_count += 1;
  if (is_contract_type(tx.tx_type())) h.contract_calls += 1;
  auto pc = h.pair_counts.find(tx.recipient());
  if (pc != h.pair_counts.end()) {
    pc->second += 1;
  } else if (h.pair_counts.size() < kMaxSetMembers) {
    h.pair_counts.emplace(tx.recipient(), 1);
  }

  // h and r refer into these maps, so entries are dropped only after their last use. A call adds
  // at most one key to each map, which makes one pop enough.
  if (senders_.size() > MAX_TRACKED_SENDERS) senders_.pop_front();
  if (recipients_.size() > kMaxTrackedRecipients) recipients_.pop_front();
}

void FeatureExtractor::sorted_insert(const BigInt& v) {
  __int128 x;
  if (to_int128(v, x)) {
    sorted_small_.insert(std::upper_bound(sorted_small_.begin(), sorted_small_.end(), x), x);
  } else {
    sorted_big_.insert(std::upper_bound(sorted_big_.begin(), sorted_big_.end(), v), v);
  }
}

// The value must be present: lower_bound would otherwise find another element or the end. The same
// fit test as in sorted_insert leads to the same vector, and removing any one of several equal
// values is enough.
void FeatureExtractor::sorted_erase(const BigInt& v) {
  __int128 x;
  if (to_int128(v, x)) {
    sorted_small_.erase(std::lower_bound(sorted_small_.begin(), sorted_small_.end(), x));
  } else {
    sorted_big_.erase(std::lower_bound(sorted_big_.begin(), sorted_big_.end(), v));
  }
}

// Combines the two sorted vectors. A value too large for 128 bits is above everything in
// sorted_small_ if positive and below it if negative. sorted_big_ is searched in each case, since
// it may hold very negative values that count too.
std::size_t FeatureExtractor::count_at_most(const BigInt& v) const {
  __int128 x;
  std::size_t n = 0;
  if (to_int128(v, x)) {
    n = static_cast<std::size_t>(std::upper_bound(sorted_small_.begin(), sorted_small_.end(), x) -
                                 sorted_small_.begin());
  } else if (v > 0) {
    n = sorted_small_.size();  // every 128-bit value lies below
  }
  n += static_cast<std::size_t>(std::upper_bound(sorted_big_.begin(), sorted_big_.end(), v) -
                                sorted_big_.begin());
  return n;
}

// The figures stay in force for each later extract until the next call replaces them.
void FeatureExtractor::update_network_stats(double tx_rate, double block_fullness) {
  network_tx_rate_ = tx_rate;
  avg_block_fullness_ = block_fullness;
}

std::vector<std::vector<double>> FeatureExtractor::get_recent_sequence(
    std::size_t max_length) const {
  // Returns the newest n rows, oldest first. A request beyond the stored length yields all rows,
  // and 0 yields none.
  std::size_t n = std::min(max_length, sequence_.size());
  return std::vector<std::vector<double>>(sequence_.end() - static_cast<std::ptrdiff_t>(n),
                                          sequence_.end());
}

}  // namespace tessaron::ai
