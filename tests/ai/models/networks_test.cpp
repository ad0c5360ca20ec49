/*
 * Tests the learned scoring networks from the inside out: gradients against numeric ones, score()
 * against the forward pass, the arrays built as input, training steps and their side effects.
 * Further on, whole gates with and without networks are compared, and saved weights are loaded or
 * refused. Fresh networks score 0.0, so tests that compare values first call make_head_nonzero;
 * otherwise both sides could agree at zero and prove nothing. Random input comes from seeded
 * generators, which is what lets the tests ask for exact equality.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "ai/ai_test_util.h"
#include "ai/engine/gradcheck.h"
#include "ai/engine/losses.h"
#include "ai/engine/optim.h"
#include "ai/gate_models.h"
#include "ai/models/contrastive.h"
#include "ai/models/graph_attention.h"
#include "ai/models/lstm_attention.h"
#include "ai/models/meta_ensemble.h"
#include "ai/models/package.h"
#include "ai/models/temporal_attention.h"
#include "ai/models/vae.h"
#include "ai/models/weights.h"
#include "utils/byte_keys.h"
#include "utils/clock.h"

namespace tessaron::ai::models {
namespace {

using engine::NDArray;
using engine::Tensor;
using testing::addr;
using testing::make_tx;

// The same n, d and seed give the same array, so a test can rebuild an input instead of passing it
// around, as the twin learner further down does. The scale multiplies each draw.
NDArray random_rows(std::size_t n, std::size_t d, std::int64_t seed, double scale = 1.0) {
  engine::DeterministicRNG rng(seed);
  return rng.rand({n, d}) * scale;
}

// Gives the head seeded normal weights times 0.5 and a bias of 0.1. With a head that answers zero
// whatever lies below it, a gradient check or a score comparison would pass without exercising the
// lower layers. The head must own a bias, since it is dereferenced here.
void make_head_nonzero(engine::Dense& head, std::int64_t seed) {
  engine::DeterministicRNG rng(seed);
  head.weight.set_data(rng.randn(head.weight.shape()) * 0.5);
  head.bias->set_data(NDArray(head.bias->shape(), 0.1));
}

// Source data for the graph builder. addr(1) has called 3, 4, 2 and 5, oldest first, and addr(2)
// has called 4 and is a known contract. Because addr(2) is both a past target and the recipient in
// the tests, the rule against repeated nodes is exercised too.
struct GraphFixture {
  utils::InsertionMap<utils::Bytes, std::vector<utils::Bytes>, utils::BytesHash> calls;
  utils::InsertionMap<utils::Bytes, std::int64_t, utils::BytesHash> counts;
  utils::InsertionMap<utils::Bytes, double, utils::BytesHash> known;
  utils::InsertionMap<utils::Bytes, AccountRecord, utils::BytesHash> accounts;
  GraphFixture() {
    calls.set(addr(1), {addr(3), addr(4), addr(2), addr(5)});
    calls.set(addr(2), {addr(4)});
    counts.set(addr(2), 7);
    known.set(addr(2), 1.0);
    accounts.set(addr(1), AccountRecord{5, 1000, 0, 0.0, 10});
  }
  // The view holds a pointer to accounts, so the fixture must outlive it. Each call builds a new
  // view from the maps as they stand at that moment.
  ContractGraphView view() { return {calls, counts, known, &accounts}; }
};

TEST(LearnedNetworks, GradientsMatchCentralDifferences) {
  // Small widths keep the check quick; the code paths are the node's.
  using engine::testing::expect_param_gradients;
  {
    VAE vae;
    NDArray x = random_rows(3, 35, 1);
    auto f = [&](const std::vector<Tensor>& in) {
      // forward_sampled draws noise, and central differences evaluate f again and again at
      // slightly shifted parameters. Opening the scope inside f gives each evaluation the same
      // draws; with fresh noise the differences would measure the noise instead of the shift.
      engine::DeterministicScope scope(5);
      VAE::Output o = vae.forward_sampled(in[0]);
      return engine::VAELoss()(o.recon, in[0], o.mu, o.log_var);
    };
    expect_param_gradients("vae", f, {x}, vae.parameters(), 1e-4);
  }
  {
    VAE vae;
    ContrastiveLearner learner(vae.encoder());
    auto f = [&](const std::vector<Tensor>& in) { return learner.project(in[0]); };
    std::vector<Tensor> ps = learner.parameters();
    // parameters() of the learner covers its projection head only. The encoder's tensors are added
    // by hand so that the check also covers gradients that cross from the head into the encoder.
    for (const auto& t : vae.encoder().parameters()) ps.push_back(t);
    expect_param_gradients("contrastive", f, {random_rows(4, 35, 2)}, ps, 1e-4);
  }
  {
    GraphAttentionNet net(8, 8);
    make_head_nonzero(net.head, 3);
    GraphFixture fx;
    // This graph has five nodes: sender, recipient, addr(5), addr(4) and addr(3). Only its
    // adjacency is used below, held constant while the features vary, so the random features need
    // one row per node.
    TxGraph g = GraphAttentionNet::build_graph_from_tx(make_tx(addr(1), addr(2)), fx.view());
    auto f = [&](const std::vector<Tensor>& in) { return net.forward_graph(in[0], g.adjacency); };
    // Random features: the fixture's zero rows sit on the ReLU kink.
    expect_param_gradients("graph", f, {random_rows(g.nodes.shape()[0], 8, 20)}, net.parameters(),
                           1e-4);
  }
  {
    TemporalAttentionNet net(10, 8);
    make_head_nonzero(net.head, 4);
    auto f = [&](const std::vector<Tensor>& in) { return net.forward_sequence(in[0]); };
    expect_param_gradients("temporal", f, {random_rows(5, 10, 5)}, net.parameters(), 1e-4);
  }
  {
    LSTMAttentionNet net(9, 4);
    make_head_nonzero(net.head, 6);
    auto f = [&](const std::vector<Tensor>& in) { return net.forward_series(in[0]); };
    expect_param_gradients("lstm", f, {random_rows(4, 9, 7)}, net.parameters(), 1e-4);
  }
  {
    MetaEnsemble net;
    make_head_nonzero(net.head, 8);
    // Two inputs vary here: tokens shaped batch by component by one value (2, 4, 1), and context
    // rows shaped 2 by 6. Their first dimensions must agree, as row i of each describes the same
    // sample.
    auto f = [&](const std::vector<Tensor>& in) { return net.forward_tokens(in[0], in[1]); };
    expect_param_gradients("meta", f,
                           {random_rows(2, 4, 9).reshape({2, 4, 1}), random_rows(2, 6, 10)},
                           net.parameters(), 1e-4);
  }
}

// score() has a path of its own that builds no autograd graph, so the two ways of computing a
// result could drift apart. The comparison allows no tolerance: even a reordered sum in one of
// them may show. The forward value goes through clamped_score first because score() returns a
// clamped number.
TEST(LearnedNetworks, GraphFreeScoringEqualsTheForwardPass) {
  GraphFixture fx;
  GraphAttentionNet gat;
  make_head_nonzero(gat.head, 11);
  TxGraph g = GraphAttentionNet::build_graph_from_tx(make_tx(addr(1), addr(2)), fx.view());
  double forward = gat.forward_graph(Tensor(g.nodes), g.adjacency).item();
  EXPECT_EQ(gat.score(g), clamped_score(forward, "gat"));

  TemporalAttentionNet tan;
  make_head_nonzero(tan.head, 12);
  NDArray seq = random_rows(6, 10, 13);
  EXPECT_EQ(tan.score(seq), clamped_score(tan.forward_sequence(Tensor(seq)).item(), "t"));

  LSTMAttentionNet lstm;
  make_head_nonzero(lstm.head, 14);
  NDArray series = random_rows(7, 9, 15);
  EXPECT_EQ(lstm.score(series), clamped_score(lstm.forward_series(Tensor(series)).item(), "l"));

  MetaEnsemble meta;
  make_head_nonzero(meta.head, 16);
  // score() takes the named maps, while forward_tokens needs tensors made by component_tokens and
  // context_row. Both routes must put each name in the same place. The context names just two
  // values, so what stands in for the absent ones has to agree as well.
  std::map<std::string, double> comps{{"tad", 0.2}, {"msad", 0.7}, {"scra", 0.1}, {"esg", 0.4}};
  std::map<std::string, double> ctx{{"tx_type", 2.0}, {"value_log", 3.5}};
  double fwd = meta.forward_tokens(Tensor(MetaEnsemble::component_tokens(comps)),
                                   Tensor(MetaEnsemble::context_row(ctx)))
                   .item();
  EXPECT_EQ(meta.score(comps, ctx), clamped_score(fwd, "m"));

  VAE vae;
  NDArray rows = random_rows(3, 35, 17);
  NDArray via_graph = vae.encoder().forward({Tensor(rows)}).data();  // mu through the graph
  EXPECT_EQ(vae.encoder().infer(rows), via_graph);
}

// Building a network must be repeatable and free of side effects. Two instances of each type hold
// equal weights, and the process-wide random state is the same before and after, so creating a
// network can't shift the draws that other code makes.
TEST(LearnedNetworks, UntrainedHeadsScoreZeroAndBuildsAreSeeded) {
  const auto before = engine::process_rng::get_state();
  GraphAttentionNet gat_a, gat_b;
  TemporalAttentionNet tan_a, tan_b;
  LSTMAttentionNet lstm_a, lstm_b;
  MetaEnsemble meta_a, meta_b;
  VAE vae_a, vae_b;
  EXPECT_EQ(engine::process_rng::get_state(), before);
  EXPECT_EQ(gat_a.state_dict(), gat_b.state_dict());
  EXPECT_EQ(tan_a.state_dict(), tan_b.state_dict());
  EXPECT_EQ(lstm_a.state_dict(), lstm_b.state_dict());
  EXPECT_EQ(meta_a.state_dict(), meta_b.state_dict());
  EXPECT_EQ(vae_a.state_dict(), vae_b.state_dict());
  // The weights are pinned: any change of layer order or draws shows here.
  EXPECT_EQ(engine::compute_checksum(vae_a.state_dict()).substr(0, 16), "5e4487bd693547ea");
  EXPECT_EQ(engine::compute_checksum(gat_a.state_dict()).substr(0, 16), "7499e3859f2a39bc");
  EXPECT_EQ(engine::compute_checksum(tan_a.state_dict()).substr(0, 16), "05adf8e18cfcb6d5");
  EXPECT_EQ(engine::compute_checksum(lstm_a.state_dict()).substr(0, 16), "9920c138f2b9c587");
  EXPECT_EQ(engine::compute_checksum(meta_a.state_dict()).substr(0, 16), "f38ca2a1bfa6e4e3");

  GraphFixture fx;
  core::Transaction tx = make_tx(addr(1), addr(2), 5000, 30);
  // One entry goes to the recipient addr(2) and the other to addr(9), so the sequence has two
  // rows: the transaction itself and the first entry.
  std::vector<core::Transaction> pending{make_tx(addr(7), addr(2), 1, 50),
                                         make_tx(addr(8), addr(9), 1, 50)};
  EXPECT_EQ(gat_a.score(GraphAttentionNet::build_graph_from_tx(tx, fx.view())), 0.0);
  EXPECT_EQ(tan_a.score(TemporalAttentionNet::extract_sequence_features(tx, pending)), 0.0);
  // Sixty metrics are more than the 50 rows metrics_to_array keeps, so the score runs on a
  // shortened series. The rising tx_rate keeps the rows from being identical.
  std::vector<NetworkMetrics> ms(60);
  for (std::size_t i = 0; i < ms.size(); ++i) ms[i].tx_rate = static_cast<double>(i);
  EXPECT_EQ(lstm_a.score(LSTMAttentionNet::metrics_to_array(ms)), 0.0);
  EXPECT_FALSE(meta_a.is_ready());
  EXPECT_EQ(meta_a.score({{"tad", 0.9}}, {}), 0.0);
  // EXPECT_EQ treats -0.0 and 0.0 as equal, so the sign bit needs a test of its own. The score
  // must be a positive zero.
  EXPECT_FALSE(std::signbit(gat_a.score(GraphAttentionNet::build_graph_from_tx(tx, fx.view()))));
}

TEST(LearnedNetworks, InputsAreBuiltFromTheirSources) {
  GraphFixture fx;
  // Sender, recipient, then the sender's newest call targets (newest first), no repeats.
  TxGraph g = GraphAttentionNet::build_graph_from_tx(make_tx(addr(1), addr(2)), fx.view());
  // The call list is read from its end, giving the node order addr(1), addr(2), addr(5), addr(4),
  // addr(3). addr(2) is skipped in the list because it is already there as recipient, hence five
  // rows and not six.
  ASSERT_EQ(g.nodes.shape(), (engine::Shape{5, 8}));
  EXPECT_EQ(g.nodes.at({0, 0}), 1.0);
  EXPECT_EQ(g.nodes.at({1, 1}), 1.0);
  EXPECT_EQ(g.nodes.at({1, 3}), 1.0);  // a known contract
  EXPECT_EQ(g.adjacency.at({0, 1}), 1.0);
  EXPECT_EQ(g.adjacency.at({1, 3}), 1.0);  // addr(2) calls addr(4), the fourth node
  // addr(5) has no recorded calls. Being a target of the same sender as addr(4) must not create an
  // edge between the two.
  EXPECT_EQ(g.adjacency.at({2, 3}), 0.0);
  // At most 16 nodes.
  std::vector<utils::Bytes> many;
  // Thirty targets plus sender and recipient would make 32 nodes. The bound of 16 leaves room for
  // 14 targets, which are the newest, addr(39) down to addr(26).
  for (std::uint32_t i = 10; i < 40; ++i) many.push_back(addr(i));
  fx.calls.set(addr(1), many);
  EXPECT_EQ(
      GraphAttentionNet::build_graph_from_tx(make_tx(addr(1), addr(2)), fx.view()).nodes.shape()[0],
      16u);

  // The transaction and the first 15 pending entries to its recipient, in list order.
  std::vector<core::Transaction> pending;
  // Odd i goes to addr(2), even i to addr(3). Ten of the twenty match the recipient, so with the
  // transaction itself the sequence has 11 rows and stays under the limit.
  for (int i = 0; i < 20; ++i)
    pending.push_back(make_tx(addr(100 + i), addr(i % 2 ? 2 : 3), 1, 10 + i));
  NDArray seq = TemporalAttentionNet::extract_sequence_features(make_tx(addr(1), addr(2)), pending);
  ASSERT_EQ(seq.shape(), (engine::Shape{11, 10}));
  // Column 9 tells the scored transaction, in row 0, from the pending entries after it. Row 1 is
  // pending[1] because pending[0] goes to addr(3) and is left out.
  EXPECT_EQ(seq.at({0, 9}), 1.0);
  EXPECT_EQ(seq.at({1, 9}), 0.0);
  EXPECT_EQ(seq.at({1, 1}), std::log1p(11.0) / 20.0);  // pending[1], gas price 11

  std::vector<NetworkMetrics> ms(3);
  ms[2].mempool_size = 99;
  // A negative average needs a logarithm that keeps the sign: -3 becomes -log1p(3), about -1.386.
  // Plain log1p(-3) would be NaN and spoil the whole series.
  ms[1].avg_value = -3.0;
  NDArray a = LSTMAttentionNet::metrics_to_array(ms);
  ASSERT_EQ(a.shape(), (engine::Shape{3, 9}));
  EXPECT_EQ(a.at({2, 6}), std::log1p(99.0));
  EXPECT_EQ(a.at({1, 1}), -std::log1p(3.0));
  // A long history is cut to 50 rows, while the three metrics above gave three rows, with no
  // padding.
  EXPECT_EQ(LSTMAttentionNet::metrics_to_array(std::vector<NetworkMetrics>(80)).shape()[0], 50u);
}

// Takes one VAE from its fresh state through 62 training steps to refused input. The parts share
// that network, so their order matters: the starting statistics must be read before the first
// train_step changes them.
TEST(VAENetwork, ScoresClippedRowsAndTrains) {
  VAE vae;
  engine::Adam opt(vae.parameters(), 0.001);
  // Only the network's weights reach the optimiser; the error statistics are saved with them.
  EXPECT_EQ(opt.parameters.size(), vae.parameters().size() - 3);
  engine::StateDict sd = vae.state_dict();
  EXPECT_TRUE(sd.contains("error_stats.param_0"));
  EXPECT_EQ(vae.error_mean(), 0.0);
  EXPECT_EQ(vae.error_deviation(), 1.0);

  // Raw vectors with sizes in the thousands meet the same scale as normalised ones.
  NDArray raw = random_rows(8, 35, 21, 5000.0);
  // Equality here rests on two things: scoring clips its own input, and clipping an array that is
  // already clipped changes nothing.
  EXPECT_EQ(vae.compute_anomaly_score(raw), vae.compute_anomaly_score(clip_unit(raw)));
  NDArray rows = random_rows(64, 35, 22);
  // The first loss is the yardstick for the last one in the loop. The later step on raw is left
  // out of that comparison because it runs on other data. One step here, sixty in the loop and one
  // on raw make the 62 that steps() must report.
  double first = vae.train_step(rows, opt);
  double loss = first;
  for (int i = 0; i < 60; ++i) loss = vae.train_step(rows, opt);
  EXPECT_TRUE(std::isfinite(vae.train_step(raw, opt)));
  EXPECT_LT(loss, first);
  EXPECT_EQ(vae.steps(), 62);
  EXPECT_GT(vae.error_mean(), 0.0);
  double s = vae.compute_anomaly_score(rows);
  EXPECT_GT(s, 0.0);
  EXPECT_LT(s, 1.0);

  // A non-finite batch is refused before any step.
  engine::StateDict kept = vae.state_dict();
  NDArray bad = rows;
  // One NaN among 64 * 35 = 2240 values, in the first row, must be enough to refuse the whole
  // batch.
  bad[3] = std::numeric_limits<double>::quiet_NaN();
  EXPECT_THROW(vae.train_step(bad, opt), std::runtime_error);
  // The full state is compared, so neither a weight nor an error statistic may change before the
  // refusal. A NaN that got into either would carry over into later steps.
  EXPECT_EQ(vae.state_dict(), kept);
  EXPECT_THROW(vae.compute_anomaly_score(bad), std::runtime_error);
  // A wrong width, 34 in place of 35, raises a different type from bad values. invalid_argument is
  // a logic_error, so a handler for runtime_error doesn't catch it.
  EXPECT_THROW(vae.compute_anomaly_score(random_rows(1, 34, 1)), std::invalid_argument);
}

TEST(ContrastiveNetwork, TrainsTheEncoderThroughTheHead) {
  VAE vae;
  ContrastiveLearner learner(vae.encoder());
  EXPECT_EQ(learner.parameters().size(), 4u);  // the head only
  // The optimiser gets the head's tensors and the VAE's. With the head's alone, the encoder would
  // still receive gradients but no update, and the comparison with enc below would fail.
  std::vector<Tensor> joined = learner.parameters();
  for (const auto& t : vae.parameters()) joined.push_back(t);
  engine::Adam opt(joined, 0.001);
  // Randomness used inside train_step must not come from the process-wide stream, whose state has
  // to be the same after the step.
  const auto before = engine::process_rng::get_state();
  engine::StateDict enc = vae.encoder().state_dict();
  double loss = learner.train_step(random_rows(16, 35, 31), opt);
  EXPECT_TRUE(std::isfinite(loss));
  EXPECT_NE(vae.encoder().state_dict(), enc);
  EXPECT_EQ(engine::process_rng::get_state(), before);
  // Batches of 3 and of 65 rows lie outside the accepted sizes, while the 16 rows above lie
  // inside.
  EXPECT_THROW(learner.train_step(random_rows(3, 35, 1), opt), std::invalid_argument);
  EXPECT_THROW(learner.train_step(random_rows(65, 35, 1), opt), std::invalid_argument);
  // Same inputs, same steps: the same loss on a twin.
  VAE vae2;
  // The twin is built from nothing, with its parameters joined in the same order. An equal loss
  // shows that a step depends on the learner's own state and not on how many learners or steps the
  // process has seen.
  ContrastiveLearner learner2(vae2.encoder());
  std::vector<Tensor> joined2 = learner2.parameters();
  for (const auto& t : vae2.parameters()) joined2.push_back(t);
  engine::Adam opt2(joined2, 0.001);
  EXPECT_EQ(learner2.train_step(random_rows(16, 35, 31), opt2), loss);
}

TEST(MetaEnsembleNetwork, ReadinessAndCachedCorrelations) {
  MetaEnsemble meta;
  auto pairs = meta.get_attention_correlations();
  // Four components make 4 * 3 / 2 = 6 unordered pairs, listed in the order tad, msad, scra, esg.
  // The first pair is therefore tad-msad and the last scra-esg.
  ASSERT_EQ(pairs.size(), 6u);
  EXPECT_EQ(pairs[0].first, "tad-msad");
  EXPECT_EQ(pairs[5].first, "scra-esg");
  EXPECT_EQ(meta.get_attention_correlations(), pairs);
  engine::Adam opt(meta.parameters(), 0.01);
  NDArray scores = random_rows(8, 4, 41).reshape({8, 4, 1});
  NDArray ctx = random_rows(8, 6, 42);
  NDArray targets = random_rows(8, 1, 43);
  // Readiness begins with step 100 exactly. Asking after 99 steps and again after one more pins
  // the threshold from both sides.
  for (int i = 0; i < 99; ++i) meta.train_step(scores, ctx, targets, opt);
  EXPECT_FALSE(meta.is_ready());
  meta.train_step(scores, ctx, targets, opt);
  EXPECT_TRUE(meta.is_ready());
  EXPECT_NE(meta.get_attention_correlations(), pairs);  // weights changed: recomputed
  double s = meta.score({{"tad", 0.5}, {"msad", 0.5}}, {});
  EXPECT_GE(s, 0.0);
  EXPECT_LE(s, 1.0);
  // Only tad is given. esg must still appear in the breakdown, with a contribution of 0.0, because
  // the lookups here dereference the result of find() directly.
  utils::json::Value b = meta.get_contribution_breakdown({{"tad", 0.5}});
  EXPECT_EQ(b.find("tad")->find("score")->as_double(), 0.5);
  EXPECT_EQ(b.find("esg")->find("contribution")->as_double(), 0.0);
}

// The build's choice, told to this program apart from the library, so a package that ignores
// the option fails here.
#ifdef TESSARON_NO_LEARNED_NETWORKS
constexpr bool kConfiguredWithNetworks = false;
#else
constexpr bool kConfiguredWithNetworks = true;
#endif

// A factory returns null in a build without networks, and the objects built on the package must
// carry that absence through to their own accessors. Each comparison works both ways: a missing
// network fails one build, an unexpected one fails the other.
TEST(LearnedPackage, TheNodesPackageIsTheConfiguredOne) {
  EXPECT_EQ(learned_networks_compiled(), kConfiguredWithNetworks);
  const LearnedNetworks& nets = learned_networks();
  EXPECT_EQ(nets.make_vae() != nullptr, kConfiguredWithNetworks);
  EXPECT_EQ(nets.make_graph_attention() != nullptr, kConfiguredWithNetworks);
  EXPECT_EQ(nets.make_temporal_attention() != nullptr, kConfiguredWithNetworks);
  EXPECT_EQ(nets.make_lstm_attention() != nullptr, kConfiguredWithNetworks);
  EXPECT_EQ(nets.make_meta_ensemble() != nullptr, kConfiguredWithNetworks);
  utils::ManualClock clock;
  DefaultRiskModels models(clock, nets);
  EXPECT_EQ(models.autoencoder().has_network(), kConfiguredWithNetworks);
  EXPECT_EQ(models.anomaly_detector().network() != nullptr, kConfiguredWithNetworks);
  EXPECT_EQ(make_validation_gate({}, clock, nets)->meta_ensemble() != nullptr,
            kConfiguredWithNetworks);
}

// Transactions past the networks' switch-on counts, every fifth a contract call.
std::vector<core::Transaction> gate_traffic() {
  std::vector<core::Transaction> out;
  for (int i = 0; i < 520; ++i) {
    // Senders cycle through addr(1) to addr(7) and recipients through addr(2) to addr(4). Value
    // and time rise with i, while the gas price runs from 1 to 50 and starts over. For i = 8 this
    // gives a transfer from addr(2) to addr(4), value 1008, gas price 9.
    out.push_back(make_tx(addr(1 + i % 7), addr(2 + i % 3), 1000 + i, 1 + i % 50,
                          i % 5 == 0 ? core::TxType::CONTRACT_CALL : core::TxType::TRANSFER, 21000,
                          {}, 1750000000.0 + i, i));
  }
  return out;
}

std::vector<core::Transaction> gate_pending() {
  std::vector<core::Transaction> pending;
  // All four entries go to addr(2), so only every third transaction of gate_traffic has pending
  // entries to its own recipient.
  for (int i = 0; i < 4; ++i) pending.push_back(make_tx(addr(50 + i), addr(2), 10, 5 + i));
  return pending;
}

TEST(LearnedPackage, CompiledNetworksLeaveTheGateScoresAlone) {
  // Untrained networks answer 0.0 and the meta-ensemble is not ready, so a gate with the
  // networks scores as one without them. Built directly: this holds in either build.
  const CompiledNetworks nets;
  utils::ManualClock clock;
  auto with = make_validation_gate({}, clock, nets);
  auto without = make_validation_gate({}, clock, absent_networks());
  const std::vector<core::Transaction> pending = gate_pending();
  const std::vector<core::Transaction> traffic = gate_traffic();
  for (std::size_t i = 0; i < traffic.size(); ++i) {
    // Both gates get the same transactions in the same order, because what a gate has seen decides
    // when its networks switch on. ASSERT stops at the first difference, since later ones may
    // merely follow from it.
    ValidationResult a = with->validate_transaction(traffic[i], nullptr, pending, 3);
    ValidationResult b = without->validate_transaction(traffic[i], nullptr, pending, 3);
    ASSERT_EQ(a.final_score, b.final_score) << i;
    ASSERT_EQ(a.status, b.status) << i;
  }
}

#ifdef TESSARON_NO_LEARNED_NETWORKS
TEST(LearnedPackage, WithoutNetworksTheNodesGateSpeaksAsTheRulesAlone) {
  // The node's package in this build: every verdict, explanation and statistic reads as a
  // gate built over the absent package.
  utils::ManualClock clock;
  auto node = make_validation_gate({}, clock, learned_networks());
  auto bare = make_validation_gate({}, clock, absent_networks());
  const std::vector<core::Transaction> pending = gate_pending();
  const std::vector<core::Transaction> traffic = gate_traffic();
  std::size_t accepted = 0;
  for (std::size_t i = 0; i < traffic.size(); ++i) {
    ValidationResult a = node->validate_transaction(traffic[i], nullptr, pending, 3, Explain::YES);
    ValidationResult b = bare->validate_transaction(traffic[i], nullptr, pending, 3, Explain::YES);
    ASSERT_FALSE(a.explanation.empty()) << i;
    ASSERT_EQ(a.explanation, b.explanation) << i;
    // Comparing the JSON text covers each field that to_dict() writes, so a field added there
    // later is compared without a change here.
    ASSERT_EQ(utils::json::to_json(a.to_dict()), utils::json::to_json(b.to_dict())) << i;
    accepted += a.status == core::TxStatus::ACCEPTED;
  }
  // Guards against traffic that is turned away throughout, which would make the equal verdicts
  // above say little.
  EXPECT_GT(accepted, 0u);
  const utils::json::Object stats = node->get_stats();
  EXPECT_EQ(utils::json::to_json(stats), utils::json::to_json(bare->get_stats()));
  // The statistics keep their neural_engine section without networks, reporting not ready and zero
  // steps, so a reader of them needs no special case.
  const utils::json::Value* neural = stats.find("neural_engine");
  ASSERT_NE(neural, nullptr);
  EXPECT_FALSE(neural->find("meta_ensemble_ready")->as_bool());
  EXPECT_EQ(neural->find("meta_ensemble_steps")->as_int64(), 0);
}
#endif

}  // namespace
}  // namespace tessaron::ai::models

namespace tessaron::ai::models {
namespace {

// load_weights reports a refusal as text instead of throwing, and a refused load must leave the
// network untouched. The bad inputs all go to the same network, fresh, and one comparison at the
// end finds a partial write by any of them. The state of target before its load serves as
// reference because new networks start out alike.
TEST(LearnedWeights, LoadOnlyWhatMatchesTheNetwork) {
  TemporalAttentionNet source;
  // Makes source differ from a newly built network. Otherwise the comparison after the load would
  // hold even if nothing had been loaded.
  source.head.bias->set_data(engine::NDArray({1}, 0.25));
  TemporalAttentionNet target;
  const engine::StateDict original = target.state_dict();
  utils::Bytes bytes = engine::serialize_state(source.state_dict());
  EXPECT_EQ(load_weights(target, bytes), "");
  EXPECT_EQ(target.state_dict(), source.state_dict());

  TemporalAttentionNet fresh;
  utils::Bytes tampered = bytes;
  // Flips a single bit of the serialised data. Only the refusal is required, not its wording.
  tampered[10] ^= 1;
  EXPECT_NE(load_weights(fresh, tampered), "");
  engine::StateDict other = source.state_dict();
  other.set("extra", engine::NDArray({1}, 1.0));
  const std::size_t n = fresh.state_dict().size();
  EXPECT_EQ(load_weights(fresh, engine::serialize_state(other)),
            "expected " + std::to_string(n) + " arrays, got " + std::to_string(n + 1));
  // From here on each variant spoils one property of head.param_1, a one-element array: first its
  // shape, then its value, then its element type. The count and the names stay right, so the
  // message must come from the check meant.
  engine::StateDict bad_shape = fresh.state_dict();
  bad_shape.set("head.param_1", engine::NDArray({2}, 0.0));
  EXPECT_EQ(load_weights(fresh, engine::serialize_state(bad_shape)),
            "array 'head.param_1' has the wrong shape");
  engine::StateDict nan = fresh.state_dict();
  nan.set("head.param_1", engine::NDArray({1}, std::nan("")));
  EXPECT_EQ(load_weights(fresh, engine::serialize_state(nan)),
            "array 'head.param_1' holds a non-finite value");
  engine::TypedStateDict typed = engine::to_typed(fresh.state_dict());
  engine::TypedArray ints = engine::TypedArray::from_ndarray(engine::NDArray({1}, 0.0));
  ints.dtype = engine::DType::Int64;
  typed.set("head.param_1", ints);
  EXPECT_EQ(load_weights(fresh, engine::serialize_state(typed)),
            "array 'head.param_1' is not float64");
  EXPECT_EQ(fresh.state_dict(), original);

  // JSON: names to nested lists.
  LSTMAttentionNet lstm;
  utils::json::Object doc;
  for (const auto& [key, arr] : lstm.state_dict()) {
    utils::json::Array flat;
    // One-dimensional arrays become a flat list and the others a list of rows, so the second
    // branch expects exactly two dimensions. Storage is row by row: with 3 columns, row 1 column 2
    // is element 1 * 3 + 2 = 5.
    if (arr.ndim() == 1) {
      // head.param_1 is written as 0.5 instead of its current value, so the check on head.bias
      // below shows that the load took effect.
      for (double v : arr.values()) flat.emplace_back(key == "head.param_1" ? 0.5 : v);
    } else {
      for (std::size_t r = 0; r < arr.shape()[0]; ++r) {
        utils::json::Array row;
        for (std::size_t c = 0; c < arr.shape()[1]; ++c)
          row.emplace_back(arr[r * arr.shape()[1] + c]);
        flat.emplace_back(std::move(row));
      }
    }
    doc.set(key, std::move(flat));
  }
  EXPECT_EQ(load_weights_json(lstm, utils::json::Value(doc)), "");
  EXPECT_EQ(lstm.head.bias->data()[0], 0.5);
  utils::json::Object ragged = doc;
  // One number in the first row and none in the second leave no rectangular shape to load.
  ragged.set("head.param_0", utils::json::Array{utils::json::Array{1.0}, utils::json::Array{}});
  EXPECT_EQ(load_weights_json(lstm, utils::json::Value(ragged)), "ragged array");
  // The top level must be an object that maps names to arrays; a bare list has no names to match.
  EXPECT_NE(load_weights_json(lstm, utils::json::Value(utils::json::Array{})), "");
}

}  // namespace
}  // namespace tessaron::ai::models
