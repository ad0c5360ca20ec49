#pragma once
// Mersenne-Twister random sources. The stream (seeding, doubles, normals, bounded integers) is
// fixed so that every node draws the same weights from the same seed.

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ai/engine/ndarray.h"
#include "protocol/ai.h"

namespace tessaron::ai::engine {

using protocol::AI_CONSENSUS_SEED;

// Throws std::invalid_argument unless 0 <= seed <= 4294967295.
std::uint32_t checked_seed(std::int64_t seed);

class Generator {
 public:
  struct State {
    std::array<std::uint32_t, 624> key{};
    int pos = 624;
    bool has_gauss = false;
    double gauss = 0.0;
    bool operator==(const State&) const = default;
  };

  explicit Generator(std::int64_t seed = AI_CONSENSUS_SEED) { seed_with(seed); }

  // Reference init_genrand; clears the cached normal. A refused seed changes nothing.
  void seed_with(std::int64_t seed);
  std::uint32_t next_uint32();
  std::uint64_t next_uint64();
  // Uniform in [0, 1) with 53 random bits.
  double random_double();
  double uniform(double low, double high) { return low + (high - low) * random_double(); }
  // Polar method with the cached second value.
  double standard_normal();
  // Uniform integer in [0, max] by masked rejection.
  std::uint64_t random_interval(std::uint64_t max);
  // Uniform integer in [low, high); throws when high <= low.
  std::int64_t randint(std::int64_t low, std::int64_t high);

  void fill_normal(NDArray& a);
  void fill_uniform(NDArray& a);
  // Fisher-Yates from the last position down to 1.
  std::vector<std::int64_t> permutation(std::size_t n);

  const State& state() const { return st_; }
  void set_state(const State& s) { st_ = s; }

 private:
  void twist();
  State st_;
};

// The process-wide generator: seeded from OS entropy at start-up, reseeded and restored only
// by DeterministicContext. Every draw of the layers and initialisers comes from it.
namespace process_rng {
NDArray randn(const Shape& shape);
NDArray rand(const Shape& shape);
double standard_normal();
double random_double();
Generator::State get_state();
void set_state(const Generator::State& s);
void seed(std::int64_t seed);
}  // namespace process_rng

// Per-thread generator (created on first use, seeded with 42).
void set_global_seed(std::int64_t seed);
std::shared_ptr<Generator> get_global_rng();
std::int64_t get_global_seed();
Generator get_rng(std::int64_t seed);

class DeterministicRNG {
 public:
  explicit DeterministicRNG(std::int64_t seed = AI_CONSENSUS_SEED);
  std::int64_t seed() const { return seed_; }
  void reset();
  void set_seed(std::int64_t seed);
  Generator& rng() { return gen_; }
  const Generator& rng() const { return gen_; }

  double randn() { return gen_.standard_normal(); }
  NDArray randn(const Shape& shape);
  double rand() { return gen_.random_double(); }
  NDArray rand(const Shape& shape);
  std::int64_t randint(std::int64_t low, std::int64_t high) { return gen_.randint(low, high); }
  std::vector<std::int64_t> randint(std::int64_t low, std::int64_t high, std::size_t size);
  std::int64_t choice(std::int64_t n);
  std::vector<std::int64_t> choice(std::int64_t n, std::size_t size, bool replace = true);
  std::vector<double> choice(const std::vector<double>& a, std::size_t size, bool replace = true);
  std::vector<std::int64_t> permutation(std::size_t n) { return gen_.permutation(n); }
  // Permutes along the first axis, in place.
  void shuffle(NDArray& a);
  template <class T>
  void shuffle(std::vector<T>& v) {
    for (std::size_t i = v.size(); i-- > 1;) std::swap(v[i], v[gen_.random_interval(i)]);
  }
  DeterministicRNG fork(std::optional<std::int64_t> child_seed = std::nullopt);
  std::string to_string() const;

 private:
  std::int64_t seed_;
  Generator gen_;
};

// Pins the process-wide and this thread's generator to a seed for a scope and restores both
// exactly afterwards. The guard form enters on construction and leaves on destruction.
class DeterministicContext {
 public:
  explicit DeterministicContext(std::int64_t seed = AI_CONSENSUS_SEED);
  DeterministicContext& enter();
  void leave();
  std::int64_t seed() const { return seed_; }

 private:
  std::int64_t seed_;
  std::optional<Generator::State> saved_process_;
  std::shared_ptr<Generator> saved_thread_rng_;
  std::optional<std::int64_t> saved_thread_seed_;
};

class DeterministicScope {
 public:
  explicit DeterministicScope(std::int64_t seed = AI_CONSENSUS_SEED) : ctx_(seed) { ctx_.enter(); }
  ~DeterministicScope() { ctx_.leave(); }
  DeterministicScope(const DeterministicScope&) = delete;
  DeterministicScope& operator=(const DeterministicScope&) = delete;

 private:
  DeterministicContext ctx_;
};

}  // namespace tessaron::ai::engine
