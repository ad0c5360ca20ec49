// Random transactions and blocks, chosen by the input, through the executor
// and the plain reference: no crash, equal receipts and states, refusals keep
// the state, the supply moves only by system credits.
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "random_blocks.h"
#include "utils/logging.h"

using namespace tessaron;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const bool quiet = [] {
    utils::get_logger("chain").set_level(utils::LogLevel::ERROR);
    return true;
  }();
  (void)quiet;
  chain::testing::DataSource src(data, size);
  chain::testing::DualRun run;
  run.setup(src);
  for (std::int64_t h = 1; h <= 16 && !src.exhausted(); ++h) {
    if (!run.block(src, h)) {
      std::fprintf(stderr, "height %lld: %s\n", static_cast<long long>(h), run.failure().c_str());
      std::abort();
    }
  }
  return 0;
}
