/*
 * Checks the serving layer with exact values: versions and checksums in the registry, scores and
 * caching in the pipeline, rates in the health monitor, and the service that joins the three.
 * Constant feature arrays and controlled clocks make scores, latencies and rates predictable
 * enough for EXPECT_EQ. Within a test the steps share one object, so an expected counter, version
 * or cache entry depends on the calls before it, and a call added midway shifts later numbers.
 */
#include <gtest/gtest.h>

#include <limits>

#include "ai/engine/random.h"
#include "ai/server/registry.h"
#include "ai/server/service.h"
#include "utils/clock.h"

namespace tessaron::ai::server {
namespace {

using engine::NDArray;

// Members b then a: the checksum takes them in name order.
class Pair final : public engine::Model {
 public:
  Pair()
      : engine::Model("Pair"),
        b(NDArray::vector({0.5}), true),
        a(NDArray::vector({1.0, 2.0}), true) {
    register_member("b", b);
    register_member("a", a);
  }
  engine::Tensor b, a;
};

TEST(ModelRegistry, VersionsChecksumsAndActivation) {
  utils::ManualClock clock;
  ModelRegistry r(clock);
  Pair m;
  EXPECT_EQ(r.register_model("m", m).checksum, "c874c2cb3c1d42d8");
  engine::StateDict unsorted;
  unsorted.set("x", NDArray::vector({0.5}));
  unsorted.set("y", NDArray::vector({1.0, 2.0}));
  // The same two arrays as in Pair, but under names that sort with 0.5 first; in Pair the values
  // of a sort first, and the digests differ.
  EXPECT_EQ(registry_checksum(unsorted), "7150415ca2ea2ff3");
  const ModelVersion& v2 = r.register_model("m", m, {{"loss", 0.25}});
  EXPECT_EQ(v2.version, 2);
  // The weights are unchanged, so the checksum is too: the metrics passed with version 2 do not
  // enter it.
  EXPECT_EQ(v2.checksum, "c874c2cb3c1d42d8");
  EXPECT_EQ(r.get_active("m")->version, 2);  // newest without an activation
  EXPECT_TRUE(r.get_stats().find("active_versions")->as_object().empty());

  EXPECT_EQ(r.activate("m", 1).version, 1);
  try {
    r.activate("m", 5);
    FAIL();
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "Version 5 not found for model 'm'. Available versions: 1-2");
  }
  // After the failed call no entry carries is_active, yet get_active still answers 1, so the flag
  // alone does not tell which version is active.
  for (const auto& v : *r.versions("m")) EXPECT_FALSE(v.is_active);
  EXPECT_EQ(r.get_active("m")->version, 1);
  EXPECT_THROW(r.activate("nope"), std::invalid_argument);

