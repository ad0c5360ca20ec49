/*
 * Hands out sources of normal draws: a function-local static builds the shared one during the
 * first call, while each seeded call builds an independent one.
 */
#include "ai/random_source.h"

#include <random>

namespace tessaron::ai {

std::shared_ptr<NormalSource> general_random() {
  static const std::shared_ptr<NormalSource> source = [] {
    std::random_device rd;
    return std::make_shared<GeneratorNormalSource>(static_cast<std::int64_t>(rd()));
  }();
  return source;
}

std::shared_ptr<NormalSource> seeded_random(std::int64_t seed) {
  return std::make_shared<GeneratorNormalSource>(seed);
}

}  // namespace tessaron::ai
