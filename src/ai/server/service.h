#pragma once
// The model service: the pipeline, the registry and the health monitor over the current
// learned networks. Off the consensus path: it scores and watches, nothing it does changes a
// score written into a block.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ai/models/graph_attention.h"
#include "ai/models/lstm_attention.h"
#include "ai/models/meta_ensemble.h"
#include "ai/models/temporal_attention.h"
#include "ai/models/vae.h"
#include "ai/server/pipeline.h"
#include "ai/server/registry.h"
#include "utils/bytes.h"

namespace tessaron::ai::server {

struct ModelInfo {
  std::int64_t version = 1;
  bool is_healthy = true;
  std::int64_t total_inferences = 0;
  double avg_latency_ms = 0.0;
  double anomaly_rate = 0.0;
  std::vector<std::string> models_registered;
};

class ModelService {
 public:
  explicit ModelService(const utils::Clock& clock = utils::system_clock());

  // Replaces all five networks and the version, and forgets cached results (they came from
  // the replaced networks).
  void set_models(std::shared_ptr<models::VAE> vae,
                  std::shared_ptr<models::TemporalAttentionNet> temporal_net,
                  std::shared_ptr<models::GraphAttentionNet> graph_net,
                  std::shared_ptr<models::LSTMAttentionNet> lstm_net,
                  std::shared_ptr<models::MetaEnsemble> meta_ensemble, std::int64_t version = 1);
  InferenceResult score_transaction(const FeatureArray& features, const Context& context);
  std::vector<InferenceResult> score_batch(const std::vector<FeatureArray>& features,
                                           const std::vector<Context>& contexts);
  ModelInfo get_model_info();
  std::optional<utils::Bytes> export_model(const std::string& name);
  // Only checks that the bytes decode; nothing is registered or applied.
  bool import_model(const std::string& name, utils::ByteView data);
  utils::json::Value get_stats() const;

  InferencePipeline& pipeline() { return pipeline_; }
  ModelRegistry& registry() { return registry_; }
  HealthMonitor& health() { return health_; }
  std::int64_t model_version() const { return version_; }

 private:
  InferencePipeline pipeline_;
  ModelRegistry registry_;
  HealthMonitor health_;
  std::shared_ptr<models::VAE> vae_;
  std::shared_ptr<models::TemporalAttentionNet> temporal_;
  std::shared_ptr<models::GraphAttentionNet> graph_;
  std::shared_ptr<models::LSTMAttentionNet> lstm_;
  std::shared_ptr<models::MetaEnsemble> meta_;
  std::int64_t version_ = 1;
};

}  // namespace tessaron::ai::server
