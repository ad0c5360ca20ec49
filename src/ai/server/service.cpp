/*
 * Ties scoring, version storage and health monitoring together behind one object. A request goes
 * through the pipeline with the current VAE, meta-ensemble and version, and its score and latency
 * then go to the health monitor. The registry is separate from this path: activating a version
 * there does not replace the networks used for scoring, which only set_models does.
 */
#include "ai/server/service.h"

#include <exception>

#include "utils/logging.h"

namespace tessaron::ai::server {

namespace {
utils::Logger& log() {
  static utils::Logger& l = utils::get_logger("ai.server");
  return l;
}
}  // namespace

// All three parts get the same clock, so their times are comparable.
ModelService::ModelService(const utils::Clock& clock)
    : pipeline_(10000, clock), registry_(clock), health_(clock) {}

void ModelService::set_models(std::shared_ptr<models::VAE> vae,
                              std::shared_ptr<models::TemporalAttentionNet> temporal_net,
                              std::shared_ptr<models::GraphAttentionNet> graph_net,
                              std::shared_ptr<models::LSTMAttentionNet> lstm_net,
                              std::shared_ptr<models::MetaEnsemble> meta_ensemble,
                              std::int64_t version) {
  vae_ = std::move(vae);
  temporal_ = std::move(temporal_net);
  graph_ = std::move(graph_net);
  lstm_ = std::move(lstm_net);
  meta_ = std::move(meta_ensemble);
  version_ = version;
  // Cached entries also carry the old version number, so they must go along with the networks.
  pipeline_.clear_cache();
}

InferenceResult ModelService::score_transaction(const FeatureArray& features,
                                                const Context& context) {
  InferenceResult r = pipeline_.infer_single(features, context, vae_.get(), meta_.get(), version_);
  // A cached result is recorded as well, with the latency of its first computation.
  health_.record_inference(r.score, r.latency_ms);
  return r;
}

std::vector<InferenceResult> ModelService::score_batch(const std::vector<FeatureArray>& features,
                                                       const std::vector<Context>& contexts) {
  std::vector<InferenceResult> rs =
      pipeline_.infer_batch(features, contexts, vae_.get(), meta_.get(), version_);
  // Recording starts after the whole batch succeeds, so mismatched lists throw before the monitor
  // sees anything.
  for (const auto& r : rs) health_.record_inference(r.score, r.latency_ms);
  return rs;
}

// Not const, because check_health adds a snapshot to the history on each call. The average latency
// is the pipeline's lifetime figure, whereas is_healthy is judged on the monitor's recent window.
ModelInfo ModelService::get_model_info() {
  HealthSnapshot s = health_.check_health(version_);
  utils::json::Value st = pipeline_.get_stats();
  ModelInfo info;
  info.version = version_;
  info.is_healthy = s.is_healthy;
  info.total_inferences = st.find("total_inferences")->as_int64();
  info.avg_latency_ms = st.find("avg_latency_ms")->as_double();
  info.anomaly_rate = s.anomaly_rate;
  info.models_registered = registry_.names();
  return info;
}

// An unknown name and a failed serialization both give nullopt, but only the failure is logged. A
// name without an activation exports its newest version.
std::optional<utils::Bytes> ModelService::export_model(const std::string& name) {
  const ModelVersion* v = registry_.get_active(name);
  if (v == nullptr) return std::nullopt;
  try {
    return engine::serialize_state(v->state_dict);
  } catch (const std::exception& e) {
    log().warning(utils::strprintf("Model export failed for %s: %s", name.c_str(), e.what()));
    return std::nullopt;
  }
}

bool ModelService::import_model(const std::string& name, utils::ByteView data) {
  try {
    engine::deserialize_state(data);
    return true;
  } catch (const std::exception& e) {
    log().warning(utils::strprintf("Model import failed for %s: %s", name.c_str(), e.what()));
    return false;
  }
}

// The health part repeats the last check rather than making a new one, so calling this leaves the
// history unchanged.
utils::json::Value ModelService::get_stats() const {
  utils::json::Object o;
  o.set("model_version", static_cast<long long>(version_));
  o.set("inference", pipeline_.get_stats());
  o.set("registry", registry_.get_stats());
  o.set("health", health_.get_stats());
  return o;
}

}  // namespace tessaron::ai::server
