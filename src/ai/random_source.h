#pragma once
// The general random generator, apart from the neural engine's process-wide one: deterministic
// scopes never touch it. The anomaly model draws its weights and training noise from it.

#include <cstdint>
#include <memory>
#include <mutex>

#include "ai/engine/random.h"

namespace tessaron::ai {

class NormalSource {
 public:
  virtual ~NormalSource() = default;
  virtual double normal(double mean, double stddev) = 0;
};

// A Mersenne-Twister source; safe to share between threads.
class GeneratorNormalSource final : public NormalSource {
 public:
  explicit GeneratorNormalSource(std::int64_t seed) : gen_(seed) {}
  double normal(double mean, double stddev) override {
    std::lock_guard<std::mutex> lock(mu_);
    return mean + stddev * gen_.standard_normal();
  }

 private:
  std::mutex mu_;
  engine::Generator gen_;
};

// The process-wide general source, seeded once from system entropy.
std::shared_ptr<NormalSource> general_random();
// A fresh source with a fixed seed (tests, tools).
std::shared_ptr<NormalSource> seeded_random(std::int64_t seed);

}  // namespace tessaron::ai
