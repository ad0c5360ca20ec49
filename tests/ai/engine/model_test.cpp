/*
 * Checks how a Model turns its registered members into parameter listings, state dictionaries,
 * summaries and training steps. Small fixture models register tensors, layers, submodels, lists
 * and maps in their constructors, and the expected keys follow that registration order, so
 * reordering the calls changes the results. The listings do not all cover the same members: some
 * appear as parameters but not as state, and freezing changes what is listed. The training tests
 * at the end rely on seeding before the model is built.
 */
#include <gtest/gtest.h>

#include <cstring>

#include "ai/engine/engine.h"
#include "support/refusals.h"

namespace tessaron::ai::engine {
namespace {

// The count is 3 for w, 3 * 2 + 2 = 8 for fc and 2 * 2 + 2 = 6 for each block, 23 in all. Several
// tests below use that number and the shapes behind it, so a change of size here must be carried
// into them.
class Mixed : public Model {
 public:
  Tensor w{NDArray({3}, 0.5), true};
  Dense fc{3, 2};
  Dense b0{2, 2}, b1{2, 2};
  Tensor _hidden{NDArray({2}), true};
  Mixed() : Model("Mixed") {
    register_member("w", w);
    register_member("fc", fc);
    register_member("blocks", Member::list({b0, b1}));
    // The two elements of this tensor show up in none of the expected keys, and the total stays 23
    // instead of 25.
    register_member("_hidden", _hidden);
  }
  Tensor forward(const std::vector<Tensor>& in) override { return b1(b0(fc(in[0] * w))); }
};

class Encoder : public Model {
 public:
  Dense fc{2, 2};
  Encoder() : Model("Encoder") { register_member("fc", fc); }
};

// Puts members at different depths: a submodel, a layer in a map, a layer held directly, and a
// list inside a list. Operations on a model do not all reach equally far, and the tests pin how
// far each one goes.
class Outer : public Model {
 public:
  Encoder enc;
  Dense head_a{2, 2};
  BatchNorm bn{2};
  Dropout drop_in_list{0.1};
  Dropout nested{0.1};
  Outer() : Model("Outer") {
    register_member("enc", enc);
    register_member("heads", Member::map({{"a", head_a}}));
    register_member("bn", bn);
    register_member("stack", Member::list({drop_in_list, Member::list({nested})}));
  }
};

using test_support::error_text;

TEST(ModelTest, StateKeysAndParameters) {
  Mixed m;
  EXPECT_EQ(m.state_dict().keys(),
            (std::vector<std::string>{"w", "fc.param_0", "fc.param_1", "blocks.0.param_0",
                                      "blocks.0.param_1", "blocks.1.param_0", "blocks.1.param_1"}));
  auto named = m.named_parameters();
  ASSERT_EQ(named.size(), 7u);
  EXPECT_EQ(named[0].first, "w");
  EXPECT_EQ(named[3].first, "blocks.0.param_0");
  EXPECT_EQ(m.num_parameters(), 23u);
  EXPECT_EQ(m.short_text(), "Mixed(params=23, training=True)");

  // The layer in the map counts as a parameter but has no key in the state dictionary: six
  // parameters against four keys.
  Outer o;
  EXPECT_EQ(o.state_dict().keys(), (std::vector<std::string>{"enc.fc.param_0", "enc.fc.param_1",
                                                             "bn.param_0", "bn.param_1"}));
  std::vector<std::string> names;
  for (auto& [n, t] : o.named_parameters()) names.push_back(n);
  EXPECT_EQ(names, (std::vector<std::string>{"enc.fc.param_0", "enc.fc.param_1", "heads.a.param_0",
                                             "heads.a.param_1", "bn.param_0", "bn.param_1"}));
}

// One layer under two names. The parameter list skips tensors it has already met, so weight and
// bias come once and an optimizer built from it steps them once; the state dictionary writes them
// under a and again under b, 2 * 2 = 4 entries.
TEST(ModelTest, SharedLayerCountsOnce) {
  class Shared : public Model {
   public:
    Dense d{2, 2};
    Shared() : Model("Shared") {
      register_member("a", d);
      register_member("b", d);
    }
  } s;
  EXPECT_EQ(s.parameters().size(), 2u);
  EXPECT_EQ(s.state_dict().size(), 4u);  // no identity skip in the state dictionary
}

TEST(ModelTest, LoadingStrictAndNot) {
  Mixed m;
  StateDict sd = m.state_dict();
  // Doubled values tell loaded tensors from untouched ones: w would go from 0.5 to 1.0.
  StateDict partial;
  for (const auto& [k, v] : sd)
    if (k != "fc.param_1") partial.set(k, v * 2.0);
  EXPECT_EQ(error_text<std::runtime_error>([&] { m.load_state_dict(partial); }),
            "Error loading state_dict. Missing keys: ['fc.param_1']");
  EXPECT_EQ(m.w.data(), NDArray({3}, 0.5));  // nothing loaded
  partial.set("extra", NDArray({1}));
  EXPECT_EQ(error_text<std::runtime_error>([&] { m.load_state_dict(partial); }),
            "Error loading state_dict. Missing keys: ['fc.param_1']; Unexpected keys: ['extra']");
  // With strict off the same mismatches come back in the result, and the keys that match are
  // loaded.
  LoadResult r = m.load_state_dict(partial, false);
  EXPECT_EQ(r.missing_keys, std::vector<std::string>{"fc.param_1"});
  EXPECT_EQ(r.unexpected_keys, std::vector<std::string>{"extra"});
  EXPECT_EQ(m.w.data(), NDArray({3}, 1.0));
  // sd was taken before the load, so this also needs the state dictionary to hold its own values
  // instead of following the model's.
  EXPECT_EQ(m.b1.weight.data(), sd.at("blocks.1.param_0") * 2.0);

  // All keys match here, so only the shape check can refuse. Both shapes hold six elements, so
  // comparing sizes would not be enough.
  StateDict bad = m.state_dict();
  bad.set("fc.param_0", NDArray({2, 3}));
  EXPECT_EQ(error_text<std::invalid_argument>([&] { m.load_state_dict(bad); }),
            "Shape mismatch for 'fc.param_0': expected (3, 2), got (2, 3)");

  // Turning strict off does not carry over to the submodel: a surplus key under enc still throws,
  // and it is named without its prefix because enc sees keys relative to itself.
  Outer o;
  StateDict extra = o.state_dict();
  extra.set("enc.x", NDArray({1}));
  EXPECT_EQ(error_text<std::runtime_error>([&] { o.load_state_dict(extra, false); }),
            "Error loading state_dict. Unexpected keys: ['x']");

  Mixed other;
  other.w.data() = NDArray({3}, 7.0);
  m.copy_weights_from(other);
  EXPECT_EQ(m.w.data(), NDArray({3}, 7.0));
  EXPECT_EQ(m.fc.weight.data(), other.fc.weight.data());
}

TEST(ModelTest, FreezeAndTrainingMode) {
  Mixed m;
  // Taken before freezing, so it still has the key w that the frozen model no longer lists. The
  // strict load further down depends on that.
  StateDict before = m.state_dict();
  m.freeze();
  // Layer tensors are listed whatever their flag; the tensor member drops out.
  EXPECT_EQ(m.num_parameters(), 20u);
  EXPECT_FALSE(m.fc.weight.requires_grad());
  EXPECT_FALSE(m.w.requires_grad());
  m.unfreeze();
  EXPECT_TRUE(m.fc.weight.requires_grad());
  EXPECT_FALSE(m.w.requires_grad());  // unreachable once frozen
  EXPECT_EQ(error_text<std::runtime_error>([&] { m.load_state_dict(before); }),
            "Error loading state_dict. Unexpected keys: ['w']");

  Outer o;
  o.eval();
  EXPECT_FALSE(o.training());
  EXPECT_FALSE(o.enc.training());
  EXPECT_FALSE(o.bn.training);
  EXPECT_FALSE(o.drop_in_list.training);
  EXPECT_TRUE(o.nested.training);  // lists inside lists are left alone
  o.train();
  EXPECT_TRUE(o.bn.training);
  std::vector<std::string> visited;
  // Children come before the model that holds them, and only Model members are visited; the layers
  // leave no entry.
  o.apply([&](Model& x) { visited.push_back(x.name()); });
  EXPECT_EQ(visited, (std::vector<std::string>{"Encoder", "Outer"}));
}

TEST(ModelTest, ClipZeroAndErrors) {
  Mixed m;
  // Clears the other gradients so that w alone sets the norm, sqrt(9 + 16) = 5.
  for (auto& p : m.parameters()) p.grad() = NDArray(p.shape(), 0.0);
  m.w.grad() = NDArray::vector({3, 4, 0});
  EXPECT_EQ(m.clip_grad_norm(1.0), 5.0);
  // The returned 5.0 is the norm before clipping. The factor is slightly below 0.2 because of the
  // 1e-06, so the expected value repeats the whole expression to match exactly.
  EXPECT_EQ(m.w.grad()[0], 3 * (1.0 / (5.0 + 1e-06)));
  // The norm is now 0.5, under the limit, and the gradients must not be scaled up to reach it.
  m.w.grad() = NDArray::vector({0.3, 0.4, 0});
  m.clip_grad_norm(1.0);
  EXPECT_EQ(m.w.grad()[0], 0.3);
  // Zero is refused here, while the free clip_grad_norm accepts it and clears the gradients.
  EXPECT_EQ(error_text<std::invalid_argument>([&] { m.clip_grad_norm(0.0); }),
            "max_norm must be positive, got 0.0");
  m.zero_grad();
  EXPECT_EQ(m.w.grad(), NDArray({3}, 0.0));

  Model base("Model");
  EXPECT_EQ(error_text<NotImplementedError>([&] { base({Tensor(1.0)}); }),
            "Model.forward() is not implemented. Subclasses must override forward().");
  EXPECT_EQ(error_text<NotImplementedError>([&] { Model::load(base.save(), "TADNet"); }),
            "TADNet.load() is not implemented. Subclasses must override load() to reconstruct "
            "architecture.");
  SavedModel rec = m.save();
  EXPECT_EQ(rec.model_type, "Mixed");
  EXPECT_EQ(rec.version, 1);
  EXPECT_EQ(rec.num_parameters, 23u);
  EXPECT_EQ(rec.state.size(), 7u);
}

TEST(ModelTest, Summary) {
  Mixed m;
  const std::string R(60, '-');
  // Spacing counts: the type column of the list entries starts two columns earlier than that of w
  // and fc.
  const std::string expected = R + "\nModel: Mixed  (v1)\n" + R +
                               "\nTraining mode : True\nTotal params  : 23\n" + R +
                               "\n  w                         Tensor  shape=(3,)  (3 params)"
                               "\n  fc                        Dense             (8 params)"
                               "\n  blocks[0]               Dense             (6 params)"
                               "\n  blocks[1]               Dense             (6 params)\n" +
                               R;
  EXPECT_EQ(m.summary(), expected);
  class Big : public Model {
   public:
    Tensor t{NDArray({1234}), true};
    Big() : Model("Big", 3) { register_member("t", t); }
  } big;
  std::string s = big.summary();
  EXPECT_NE(s.find("\nTotal params  : 1,234\n"), std::string::npos);
  EXPECT_NE(s.find("Model: Big  (v3)"), std::string::npos);
  EXPECT_NE(s.find("(1,234 params)"), std::string::npos);
}

class Tiny : public Model {
 public:
  Dense l1{4, 8};
  Dropout drop{0.2};
  Dense l2{8, 1};
  Tiny() : Model("Tiny") {
    register_member("l1", l1);
    register_member("drop", drop);
    register_member("l2", l2);
  }
  Tensor forward(const std::vector<Tensor>& in) override { return l2(drop(ReLU()(l1(in[0])))); }
};

std::vector<double> train_tiny() {
  // Must come before the model, so that draws for weights and dropout masks fall inside the seeded
  // scope. The data has a generator of its own.
  DeterministicScope scope(42);
  Tiny m;
  DeterministicRNG data(9);
  Tensor x(data.randn({16, 4}));
  Tensor y(data.randn({16, 1}));
  // Built once, outside the loop, since a new Adam would start again with empty moments and a step
  // count of zero.
  Adam opt(m.parameters(), 0.01);
  MSELoss mse;
  std::vector<double> losses;
  for (int i = 0; i < 30; ++i)
    losses.push_back(m.train_step([&](const Tensor& out) { return mse(out, y); }, opt, {x}));
  return losses;
}

TEST(ModelTest, SeededTrainingIsBitIdentical) {
  auto a = train_tiny();
  auto b = train_tiny();
  ASSERT_EQ(a.size(), b.size());
  for (std::size_t i = 0; i < a.size(); ++i) {
    // Bit patterns are compared because == takes 0.0 and -0.0 for equal and never matches two
    // NaNs.
    std::uint64_t x, y;
    std::memcpy(&x, &a[i], 8);
    std::memcpy(&y, &b[i], 8);
    EXPECT_EQ(x, y) << i;
  }
  EXPECT_LT(a.back(), a.front());
  // Pins the final loss to the last bit. A change in the order of draws or in rounding fails here
  // even when the two runs still agree with each other.
  std::uint64_t last;
  std::memcpy(&last, &a.back(), 8);
  EXPECT_EQ(last, 4607789890340596017ULL) << number_text(a.back());
}

TEST(ModelTest, TrainStepWithZeroLearningRate) {
  Tiny m;
  // Without eval mode each call would draw a new dropout mask, and the losses could differ
  // although a zero rate leaves the weights alone.
  m.eval();
  Tensor x(NDArray({2, 4}, 0.5)), y(NDArray({2, 1}, 1.0));
  SGD opt(m.parameters(), 0.0);
  MSELoss mse;
  auto loss = [&](const Tensor& out) { return mse(out, y); };
  EXPECT_EQ(m.train_step(loss, opt, {x}), m.train_step(loss, opt, {x}));
}

}  // namespace
}  // namespace tessaron::ai::engine
