/*
 * Turns a feature vector into a risk score and keeps running health figures. infer_single hashes
 * the element bytes, answers from the cache when the digest is known, and otherwise mixes the
 * VAE's anomaly score with three context values, through the meta-ensemble when it is ready or by
 * fixed weights when not. The pipeline and HealthMonitor share no state: a caller passes score and
 * latency on to record_inference, and check_health turns the recorded windows into a snapshot that
 * get_stats later reads.
 */
#include "ai/server/pipeline.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <stdexcept>

#include "crypto/hash.h"
#include "utils/encoding.h"
#include "utils/logging.h"
#include "utils/numeric.h"

namespace tessaron::ai::server {

namespace {

utils::Logger& log() {
  static utils::Logger& l = utils::get_logger("ai.server");
  return l;
}

constexpr std::size_t kMaxHistory = 1000;
constexpr std::size_t kMaxScores = 10000;
constexpr std::size_t kMaxLatencies = 1000;

// A missing key reads as 0.0, so an absent component score lowers the weighted sum instead of
// failing the request.
double context_value(const Context& c, const char* key) {
  auto it = c.find(key);
  return it == c.end() ? 0.0 : it->second;
}

double mean(const std::deque<double>& xs) {
  if (xs.empty()) return 0.0;
  utils::NeumaierSum s;
  for (double x : xs) s.add(x);
  return s.result() / static_cast<double>(xs.size());
}

}  // namespace

FeatureArray float64_features(const std::vector<double>& values) {
  return engine::TypedArray::from_ndarray(engine::NDArray::vector(values));
}

FeatureArray float32_features(const std::vector<float>& values) {
  FeatureArray a;
  a.dtype = engine::DType::Float32;
  a.shape = {values.size()};
  for (float f : values) {
    std::uint32_t bits;
    std::memcpy(&bits, &f, sizeof bits);
    // Shifting the bit pattern puts the lowest byte first on any host, so the digest does not
    // depend on byte order: 1.0f is stored as 00 00 80 3f.
    for (int i = 0; i < 4; ++i) a.bytes.push_back(static_cast<std::uint8_t>(bits >> (8 * i)));
  }
  return a;
}

std::string feature_key(const FeatureArray& features) {
  // The first two characters are the hex prefix, so the digits start at index 2.
  return utils::bytes_to_hex(crypto::sha256(features.bytes)).substr(2, 16);
}

InferencePipeline::InferencePipeline(std::size_t cache_size, const utils::Clock& clock)
    : cache_size_(cache_size), clock_(clock) {}

InferenceResult InferencePipeline::infer_single(const FeatureArray& features,
                                                const Context& context, const models::VAE* vae,
                                                const models::MetaEnsemble* meta,
                                                std::int64_t model_version) {
  const double start = clock_.monotonic();
  const std::string key = feature_key(features);
  if (auto it = cache_.find(key); it != cache_.end()) {
    ++hits_;
    ++total_;
    // The stored copy keeps the latency and model version of its first computation; a hit adds to
    // the counters but nothing to total_latency_ms_.
    it->second.cached = true;
    return it->second;
  }
  // Stands in for the anomaly score when there is no VAE or it throws, so scoring goes on with the
  // other components.
  double tad = 0.3;
  if (vae != nullptr) {
    try {
      engine::NDArray row = features.to_ndarray();
      // The VAE takes a batch, so the vector becomes a single row.
      tad = vae->compute_anomaly_score(row.reshape({1, -1}));
    } catch (const std::exception& e) {
      log().warning(utils::strprintf("VAE anomaly scoring failed: %s", e.what()));
      tad = 0.3;
    }
  }
  const double msad = context_value(context, "msad_score");
  const double scra = context_value(context, "scra_score");
  const double esg = context_value(context, "esg_score");
  // Stays empty when the ensemble is absent, not ready or throws, which selects the weighted sum
  // below.
  std::optional<double> final_score;
  if (meta != nullptr && meta->is_ready()) {
    try {
      final_score =
          meta->score({{"tad", tad}, {"msad", msad}, {"scra", scra}, {"esg", esg}}, context);
    } catch (const std::exception& e) {
      log().warning(utils::strprintf("Meta-ensemble scoring failed: %s", e.what()));
    }
  }
  if (!final_score) {
    // The weights add up to 1. With no VAE and an empty context the sum is 0.3 * 0.3 = 0.09.
    const double parts[] = {0.3 * tad, 0.25 * msad, 0.25 * scra, 0.2 * esg};
    final_score = utils::neumaier_sum(parts);
  }
  const double latency = (clock_.monotonic() - start) * 1000.0;
  total_latency_ms_ += latency;
  ++total_;
  InferenceResult r;
  // NaN becomes 0.0 here, as every comparison with it fails.
  r.score = *final_score > 0.0 ? std::min(*final_score, 1.0) : 0.0;
  r.component_scores = {{"tad", tad}, {"msad", msad}, {"scra", scra}, {"esg", esg}};
  r.model_version = model_version;
  r.latency_ms = latency;
  // A cache size of 0 turns storing off, so each request is computed afresh.
  if (cache_size_ > 0) {
    cache_.emplace(key, r);
    // The lookup above missed, so the key is new here and order_ lists each cached key once.
    order_.push_back(key);
    // Eviction follows first storage, and a hit does not renew an entry: with size 2, storing A, B
    // and C drops A even if A was just read.
    while (cache_.size() > cache_size_) {
      cache_.erase(order_.front());
      order_.pop_front();
    }
  }
  return r;
}

std::vector<InferenceResult> InferencePipeline::infer_batch(
    const std::vector<FeatureArray>& features, const std::vector<Context>& contexts,
    const models::VAE* vae, const models::MetaEnsemble* meta, std::int64_t model_version) {
  // Checked before any scoring, so a mismatch leaves cache and counters untouched.
  if (features.size() != contexts.size())
    throw std::invalid_argument("feature_list length (" + std::to_string(features.size()) +
                                ") must match contexts length (" + std::to_string(contexts.size()) +
                                ")");
  std::vector<InferenceResult> out;
  out.reserve(features.size());
  // Runs in input order through the shared cache, so a vector repeated later in the batch can be
  // answered from its first result.
  for (std::size_t i = 0; i < features.size(); ++i)
    out.push_back(infer_single(features[i], contexts[i], vae, meta, model_version));
  return out;
}

// Both containers must be emptied together, or eviction would work through keys that are no longer
// cached. The counters run on.
void InferencePipeline::clear_cache() {
  cache_.clear();
  order_.clear();
}

utils::json::Value InferencePipeline::get_stats() const {
  // The floor of 1 gives rates of 0.0 before the first inference. Hits count in the divisor too:
  // one 4 ms computation and one hit average 2 ms.
  const double denom = static_cast<double>(std::max<std::int64_t>(total_, 1));
  utils::json::Object o;
  o.set("total_inferences", static_cast<long long>(total_));
  o.set("cache_hits", static_cast<long long>(hits_));
  o.set("cache_hit_rate", static_cast<double>(hits_) / denom);
  o.set("cache_size", static_cast<long long>(cache_.size()));
  o.set("avg_latency_ms", total_latency_ms_ / denom);
  return o;
}

// Training age starts at construction, so a new monitor does not begin as stale.
HealthMonitor::HealthMonitor(const utils::Clock& clock)
    : clock_(clock), last_training_(clock.monotonic()) {}

void HealthMonitor::record_inference(double score, double latency_ms) {
  scores_.push_back(score);
  while (scores_.size() > kMaxScores) scores_.pop_front();
  latencies_.push_back(latency_ms);
  times_.push_back(clock_.monotonic());
  // Latencies and times are trimmed in step so that their entries stay paired; scores have their
  // own, longer window.
  while (latencies_.size() > kMaxLatencies) {
    latencies_.pop_front();
    times_.pop_front();
  }
  ++inference_count_;
}

void HealthMonitor::record_training() { last_training_ = clock_.monotonic(); }

double HealthMonitor::staleness_hours() const {
  return (clock_.monotonic() - last_training_) / 3600.0;
}

HealthSnapshot HealthMonitor::check_health(std::int64_t model_version) {
  HealthSnapshot s;
  s.timestamp = clock_.wall();
  s.avg_latency_ms = mean(latencies_);
  if (!times_.empty()) {
    // One entry counts as one second, and the 0.001 floor avoids dividing by zero when the times
    // coincide. Eleven entries spread over 5 seconds give 2.2 per second.
    const double span = times_.size() == 1 ? 1.0 : std::max(times_.back() - times_.front(), 0.001);
    s.inference_rate = static_cast<double>(times_.size()) / span;
  }
  if (!scores_.empty()) {
    std::size_t high = 0, quarantine = 0;
    for (double x : scores_) {
      // The two counts overlap: 0.9 adds to both, 0.97 only to high, and exactly 0.85 only to
      // quarantine.
      if (x > 0.85) ++high;
      if (x >= 0.85 && x <= 0.95) ++quarantine;
    }
    s.anomaly_rate = static_cast<double>(high) / static_cast<double>(scores_.size());
    s.quarantine_rate = static_cast<double>(quarantine) / static_cast<double>(scores_.size());
  }
  s.model_version = model_version;
  // The comparisons are strict, so reaching a limit is already unhealthy. The quarantine rate is
  // reported but not judged.
  s.is_healthy = s.avg_latency_ms < max_latency_ms && s.anomaly_rate < max_anomaly_rate &&
                 staleness_hours() < max_staleness_hours;
  history_.push_back(s);
  while (history_.size() > kMaxHistory) history_.pop_front();
  return s;
}

utils::json::Value HealthMonitor::get_stats() const {
  utils::json::Object o;
  // Health, latency and anomaly rate come from the last check_health, with healthy and zeros
  // before the first one; staleness is computed at the time of the call.
  o.set("is_healthy", history_.empty() ? true : history_.back().is_healthy);
  o.set("total_inferences", static_cast<long long>(inference_count_));
  o.set("avg_latency_ms", history_.empty() ? 0.0 : history_.back().avg_latency_ms);
  o.set("anomaly_rate", history_.empty() ? 0.0 : history_.back().anomaly_rate);
  o.set("model_staleness_hours", staleness_hours());
  o.set("history_length", static_cast<long long>(history_.size()));
  return o;
}

}  // namespace tessaron::ai::server
