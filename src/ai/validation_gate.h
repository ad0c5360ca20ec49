#pragma once
// The AI validation gate: scores every transaction and classifies it by the integer score.
// It answers a verdict; the caller writes it into its own copy of the transaction.

#include <array>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "ai/features.h"
#include "ai/learned.h"
#include "core/account.h"
#include "core/transaction.h"
#include "utils/bytes.h"
#include "utils/clock.h"
#include "utils/json.h"
#include "utils/numeric.h"

namespace tessaron::ai {

// The four risk components in the order of the weights and the integer score.
enum class Component : std::uint8_t { TAD = 0, MSAD = 1, SCRA = 2, ESG = 3 };
inline constexpr std::size_t COMPONENT_COUNT = 4;

// The component scores of one scoring; absent components count 0.0.
struct ComponentScores {
  double tad = 0.0;
  double msad = 0.0;
  double scra = 0.0;
  double esg = 0.0;

  double operator[](Component c) const {
    switch (c) {
      case Component::TAD:
        return tad;
      case Component::MSAD:
        return msad;
      case Component::SCRA:
        return scra;
      case Component::ESG:
        break;
    }
    return esg;
  }
  // Keys in the order they are computed: tad, esg, msad, scra.
  utils::json::Object to_object() const;
};

struct FallbackScore {
  double score = 0.0;
  std::vector<std::string> reasons;
};

struct FallbackQuery {
  const utils::Bytes& sender;
  const utils::BigInt& value;
  std::int64_t gas_price;
  std::int64_t gas_limit;
  std::int64_t nonce;
  utils::BigInt balance;
  const utils::Bytes& recipient;
  bool is_contract;
  std::int64_t block_height;
};

// The anomaly model as the gate and the trainer use it.
class AnomalyModel {
 public:
  virtual ~AnomalyModel() = default;
  virtual double compute_anomaly_score(const TransactionFeatures& f) = 0;
  virtual void train_step(const std::vector<std::vector<double>>& batch, double learning_rate) = 0;
  virtual bool trained() const = 0;
  virtual double mean_error() const = 0;
  virtual utils::json::Value get_stats() const = 0;
  // The learned network behind the model, for the training toolkit; nullptr without one.
  virtual LearnedVAE* network() { return nullptr; }
};

// The other risk models and the rule-based fallback, as the gate asks them.
class RiskModels {
 public:
  virtual ~RiskModels() = default;
  virtual AnomalyModel& anomaly_detector() = 0;
  virtual double stability_risk_modifier() = 0;
  virtual double mev_score(const core::Transaction& tx, const PendingIndex& pending) = 0;
  virtual double contract_score(const core::Transaction& tx) = 0;
  virtual void update_account_data(const utils::Bytes& address, std::int64_t nonce,
                                   const utils::BigInt& balance) = 0;
  virtual FallbackScore fallback_validate(const FallbackQuery& q) = 0;
  virtual utils::json::Value mev_stats() const = 0;
  virtual utils::json::Value contract_stats() const = 0;
  virtual utils::json::Value stability_stats() const = 0;
  virtual utils::json::Value fallback_stats() const = 0;
};

// The online learner as the gate and the trainer feed it.
class OnlineLearnerPort {
 public:
  virtual ~OnlineLearnerPort() = default;
  virtual void record_hard_negative(const std::vector<float>& features, double score) = 0;
  virtual void add_confirmed_transactions(const FloatRows& rows) = 0;
  virtual bool should_train() const = 0;
  virtual void train_step() = 0;
  virtual std::int64_t step_count() const = 0;
};

// How a verdict was reached.
enum class ScorePath : std::uint8_t {
  MODEL,     // the risk models scored it
  FALLBACK,  // the rule-based fallback scored it (AI off or kill switch at level 3)
  SYSTEM,    // a REWARD or AI_TREASURY transaction, accepted unscored
};

// The gate's verdict on one transaction. The gate never changes the transaction it scores:
// whoever keeps a copy writes the verdict into it with write_into.
struct ValidationResult {
  utils::Bytes tx_hash;
  double final_score = 0.0;
  core::TxStatus status = core::TxStatus::PENDING;
  std::int64_t model_version = 0;
  ScorePath path = ScorePath::MODEL;
  ComponentScores components;                 // the model path's scores, else zeros
  std::vector<std::string> fallback_reasons;  // the rules that fired on the fallback path
  double timestamp = 0.0;
  std::string explanation;  // empty unless asked for
  std::int64_t score_quantized = 0;

  // Writes what a scoring writes into a transaction: score, model version and status on the
  // model path; score and status on the fallback path (the model version stays); nothing for
  // a system transaction.
  void write_into(core::Transaction& tx) const;

  // The dictionary forms, built only where one is handed out (RPC, logs): tad, esg, msad,
  // scra on the model path; {"fallback": true, "reasons": [...]}; {"system_tx": true}.
  utils::json::Object component_scores() const;
  utils::json::Object to_dict() const;
};

// Whether a scoring builds its explanation text (only RPC and logs read it).
enum class Explain : bool { NO = false, YES = true };

// Display thresholds from the node's AI settings; absent values take the protocol defaults.
struct GateThresholds {
  std::optional<double> accept_threshold;
  std::optional<double> quarantine_threshold;
};

class AIValidationGate {
 public:
  using Weights = std::vector<std::pair<std::string, double>>;