  // Version 1 is active and one step back would be 0, so rollback stops at the first version;
  // further down, 3 - 10 stops there as well.
  EXPECT_EQ(r.rollback("m", 1)->version, 1);
  r.register_model("m", m);
  r.activate("m", 3);
  EXPECT_EQ(r.rollback("m", 10)->version, 1);
  EXPECT_EQ(r.rollback("never", 1), nullptr);
  utils::json::Value hist = r.get_version_history("m");
  ASSERT_EQ(hist.as_array().size(), 3u);
  EXPECT_EQ(hist.as_array()[1].find("metrics")->find("loss")->as_double(), 0.25);
  EXPECT_TRUE(r.get_version_history("never").as_array().empty());
}

TEST(ModelRegistry, Canaries) {
  ModelRegistry r;
  Pair m;
  for (int i = 0; i < 3; ++i) r.register_model("m", m);
  EXPECT_FALSE(r.should_use_canary("m"));
  // Traffic is given in percent and kept as a fraction within 0 to 1: 150 becomes 1.0 and -5
  // becomes 0.0.
  r.set_canary("m", 2, 150.0);
  r.set_canary("m", 3, -5.0);
  EXPECT_EQ((*r.versions("m"))[1].canary_traffic, 1.0);
  EXPECT_EQ((*r.versions("m"))[2].canary_traffic, 0.0);
  for (int i = 0; i < 20; ++i) EXPECT_TRUE(r.should_use_canary("m"));  // version 2 decides
  r.set_canary("m", 9, 50.0);                                          // no such version: nothing
  r.promote_canary("m");
  EXPECT_EQ(r.get_active("m")->version, 2);
  EXPECT_FALSE((*r.versions("m"))[1].is_canary);
  for (int i = 0; i < 20; ++i) EXPECT_FALSE(r.should_use_canary("m"));  // version 3: 0 %
}

TEST(InferencePipeline, KeysCacheAndFixedWeights) {
  EXPECT_EQ(feature_key(float64_features(std::vector<double>(35, 0.0))), "1f6c9de2e555d5d5");
  EXPECT_EQ(feature_key(float32_features(std::vector<float>(35, 0.0f))), "24045c10c12a89f4");
  utils::ManualClock clock;
  InferencePipeline p(2, clock);
  FeatureArray a = float64_features(std::vector<double>(35, 0.1));
  FeatureArray b = float64_features(std::vector<double>(35, 0.2));
  FeatureArray c = float64_features(std::vector<double>(35, 0.3));
  InferenceResult r1 = p.infer_single(a, {});
  // With no network and an empty context the first component defaults to 0.3 and has weight 0.3;
  // the other components add nothing.
  EXPECT_EQ(r1.score, 0.3 * 0.3);
  EXPECT_EQ(r1.score, 0.09);
  EXPECT_FALSE(r1.cached);
  // The key covers the features and not the context, so the changed msad_score has no effect and
  // the stored score comes back.
  InferenceResult r2 = p.infer_single(a, {{"msad_score", 1.0}});
  EXPECT_TRUE(r2.cached);
  EXPECT_EQ(r2.score, r1.score);
  p.infer_single(b, {});
  p.infer_single(a, {});  // a hit does not renew a's place
  p.infer_single(c, {});  // removes a, the earliest stored
  EXPECT_FALSE(p.infer_single(a, {}).cached);
  utils::json::Value st = p.get_stats();
  // Six calls: a, a, b, a, c, a. The second and third call for a hit; the last one missed and was
  // stored again, which pushed out b and kept the size at 2.
  EXPECT_EQ(st.find("total_inferences")->as_int64(), 6);
  EXPECT_EQ(st.find("cache_hits")->as_int64(), 2);
  EXPECT_EQ(st.find("cache_size")->as_int64(), 2);
  // Components from the context, summed with the fixed weights.
  InferenceResult r =
      p.infer_single(float64_features(std::vector<double>(35, 0.5)),
                     {{"msad_score", 0.4}, {"scra_score", 2.0}, {"esg_score", 0.5}});
  // 0.3 * 0.3 = 0.09 and 0.25 * 0.4 = 0.10 leave 0.60 for the other two components. The 2.0 is
  // reported as given, without a clamp to 1.
  EXPECT_EQ(r.score, 0.79);
  EXPECT_EQ(r.component_scores[2].second, 2.0);
  EXPECT_THROW(p.infer_batch({a, b, c}, {{}, {}}), std::invalid_argument);
  try {
    p.infer_batch({a, b, c}, {{}, {}});
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "feature_list length (3) must match contexts length (2)");
  }
  p.clear_cache();
  EXPECT_EQ(p.cache_entries(), 0u);
  // Clearing drops the entries but not the counters; the seven are the single calls above, as the
  // two rejected batches counted nothing.
  EXPECT_EQ(p.get_stats().find("total_inferences")->as_int64(), 7);
}

// Each reading of the monotonic clock is 62.5 ms after the one before (exact in binary).
class TickingClock final : public utils::Clock {
 public:
  double wall() const override { return 1750000000.0; }
  double monotonic() const override { return t_ += 0.0625; }

 private:
  mutable double t_ = 1000.0;
};

TEST(InferencePipeline, HitsCountButAddNoLatency) {
  TickingClock clock;
  InferencePipeline p(10, clock);
  FeatureArray a = float64_features(std::vector<double>(35, 0.1));
  InferenceResult first = p.infer_single(a, {});
  // One tick means the start and end times are adjacent readings; a further reading in between
  // would make this 125.
  EXPECT_EQ(first.latency_ms, 62.5);
  InferenceResult second = p.infer_single(a, {{"msad_score", 0.9}});
  EXPECT_TRUE(second.cached);
  EXPECT_EQ(second.score, first.score);
  utils::json::Value st = p.get_stats();
  EXPECT_EQ(st.find("total_inferences")->as_int64(), 2);
  EXPECT_EQ(st.find("cache_hits")->as_int64(), 1);
  // The total holds only the first computation's 62.5 ms, spread over both inferences.
  EXPECT_EQ(st.find("avg_latency_ms")->as_double(), 31.25);
}

