/*
 * Gives transactions a risk score and sorts them into accepted, quarantined or rejected.
 * validate_indexed first hands over to the fallback rules when scoring is off, then accepts the
 * two system types, and otherwise extracts features, picks a tier that decides which models run
 * and combines their scores. The model path keeps two scores side by side: a float for display,
 * statistics and learning, and an integer that decides the status. Counted results and reported
 * false positives feed check_kill_switch, whose level changes thresholds, the models run and
 * whether scoring stays on, so the object carries state from one transaction to the next.
 */
#include "ai/validation_gate.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <stdexcept>

#include "ai/decimal.h"
#include "ai/engine/random.h"
#include "ai/mev.h"
#include "ai/score.h"
#include "protocol/ai.h"
#include "utils/logging.h"

namespace tessaron::ai {

namespace {

using core::TxStatus;
using core::TxType;

// The logger is looked up on first use, so it does not depend on the initialisation order of
// static objects.
utils::Logger& log() {
  static utils::Logger& l = utils::get_logger("ai.validation_gate");
  return l;
}

// Indexed by Component.
constexpr std::string_view kKeys[] = {"tad", "msad", "scra", "esg"};
// These tables run parallel to kKeys; an entry added or moved in one has to be added or moved in
// all.
constexpr const char* kUpperKeys[] = {"TAD", "MSAD", "SCRA", "ESG"};
constexpr const char* kLabels[] = {"TAD(anomaly)", "MSAD(MEV)", "SCRA(contract)", "ESG(stability)"};
// Integer weights behind the status. They are compile-time constants, so update_weights does not
// reach them.
constexpr std::int64_t kWeightsQ[] = {protocol::AI_WEIGHT_TAD_Q, protocol::AI_WEIGHT_MSAD_Q,
                                      protocol::AI_WEIGHT_SCRA_Q, protocol::AI_WEIGHT_ESG_Q};
// Starting values of the float weights, which update_weights may replace.
constexpr std::array<double, COMPONENT_COUNT> kInitialWeights = {0.3, 0.25, 0.25, 0.2};

// The component of a weight key, or COMPONENT_COUNT for a key of no component.
std::size_t component_index(std::string_view key) {
  for (std::size_t i = 0; i < COMPONENT_COUNT; ++i)
    if (kKeys[i] == key) return i;
  return COMPONENT_COUNT;
}

// Level 0 and any level outside 1 to 3 read as "normal".
const char* level_name(int level) {
  switch (level) {
    case 1:
      return "elevated";
    case 2:
      return "degraded";
    case 3:
      return "fallback";
    default:
      return "normal";
  }
}

double component(const ComponentScores& s, std::size_t i) { return s[static_cast<Component>(i)]; }

bool is_contract_type(TxType t) {
  return t == TxType::CONTRACT_CREATE || t == TxType::CONTRACT_CALL;
}

}  // namespace

utils::json::Object ComponentScores::to_object() const {
  utils::json::Object o;
  o.set("tad", tad);
  o.set("esg", esg);
  o.set("msad", msad);
  o.set("scra", scra);
  return o;
}

// A system result leaves the transaction untouched. A fallback result sets score and status but
// not the model version, since no model produced it.
void ValidationResult::write_into(core::Transaction& tx) const {
  if (path == ScorePath::SYSTEM) return;
  tx.set_ai_score(final_score);
  if (path == ScorePath::MODEL) tx.set_ai_model_version(model_version);
  tx.set_status(status);
}

// The shape depends on the path: the four scores for a model result, a flag with reasons for a
// fallback, and a single flag for a system transaction.
utils::json::Object ValidationResult::component_scores() const {
  utils::json::Object o;
  switch (path) {
    case ScorePath::MODEL:
      return components.to_object();
    case ScorePath::FALLBACK: {
      utils::json::Array reasons;
      for (const auto& reason : fallback_reasons) reasons.emplace_back(reason);
      o.set("fallback", true);
      o.set("reasons", std::move(reasons));
      break;
    }
    case ScorePath::SYSTEM:
      o.set("system_tx", true);
      break;
  }
  return o;
}

utils::json::Object ValidationResult::to_dict() const {
  utils::json::Object o;
  o.set("tx_hash", utils::to_hex(tx_hash));
  o.set("final_score", final_score);
  o.set("score_quantized", static_cast<long long>(score_quantized));
  o.set("status", std::string(core::tx_status_name(status)));
  o.set("model_version", static_cast<long long>(model_version));
  o.set("component_scores", component_scores());
  o.set("timestamp", timestamp);
  o.set("explanation", explanation);
  return o;
}

// The thresholds passed in are used for reporting by get_thresholds; classification uses the
// protocol constants, so changing them here does not change a status.
AIValidationGate::AIValidationGate(std::unique_ptr<RiskModels> models, GateThresholds thresholds,
                                   const utils::Clock& clock, const LearnedNetworks& networks)
    : models_(std::move(models)),
      clock_(clock),
      display_accept_threshold_(
          thresholds.accept_threshold.value_or(protocol::AI_ACCEPT_THRESHOLD)),
      display_quarantine_threshold_(
          thresholds.quarantine_threshold.value_or(protocol::AI_QUARANTINE_THRESHOLD)),
      component_weights_(kInitialWeights),
      model_version_(protocol::AI_MODEL_VERSION) {
  if (!models_) throw std::invalid_argument("AIValidationGate needs its risk models");
  // Puts the four components in the first four places in table order, which static_score relies
  // on.
  for (std::size_t i = 0; i < COMPONENT_COUNT; ++i)
    weights_.emplace_back(std::string(kKeys[i]), kInitialWeights[i]);
  // The scope must be open before the network is built, so that random draws during construction
  // follow the fixed seed. The network is optional: when meta_ensemble_ stays empty, scoring uses
  // the static weights.
  engine::DeterministicScope scope(protocol::AI_CONSENSUS_SEED);
  meta_ensemble_ =
      build_optional<LearnedMetaEnsemble>([&] { return networks.make_meta_ensemble(); });
}

// Each score is quantized first and everything after that is integer arithmetic, free of
// floating-point rounding. A score of 0.5 becomes 5000; with a weight of 30 it adds 150000, or
// 1500 after the division. Dividing once at the end loses less than dividing each term.
std::int64_t AIValidationGate::quantized_weighted_sum(const ComponentScores& s) {
  std::int64_t total = 0;
  for (std::size_t i = 0; i < COMPONENT_COUNT; ++i)
    total += quantize_score(component(s, i)) * kWeightsQ[i];
  return total / 100;  // non-negative, so truncation is the floor
}

// The dead zone widens the quarantine band on both sides. With accept 3000, quarantine 7000 and a
// dead zone of 100, 2899 is accepted, 2900 to 7099 is quarantined and 7100 is rejected.
TxStatus AIValidationGate::classify_with_dead_zone(std::int64_t score, std::int64_t accept,
                                                   std::int64_t quarantine,
                                                   std::int64_t dead_zone) {
  if (score < accept - dead_zone) return TxStatus::ACCEPTED;
  if (score >= quarantine + dead_zone) return TxStatus::REJECTED;
  return TxStatus::QUARANTINED;
}

// Divides the sum of the weights by the sum of weight / score, so low scores pull the result down
// strongly. Weights 0.5 and 0.5 with scores 1.0 and 0.25 give 1 / (0.5 + 2) = 0.4.
double AIValidationGate::harmonic_weighted_mean(
    const std::vector<std::pair<std::string, double>>& scores, const Weights& weights) {
  utils::NeumaierSum total_weight;
  utils::NeumaierSum divisor;
  for (const auto& [key, w] : weights) {
    total_weight.add(w);
    for (const auto& [k, s] : scores) {
      if (k == key) {
        // The floor of 0.001 avoids a division by zero for a zero score. If a name occurs twice in
        // the scores, the first one counts.
        divisor.add(w / std::max(s, 0.001));
        break;
      }
    }
  }
  const double d = divisor.result();
  // With no matching score, or with zero weights throughout, there is nothing to divide by and the
  // mean is 0.0.
  return d > 0.0 ? total_weight.result() / d : 0.0;
}

double AIValidationGate::static_score(const ComponentScores& s) const {
  // The sum runs over the weight keys in order. The four components hold the first four places
  // for good (update_weights replaces in place and appends new keys), and any other key scores
  // 0.0 times a finite weight, a +0.0 term that leaves a compensated sum unchanged.
  utils::NeumaierSum sum;
  for (std::size_t i = 0; i < COMPONENT_COUNT; ++i)
    sum.add(component(s, i) * component_weights_[i]);
  return sum.result();
}

AIValidationGate::Outcome AIValidationGate::combine(const ComponentScores& s, double float_score,
                                                    std::int64_t nonce, double reputation,
                                                    double balance_ratio) const {
  double f = float_score;
  if (reputation > 0.9 && nonce > 50) f *= 0.8;
  if (nonce == 0) f = std::min(f + 0.05, 1.0);
  if (balance_ratio > 0.8) f = std::min(f + 0.1, 1.0);
  // The incoming score is not bounded here, and float weights may sum to slightly more than 1, so
  // the result is forced into 0 to 1.
  f = std::clamp(f, 0.0, 1.0);

  // Reputation and balance ratio are quantized before they are compared, which keeps the whole
  // integer side on integers. The float above has no influence on the status.
  std::int64_t q = quantized_weighted_sum(s);
  if (quantize_score(reputation) > 9000 && nonce > 50) q = q * 80 / 100;
  if (nonce == 0) q = std::min<std::int64_t>(q + 500, protocol::AI_SCORE_SCALE);
  if (quantize_score(balance_ratio) > 8000)
    q = std::min<std::int64_t>(q + 1000, protocol::AI_SCORE_SCALE);
  // One component above the veto threshold is enough to lift the integer score to a minimum,
  // however low the weighted sum is. This runs after the discount, so a good reputation cannot
  // undo it, and max() never lowers a score that is already higher. The float score is not lifted.
  for (std::size_t i = 0; i < COMPONENT_COUNT; ++i) {
    if (quantize_score(component(s, i)) > protocol::MODEL_VETO_THRESHOLD_Q) {
      q = std::max(q, protocol::MODEL_VETO_MIN_SCORE_Q);
      break;
    }
  }
  // Levels 1 and 2 bring their own accept threshold. The quarantine threshold and the dead zone
  // are the same at every level.
  std::int64_t accept = protocol::AI_ACCEPT_THRESHOLD_Q;
  if (kill_switch_level_ == 1) accept = protocol::KS_LEVEL_1_ACCEPT_Q;
  if (kill_switch_level_ == 2) accept = protocol::KS_LEVEL_2_ACCEPT_Q;
  return {f, q,
          classify_with_dead_zone(q, accept, protocol::AI_QUARANTINE_THRESHOLD_Q,
                                  protocol::AI_SCORE_DEAD_ZONE)};
}

// Builds the text from the float weights: score and status, all four components, the strongest
// signal and, when available, the attention pairs. It has no influence on the score or the status.
std::string AIValidationGate::generate_explanation(const ComponentScores& s, double final_score,
                                                   TxStatus status) const {
  std::string text = "Risk " + format_fixed(final_score, 2) + " (" +
                     std::string(core::tx_status_name(status)) + "). ";
  std::size_t top = 0;
  double top_value = 0.0;
  for (std::size_t i = 0; i < COMPONENT_COUNT; ++i) {
    const double w = component_weights_[i];
    if (i > 0) text += ", ";
    // The cast cuts off the fraction: a weight of 0.255 shows as 25%.
    text += std::string(kUpperKeys[i]) + ":" + format_fixed(component(s, i), 2) + "(" +
            std::to_string(static_cast<std::int64_t>(w * 100.0)) + "%)";
    // The top signal is chosen by score times weight, not by score alone. With the initial
    // weights, TAD at 0.5 contributes 0.15 and MSAD at 0.7 contributes 0.175, so MSAD wins. On a
    // tie the earlier component stays.
    const double v = component(s, i) * w;
    if (i == 0 || v > top_value) {
      top = i;
      top_value = v;
    }
  }
  text += ".";
  // Tests the raw score, so a transaction with little risk gets no top signal.
  if (component(s, top) > 0.1) {
    text += std::string(" Top signal: ") + kLabels[top] + " at " +
            format_fixed(component(s, top), 2) + ".";
  }
  // This part is optional: if the network throws, the failure is logged and the explanation goes
  // on without it.
  if (meta_ensemble_) {
    try {
      auto pairs = meta_ensemble_->get_attention_correlations();
      std::vector<std::pair<std::string, double>> kept;
      for (auto& p : pairs)
        if (p.second > protocol::XAI_ATTENTION_THRESHOLD) kept.push_back(p);
      // The stable sort keeps the network's own order among equal values, so the two pairs shown
      // do not depend on the sort implementation.
      std::stable_sort(kept.begin(), kept.end(),
                       [](const auto& a, const auto& b) { return a.second > b.second; });
      if (!kept.empty()) {
        text += " Attention: ";
        for (std::size_t i = 0; i < kept.size() && i < 2; ++i) {
          if (i > 0) text += ", ";
          text += kept[i].first + " " + format_fixed(kept[i].second, 2);
        }
        text += ".";
      }
    } catch (const std::exception& e) {
      log().debug(std::string("Attention correlation XAI failed: ") + e.what());
    }
  }
  // The limit counts bytes, and the cut may fall inside a sentence.
  if (text.size() > static_cast<std::size_t>(protocol::XAI_MAX_EXPLANATION_LEN)) {
    text.resize(protocol::XAI_MAX_EXPLANATION_LEN);
  }
  return text;
}

// The total is the denominator of the false positive rate, so every path that should weigh in that
// rate has to pass through here.
void AIValidationGate::count_status(TxStatus s) {
  ++total_scored_;
  if (s == TxStatus::ACCEPTED) ++accepted_;
  if (s == TxStatus::QUARANTINED) ++quarantined_;
  if (s == TxStatus::REJECTED) ++rejected_;
}

// Scores with the fallback rules alone. A missing account counts as a balance of zero. The status
// is counted, but the score does not enter recent_scores_ and the feature statistics are not
// updated.
ValidationResult AIValidationGate::fallback_path(const core::Transaction& tx,
                                                 const core::Account* account, Explain explain) {
  FallbackScore fb =
      models_->fallback_validate({tx.sender(), tx.value(), tx.gas_price(), tx.gas_limit(),
                                  tx.nonce(), account ? account->balance : utils::BigInt(0),
                                  tx.recipient(), is_contract_type(tx.tx_type()), 0});
  const std::int64_t q = quantize_score(fb.score);
  // Uses the base thresholds whatever the kill switch level, and the default dead zone of the
  // declaration.
  const TxStatus status = classify_with_dead_zone(q, protocol::AI_ACCEPT_THRESHOLD_Q,
                                                  protocol::AI_QUARANTINE_THRESHOLD_Q);
  count_status(status);

  ValidationResult r;
  r.tx_hash = tx.tx_hash();
  r.final_score = fb.score;
  r.status = status;
  r.model_version = model_version_;
  r.path = ScorePath::FALLBACK;
  r.timestamp = clock_.wall();
  if (explain == Explain::YES) {
    std::string joined;
    for (const auto& reason : fb.reasons) {
      if (!joined.empty()) joined += ", ";
      joined += reason;
    }
    r.explanation = "Fallback validation (KS level " + std::to_string(kill_switch_level_) +
                    "): " + (joined.empty() ? std::string("clean") : joined);
  }
  // Moved last, because the explanation above still reads the reasons.
  r.fallback_reasons = std::move(fb.reasons);
  r.score_quantized = q;
  return r;
}

// The tests run from strict to lenient, and the first match wins. A missing account reads as nonce
// 0 and so ends in FULL, which means its default reputation of 1.0 never decides anything.
AIValidationGate::Tier AIValidationGate::determine_tier(const core::Transaction& tx,
                                                        const core::Account* account) const {
  const std::int64_t nonce = account ? account->nonce : 0;
  const double reputation = account ? account->ai_reputation : 1.0;
  if (is_contract_type(tx.tx_type())) return Tier::FULL;
  if (nonce == 0) return Tier::FULL;
  if (tx.value() >= protocol::AI_TIERED_MEDIUM_VALUE) return Tier::FULL;
  // LIGHT needs a small value, a good reputation and a nonce above 10 together; a nonce of exactly
  // 10 still gives MEDIUM.
  if (tx.value() < protocol::AI_TIERED_LIGHT_VALUE &&
      reputation >= protocol::AI_TIERED_LIGHT_REPUTATION && nonce > 10) {
    return Tier::LIGHT;
  }
  return Tier::MEDIUM;
}

// Builds the index for this one call. When many transactions are checked against the same pending
// set, one index can be built and passed to validate_indexed each time.
ValidationResult AIValidationGate::validate_transaction(const core::Transaction& tx,
                                                        const core::Account* account,
                                                        std::span<const core::Transaction> pending,
                                                        std::int64_t mempool_size,
                                                        Explain explain) {
  return validate_indexed(tx, account, PendingIndex(pending), mempool_size, explain);
}

ValidationResult AIValidationGate::validate_indexed(const core::Transaction& tx,
                                                    const core::Account* account,
                                                    const PendingIndex& pending,
                                                    std::int64_t mempool_size, Explain explain) {
  if (!ai_enabled_ || kill_switch_level_ >= 3) return fallback_path(tx, account, explain);

  // Returns before any counter or statistic is touched, so system transactions neither dilute the
  // false positive rate nor shift the averages. The SYSTEM path also makes write_into leave the
  // transaction alone.
  if (tx.tx_type() == TxType::REWARD || tx.tx_type() == TxType::AI_TREASURY) {
    ValidationResult r;
    r.tx_hash = tx.tx_hash();
    r.final_score = 0.0;
    r.status = TxStatus::ACCEPTED;
    r.model_version = model_version_;
    r.path = ScorePath::SYSTEM;
    r.timestamp = clock_.wall();
    if (explain == Explain::YES) r.explanation = "System transaction - auto-accepted";
    return r;
  }

  // Elapsed time needs the monotonic clock, as wall time can be set back or forward in between.
  const double start = clock_.monotonic();
  // Features are taken before update_stats runs further down, so a transaction is measured against
  // earlier ones and not against itself.
  const TransactionFeatures f = feature_extractor_.extract(tx, account, mempool_size);

  Tier tier = determine_tier(tx, account);
  // Counts the tier chosen at first; the escalation below does not move a transaction to another
  // counter.
  if (tier == Tier::LIGHT) ++tier_light_;
  if (tier == Tier::MEDIUM) ++tier_medium_;
  if (tier == Tier::FULL) ++tier_full_;

  ComponentScores s;
  s.tad = models_->anomaly_detector().compute_anomaly_score(f);
  if (tier != Tier::LIGHT) s.esg = models_->stability_risk_modifier();
  // From level 2 on, the MEV and contract models stay off even in the FULL tier.
  if (tier == Tier::FULL && kill_switch_level_ < 2) {
    s.msad = models_->mev_score(tx, pending);
    s.scra = models_->contract_score(tx);
  }
  // A cheap tier is a bet that the transaction is harmless. If the anomaly score exceeds the
  // accept threshold, the skipped models run after all. MEDIUM already has its stability score, so
  // only LIGHT has to fetch it here.
  if (tier != Tier::FULL && kill_switch_level_ < 2 && s.tad > protocol::AI_ACCEPT_THRESHOLD) {
    s.msad = models_->mev_score(tx, pending);
    s.scra = models_->contract_score(tx);
    if (tier == Tier::LIGHT) s.esg = models_->stability_risk_modifier();
    tier = Tier::FULL;
  }

  double float_score = 0.0;
  bool from_meta = false;
  // A ready meta-ensemble supplies the float score in place of the static weights. The integer
  // score is computed from the components either way, so the status does not depend on the
  // network.
  if (meta_ensemble_ && meta_ensemble_->is_ready()) {
    try {
      // Seeded anew for each call, so random draws during inference do not depend on earlier
      // transactions. The scope closes with the try block.
      engine::DeterministicScope scope(protocol::AI_CONSENSUS_SEED);
      float_score = meta_ensemble_->score(
          {{"tad", s.tad}, {"msad", s.msad}, {"scra", s.scra}, {"esg", s.esg}},
          {{"tx_type", static_cast<double>(f.tx_type)},
           {"value_log", f.value_log},
           {"sender_nonce", static_cast<double>(f.sender_nonce)},
           {"sender_reputation", f.sender_reputation},
           {"is_contract", f.is_contract_interaction ? 1.0 : 0.0},
           {"gas_price_ratio", f.gas_price_ratio}});
      // Set only once score() has returned; after an exception it stays false and the static score
      // is used.
      from_meta = true;
    } catch (const std::exception& e) {
      log().debug(std::string("Meta-ensemble inference failed, falling back to static weights: ") +
                  e.what());
    }
  }
  if (!from_meta) float_score = static_score(s);

  if ((clock_.monotonic() - start) * 1000.0 > static_cast<double>(protocol::AI_MAX_LATENCY_MS)) {
    check_kill_switch();
  }

  const Outcome out =
      combine(s, float_score, f.sender_nonce, f.sender_reputation, f.sender_balance_ratio);
  // Has to come before the check_kill_switch call below, so that the rate includes this
  // transaction.
  count_status(out.status);
  recent_scores_.push_back(out.final_score);
  // Dropping the oldest score keeps the window, and with it the cost of get_stats, bounded.
  if (recent_scores_.size() > MAX_RECENT_SCORES) recent_scores_.pop_front();

  feature_extractor_.update_stats(tx);
  if (account != nullptr) {
    models_->update_account_data(tx.sender_address().to_bytes(), account->nonce, account->balance);
  }
  // Hands borderline scores, both limits included, to the online learner if one is attached. It
  // judges the float score, and a failure in the learner is logged without affecting the result.
  if (online_learner_ != nullptr && out.final_score >= protocol::HARD_NEGATIVE_MIN_SCORE &&
      out.final_score <= protocol::HARD_NEGATIVE_MAX_SCORE) {
    try {
      const auto arr = f.to_array();
      online_learner_->record_hard_negative(std::vector<float>(arr.begin(), arr.end()),
                                            out.final_score);
    } catch (const std::exception& e) {
      log().debug(std::string("Hard negative logging failed (non-critical): ") + e.what());
    }
  }
  check_kill_switch();

  ValidationResult r;
  r.tx_hash = tx.tx_hash();
  r.final_score = out.final_score;
  r.status = out.status;
  r.model_version = model_version_;
  r.path = ScorePath::MODEL;
  r.components = s;
  r.timestamp = clock_.wall();
  // Building the text costs string work and a call into the network, so it is done on request
  // only.
  if (explain == Explain::YES) r.explanation = generate_explanation(s, out.final_score, out.status);
  r.score_quantized = out.score_quantized;
  return r;
}

// Derives the level from reported false positives over counted transactions. Below 100
// transactions the rate means little, as one report among 10 would already be 10%, so the level
// stays as it is. The limits are exclusive: a rate equal to one moves to the next level.
void AIValidationGate::check_kill_switch() {
  if (total_scored_ < 100) return;
  const double rate = static_cast<double>(false_positives_) / static_cast<double>(total_scored_);
  int level = 3;
  if (rate < protocol::KS_LEVEL_0_MAX_FP) {
    level = 0;
  } else if (rate < protocol::KS_LEVEL_1_MAX_FP) {
    level = 1;
  } else if (rate < protocol::KS_LEVEL_2_MAX_FP) {
    level = 2;
  }
  // The level follows the rate in both directions, but reaching 3 latches: later lower rates
  // change the level while scoring stays off until reset_kill_switch clears the trigger.
  kill_switch_level_ = level;
  if (level == 3) {
    // Logs the warning once per trigger, not at every check that finds level 3 again.
    if (!kill_switch_triggered_) {
      log().warning(utils::strprintf("AI kill switch triggered: false positive rate %.4f", rate));
    }
    kill_switch_triggered_ = true;
    ai_enabled_ = false;
    // Renewed at every check that finds level 3, so the cooldown runs from the latest one.
    kill_switch_time_ = clock_.wall();
  } else if (!kill_switch_triggered_) {
    ai_enabled_ = true;
  }
}

// Each call counts one report and re-evaluates the level at once; the argument is not used.
void AIValidationGate::report_false_positive(const utils::Bytes&) {
  ++false_positives_;
  check_kill_switch();
}

// Returns false and changes nothing while the cooldown is running. Before a first trigger, and
// after a reset, the stored time is 0.0 and the wait is measured from there.
bool AIValidationGate::reset_kill_switch() {
  if (clock_.wall() - kill_switch_time_ < KILL_SWITCH_COOLDOWN) return false;
  kill_switch_triggered_ = false;
  ai_enabled_ = true;
  kill_switch_level_ = 0;
  // Must be cleared along with the trigger, or the next check would find the old rate and switch
  // off again. The total is kept, so the rate restarts at zero over all transactions counted so
  // far.
  false_positives_ = 0;
  kill_switch_time_ = 0.0;
  log().info("AI kill switch reset");
  return true;
}

// Checks all weights before changing one, so a rejected call leaves the old weights in place. The
// passed weights may miss a sum of 1.0 by up to 0.01.
void AIValidationGate::update_weights(const Weights& new_weights) {
  utils::NeumaierSum sum;
  for (const auto& [k, w] : new_weights) {
    // Written as a negation so that NaN, for which every comparison is false, is rejected too.
    if (!(w >= 0.0)) throw std::invalid_argument("All weights must be non-negative");
    sum.add(w);
  }
  if (std::fabs(sum.result() - 1.0) > 0.01) throw std::invalid_argument("Weights must sum to 1.0");
  for (const auto& entry : new_weights) {
    const auto& key = entry.first;
    auto it = std::find_if(weights_.begin(), weights_.end(),
                           [&key](const auto& p) { return p.first == key; });
    if (it != weights_.end()) {
      it->second = entry.second;
    } else {
      weights_.emplace_back(key, entry.second);
    }
    // The weights live twice: by name for reporting and by index for scoring. Both must be updated
    // together, or get_stats would show other weights than static_score uses. A key of no
    // component is kept in the named list alone.
    const std::size_t i = component_index(key);
    if (i < COMPONENT_COUNT) component_weights_[i] = entry.second;
  }
}

// Turns the transactions into one batch for a single training step of the anomaly detector.
// Features are extracted without an account or mempool size, and the running statistics are not
// updated. An empty list does nothing.
void AIValidationGate::train_models(const std::vector<core::Transaction>& txs) {
  if (txs.empty()) return;
  std::vector<std::vector<double>> batch;
  batch.reserve(txs.size());
  for (const auto& tx : txs) batch.push_back(feature_extractor_.extract(tx).to_vector());
  models_->anomaly_detector().train_step(batch, protocol::AI_LEARNING_RATE);
}

std::int64_t AIValidationGate::tier_count(std::string_view tier) const {
  if (tier == "light") return tier_light_;
  if (tier == "medium") return tier_medium_;
  if (tier == "full") return tier_full_;
  return 0;
}

// Reports both sets: the configurable display values and, as consensus_*, the integer constants
// that classification starts from.
utils::json::Object AIValidationGate::get_thresholds() const {
  utils::json::Object o;
  o.set("accept_threshold", display_accept_threshold_);
  o.set("quarantine_threshold", display_quarantine_threshold_);
  o.set("consensus_accept_q", static_cast<long long>(protocol::AI_ACCEPT_THRESHOLD_Q));
  o.set("consensus_quarantine_q", static_cast<long long>(protocol::AI_QUARANTINE_THRESHOLD_Q));
  o.set("score_scale", static_cast<long long>(protocol::AI_SCORE_SCALE));
  o.set("dead_zone", static_cast<long long>(protocol::AI_SCORE_DEAD_ZONE));
  return o;
}

utils::json::Object AIValidationGate::get_kill_switch_status() const {
  utils::json::Object o;
  o.set("level", kill_switch_level_);
  o.set("level_name", level_name(kill_switch_level_));
  o.set("ai_enabled", ai_enabled_);
  o.set("kill_switch_triggered", kill_switch_triggered_);
  // The minimum of 1 avoids 0 / 0 before the first transaction and gives a rate of 0.
  o.set("false_positive_rate", static_cast<double>(false_positives_) /
                                   static_cast<double>(std::max<std::int64_t>(total_scored_, 1)));
  o.set("false_positives", static_cast<long long>(false_positives_));
  o.set("total_scored", static_cast<long long>(total_scored_));
  o.set("fallback_stats", models_->fallback_stats());
  return o;
}

// Mixes two time spans: the counters cover the whole life of the object, while the average and
// histogram cover the recent window of model-path scores.
utils::json::Object AIValidationGate::get_stats() const {
  utils::json::Object o;
  o.set("model_version", static_cast<long long>(model_version_));
  o.set("ai_enabled", ai_enabled_);
  o.set("kill_switch_triggered", kill_switch_triggered_);
  o.set("kill_switch_level", kill_switch_level_);
  o.set("total_scored", static_cast<long long>(total_scored_));
  o.set("accepted", static_cast<long long>(accepted_));
  o.set("quarantined", static_cast<long long>(quarantined_));
  o.set("rejected", static_cast<long long>(rejected_));
  o.set("false_positives", static_cast<long long>(false_positives_));
  o.set("false_positive_rate", static_cast<double>(false_positives_) /
                                   static_cast<double>(std::max<std::int64_t>(total_scored_, 1)));
  double avg = 0.0;
  long long buckets[5] = {0, 0, 0, 0, 0};
  if (!recent_scores_.empty()) {
    utils::NeumaierSum sum;
    for (double v : recent_scores_) {
      sum.add(v);
      // Each lower bound belongs to its bucket: 0.2 falls into the second, and 1.0 into the last.
      ++buckets[v < 0.2 ? 0 : v < 0.4 ? 1 : v < 0.6 ? 2 : v < 0.8 ? 3 : 4];
    }
    avg = round_half_even(sum.result() / static_cast<double>(recent_scores_.size()), 4);
  }
  o.set("avg_score", avg);
  utils::json::Object hist;
  hist.set("0.0-0.2", buckets[0]);
  hist.set("0.2-0.4", buckets[1]);
  hist.set("0.4-0.6", buckets[2]);
  hist.set("0.6-0.8", buckets[3]);
  hist.set("0.8-1.0", buckets[4]);
  o.set("score_histogram", std::move(hist));
  o.set("recent_scores_count", static_cast<long long>(recent_scores_.size()));
  utils::json::Object w;
  // Lists the named weights, so keys added by update_weights that belong to no component appear as
  // well.
  for (const auto& [k, v] : weights_) w.set(k, v);
  o.set("weights", std::move(w));
  o.set("thresholds", get_thresholds());
  utils::json::Object tiers;
  tiers.set("light", static_cast<long long>(tier_light_));
  tiers.set("medium", static_cast<long long>(tier_medium_));
  tiers.set("full", static_cast<long long>(tier_full_));
  o.set("tier_counts", std::move(tiers));
  o.set("anomaly_detector", models_->anomaly_detector().get_stats());
  o.set("mev_detector", models_->mev_stats());
  o.set("contract_analyzer", models_->contract_stats());
  o.set("stability_guardian", models_->stability_stats());
  utils::json::Object neural;
  // Without a meta-ensemble this reports not ready and zero steps, so the keys are present in both
  // cases.
  neural.set("meta_ensemble_ready", meta_ensemble_ ? meta_ensemble_->is_ready() : false);
  neural.set("meta_ensemble_steps",
             static_cast<long long>(meta_ensemble_ ? meta_ensemble_->training_steps() : 0));
  o.set("neural_engine", std::move(neural));
  return o;
}

}  // namespace tessaron::ai
