/*
 * Checks the three ways the models learn: online steps over buffered transactions, a one-time
 * pre-training run, and averaging of weight changes between nodes. The learner and pre-trainer
 * tests feed seeded random rows and then read counters, losses and optimizer rates. The federated
 * tests use a model with a single parameter vector, so clipping and averaging can be worked out by
 * hand. There the order matters: a snapshot has to exist before a delta can be computed, and
 * applying an average uses up the pending deltas.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "ai/engine/random.h"
#include "ai/models/vae.h"
#include "ai/training/federated.h"
#include "ai/training/online_learner.h"
#include "ai/training/pretrainer.h"
#include "utils/clock.h"

namespace tessaron::ai::training {
namespace {

using engine::NDArray;

// The same seed gives the same rows again, so tests pass different seeds where they want different
// data. The width of 35 matches the feature vector.
std::vector<FeatureVector> rows(std::size_t n, std::int64_t seed) {
  engine::DeterministicRNG rng(seed);
  std::vector<FeatureVector> out;
  for (std::size_t i = 0; i < n; ++i) {
    FeatureVector v(35);
    for (auto& x : v) x = static_cast<float>(rng.rand() * 0.5);
    out.push_back(std::move(v));
  }
  return out;
}

TEST(OnlineLearner, TrainingPointsAndHardNegatives) {
  utils::ManualClock clock;
  OnlineLearner l(nullptr, nullptr, clock);
  l.add_confirmed_transactions(rows(63, 1));
  // One row short of the 64 that a training batch takes from the buffer, as samples_used shows
  // further down.
  EXPECT_FALSE(l.should_train());  // 63 buffered
  l.add_confirmed_transactions(rows(37, 2));
  EXPECT_TRUE(l.should_train());  // 100 samples: remainder 0
  l.add_confirmed_transactions(rows(64, 3));
  EXPECT_FALSE(l.should_train());  // 164: remainder 64

  // The accepted band is 0.8 to 0.9 with both ends included. 0.79 and 0.91 fall outside it, which
  // leaves 3 of the 5.
  for (double s : {0.8, 0.9, 0.79, 0.91, 0.85}) l.record_hard_negative(rows(1, 4)[0], s);
  EXPECT_EQ(l.hard_negative_count(), 3u);
  // Without networks each step still counts, with zero losses; the batch carries the 3.
  OnlineLearningMetrics m = l.train_step();
  EXPECT_EQ(m.step, 1);
  EXPECT_EQ(m.vae_loss, 0.0);
  EXPECT_EQ(m.samples_used, 64 + 3);
  EXPECT_EQ(l.metrics().size(), 1u);
  EXPECT_EQ(l.curriculum().step_count(), 1);
  for (int i = 0; i < 600; ++i) l.record_hard_negative(rows(1, 5)[0], 0.85);
  // The store is capped at 500, so 3 + 600 records still leave 500. A batch then takes 12 of them,
  // as the next check shows.
  EXPECT_EQ(l.hard_negative_count(), 500u);
  EXPECT_EQ(l.train_step().samples_used, 64 + 12);
  utils::json::Value st = l.get_stats();
  EXPECT_EQ(st.find("step")->as_int64(), 2);
  // 63 + 37 + 64 confirmed rows. The hard negatives are not part of this total.
  EXPECT_EQ(st.find("total_samples")->as_int64(), 164);
  EXPECT_EQ(st.find("curriculum_phase")->as_int64(), 1);
  EXPECT_EQ(st.find("last_vae_loss")->as_double(), 0.0);
  // The negative priority is refused before anything is stored, so the anomaly buffer stays empty.
  EXPECT_THROW(l.add_anomaly_data(rows(1, 6), -1.0), std::invalid_argument);
  EXPECT_EQ(l.anomaly_buffer().size(), 0u);

  // With nothing buffered a step is not counted and leaves no metrics entry, unlike the step
  // without networks above. The last loss is then reported as null rather than 0.
  OnlineLearner empty(nullptr, nullptr, clock);
  OnlineLearningMetrics none = empty.train_step();
  EXPECT_EQ(none.step, 0);
  EXPECT_EQ(none.samples_used, 0);
  EXPECT_TRUE(empty.metrics().empty());
  EXPECT_TRUE(empty.get_stats().find("last_vae_loss")->is_null());
}

TEST(OnlineLearner, TrainsTheVAEAtTheBoostedRate) {
  auto vae = std::make_shared<models::VAE>();
  auto meta = std::make_shared<models::MetaEnsemble>();
  OnlineLearner l(vae, meta, utils::system_clock());
  l.add_confirmed_transactions(rows(100, 7));
  l.add_anomaly_data(rows(2, 8));
  // The process-wide generator has to be in the same state after a step as before it. Otherwise
  // training would shift the random numbers that other code draws.
  const auto before = engine::process_rng::get_state();
  OnlineLearningMetrics m = l.train_step();
  EXPECT_EQ(engine::process_rng::get_state(), before);
  EXPECT_GT(m.vae_loss, 0.0);
  EXPECT_EQ(m.meta_loss, 0.0);
  EXPECT_EQ(vae->steps(), 1);
  EXPECT_EQ(meta->training_steps(), 0);  // the meta step trains nothing
  ASSERT_NE(l.optimizer("vae"), nullptr);
  ASSERT_NE(l.optimizer("meta"), nullptr);
  // Whatever rate the step itself used, the optimizer holds the base rate of 0.001 afterwards, so
  // a boost cannot build up from step to step.
  EXPECT_EQ(l.optimizer("vae")->lr, 0.001);
}

// Follows one pre-trainer from refusal at 99 samples through a full run to its completed state.
// Completion is final: should_pretrain turns false even though enough samples are still there.
TEST(Pretrainer, RunsOnceOverTheCollectedSamples) {
  auto vae = std::make_shared<models::VAE>();
  PretrainingConfig cfg;
  cfg.epochs = 6;
  cfg.reconstruction_finetune_epochs = 2;
  ContrastivePretrainer p(vae, cfg);
  p.add_samples(rows(99, 11));
  EXPECT_FALSE(p.should_pretrain());
  try {
    p.pretrain();
    // Reached only if pretrain does not throw. The try block is used instead of EXPECT_THROW
    // because the message text is checked as well.
    FAIL();
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "Not enough samples for pre-training. Have 99, need 100.");
  }
  EXPECT_EQ(p.metrics_history().size(), 0u);
  p.add_samples(rows(30, 12));  // 129: two batches of 64, the 1-row rest skipped
  EXPECT_TRUE(p.should_pretrain());
  std::vector<PretrainingMetrics> run = p.pretrain();
  ASSERT_EQ(run.size(), 6u);
  // The rate climbs over the first five epochs as 0.001 x (e + 1) / 5 and then stays at 0.001. The
  // odd last digit of the third value is floating-point rounding and is expected exactly.
  const double lrs[] = {0.0002, 0.0004, 0.0006000000000000001, 0.0008, 0.001, 0.001};
  for (std::size_t e = 0; e < 6; ++e) {
    EXPECT_EQ(run[e].epoch, static_cast<std::int64_t>(e));
    EXPECT_EQ(run[e].learning_rate, lrs[e]);
    EXPECT_TRUE(std::isfinite(run[e].loss));
  }
  EXPECT_EQ(vae->steps(), 2 * 2);  // two fine-tuning epochs of two batches
  EXPECT_TRUE(p.is_complete());
  EXPECT_FALSE(p.should_pretrain());
  utils::json::Value st = p.get_stats();
  EXPECT_EQ(st.find("epochs_completed")->as_int64(), 6);
  EXPECT_EQ(st.find("final_loss")->as_double(), run.back().loss);
  // The newest 10,000 samples are kept.
  p.add_samples(rows(10000, 13));
  EXPECT_EQ(p.num_samples(), 10000u);
}

// 130 rows split into 64 + 64 + 2. Fine-tuning makes three VAE steps and so uses the 2-row rest,
// while the contrastive learner makes two steps and skips it.
TEST(Pretrainer, FineTuningTrainsTheTwoRowRest) {
  auto vae = std::make_shared<models::VAE>();
  PretrainingConfig cfg;
  cfg.epochs = 1;
  cfg.reconstruction_finetune_epochs = 1;
  ContrastivePretrainer p(vae, cfg);
  p.add_samples(rows(130, 14));
  p.pretrain();
  EXPECT_EQ(vae->steps(), 3);
  EXPECT_EQ(p.learner().steps(), 2);
}

// A model of one parameter vector, for the averaging rules.
class Vec final : public engine::Model {
 public:
  // The parameter is registered under "w", the same key that delta_of writes, so that a delta
  // finds its target in the model.
  explicit Vec(std::vector<double> v) : engine::Model("Vec"), w(NDArray::vector(v), true) {
    register_member("w", w);
  }
  engine::Tensor w;
};

// Builds a delta as if it came from another node, with the given change stored as it is. Clipping
// is left to the averager that receives it.
ModelDelta delta_of(std::vector<double> change, std::string node, std::int64_t version,
                    std::int64_t samples, std::string name = "m") {
  ModelDelta d;
  d.model_name = std::move(name);
  d.delta.set("w", NDArray::vector(std::move(change)));
  d.node_id = std::move(node);
  d.version = version;
  d.num_samples = samples;
  return d;
}

// Walks one averager through snapshot, local delta, received deltas, averaging and eviction. The
// steps share state, so their order matters: the snapshot taken at (0, 0) is the base for the
// first two computed deltas.
TEST(Federated, DeltasAreClippedAndAveraged) {
  utils::ManualClock clock;
  FederatedAverager f("me", clock);
  Vec model({0.0, 0.0});
  // Without a snapshot there is nothing to subtract from, so no delta is returned.
  EXPECT_FALSE(f.compute_delta("m", model).has_value());
  f.snapshot_model("m", model);
  model.w.set_data(NDArray::vector({12.0, 16.0}));
  ModelDelta d = *f.compute_delta("m", model);
  // The change (12, 16) has norm 20. It is scaled by 10 / 20 to bring it down to the limit of 10,
  // which gives (6, 8).
  EXPECT_EQ(d.delta.at("w"), NDArray::vector({6.0, 8.0}));
  EXPECT_EQ(d.num_samples, 0);
  model.w.set_data(NDArray::vector({6.0, 8.0}));
  EXPECT_EQ(f.compute_delta("m", model)->delta.at("w"), NDArray::vector({6.0, 8.0}));  // norm 10

  EXPECT_FALSE(f.receive_delta(delta_of({1, 1}, "me", 0, 5)));  // our own
  EXPECT_TRUE(f.receive_delta(delta_of({1.0, 0.0}, "a", 0, 0)));
  EXPECT_TRUE(f.receive_delta(delta_of({0.0, 1.0}, "b", 0, 99)));
  std::vector<double> w = f.average_weights("m");
  ASSERT_EQ(w.size(), 2u);
  // The figures fit a weight of ln(1 + samples) with a floor of 0.01. 99 samples give ln(100) =
  // 4.605, 0 samples give 0.01, and 0.01 / 4.615 = 0.002167. The floor lets a node that reports no
  // samples still count a little.
  EXPECT_EQ(w[0], 0.0021667673340325664);
  EXPECT_EQ(w[1], 0.9978332326659675);
  model.w.set_data(NDArray::vector({0.0, 0.0}));
  ASSERT_TRUE(f.apply_federated_average("m", model));
  // The two deltas are the unit vectors (1, 0) and (0, 1), so starting from zero the model ends up
  // equal to the weights themselves.
  EXPECT_EQ(model.w.data(), NDArray::vector({w[0], w[1]}));
  EXPECT_EQ(f.round(), 1);
  EXPECT_TRUE(f.pending().empty());
  // The first call used up the pending deltas, so a second one has nothing to average and returns
  // false.
  EXPECT_FALSE(f.apply_federated_average("m", model));
  // A fresh delta starts from the averaged model.
  EXPECT_EQ(f.compute_delta("m", model)->delta.at("w"), NDArray::vector({0.0, 0.0}));
  // Computed deltas carry 0 samples: equally stale ones average with equal weights.
  FederatedAverager g("other", clock);
  // The delta carries the node name "me". The averager g is called "other", so it does not take
  // the delta for its own.
  ASSERT_TRUE(g.receive_delta(*f.compute_delta("m", model)));
  ModelDelta second = *f.compute_delta("m", model);
  second.node_id = "third";
  ASSERT_TRUE(g.receive_delta(second));
  EXPECT_EQ(g.average_weights("m"), (std::vector<double>{0.5, 0.5}));

  // The 51st pending delta pushes out the oldest, whatever its model.
  for (int i = 0; i < 51; ++i) f.receive_delta(delta_of({1, 1}, "p", 1, 1, i == 0 ? "x" : "m"));
  EXPECT_EQ(f.pending().size(), 50u);
  // The first of the 51 was the one for model "x". Finding "m" at the front shows that it was the
  // one removed.
  EXPECT_EQ(f.pending().front().model_name, "m");
  utils::json::Value st = f.get_stats();
  EXPECT_EQ(st.find("pending_deltas")->as_int64(), 50);
  // Tracked models are those with a snapshot. The delta received for "x" did not add one.
  EXPECT_EQ(st.find("tracked_models")->as_array().size(), 1u);
}

// Feeds one averager an oversized, a non-finite, a far-future and a misshapen delta. Only the NaN
// one is refused on arrival; the far-future and misshapen ones are accepted into the queue and
// left out later, when the average is applied.
TEST(Federated, HostileDeltasCannotBreakTheModel) {
  utils::ManualClock clock;
  FederatedAverager f("me", clock);
  Vec model({1.0, 1.0});
  f.snapshot_model("m", model);
  // Received changes are clipped like local ones.
  ASSERT_TRUE(f.receive_delta(delta_of({300.0, 400.0}, "a", 0, 10)));
  // (300, 400) has norm 500 and is scaled by 10 / 500, which gives (6, 8).
  EXPECT_EQ(f.pending().back().delta.at("w"), NDArray::vector({6.0, 8.0}));
  // A non-finite entry refuses the delta.
  EXPECT_FALSE(f.receive_delta(delta_of({std::nan(""), 0.0}, "b", 0, 1)));
  EXPECT_EQ(f.pending().size(), 1u);
  // A claimed far-future round overflows its weight: it is dropped, the rest averages.
  ASSERT_TRUE(f.receive_delta(delta_of({1.0, 1.0}, "c", 100000, 10)));
  // A shape unlike the model's is skipped, never broadcast.
  ModelDelta wrong = delta_of({5.0}, "d", 0, 10);
  ASSERT_TRUE(f.receive_delta(wrong));
  ASSERT_TRUE(f.apply_federated_average("m", model));
  const NDArray& w = model.w.data();
  EXPECT_TRUE(std::isfinite(w[0]) && std::isfinite(w[1]));
  // The clipped delta moves the two entries in the ratio 8 to 6. A share of (1, 1), or a 5 spread
  // over both entries, would break that ratio.
  EXPECT_EQ(w[1] - 1.0, (w[0] - 1.0) * (8.0 / 6.0));  // only the clipped delta moved it
  EXPECT_TRUE(f.pending().empty());

  // Bytes: float64 only, digest checked.
  ModelDelta d = delta_of({1.5, -2.5}, "peer", 3, 7);
  utils::Bytes bytes = FederatedAverager::serialize_delta(d);
  ModelDelta back = f.deserialize_delta(bytes, "m", 3, "peer", 7);
  EXPECT_EQ(back.delta, d.delta);
  EXPECT_EQ(back.version, 3);
  // A single flipped bit in the middle of the bytes has to be enough for the digest check to
  // refuse them.
  bytes[bytes.size() / 2] ^= 1;
  EXPECT_THROW(f.deserialize_delta(bytes, "m", 3, "peer", 7), std::invalid_argument);
  engine::TypedStateDict f32;
  engine::TypedArray arr = engine::TypedArray::from_ndarray(NDArray::vector({1.0}));
  // Only the type tag is changed, and it is changed before the state is serialized, so the bytes
  // arrive intact and are refused for their type.
  arr.dtype = engine::DType::Int64;
  f32.set("w", arr);
  EXPECT_THROW(f.deserialize_delta(engine::serialize_state(f32), "m", 0, "p", 1),
               std::invalid_argument);
}

}  // namespace
}  // namespace tessaron::ai::training