TEST(InferencePipeline, NetworksAndClamp) {
  utils::ManualClock clock;
  InferencePipeline p(100, clock);
  models::VAE vae;
  FeatureArray f = float32_features(std::vector<float>(35, 0.25f));
  InferenceResult r = p.infer_single(f, {}, &vae);
  // 0.25 is exact as float and as double, so this row gives the VAE the same numbers as f and the
  // scores can match exactly.
  engine::NDArray row({1, 35}, 0.25);
  EXPECT_EQ(r.component_scores[0].second, vae.compute_anomaly_score(row));
  // A meta-ensemble that is not ready is ignored.
  models::MetaEnsemble meta;
  InferenceResult fixed = p.infer_single(float64_features(std::vector<double>(35, 0.7)),
                                         {{"msad_score", 0.2}}, nullptr, &meta);
  EXPECT_EQ(fixed.score, 0.3 * 0.3 + 0.25 * 0.2);
  // A ready one whose answer is above 1 is clamped, the components kept.
  engine::Adam opt(meta.parameters(), 0.001);
  engine::NDArray s({1, 4, 1}, 0.5), c({1, 6}, 0.0), t({1, 1}, 0.5);
  for (int i = 0; i < 100; ++i) meta.train_step(s, c, t, opt);
  // With zero weights and a bias of 1.4 the head gives 1.4 for any input, so the 1.0 expected
  // below comes from the clamp.
  meta.head.bias->set_data(NDArray({1}, 1.4));
  meta.head.weight.set_data(NDArray(meta.head.weight.shape(), 0.0));
  InferenceResult high = p.infer_single(float64_features(std::vector<double>(35, 0.9)),
                                        {{"esg_score", 3.0}}, nullptr, &meta);
  EXPECT_EQ(high.score, 1.0);
  EXPECT_EQ(high.component_scores[3].second, 3.0);
  // A failing VAE leaves 0.3.
  InferenceResult bad = p.infer_single(float64_features(std::vector<double>(34, 0.1)), {}, &vae);
  // 34 values do not fit the VAE's 35 inputs; the failure does not leave infer_single, and the
  // component takes the default used without a VAE.
  EXPECT_EQ(bad.component_scores[0].second, 0.3);
}

TEST(HealthMonitor, RatesAndStaleness) {
  utils::ManualClock clock;
  HealthMonitor m(clock);
  EXPECT_TRUE(m.get_stats().find("is_healthy")->as_bool());
  m.record_inference(0.9, 1.0);
  clock.advance(2.0);
  m.record_inference(0.5, 3.0);
  HealthSnapshot s = m.check_health(4);
  // Of the scores 0.9 and 0.5 just the first counts, for both rates, which gives 1 / 2 each.
  EXPECT_EQ(s.anomaly_rate, 0.5);
  EXPECT_EQ(s.quarantine_rate, 0.5);
  EXPECT_EQ(s.avg_latency_ms, 2.0);
  EXPECT_EQ(s.inference_rate, 1.0);  // two entries over two seconds
  EXPECT_EQ(s.model_version, 4);
  EXPECT_FALSE(s.is_healthy);
  EXPECT_EQ(s.cache_hit_rate, 0.0);

  HealthMonitor stale(clock);
  stale.record_inference(0.1, 1.0);
  EXPECT_EQ(stale.check_health().inference_rate, 1.0);  // one entry: a span of 1.0
  clock.advance(25 * 3600.0);
  // Twenty-five hours have passed with no training recorded; record_training alone brings the
  // monitor back to healthy.
  EXPECT_FALSE(stale.check_health().is_healthy);
  stale.record_training();
  EXPECT_TRUE(stale.check_health().is_healthy);
  EXPECT_EQ(stale.get_stats().find("history_length")->as_int64(), 3);
  HealthMonitor slow(clock);
  slow.record_inference(0.1, 80.0);
  EXPECT_FALSE(slow.check_health().is_healthy);
}

TEST(ModelService, ScoringExportImportAndReplacedNetworks) {
  utils::ManualClock clock;
  ModelService svc(clock);
  FeatureArray f = float64_features(std::vector<double>(35, 0.4));
  EXPECT_EQ(svc.score_transaction(f, {}).score, 0.09);
  svc.score_transaction(f, {});
  // Replacing the networks forgets results computed by the old ones.
  auto vae = std::make_shared<models::VAE>();
  svc.set_models(vae, nullptr, nullptr, nullptr, nullptr, 2);
  InferenceResult r = svc.score_transaction(f, {});
  EXPECT_FALSE(r.cached);
  EXPECT_EQ(r.model_version, 2);
  EXPECT_NE(r.score, 0.09);
  EXPECT_EQ(svc.score_batch({f, f}, {{}, {}}).size(), 2u);

  // Export reads the registry, not the networks set on the service, so nothing comes back until
  // vae is registered.
  EXPECT_FALSE(svc.export_model("vae").has_value());
  svc.registry().register_model("vae", *vae);
  auto bytes = svc.export_model("vae");
  ASSERT_TRUE(bytes.has_value());
  EXPECT_TRUE(svc.import_model("vae", *bytes));
  utils::Bytes broken = *bytes;
  broken[5] ^= 0xFF;
  EXPECT_FALSE(svc.import_model("vae", broken));
  EXPECT_FALSE(svc.import_model("vae", utils::Bytes{}));

  ModelInfo info = svc.get_model_info();
  EXPECT_EQ(info.version, 2);
  // Three single calls and a batch of two; cache hits count, here and in the health totals.
  EXPECT_EQ(info.total_inferences, 5);
  EXPECT_EQ(info.models_registered, std::vector<std::string>{"vae"});
  utils::json::Value st = svc.get_stats();
  EXPECT_EQ(st.find("health")->find("total_inferences")->as_int64(), 5);
  // The test never calls check_health, so the service took this one snapshot itself.
  EXPECT_EQ(st.find("health")->find("history_length")->as_int64(), 1);
}

}  // namespace
}  // namespace tessaron::ai::server
