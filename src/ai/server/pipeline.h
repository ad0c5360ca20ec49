#pragma once
// In-process scoring from feature vectors with the learned networks, with a result cache
// keyed by the vector's digest, and the monitor that judges latency, high scores and the time
// since the last training. Clocks come in; durations are monotonic.

#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "ai/engine/state.h"
#include "ai/models/meta_ensemble.h"
#include "ai/models/vae.h"
#include "utils/clock.h"
#include "utils/json.h"

namespace tessaron::ai::server {

// A feature vector in its own element type (float32 or float64), as the cache key hashes it.
using FeatureArray = engine::TypedArray;
FeatureArray float64_features(const std::vector<double>& values);
FeatureArray float32_features(const std::vector<float>& values);
// First 16 lower-case hex digits of SHA-256 over the array's element bytes.
std::string feature_key(const FeatureArray& features);

using Context = std::map<std::string, double>;

struct InferenceResult {
  double score = 0.0;
  std::vector<std::pair<std::string, double>> component_scores;  // tad, msad, scra, esg
  std::int64_t model_version = 1;
  double latency_ms = 0.0;
  bool cached = false;
};

class InferencePipeline {
 public:
  explicit InferencePipeline(std::size_t cache_size = 10000,
                             const utils::Clock& clock = utils::system_clock());

  InferenceResult infer_single(const FeatureArray& features, const Context& context,
                               const models::VAE* vae = nullptr,
                               const models::MetaEnsemble* meta = nullptr,
                               std::int64_t model_version = 1);
  // Lists of different lengths throw std::invalid_argument.
  std::vector<InferenceResult> infer_batch(const std::vector<FeatureArray>& features,
                                           const std::vector<Context>& contexts,
                                           const models::VAE* vae = nullptr,
                                           const models::MetaEnsemble* meta = nullptr,
                                           std::int64_t model_version = 1);
  void clear_cache();
  utils::json::Value get_stats() const;
  std::size_t cache_entries() const { return cache_.size(); }

 private:
  std::size_t cache_size_;
  const utils::Clock& clock_;
  std::unordered_map<std::string, InferenceResult> cache_;  // looked up, never iterated
  std::deque<std::string> order_;                           // first storage order
  std::int64_t total_ = 0;
  std::int64_t hits_ = 0;
  double total_latency_ms_ = 0.0;
};

struct HealthSnapshot {
  double timestamp = 0.0;
  double inference_rate = 0.0;
  double avg_latency_ms = 0.0;
  double cache_hit_rate = 0.0;
  double anomaly_rate = 0.0;
  double quarantine_rate = 0.0;
  std::int64_t model_version = 1;
  bool is_healthy = true;
};

class HealthMonitor {
 public:
  explicit HealthMonitor(const utils::Clock& clock = utils::system_clock());

  void record_inference(double score, double latency_ms);
  void record_training();
  HealthSnapshot check_health(std::int64_t model_version = 1);
  utils::json::Value get_stats() const;
  const std::deque<HealthSnapshot>& history() const { return history_; }

  double max_latency_ms = 50.0;
  double max_anomaly_rate = 0.1;
  double max_staleness_hours = 24.0;

 private:
  double staleness_hours() const;

  const utils::Clock& clock_;
  std::deque<HealthSnapshot> history_;
  std::deque<double> scores_;
  std::deque<double> latencies_;
  std::deque<double> times_;  // monotonic time of each latency entry
  double last_training_;      // monotonic
  std::int64_t inference_count_ = 0;
};

}  // namespace tessaron::ai::server
