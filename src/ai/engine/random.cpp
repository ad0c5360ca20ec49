/*
 * Produces reproducible random numbers from a 624-word Mersenne Twister state and shares them out
 * at three levels: one mutex-guarded generator for the process, one per thread, and independent
 * objects that own theirs. Doubles, normals and bounded integers all reduce to next_uint32(), so
 * the number and order of its calls define the stream, and changing either changes later results.
 * The context at the end saves the process and thread generators, reseeds both, and puts them back
 * on leave().
 */
#include "ai/engine/random.h"

#include <cmath>
#include <mutex>
#include <random>
#include <stdexcept>

namespace tessaron::ai::engine {

std::uint32_t checked_seed(std::int64_t seed) {
  // The range is tested in 64 bits before narrowing; a cast alone would turn -1 into 4294967295.
  if (seed < 0 || seed > 4294967295LL)
    throw std::invalid_argument("Seed must be between 0 and 2**32 - 1, got " +
                                std::to_string(seed));
  return static_cast<std::uint32_t>(seed);
}

void Generator::seed_with(std::int64_t seed) {
  // Runs before any write to st_, so a throw leaves the generator as it was.
  std::uint32_t s = checked_seed(seed);
  st_.key[0] = s;
  for (std::uint32_t i = 1; i < 624; ++i) {
    std::uint32_t prev = st_.key[i - 1];
    // Unsigned arithmetic wraps modulo 2^32, which the recurrence relies on.
    st_.key[i] = 1812433253u * (prev ^ (prev >> 30)) + i;
  }
  // Marks the block as used up, so the first draw after seeding calls twist().
  st_.pos = 624;
  st_.has_gauss = false;
  st_.gauss = 0.0;
}

// Regenerates all 624 words in place. The ascending order matters: from i = 227 on, (i + 397) %
// 624 lands on words already rewritten in this pass, for example index 0 when i = 227.
void Generator::twist() {
  constexpr std::uint32_t kUpper = 0x80000000u, kLower = 0x7fffffffu, kMatrix = 0x9908b0dfu;
  auto& mt = st_.key;
  for (int i = 0; i < 624; ++i) {
    std::uint32_t y = (mt[i] & kUpper) | (mt[(i + 1) % 624] & kLower);
    std::uint32_t v = mt[(i + 397) % 624] ^ (y >> 1);
    if (y & 1u) v ^= kMatrix;
    mt[i] = v;
  }
  st_.pos = 0;
}

std::uint32_t Generator::next_uint32() {
  if (st_.pos >= 624) twist();
  std::uint32_t y = st_.key[static_cast<std::size_t>(st_.pos++)];
  // Tempering changes only the returned word; the stored key stays raw for the next twist().
  y ^= y >> 11;
  y ^= (y << 7) & 0x9d2c5680u;
  y ^= (y << 15) & 0xefc60000u;
  y ^= y >> 18;
  return y;
}

std::uint64_t Generator::next_uint64() {
  // Drawn in its own statement so that the first word is surely the high half; two calls in one
  // expression would have no fixed order.
  std::uint64_t hi = next_uint32();
  return (hi << 32) | next_uint32();
}

double Generator::random_double() {
  // Keeps 27 and 26 bits, 53 together. Multiplying a by 2^26 makes room for b, and dividing by
  // 2^53 gives at most (2^53 - 1) / 2^53, so 1.0 is not reached.
  std::uint32_t a = next_uint32() >> 5;
  std::uint32_t b = next_uint32() >> 6;
  return (a * 67108864.0 + b) / 9007199254740992.0;
}

double Generator::standard_normal() {
  // Every accepted pair yields two normals; the second call uses up the stored one without
  // drawing.
  if (st_.has_gauss) {
    st_.has_gauss = false;
    double g = st_.gauss;
    st_.gauss = 0.0;
    return g;
  }
  double x1, x2, r2;
  do {
    x1 = 2.0 * random_double() - 1.0;
    x2 = 2.0 * random_double() - 1.0;
    r2 = x1 * x1 + x2 * x2;
  } while (r2 >= 1.0 || r2 == 0.0);
  double f = std::sqrt(-2.0 * std::log(r2) / r2);
  // The x1 value is stored and the x2 value returned; swapping them would alter the stream.
  st_.gauss = f * x1;
  st_.has_gauss = true;
  return f * x2;
}

std::uint64_t Generator::random_interval(std::uint64_t max) {
  // A single possible result consumes no draw.
  if (max == 0) return 0;
  if (max == 0xffffffffULL) return next_uint32();
  // Smears the top bit downwards to get the smallest all-ones mask covering max. For max = 5 the
  // mask is 7, and draws of 6 or 7 are rejected, which avoids the bias of a modulo.
  std::uint64_t mask = max;
  mask |= mask >> 1;
  mask |= mask >> 2;
  mask |= mask >> 4;
  mask |= mask >> 8;
  mask |= mask >> 16;
  mask |= mask >> 32;
  std::uint64_t v;
  // Limits that fit in 32 bits cost one word per try, larger ones two.
  if (max <= 0xffffffffULL) {
    while ((v = (next_uint32() & mask)) > max) {
    }
  } else {
    while ((v = (next_uint64() & mask)) > max) {
    }
  }
  return v;
}

std::int64_t Generator::randint(std::int64_t low, std::int64_t high) {
  if (high <= low)
    throw std::invalid_argument("high <= low: randint needs low < high, got low=" +
                                std::to_string(low) + ", high=" + std::to_string(high));
  // Unsigned subtraction avoids signed overflow on wide ranges. With low = -3 and high = 4, r is 6
  // and the results run from -3 to 3.
  std::uint64_t r = static_cast<std::uint64_t>(high) - static_cast<std::uint64_t>(low) - 1;
  return static_cast<std::int64_t>(static_cast<std::uint64_t>(low) + random_interval(r));
}

void Generator::fill_normal(NDArray& a) {
  for (double& v : a.values()) v = standard_normal();
}

void Generator::fill_uniform(NDArray& a) {
  for (double& v : a.values()) v = random_double();
}

std::vector<std::int64_t> Generator::permutation(std::size_t n) {
  std::vector<std::int64_t> p(n);
  for (std::size_t i = 0; i < n; ++i) p[i] = static_cast<std::int64_t>(i);
  // For n = 4, i takes 3, 2, 1; for n of 0 or 1 the body does not run. The partner index may equal
  // i, leaving that element in place.
  for (std::size_t i = n; i-- > 1;) std::swap(p[i], p[random_interval(i)]);
  return p;
}

// ---- process-wide generator ----

namespace {
struct ProcessRng {
  std::mutex mu;
  Generator gen;
  ProcessRng() {
    std::random_device rd;
    gen.seed_with(static_cast<std::int64_t>(rd()));
  }
};
ProcessRng& process() {
  // Built on the first call; C++ makes this initialisation thread-safe.
  static ProcessRng p;
  return p;
}
}  // namespace

namespace process_rng {
NDArray randn(const Shape& shape) {
  NDArray a(shape);
  auto& p = process();
  // Held for the whole fill, so draws by other threads cannot interleave with this array's values.
  std::lock_guard lock(p.mu);
  p.gen.fill_normal(a);
  return a;
}
NDArray rand(const Shape& shape) {
  NDArray a(shape);
  auto& p = process();
  std::lock_guard lock(p.mu);
  p.gen.fill_uniform(a);
  return a;
}
double standard_normal() {
  auto& p = process();
  std::lock_guard lock(p.mu);
  return p.gen.standard_normal();
}
double random_double() {
  auto& p = process();
  std::lock_guard lock(p.mu);
  return p.gen.random_double();
}
Generator::State get_state() {
  auto& p = process();
  std::lock_guard lock(p.mu);
  return p.gen.state();
}
void set_state(const Generator::State& s) {
  auto& p = process();
  std::lock_guard lock(p.mu);
  p.gen.set_state(s);
}
void seed(std::int64_t seed) {
  auto& p = process();
  std::lock_guard lock(p.mu);
  p.gen.seed_with(seed);
}
}  // namespace process_rng

// ---- per-thread generator ----

namespace {
struct ThreadState {
  std::int64_t global_seed = AI_CONSENSUS_SEED;
  std::shared_ptr<Generator> rng = std::make_shared<Generator>(AI_CONSENSUS_SEED);
};
ThreadState& thread_state() {
  thread_local ThreadState st;
  return st;
}
}  // namespace

void set_global_seed(std::int64_t seed) {
  auto fresh = std::make_shared<Generator>(seed);  // throws before anything changes
  auto& st = thread_state();
  st.global_seed = seed;
  st.rng = std::move(fresh);
}

// Shares ownership: a caller that keeps this pointer goes on drawing from the old generator after
// set_global_seed() installs a new one.
std::shared_ptr<Generator> get_global_rng() { return thread_state().rng; }
std::int64_t get_global_seed() { return thread_state().global_seed; }
Generator get_rng(std::int64_t seed) { return Generator(seed); }

// ---- DeterministicRNG ----

DeterministicRNG::DeterministicRNG(std::int64_t seed) : seed_(seed), gen_(seed) {}

void DeterministicRNG::reset() { gen_ = Generator(seed_); }

void DeterministicRNG::set_seed(std::int64_t seed) {
  // Built first, so a refused seed throws before seed_ changes.
  gen_ = Generator(seed);
  seed_ = seed;
}

NDArray DeterministicRNG::randn(const Shape& shape) {
  NDArray a(shape);
  gen_.fill_normal(a);
  return a;
}

NDArray DeterministicRNG::rand(const Shape& shape) {
  NDArray a(shape);
  gen_.fill_uniform(a);
  return a;
}

std::vector<std::int64_t> DeterministicRNG::randint(std::int64_t low, std::int64_t high,
                                                    std::size_t size) {
  // Bad bounds are refused even when size is 0 and the loop would not run.
  if (high <= low) gen_.randint(low, high);  // throws
  std::vector<std::int64_t> out(size);
  for (auto& v : out) v = gen_.randint(low, high);
  return out;
}

std::int64_t DeterministicRNG::choice(std::int64_t n) {
  if (n <= 0) throw std::invalid_argument("a must be greater than 0 unless no samples are taken");
  return gen_.randint(0, n);
}

std::vector<std::int64_t> DeterministicRNG::choice(std::int64_t n, std::size_t size, bool replace) {
  if (n < 0) throw std::invalid_argument("a must be a positive integer");
  if (replace) {
    if (n == 0 && size > 0)
      throw std::invalid_argument("a cannot be empty unless no samples are taken");
    // With n = 0 and size = 0 the bounds become 0 and 1, which pass the range check, and the
    // result is empty.
    return randint(0, n == 0 ? 1 : n, n == 0 ? 0 : size);
  }
  if (size > static_cast<std::size_t>(n))
    throw std::invalid_argument("Cannot take a larger sample than population when replace=False");
  // Shuffles the whole population and keeps the front, so the generator advances equally whatever
  // the size.
  auto p = gen_.permutation(static_cast<std::size_t>(n));
  p.resize(size);
  return p;
}

std::vector<double> DeterministicRNG::choice(const std::vector<double>& a, std::size_t size,
                                             bool replace) {
  auto idx = choice(static_cast<std::int64_t>(a.size()), size, replace);
  std::vector<double> out;
  out.reserve(idx.size());
  for (auto i : idx) out.push_back(a[static_cast<std::size_t>(i)]);
  return out;
}

void DeterministicRNG::shuffle(NDArray& a) {
  if (a.ndim() == 0) throw std::invalid_argument("cannot shuffle a zero-dimensional array");
  const std::size_t n = a.shape()[0];
  // Elements per first-axis entry: shape (4, 3) gives 12 / 4 = 3. The test avoids dividing by zero
  // on an empty axis.
  const std::size_t row = n ? a.size() / n : 0;
  auto& v = a.values();
  for (std::size_t i = n; i-- > 1;) {
    std::size_t j = gen_.random_interval(i);
    for (std::size_t k = 0; k < row; ++k) std::swap(v[i * row + k], v[j * row + k]);
  }
}

DeterministicRNG DeterministicRNG::fork(std::optional<std::int64_t> child_seed) {
  // Without a given seed, this draws from the parent and so advances it; the bound of 2^31 keeps
  // the value within the accepted seeds.
  std::int64_t s = child_seed ? *child_seed : gen_.randint(0, 2147483648LL);
  return DeterministicRNG(s);
}

std::string DeterministicRNG::to_string() const {
  return "DeterministicRNG(seed=" + std::to_string(seed_) + ")";
}

// ---- DeterministicContext ----

DeterministicContext::DeterministicContext(std::int64_t seed) : seed_(seed) {}

DeterministicContext& DeterministicContext::enter() {
  checked_seed(seed_);  // a refused seed enters nothing
  saved_process_ = process_rng::get_state();
  auto& st = thread_state();
  // Keeping the pointer is enough, because set_global_seed() installs a new generator instead of
  // reseeding this one.
  saved_thread_rng_ = st.rng;
  saved_thread_seed_ = st.global_seed;
  process_rng::seed(seed_);
  set_global_seed(seed_);
  return *this;
}

// Without an earlier enter() nothing is saved and nothing changes. Call it on the thread that
// entered, since thread_state() belongs to the calling thread.
void DeterministicContext::leave() {
  if (saved_process_) process_rng::set_state(*saved_process_);
  auto& st = thread_state();
  if (saved_thread_rng_) st.rng = saved_thread_rng_;
  if (saved_thread_seed_) st.global_seed = *saved_thread_seed_;
}

}  // namespace tessaron::ai::engine
