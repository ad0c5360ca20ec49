// Pins the exact bits of long random streams and of a small network's forward and backward
// pass, so a compiler or flag change that alters one bit fails here.
#include <gtest/gtest.h>

#include <cstring>

#include "ai/engine/activations.h"
#include "ai/engine/random.h"
#include "ai/engine/tensor.h"

namespace tessaron::ai::engine {
namespace {

struct Fnv {
  std::uint64_t h = 1469598103934665603ULL;
  void add(double v) {
    std::uint64_t bits;
    std::memcpy(&bits, &v, 8);
    for (int i = 0; i < 8; ++i) {
      h ^= (bits >> (8 * i)) & 0xff;
      h *= 1099511628211ULL;
    }
  }
  void add(const NDArray& a) {
    for (double v : a.values()) add(v);
  }
};

TEST(GoldenTest, NormalStream) {
  Generator g(42);
  Fnv f;
  for (int i = 0; i < 100000; ++i) f.add(g.standard_normal());
  for (int i = 0; i < 1000; ++i) f.add(g.random_double());
  EXPECT_EQ(f.h, 14303595093875673910ULL) << std::hex << f.h;
}

TEST(GoldenTest, SmallNetworkForwardBackward) {
  DeterministicRNG rng(42);
  Tensor x(rng.randn({8, 5}));
  Tensor w1(rng.randn({5, 4}) * 0.5, true), b1(rng.randn({4}) * 0.1, true);
  Tensor w2(rng.randn({4, 3}) * 0.5, true), b2(NDArray({3}, 0.0), true);
  Tensor h = GELU()(matmul(x, w1) + b1);
  Tensor out = Softmax()(matmul(h, w2) + b2);
  Tensor target(rng.rand({8, 3}));
  Tensor loss = ((out - target) * (out - target)).mean() + Sigmoid()(h).log().mean() * 0.01;
  loss.backward();
  Fnv f;
  f.add(loss.data());
  f.add(out.data());
  for (Tensor* p : {&w1, &b1, &w2, &b2}) f.add(p->grad());
  EXPECT_EQ(f.h, 7052277451575928171ULL) << std::hex << f.h;
}

}  // namespace
}  // namespace tessaron::ai::engine
