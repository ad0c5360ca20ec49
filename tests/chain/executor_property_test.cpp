// The executor against a plain reference on random blocks: equal receipts,
// accounts, slots and roots after every block.
#include <gtest/gtest.h>

#include "random_blocks.h"
#include "utils/logging.h"

namespace tessaron::chain {
namespace {

TEST(ExecutorProperty, MatchesThePlainReference) {
  utils::get_logger("chain").set_level(utils::LogLevel::WARNING);
  int transactions = 0, charged = 0, failed = 0;
  for (std::uint64_t seed = 1; seed <= 40; ++seed) {
    testing::SeededSource src(seed);
    testing::DualRun run;
    run.setup(src);
    for (std::int64_t h = 1; h <= 25; ++h) {
      ASSERT_TRUE(run.block(src, h)) << "seed " << seed << " height " << h << ": " << run.failure();
    }
    transactions += run.transactions();
    charged += run.charged();
    failed += run.failed();
  }
  // The blocks reach every path: refusals, charged failures and successes.
  EXPECT_GT(transactions, 4000);
  EXPECT_GT(charged, transactions / 3);
  EXPECT_GT(failed, transactions / 20);
  EXPECT_GT(transactions - charged, transactions / 20);
}

}  // namespace
}  // namespace tessaron::chain
