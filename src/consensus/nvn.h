#pragma once

// Neural validator nodes: validators that also score transactions with an AI
// gate of their own, agree on a score per transaction by an accuracy-weighted
// median, and share an NVN reward pool by accuracy and work done. Node-local
// bookkeeping: nothing here writes a score into a block or pays an amount
// (`distribute_rewards` only computes the shares the caller may pay).

#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "ai/trainer.h"
#include "ai/validation_gate.h"
#include "core/game.h"
#include "core/transaction.h"
#include "crypto/types.h"
#include "utils/bytes.h"
#include "utils/clock.h"
#include "utils/json.h"
#include "utils/numeric.h"

namespace tessaron::consensus {

struct NVNScore {
  crypto::Hash tx_hash;
  double score = 0.0;  // the gate's final float score
  crypto::Address nvn_address;
  std::int64_t model_version = 0;
  double timestamp = 0.0;
  utils::Bytes signature;  // reserved; left empty here
};

struct NVNStats {
  // Confirmed scores within this distance of the consensus are accurate.
  static constexpr double kAccuracyTolerance = 0.15;

  crypto::Address address;
  std::int64_t total_scored = 0;
  std::int64_t accurate_scores = 0;
  std::int64_t false_positives = 0;  // more than the tolerance above the consensus
  std::int64_t false_negatives = 0;  // more than the tolerance below
  double avg_score_time_ms = 0.0;
  utils::BigInt total_rewards = 0;  // base units
  double uptime_start = 0.0;

  std::int64_t confirmed_count() const {
    return accurate_scores + false_positives + false_negatives;
  }
  // 1.0 while nothing is confirmed.
  double accuracy() const;
  double uptime_hours(double now) const { return (now - uptime_start) / 3600; }
};

// Used from the node's event loop only.
class NeuralValidator {
 public:
  // Unconfirmed scores held at most; the oldest is dropped first.
  static constexpr std::size_t kMaxPendingScores = 100000;

  // Without a gate, one with the default configuration is built for this
  // node alone. The clock must outlive the validator.
  NeuralValidator(const crypto::Address& address,
                  std::unique_ptr<ai::AIValidationGate> ai_gate = nullptr,
                  const utils::Clock& clock = utils::system_clock());

  // The caller's transaction is left unchanged; the elapsed time is taken on
  // the monotonic clock.
  NVNScore score_transaction(const core::Transaction& tx);
  std::vector<NVNScore> score_batch(const std::vector<core::Transaction>& txs);
  void on_score_confirmed(const crypto::Hash& tx_hash, double consensus_score);
  void record_reward(const utils::BigInt& amount) { stats_.total_rewards += amount; }
  // The status is not used.
  void train_on_feedback(const core::Transaction& tx, core::TxStatus confirmed_status);
  // {"valid", "risk_score" (4 decimals), "nvn_address" (hex)}.
  utils::json::Object validate_game_proof(const core::GameProof& proof) const;
  void deactivate() { active_ = false; }
  void activate() { active_ = true; }
  // {"address", "active", "model_version", "total_scored", "accuracy",
  // "avg_score_time_ms", "false_positive_rate", "total_rewards",
  // "uptime_hours"}.
  utils::json::Object get_status() const;

  const crypto::Address& address() const { return address_; }
  bool is_active() const { return active_; }
  std::int64_t model_version() const { return ai_gate_->model_version(); }
  const NVNStats& stats() const { return stats_; }
  ai::AIValidationGate& ai_gate() { return *ai_gate_; }
  ai::AITrainer& trainer() { return trainer_; }
  const NVNScore* pending_score(const crypto::Hash& tx_hash) const;
  std::size_t pending_count() const { return pending_.size(); }

 private:
  struct Pending {
    NVNScore score;
    std::uint64_t seq;
  };

  crypto::Address address_;
  const utils::Clock& clock_;
  std::unique_ptr<ai::AIValidationGate> ai_gate_;
  ai::AITrainer trainer_;
  NVNStats stats_;
  // Ordered maps wherever outsiders choose the keys (transaction hashes):
  // no hash flooding.
  std::map<crypto::Hash, Pending> pending_;
  std::deque<std::pair<crypto::Hash, std::uint64_t>> pending_order_;
  std::uint64_t next_seq_ = 0;
  bool active_ = true;
};

// Used from the node's event loop only.
class NVNRegistry {
 public:
  // Scores come from outside (any scorer may submit), so the buffer is
  // bounded: transactions held and scores per transaction.
  static constexpr std::size_t kMaxBufferedTransactions = 100000;
  static constexpr std::size_t kMaxScoresPerTransaction = 1024;
  static constexpr std::size_t min_nvn_scores = 1;

  explicit NVNRegistry(const utils::Clock& clock = utils::system_clock());

  // A new node with fresh statistics, replacing an earlier one of the address
  // (which keeps its place).
  NeuralValidator& register_nvn(const crypto::Address& address,
                                std::unique_ptr<ai::AIValidationGate> ai_gate = nullptr);
  void unregister(const crypto::Address& address);
  NeuralValidator* get(const crypto::Address& address);
  std::vector<NeuralValidator*> get_active_nvns() const;
  std::size_t active_count() const;
  std::size_t total_count() const { return nvns_.size(); }

  void submit_score(NVNScore score);
  // Accuracy-weighted median; nullopt below min_nvn_scores scores.
  std::optional<double> get_consensus_score(const crypto::Hash& tx_hash) const;
  void finalize_scores(const crypto::Hash& tx_hash);
  // Address -> share, in registry order. The shares never add up to more than
  // the pool.
  std::vector<std::pair<crypto::Address, utils::BigInt>> distribute_rewards(
      const utils::BigInt& total_nvn_reward);

  // Registry order.
  const std::vector<std::unique_ptr<NeuralValidator>>& nvns() const { return nvns_; }
  const std::vector<NVNScore>* buffered_scores(const crypto::Hash& tx_hash) const;

 private:
  const utils::Clock& clock_;
  std::vector<std::unique_ptr<NeuralValidator>> nvns_;
  std::map<crypto::Address, std::size_t> index_;
  struct Buffered {
    std::vector<NVNScore> scores;  // submission order
    std::uint64_t seq;
  };
  std::map<crypto::Hash, Buffered> score_buffer_;
  // (hash, seq) in first-submission order, for eviction; entries whose seq no
  // longer matches are stale.
  std::deque<std::pair<crypto::Hash, std::uint64_t>> buffer_order_;
  std::uint64_t next_seq_ = 0;
};

}  // namespace tessaron::consensus
