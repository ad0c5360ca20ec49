/*
 * Scores transactions with an AI gate per validator, combines the scores into one consensus score
 * per transaction, and shares out rewards. A score from score_transaction is kept as pending there
 * and enters the registry's buffer through submit_score; finalize_scores then takes the weighted
 * median and reports it to the scorers through on_score_confirmed. That settles the pending score
 * as accurate, too high or too low, and the resulting accuracy weighs the validator's later scores
 * and its share in distribute_rewards. The pending map and the score buffer are both capped by
 * bound, which evicts the oldest entry first.
 */
#include "consensus/nvn.h"

#include <algorithm>
#include <cmath>
#include <exception>

#include "ai/decimal.h"
#include "ai/gate_models.h"
#include "utils/logging.h"

namespace tessaron::consensus {

namespace {

utils::Logger& log() {
  static utils::Logger& l = utils::get_logger("consensus.nvn");
  return l;
}

// Drops the oldest live entries of `map` until it holds fewer than `limit`,
// and sheds stale order entries once they outnumber the live ones.
template <class Map>
void bound(Map& map, std::deque<std::pair<typename Map::key_type, std::uint64_t>>& order,
           std::size_t limit) {
  // Runs just before an insertion, so the map stays within limit. A key erased elsewhere leaves
  // its order entry behind; the sequence number tells that leftover from a later insertion of the
  // same key, which must not be evicted early.
  while (map.size() >= limit && !order.empty()) {
    auto [key, seq] = order.front();
    order.pop_front();
    auto it = map.find(key);
    if (it != map.end() && it->second.seq == seq) map.erase(it);
  }
  // Fewer than limit live entries remain here, so a sweep drops more than limit stale ones and its
  // cost spreads over many insertions.
  if (order.size() > 2 * limit) {
    std::erase_if(order, [&](const auto& e) {
      auto it = map.find(e.first);
      return it == map.end() || it->second.seq != e.second;
    });
  }
}

}  // namespace

double NVNStats::accuracy() const {
  const std::int64_t n = confirmed_count();
  // A newcomer counts as fully accurate and so has full weight in the consensus.
  if (n == 0) return 1.0;
  return static_cast<double>(accurate_scores) / static_cast<double>(n);
}

// The trainer is built from the gate's detector and feature extractor, so ai_gate_ has to be
// initialised before trainer_; the order of the members in the class decides that.
NeuralValidator::NeuralValidator(const crypto::Address& address,
                                 std::unique_ptr<ai::AIValidationGate> ai_gate,
                                 const utils::Clock& clock)
    : address_(address),
      clock_(clock),
      ai_gate_(ai_gate ? std::move(ai_gate) : ai::make_validation_gate({}, clock)),
      trainer_(ai_gate_->anomaly_detector(), ai_gate_->feature_extractor(), clock) {
  stats_.address = address_;
  stats_.uptime_start = clock_.wall();
}

NVNScore NeuralValidator::score_transaction(const core::Transaction& tx) {
  // The gate leaves what it scores alone, so a block's transaction keeps the
  // score its AI score root was built from.
  const double start = clock_.monotonic();
  const ai::ValidationResult result = ai_gate_->validate_transaction(tx);
  const double elapsed_ms = (clock_.monotonic() - start) * 1000.0;

  NVNScore s;
  s.tx_hash = *crypto::Hash::from_bytes(tx.tx_hash());  // SHA-512: always 64 bytes
  s.score = result.final_score;
  s.nvn_address = address_;
  s.model_version = ai_gate_->model_version();
  s.timestamp = clock_.wall();

  // Running mean without stored samples: 4 ms over 3 scores and a new one of 8 ms give (4 * 3 + 8)
  // / 4 = 5 ms. A transaction scored again counts again here but holds a single pending entry.
  const std::int64_t n = ++stats_.total_scored;
  stats_.avg_score_time_ms =
      (stats_.avg_score_time_ms * static_cast<double>(n - 1) + elapsed_ms) / static_cast<double>(n);
  if (auto it = pending_.find(s.tx_hash); it != pending_.end()) {
    it->second.score = s;  // replaces, keeps its age
  } else {
    bound(pending_, pending_order_, kMaxPendingScores);
    const std::uint64_t seq = next_seq_++;
    pending_order_.emplace_back(s.tx_hash, seq);
    pending_.emplace(s.tx_hash, Pending{s, seq});
  }
  return s;
}

std::vector<NVNScore> NeuralValidator::score_batch(const std::vector<core::Transaction>& txs) {
  std::vector<NVNScore> out;
  out.reserve(txs.size());
  for (const core::Transaction& tx : txs) out.push_back(score_transaction(tx));
  return out;
}

void NeuralValidator::on_score_confirmed(const crypto::Hash& tx_hash, double consensus_score) {
  auto it = pending_.find(tx_hash);
  if (it == pending_.end()) return;
  const double own = it->second.score.score;
  // Each pending score is settled at most once; a second confirmation finds nothing and returns.
  pending_.erase(it);
  const double d = own - consensus_score;
  // Outside the tolerance, an own score above the consensus is a false positive. A NaN difference
  // fails both tests and counts as a false negative.
  if (std::fabs(d) <= NVNStats::kAccuracyTolerance) {
    ++stats_.accurate_scores;
  } else if (own > consensus_score) {
    ++stats_.false_positives;
  } else {
    ++stats_.false_negatives;
  }
}

void NeuralValidator::train_on_feedback(const core::Transaction& tx, core::TxStatus) {
  // Training is best effort: a standard exception is logged at debug level and does not reach the
  // caller.
  try {
    trainer_.add_training_data({tx});
  } catch (const std::exception& e) {
    log().debug(std::string("Failed to train on feedback: ") + e.what());
  }
}

utils::json::Object NeuralValidator::validate_game_proof(const core::GameProof& proof) const {
  const core::GameResult& r = proof.game_result;
  double risk = 0.0;
  // The limit is strict: 5000 points at a time_taken of 10 is exactly 500 and adds nothing, while
  // 5010 adds 0.3.
  if (r.time_taken > 0 && static_cast<double>(r.score) / r.time_taken > 500) risk += 0.3;
  // Integer over integer is the double nearest the exact quotient.
  if (r.level_completed > 0 &&
      utils::quotient_to_double(r.coins_collected, r.level_completed) > 100)
    risk += 0.2;
  if (r.no_damage && r.enemies_defeated > 50) risk += 0.15;
  risk = std::min(risk, 1.0);
  utils::json::Object o;
  o.set("valid", risk < 0.85);
  o.set("risk_score", ai::round_half_even(risk, 4));
  o.set("nvn_address", address_.to_hex());
  return o;
}

utils::json::Object NeuralValidator::get_status() const {
  // At least 1, so the false positive rate is 0 before the first score. It is taken over
  // everything scored, whereas accuracy divides by the confirmed scores.
  const auto total = static_cast<double>(std::max<std::int64_t>(1, stats_.total_scored));
  utils::json::Object o;
  o.set("address", address_.to_hex());
  o.set("active", active_);
  o.set("model_version", model_version());
  o.set("total_scored", stats_.total_scored);
  o.set("accuracy", ai::round_half_even(stats_.accuracy(), 4));
  o.set("avg_score_time_ms", ai::round_half_even(stats_.avg_score_time_ms, 2));
  o.set("false_positive_rate", static_cast<double>(stats_.false_positives) / total);
  o.set("total_rewards", stats_.total_rewards);
  o.set("uptime_hours", ai::round_half_even(stats_.uptime_hours(clock_.wall()), 2));
  return o;
}

const NVNScore* NeuralValidator::pending_score(const crypto::Hash& tx_hash) const {
  auto it = pending_.find(tx_hash);
  return it == pending_.end() ? nullptr : &it->second.score;
}

NVNRegistry::NVNRegistry(const utils::Clock& clock) : clock_(clock) {}

// The returned reference survives growth of the vector, as each validator is held by a unique_ptr.
// Registering the same address again destroys the old validator with its statistics and pending
// scores.
NeuralValidator& NVNRegistry::register_nvn(const crypto::Address& address,
                                           std::unique_ptr<ai::AIValidationGate> ai_gate) {
  auto nvn = std::make_unique<NeuralValidator>(address, std::move(ai_gate), clock_);
  auto [it, inserted] = index_.emplace(address, nvns_.size());
  if (inserted) {
    nvns_.push_back(std::move(nvn));
    return *nvns_.back();
  }
  nvns_[it->second] = std::move(nvn);
  return *nvns_[it->second];
}

void NVNRegistry::unregister(const crypto::Address& address) {
  auto it = index_.find(address);
  if (it == index_.end()) return;
  nvns_.erase(nvns_.begin() + static_cast<std::ptrdiff_t>(it->second));
  // The erase moves later validators down by one, so their stored positions are rebuilt.
  index_.clear();
  for (std::size_t i = 0; i < nvns_.size(); ++i) index_.emplace(nvns_[i]->address(), i);
}

NeuralValidator* NVNRegistry::get(const crypto::Address& address) {
  auto it = index_.find(address);
  return it == index_.end() ? nullptr : nvns_[it->second].get();
}

std::vector<NeuralValidator*> NVNRegistry::get_active_nvns() const {
  std::vector<NeuralValidator*> out;
  for (const auto& n : nvns_) {
    if (n->is_active()) out.push_back(n.get());
  }
  return out;
}

std::size_t NVNRegistry::active_count() const {
  return static_cast<std::size_t>(
      std::count_if(nvns_.begin(), nvns_.end(), [](const auto& n) { return n->is_active(); }));
}

void NVNRegistry::submit_score(NVNScore score) {
  auto it = score_buffer_.find(score.tx_hash);
  if (it == score_buffer_.end()) {
    bound(score_buffer_, buffer_order_, kMaxBufferedTransactions);
    const std::uint64_t seq = next_seq_++;
    buffer_order_.emplace_back(score.tx_hash, seq);
    it = score_buffer_.emplace(score.tx_hash, Buffered{{}, seq}).first;
  }
  if (it->second.scores.size() >= kMaxScoresPerTransaction) {
    log().debug("Score buffer full for one transaction; score dropped");
    return;
  }
  it->second.scores.push_back(std::move(score));
}

// Weighted median: scores are walked in ascending order until their weights reach half the total.
// Scores 0.2, 0.6 and 0.9 with weights 1.0, 0.5 and 1.0 accumulate 0.4, then 0.6, so the answer is
// 0.6.
std::optional<double> NVNRegistry::get_consensus_score(const crypto::Hash& tx_hash) const {
  auto it = score_buffer_.find(tx_hash);
  if (it == score_buffer_.end() || it->second.scores.size() < min_nvn_scores) return std::nullopt;
  const std::vector<NVNScore>& scores = it->second.scores;

  struct Weighted {
    double score;
    double weight;
  };
  std::vector<Weighted> pairs;
  pairs.reserve(scores.size());
  for (const NVNScore& s : scores) {
    auto n = index_.find(s.nvn_address);
    // A scorer that is not registered still counts, at half weight.
    const double w = n == index_.end() ? 0.5 : nvns_[n->second]->stats().accuracy();
    pairs.push_back({s.score, w});
  }
  // NaN sorts last so that the order stays strict.
  std::stable_sort(pairs.begin(), pairs.end(), [](const Weighted& a, const Weighted& b) {
    if (std::isnan(a.score)) return false;
    return std::isnan(b.score) || a.score < b.score;
  });
  utils::NeumaierSum total;
  for (const Weighted& p : pairs) total.add(p.weight);
  const double w_total = total.result();
  // With no weight at all, the score submitted first stands in and a division by zero is avoided.
  if (w_total == 0.0) return scores.front().score;
  double cumulative = 0.0;
  for (const Weighted& p : pairs) {
    cumulative += p.weight / w_total;
    if (cumulative >= 0.5) return p.score;
  }
  return pairs.back().score;
}

void NVNRegistry::finalize_scores(const crypto::Hash& tx_hash) {
  // Taken before any scorer is told, so the weights do not yet include this transaction's outcome.
  // With too few scores the buffer stays as it is and later submissions can still complete it.
  const std::optional<double> consensus = get_consensus_score(tx_hash);
  if (!consensus) return;
  auto it = score_buffer_.find(tx_hash);
  std::vector<NVNScore> scores = std::move(it->second.scores);
  score_buffer_.erase(it);
  for (const NVNScore& s : scores) {
    if (NeuralValidator* n = get(s.nvn_address)) n->on_score_confirmed(tx_hash, *consensus);
  }
}

// Weighs each active validator by accuracy times transactions scored, counting at least one.
// Shares are truncated: a reward of 100 over weights 1 and 2 pays 33 and 66, and the remaining 1
// is neither recorded nor returned.
std::vector<std::pair<crypto::Address, utils::BigInt>> NVNRegistry::distribute_rewards(
    const utils::BigInt& total_nvn_reward) {
  std::vector<std::pair<crypto::Address, utils::BigInt>> out;
  const std::vector<NeuralValidator*> active = get_active_nvns();
  if (active.empty()) return out;
  std::vector<double> weights;
  weights.reserve(active.size());
  double w_total = 0.0;
  for (const NeuralValidator* n : active) {
    const double w = n->stats().accuracy() *
                     static_cast<double>(std::max<std::int64_t>(1, n->stats().total_scored));
    weights.push_back(w);
    w_total += w;  // one by one, in registry order
  }
  if (w_total == 0.0) return out;
  const double pool = utils::to_double(total_nvn_reward);
  // Doubles carry about 16 digits: beyond 2^53 a share can round above the
  // pool, so each is cut to what is left.
  utils::BigInt left = total_nvn_reward;
  for (std::size_t i = 0; i < active.size(); ++i) {
    utils::BigInt share = utils::truncate_to_bigint(pool * weights[i] / w_total);
    if (share > left) share = left;
    // Validators whose share comes to zero are left out of the result.
    if (share <= 0) continue;
    left -= share;
    active[i]->record_reward(share);
    out.emplace_back(active[i]->address(), std::move(share));
  }
  return out;
}

const std::vector<NVNScore>* NVNRegistry::buffered_scores(const crypto::Hash& tx_hash) const {
  auto it = score_buffer_.find(tx_hash);
  return it == score_buffer_.end() ? nullptr : &it->second.scores;
}

}  // namespace tessaron::consensus