  static constexpr std::size_t MAX_RECENT_SCORES = 1000;
  static constexpr double KILL_SWITCH_COOLDOWN = 300.0;

  AIValidationGate(std::unique_ptr<RiskModels> models, GateThresholds thresholds = {},
                   const utils::Clock& clock = utils::system_clock(),
                   const LearnedNetworks& networks = default_networks());

  // Scores tx and counts the result; tx itself is left as it is.
  ValidationResult validate_transaction(const core::Transaction& tx,
                                        const core::Account* sender_account = nullptr,
                                        std::span<const core::Transaction> pending = {},
                                        std::int64_t mempool_size = 0,
                                        Explain explain = Explain::NO);
  // The same over a pending list indexed once by the caller: a block builder
  // scores every candidate against all of them, and indexing the list per
  // candidate made that quadratic.
  ValidationResult validate_indexed(const core::Transaction& tx,
                                    const core::Account* sender_account,
                                    const PendingIndex& pending, std::int64_t mempool_size,
                                    Explain explain = Explain::NO);

  void report_false_positive(const utils::Bytes& tx_hash);
  bool reset_kill_switch();
  // Throws std::invalid_argument on a negative (or NaN) weight or a sum away from 1.0.
  void update_weights(const Weights& new_weights);
  void train_models(const std::vector<core::Transaction>& txs);
  void set_online_learner(OnlineLearnerPort* learner) { online_learner_ = learner; }
  // The learned meta-ensemble, for the training toolkit; nullptr without one.
  LearnedMetaEnsemble* meta_ensemble() { return meta_ensemble_.get(); }

  utils::json::Object get_thresholds() const;
  utils::json::Object get_kill_switch_status() const;
  utils::json::Object get_stats() const;

  // Score arithmetic, free of state.
  static std::int64_t quantized_weighted_sum(const ComponentScores& s);
  static core::TxStatus classify_with_dead_zone(std::int64_t score, std::int64_t accept,
                                                std::int64_t quarantine,
                                                std::int64_t dead_zone = 50);
  static double harmonic_weighted_mean(const std::vector<std::pair<std::string, double>>& scores,
                                       const Weights& weights);

  // Steps of a model-path scoring after the component scores, with the gate's weights and
  // kill-switch level; changes nothing.
  struct Outcome {
    double final_score;
    std::int64_t score_quantized;
    core::TxStatus status;
  };
  double static_score(const ComponentScores& s) const;
  Outcome combine(const ComponentScores& s, double float_score, std::int64_t sender_nonce,
                  double sender_reputation, double balance_ratio) const;
  std::string generate_explanation(const ComponentScores& s, double final_score,
                                   core::TxStatus status) const;

  FeatureExtractor& feature_extractor() { return feature_extractor_; }
  AnomalyModel& anomaly_detector() { return models_->anomaly_detector(); }
  RiskModels& models() { return *models_; }

  const Weights& weights() const { return weights_; }
  int kill_switch_level() const { return kill_switch_level_; }
  bool ai_enabled() const { return ai_enabled_; }
  bool kill_switch_triggered() const { return kill_switch_triggered_; }
  std::int64_t total_scored() const { return total_scored_; }
  std::int64_t false_positives() const { return false_positives_; }
  std::int64_t model_version() const { return model_version_; }
  void set_model_version(std::int64_t v) { model_version_ = v; }
  std::int64_t tier_count(std::string_view tier) const;
  const std::deque<double>& recent_scores() const { return recent_scores_; }

 private:
  enum class Tier { LIGHT, MEDIUM, FULL };

  ValidationResult fallback_path(const core::Transaction& tx, const core::Account* account,
                                 Explain explain);
  Tier determine_tier(const core::Transaction& tx, const core::Account* account) const;
  void check_kill_switch();
  void count_status(core::TxStatus s);

  FeatureExtractor feature_extractor_;
  std::unique_ptr<RiskModels> models_;
  const utils::Clock& clock_;
  double display_accept_threshold_;
  double display_quarantine_threshold_;
  Weights weights_;  // every key, for reporting; only the four components score
  std::array<double, COMPONENT_COUNT> component_weights_;  // the weights of the four, by index
  std::int64_t total_scored_ = 0;
  std::int64_t accepted_ = 0;
  std::int64_t quarantined_ = 0;
  std::int64_t rejected_ = 0;
  std::int64_t false_positives_ = 0;
  std::int64_t model_version_;
  std::int64_t tier_light_ = 0;
  std::int64_t tier_medium_ = 0;
  std::int64_t tier_full_ = 0;
  std::deque<double> recent_scores_;
  bool ai_enabled_ = true;
  bool kill_switch_triggered_ = false;
  int kill_switch_level_ = 0;
  double kill_switch_time_ = 0.0;
  std::unique_ptr<LearnedMetaEnsemble> meta_ensemble_;
  OnlineLearnerPort* online_learner_ = nullptr;
};

}  // namespace tessaron::ai
