/*
 * Pins the random streams to exact values and checks that deterministic scopes put back what they
 * replaced. Two sources are involved: the process_rng functions and a generator held per thread,
 * reached through get_global_rng. A context swaps both on entry and restores both on leaving, so
 * the tests record state or peek at coming draws first and compare afterwards. Anything that
 * consumes one draw more or less shifts every later expected value.
 */
#include <gtest/gtest.h>

#include <thread>

#include "ai/engine/random.h"

namespace tessaron::ai::engine {
namespace {

TEST(GeneratorTest, Seed42Stream) {
  Generator g(42);
  EXPECT_EQ(g.next_uint32(), 1608637542u);
  EXPECT_EQ(g.next_uint32(), 3421126067u);
  EXPECT_EQ(g.next_uint32(), 4083286876u);

  // Each double uses up two 32-bit outputs, with the first supplying the leading bits: 1608637542
  // / 2^32 is about 0.3745, and the next double starts from the third output, 4083286876 / 2^32,
  // about 0.9507.
  Generator u(42);
  EXPECT_EQ(u.random_double(), 0.3745401188473625);
  EXPECT_EQ(u.random_double(), 0.9507143064099162);

  Generator n(42);
  EXPECT_EQ(n.standard_normal(), 0.4967141530112327);
  EXPECT_EQ(n.standard_normal(), -0.13826430117118466);
  EXPECT_EQ(n.standard_normal(), 0.6476885381006925);

  // Bounded integers mask the output and reject what is too large. For a top value of 9 the mask
  // is 15: the first outputs above give 6, 3 and 12, and the 12 is thrown away before the 7 is
  // found.
  Generator r(42);
  std::vector<std::int64_t> ints;
  for (int i = 0; i < 10; ++i) ints.push_back(r.randint(0, 10));
  EXPECT_EQ(ints, (std::vector<std::int64_t>{6, 3, 7, 4, 6, 9, 2, 6, 7, 4}));

  Generator p(42);
  EXPECT_EQ(p.permutation(10), (std::vector<std::int64_t>{8, 1, 5, 0, 7, 2, 9, 4, 3, 6}));
}

TEST(GeneratorTest, CachedNormalConsumesNoOutput) {
  // Normals are made in pairs and the second is kept for the next call, so that call must leave
  // the stream position alone.
  Generator g(42);
  g.standard_normal();
  ASSERT_TRUE(g.state().has_gauss);
  Generator::State before = g.state();
  g.standard_normal();
  EXPECT_EQ(g.state().pos, before.pos);
  EXPECT_FALSE(g.state().has_gauss);
  // Reseeding clears the cache.
  g.standard_normal();
  // The third normal refilled the cache; if it survived reseeding, the next call would return a
  // value from the old stream.
  g.seed_with(42);
  EXPECT_FALSE(g.state().has_gauss);
  EXPECT_EQ(g.standard_normal(), 0.4967141530112327);
}

TEST(GeneratorTest, BoundedIntegers) {
  Generator g(1);
  EXPECT_EQ(g.randint(5, 6), 5);  // r = 0: no draw
  Generator::State s = g.state();
  EXPECT_EQ(g.randint(-3, -2), -3);
  EXPECT_EQ(g.state(), s);
  Generator a(3), b(3);
  // A range of exactly 2^32 fits one 32-bit output unmasked. The 2^40 range below takes two
  // outputs, high word first.
  EXPECT_EQ(a.randint(0, 4294967296LL), static_cast<std::int64_t>(b.next_uint32()));
  Generator c(3), d(3);
  const std::int64_t big = c.randint(0, 1LL << 40);
  std::uint64_t hi = d.next_uint32(), lo = d.next_uint32();
  std::uint64_t v = ((hi << 32) | lo) & ((1ULL << 40) - 1);
  EXPECT_EQ(static_cast<std::uint64_t>(big), v);  // first attempt is in range
  EXPECT_THROW(g.randint(3, 3), std::invalid_argument);
}

TEST(GeneratorTest, SeedRangeChecked) {
  Generator g(42);
  EXPECT_THROW(g.seed_with(-1), std::invalid_argument);
  EXPECT_THROW(g.seed_with(4294967296LL), std::invalid_argument);
  // The seed is checked before any state is written, so the stream still starts at its first
  // value.
  EXPECT_EQ(g.next_uint32(), 1608637542u);  // untouched
  Generator top(4294967295LL);
  top.next_uint32();
  EXPECT_THROW(set_global_seed(-5), std::invalid_argument);
}

TEST(DeterministicContextTest, ScopeLeavesNoTrace) {
  // Draws two normals to learn what the outer stream will give, then rewinds so that the scopes
  // run in front of them.
  Generator::State start = process_rng::get_state();
  double plain = process_rng::standard_normal();
  double plain2 = process_rng::standard_normal();
  process_rng::set_state(start);

  double first_inside, second_inside;
  {
    DeterministicScope s(42);
    first_inside = process_rng::standard_normal();
  }
  EXPECT_EQ(process_rng::standard_normal(), plain);
  {
    DeterministicScope s(42);
    second_inside = process_rng::standard_normal();
  }
  EXPECT_EQ(first_inside, 0.4967141530112327);
  EXPECT_EQ(second_inside, first_inside);
  // The cached second normal of the outer stream survives the scope.
  EXPECT_EQ(process_rng::standard_normal(), plain2);
}

TEST(DeterministicContextTest, ThreadGeneratorRestoredAndNested) {
  auto before = get_global_rng();
  std::uint32_t next_expected;
  {
    // Peeks through a copy, because drawing from the shared generator would advance it.
    Generator copy = *before;
    next_expected = copy.next_uint32();
  }
  DeterministicContext outer(7);
  outer.enter();
  auto in_outer = get_global_rng();
  // Entering installs a new generator object instead of reseeding the old one, so a pointer taken
  // earlier keeps its own stream.
  EXPECT_NE(in_outer.get(), before.get());
  EXPECT_EQ(get_global_seed(), 7);
  EXPECT_EQ(in_outer->next_uint32(), Generator(7).next_uint32());
  double outer_draw_ref;
  {
    Generator::State st = process_rng::get_state();
    outer_draw_ref = process_rng::random_double();
    process_rng::set_state(st);
  }
  {
    // The inner scope must end before outer.leave(), as each one restores what it found on entry.
    DeterministicScope inner(99);
    EXPECT_EQ(get_global_seed(), 99);
    process_rng::random_double();
  }
  EXPECT_EQ(get_global_rng().get(), in_outer.get());
  EXPECT_EQ(get_global_seed(), 7);
  EXPECT_EQ(process_rng::random_double(), outer_draw_ref);
  outer.leave();
  EXPECT_EQ(get_global_rng().get(), before.get());
  EXPECT_EQ(get_global_rng()->next_uint32(), next_expected);
}

TEST(DeterministicContextTest, RefusedSeedChangesNothing) {
  Generator::State st = process_rng::get_state();
  auto rng = get_global_rng();
  // The constructor accepts the bad seed; enter() refuses it, and must do so before touching
  // either source.
  DeterministicContext bad(-1);
  EXPECT_THROW(bad.enter(), std::invalid_argument);
  EXPECT_EQ(process_rng::get_state(), st);
  EXPECT_EQ(get_global_rng().get(), rng.get());
}

TEST(DeterministicContextTest, ErrorPassesThroughAfterRestore) {
  Generator::State st = process_rng::get_state();
  EXPECT_THROW(
      {
        DeterministicScope s(42);
        process_rng::standard_normal();
        throw std::runtime_error("boom");
      },
      std::runtime_error);
  EXPECT_EQ(process_rng::get_state(), st);
}

TEST(DeterministicContextTest, ThreadStateIsPerThread) {
  set_global_seed(5);
  std::int64_t other_seed = 0;
  // A thread that has set no seed reports 42, whatever this thread has chosen.
  std::thread t([&] { other_seed = get_global_seed(); });
  t.join();
  EXPECT_EQ(other_seed, 42);
  EXPECT_EQ(get_global_seed(), 5);
  // Puts the default back for tests that run later on this thread.
  set_global_seed(42);
}

TEST(DeterministicRNGTest, ForkResetChoiceShuffle) {
  DeterministicRNG rng(42);
  EXPECT_EQ(rng.to_string(), "DeterministicRNG(seed=42)");
  Generator ref(42);
  auto c1 = rng.fork();
  auto c2 = rng.fork();
  // A fork costs the parent one output, cut to 31 bits to give the child's seed. The first output
  // is already below 2^31 and stays as it is; the second, 3421126067, becomes 1273642419. An
  // explicit seed, as in fork(7), costs nothing.
  EXPECT_EQ(c1.seed(), static_cast<std::int64_t>(ref.next_uint32() & 0x7fffffffu));
  EXPECT_EQ(c2.seed(), static_cast<std::int64_t>(ref.next_uint32() & 0x7fffffffu));
  EXPECT_NE(c1.seed(), c2.seed());
  Generator::State st = rng.rng().state();
  EXPECT_EQ(rng.fork(7).seed(), 7);
  EXPECT_EQ(rng.rng().state(), st);

  double first = DeterministicRNG(42).rand();
  rng.rand();
  rng.reset();
  EXPECT_EQ(rng.rand(), first);

  rng.reset();
  // Without replacement the result is the start of the seed 42 permutation; with replacement,
  // further down, it is the start of the randint stream.
  EXPECT_EQ(rng.choice(10, 3, false), (std::vector<std::int64_t>{8, 1, 5}));
  EXPECT_THROW(rng.choice(3, 4, false), std::invalid_argument);
  rng.reset();
  EXPECT_EQ(rng.choice(10, 3, true), (std::vector<std::int64_t>{6, 3, 7}));
  rng.reset();
  // Both columns hold the row number, so a shuffle that split a row would show. Rows land in the
  // order of the seed 42 permutation, 8 first and 6 last.
  NDArray a = NDArray::matrix(
      {{0, 0}, {1, 1}, {2, 2}, {3, 3}, {4, 4}, {5, 5}, {6, 6}, {7, 7}, {8, 8}, {9, 9}});
  rng.shuffle(a);
  EXPECT_EQ(a.at({0, 0}), 8.0);
  EXPECT_EQ(a.at({0, 1}), 8.0);
  EXPECT_EQ(a.at({9, 1}), 6.0);
  rng.set_seed(42);
  EXPECT_EQ(rng.randn(), 0.4967141530112327);
  // The array carries on from the scalar draw, so its first element is the cached second normal.
  NDArray r = rng.randn({2, 2});
  EXPECT_EQ(r[0], -0.13826430117118466);
  EXPECT_EQ(r[1], 0.6476885381006925);
}

}  // namespace
}  // namespace tessaron::ai::engine
