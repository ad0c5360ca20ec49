/*
 * Scores a transaction between 0 and 1 for signs of sandwiching, front-running and gas price
 * escalation. An index groups the pending entries by recipient and prepares their price minima, so
 * the two rules that read the pending set need not compare every pair. The third rule reads the
 * sender's own recorded history. The highest rule score stands unless the optional network raises
 * it. The transaction joins the history only after scoring, so it never counts as its own past.
 */
#include "ai/mev.h"

#include <algorithm>
#include <cstdint>
#include <exception>

#include "ai/exact.h"
#include "utils/logging.h"

namespace tessaron::ai {

namespace {

utils::Logger& logger() { return utils::get_logger("ai.mev"); }

bool is_contract_type(core::TxType t) {
  return t == core::TxType::CONTRACT_CREATE || t == core::TxType::CONTRACT_CALL;
}

}  // namespace

namespace {

using TwoLow = PendingIndex::Group::TwoLow;
using Low = PendingIndex::Group::Low;

// An empty slot never wins, and on equal prices the earlier candidate stays.
bool lower(const Low& a, const Low& b) { return a.has && (!b.has || a.gp < b.gp); }

// Keeps the two lowest prices of different senders, so that leaving out any one sender still gives
// the lowest price of the rest. Merging {10 from A, 12 from B} with {11 from A, 15 from C} gives
// 10 from A and 12 from B; the 11 is passed over because A already holds first place.
TwoLow merge(const TwoLow& a, const TwoLow& b) {
  const Low* cands[4] = {&a.first, &a.second, &b.first, &b.second};
  TwoLow r;
  for (const Low* c : cands) {
    if (lower(*c, r.first)) r.first = *c;
  }
  if (!r.first.has) return r;
  for (const Low* c : cands) {
    if (c->has && *c->sender != *r.first.sender && lower(*c, r.second)) r.second = *c;
  }
  return r;
}

}  // namespace

// Builds every group in two passes: the first sorts entries into groups, the second orders them
// and derives the minima. Groups keep positions and sender pointers into the pending transactions,
// so those must outlive the index and stay where they are.
PendingIndex::PendingIndex(std::span<const core::Transaction> pending)
    : pending_(pending),
      arena_(std::max<std::size_t>(1024, 256 * pending.size())),
      groups_(&arena_) {
  for (std::size_t i = 0; i < pending.size(); ++i) {
    const core::Transaction& p = pending[i];
    Group& g = groups_.try_emplace(key(p.recipient())).first->second;
    g.by_sender[key(p.sender())].push_back(i);
    if (g.first_entries.size() < Group::kFirstEntries) g.first_entries.push_back(i);
    if (p.tx_type() == core::TxType::CONTRACT_CALL) g.calls_by_value.push_back(i);
  }
  for (auto& [recipient, g] : groups_) {
    auto& calls = g.calls_by_value;
    // Ordering by value turns a band of values into one contiguous run of positions, which the
    // binary searches in front_running_score depend on.
    std::stable_sort(calls.begin(), calls.end(), [&](std::size_t a, std::size_t b) {
      return pending[a].value() < pending[b].value();
    });
    // The leaf count is rounded up to a power of two, with the root at 1 and the children of k at
    // 2k and 2k+1. Three calls give 4 leaves and 8 slots: the calls sit in 4 to 6, and 7 stays
    // empty and loses every merge.
    g.leaves = 1;
    while (g.leaves < calls.size()) g.leaves <<= 1;
    g.tree.assign(2 * g.leaves, {});
    for (std::size_t k = 0; k < calls.size(); ++k) {
      const core::Transaction& p = pending[calls[k]];
      g.tree[g.leaves + k].first = Low{true, p.gas_price(), &p.sender()};
    }
    // Runs from the highest inner node down, because a parent needs both children finished.
    for (std::size_t k = g.leaves - 1; k >= 1; --k) {
      g.tree[k] = merge(g.tree[2 * k], g.tree[2 * k + 1]);
    }
    bool first = true;
    for (auto& [sender, idx] : g.by_sender) {
      std::stable_sort(idx.begin(), idx.end(), [&](std::size_t a, std::size_t b) {
        return pending[a].gas_price() > pending[b].gas_price();
      });
      // The sort above puts the highest price first, so the last entry is this sender's lowest.
      std::int64_t low = pending[idx.back()].gas_price();
      // Tracks the lowest price and the lowest among the remaining senders. Sender lows of 30, 20
      // and 25 give a minimum of 30, then 20 with second 30, then 20 with second 25.
      if (first || low < g.min_gp) {
        if (!first) {
          // The old minimum belongs to another sender: it becomes the second.
          if (!g.has_second || g.min_gp < g.second_min_gp) g.second_min_gp = g.min_gp;
          g.has_second = true;
        }
        g.min_gp = low;
        g.min_sender = &pending[idx.front()].sender();
        first = false;
      } else if (!g.has_second || low < g.second_min_gp) {
        g.second_min_gp = low;
        g.has_second = true;
      }
    }
  }
}

// Merges the tree nodes that cover call positions lo up to but not including hi. With 4 leaves,
// the range 1 to 3 starts as nodes 5 and 7, takes nodes 5 and 6, and stops when both ends reach 3.
PendingIndex::Group::TwoLow PendingIndex::Group::query(std::size_t lo, std::size_t hi) const {
  TwoLow left;
  TwoLow right;
  for (lo += leaves, hi += leaves; lo < hi; lo >>= 1, hi >>= 1) {
    if (lo & 1) left = merge(left, tree[lo++]);
    if (hi & 1) right = merge(tree[--hi], right);
  }
  return merge(left, right);
}

const PendingIndex::Group* PendingIndex::group(const utils::Bytes& recipient) const {
  auto it = groups_.find(key(recipient));
  return it == groups_.end() ? nullptr : &it->second;
}

MEVDetector::MEVDetector(const utils::Clock& clock, const LearnedNetworks& networks)
    : clock_(clock) {
  net_ = build_optional<LearnedTemporalNet>([&] { return networks.make_temporal_attention(); });
}

namespace {

// Lowest gas price among senders other than `sender` in the group, when any.
bool other_min(const PendingIndex::Group& g, const utils::Bytes& sender, std::int64_t& out) {
  // A group exists only if it has an entry, so the minimum's sender is set here.
  if (*g.min_sender != sender) {
    out = g.min_gp;
    return true;
  }
  if (!g.has_second) return false;
  out = g.second_min_gp;
  return true;
}

}  // namespace

// The plain reading is a maximum over attacker x victim pairs; both tests are monotone in the
// prices, so the highest attacker price against the lowest victim price decides.
double MEVDetector::sandwich_score(const core::Transaction& tx, const PendingIndex& pending) const {
  const PendingIndex::Group* g = pending.group(tx.recipient());
  if (!g) return 0.0;
  auto own = g->by_sender.find(PendingIndex::key(tx.sender()));
  if (own == g->by_sender.end()) return 0.0;
  const utils::Bytes& hash = tx.tx_hash();
  bool found = false;
  std::int64_t attacker_max = 0;
  // The transaction itself may be among the pending entries, so it is skipped by hash; a sender
  // with no second entry to this recipient scores 0.
  for (std::size_t i : own->second) {  // highest price first
    if (pending.pending()[i].tx_hash() != hash) {
      attacker_max = pending.pending()[i].gas_price();
      found = true;
      break;
    }
  }
  if (!found) return 0.0;
  std::int64_t victim_min;
  if (!other_min(*g, tx.sender(), victim_min)) return 0.0;
  double limit = static_cast<double>(victim_min) * 1.5;
  // With a lowest victim price of 100 the limit is 150: another own entry at 160 gives 0.8, and
  // one at 120 gives 0.5 if this transaction is itself at 150 or less.
  if (int_greater(attacker_max, limit) || int_greater(tx.gas_price(), limit)) return 0.8;
  if (attacker_max > victim_min) return 0.5;
  return 0.0;
}

// Looks first for a cheaper call of similar value from another sender, then falls back to
// comparing gas prices across the whole group.
double MEVDetector::front_running_score(const core::Transaction& tx,
                                        const PendingIndex& pending) const {
  const PendingIndex::Group* g = pending.group(tx.recipient());
  if (!g) return 0.0;
  double score = 0.0;
  std::int64_t gp = tx.gas_price();
  if (tx.tx_type() == core::TxType::CONTRACT_CALL && !g->calls_by_value.empty()) {
    // |value - v| < band holds on one run of the value-sorted calls; its ends are found by
    // binary search, and the run's lowest price of another sender decides.
    const utils::BigInt& value = tx.value();
    // The band is a tenth of the value: for 1000, calls from 901 to 1099 match.
    double band = exact_to_double(value) * 0.1;
    const auto& calls = g->calls_by_value;
    auto v = [&](std::size_t i) -> const utils::BigInt& { return pending.pending()[i].value(); };
    auto lo = std::partition_point(calls.begin(), calls.end(),
                                   [&](std::size_t i) { return !int_less(value - v(i), band); });
    auto hi = std::partition_point(calls.begin(), calls.end(),
                                   [&](std::size_t i) { return int_less(v(i) - value, band); });
    // A zero value makes the band zero, and lo can then lie beyond hi, so the query must not run.
    if (lo < hi) {
      TwoLow r = g->query(static_cast<std::size_t>(lo - calls.begin()),
                          static_cast<std::size_t>(hi - calls.begin()));
      // If the cheapest call in the run is the sender's own, the second slot holds the cheapest
      // from someone else, or is empty.
      const Low& other = (r.first.has && *r.first.sender != tx.sender()) ? r.first : r.second;
      if (other.has && other.gp < gp) return 0.8;
    }
  }
  std::int64_t low;
  if (other_min(*g, tx.sender(), low) && low < gp) {
    // Against a lowest price of 100, a price of 600 gives 0.7, 300 gives 0.4 and 150 gives 0.
    // Raising the divisor to at least 1 avoids dividing by zero.
    double ratio = static_cast<double>(gp) / static_cast<double>(std::max<std::int64_t>(low, 1));
    if (ratio > 5) {
      score = 0.7;
    } else if (ratio > 2) {
      score = 0.4;
    }
  }
  return score;
}

double MEVDetector::gas_escalation_score(const core::Transaction& tx) const {
  const auto* seq = sender_sequences_.find(tx.sender());
  if (!seq || seq->empty()) return 0.0;
  std::size_t n = std::min<std::size_t>(10, seq->size());
  std::vector<std::int64_t> recent;
  recent.reserve(n);
  for (std::size_t i = seq->size() - n; i < seq->size(); ++i)
    recent.push_back((*seq)[i]->gas_price);
  // Ten 64-bit prices can add up to more than 64 bits hold, so the sum is wider and big integers
  // take over when it does not fit.
  __int128 sum = 0;
  for (auto p : recent) sum += p;
  double avg;
  if (sum >= INT64_MIN && sum <= INT64_MAX) {
    avg = exact_quotient(static_cast<std::int64_t>(sum), static_cast<std::int64_t>(n));
  } else {
    utils::BigInt s = 0;
    for (auto p : recent) s += p;
    avg = exact_quotient(s, utils::BigInt(n));
  }
  double score = 0.0;
  if (avg > 0 && int_greater(tx.gas_price(), avg * 10)) score = std::max(score, 0.5);
  if (recent.size() >= 3) {
    bool rising = true;
    for (std::size_t i = 0; i + 1 < recent.size(); ++i)
      rising = rising && recent[i] < recent[i + 1];
    // Judges recorded prices only, not the current one: 10, 30, 60 rises at each step and 60
    // exceeds 5 times 10, giving 0.6. The wide product cannot overflow.
    if (rising &&
        static_cast<__int128>(recent.back()) > static_cast<__int128>(recent.front()) * 5) {
      score = std::max(score, 0.6);
    }
  }
  return score;
}

// Builds an index for this one call; when scoring several transactions against the same pending
// set, build it once and use the other overload.
double MEVDetector::analyze_transaction(const core::Transaction& tx,
                                        std::span<const core::Transaction> pending) {
  PendingIndex index(pending);
  return analyze_transaction(tx, index);
}

double MEVDetector::analyze_transaction(const core::Transaction& tx, const PendingIndex& pending) {
  auto snap = std::make_shared<MempoolSnapshot>();
  snap->timestamp = clock_.wall();
  snap->tx_hash = tx.tx_hash();
  snap->sender = tx.sender();
  snap->recipient = tx.recipient();
  snap->value = tx.value();
  snap->gas_price = tx.gas_price();
  snap->tx_type = tx.tx_type();

  double score = 0.0;
  score = std::max(score, sandwich_score(tx, pending));
  if (score < 0.8) score = std::max(score, front_running_score(tx, pending));  // 0.8 is the top
  score = std::max(score, gas_escalation_score(tx));

  if (use_neural_ && net_) {
    try {
      // The network can only raise the rule score; a lower result or a NaN leaves it unchanged.
      score = std::max(score, net_->score(tx, pending));
      consecutive_failures_ = 0;
    } catch (const std::exception& e) {
      logger().debug(
          utils::strprintf("Temporal attention scoring error (neural fallback): %s", e.what()));
      ++neural_errors_;
      if (++consecutive_failures_ > 10) use_neural_ = false;
    }
  }
  record(std::move(snap));
  ++analysis_count_;
  if (analysis_count_ >= neural_threshold_ && net_) use_neural_ = true;
  return std::min(score, 1.0);
}

// The histories share one snapshot by pointer, so trimming one leaves it alive in the others.
void MEVDetector::record(SnapshotPtr snap) {
  mempool_history_.push_back(snap);
  while (mempool_history_.size() > max_history) mempool_history_.pop_front();
  auto& seq = sender_sequences_[snap->sender];
  seq.push_back(snap);
  while (seq.size() > kPerKey) seq.pop_front();
  if (is_contract_type(snap->tx_type)) {
    auto& ci = contract_interactions_[snap->recipient];
    ci.push_back(snap);
    while (ci.size() > kPerKey) ci.pop_front();
  }
  // One removal is enough because a call adds at most one key to each map. It comes last, after
  // the references into the maps are finished with.
  if (sender_sequences_.size() > MAX_TRACKED) sender_sequences_.pop_front();
  if (contract_interactions_.size() > MAX_TRACKED) contract_interactions_.pop_front();
}

utils::json::Value MEVDetector::get_stats() const {
  utils::json::Object o;
  o.set("history_size", static_cast<unsigned long long>(mempool_history_.size()));
  o.set("tracked_senders", static_cast<unsigned long long>(sender_sequences_.size()));
  o.set("tracked_contracts", static_cast<unsigned long long>(contract_interactions_.size()));
  o.set("neural_active", use_neural_);
  o.set("neural_errors", static_cast<long long>(neural_errors_));
  return utils::json::Value(std::move(o));
}

}  // namespace tessaron::ai
