// Random records survive object form -> JSON text -> object form with their hashes.
#include <gtest/gtest.h>

#include <random>

#include "core/block.h"
#include "test_helpers.h"
#include "utils/json.h"

namespace tessaron::core {
namespace {

namespace json = utils::json;

// The length runs from 0 to max_len inclusive, so empty fields turn up as well.
utils::Bytes random_bytes(std::mt19937_64& rng, std::size_t max_len) {
  utils::Bytes b(rng() % (max_len + 1));
  for (auto& x : b) x = static_cast<std::uint8_t>(rng());
  return b;
}

// Mixes three kinds of time: whole integers, doubles built from sevenths that need many decimal
// digits, and doubles with all 53 bits of precision in use. In the last case rng() >> 11 leaves 53
// bits, and the scaling by 2^-20 is exact, giving times below 2^33.
Timestamp random_timestamp(std::mt19937_64& rng) {
  switch (rng() % 3) {
    case 0:
      return Timestamp::from_integer(static_cast<std::int64_t>(1700000000 + rng() % 100000000));
    case 1:
      return Timestamp(1700000000.0 + static_cast<double>(rng() % 1000000) / 7.0);
    default:
      return Timestamp(std::ldexp(static_cast<double>(rng() >> 11), -20));
  }
}

Transaction random_tx(std::mt19937_64& rng) {
  // The product of three 64-bit numbers can reach 192 bits, and about a quarter are negated, so
  // the JSON text must carry large values of either sign.
  utils::BigInt value = utils::BigInt(rng()) * utils::BigInt(rng()) * utils::BigInt(rng());
  if (rng() % 4 == 0) value = -value;
  Transaction tx(
      static_cast<TxType>(rng() % 13), static_cast<std::int64_t>(rng()), random_bytes(rng, 40),
      random_bytes(rng, 24), value, static_cast<std::int64_t>(rng() % 1000),
      static_cast<std::int64_t>(rng() % 10000000), random_bytes(rng, 64), {}, random_timestamp(rng),
      static_cast<std::int64_t>(rng() % 1000000), static_cast<double>(rng() % 1001) / 1000.0,
      static_cast<std::int64_t>(rng() % 5), static_cast<TxStatus>(rng() % 6));
  // About half stay unsigned, so the round trip also covers an empty signature.
  if (rng() % 2 == 0) tx.sign(testing::test_key(static_cast<std::uint8_t>(rng())));
  return tx;
}

TEST(RecordProperty, TransactionsAndBlocksRoundTripThroughJsonText) {
  // The fixed seed makes the generator's sequence repeat from run to run.
  std::mt19937_64 rng(20240601);
  for (int round = 0; round < 200; ++round) {
    Transaction tx = random_tx(rng);
    Transaction back = Transaction::from_dict(json::from_json(json::to_json(tx.to_dict())));
    ASSERT_EQ(back.tx_hash(), tx.tx_hash()) << json::to_json(tx.to_dict());
    // These fields are compared separately, so a loss shows even where the hash does not depend on
    // them.
    EXPECT_EQ(back.signature(), tx.signature());
    EXPECT_EQ(back.verify_signature(), tx.verify_signature());
    EXPECT_EQ(back.ai_score(), tx.ai_score());
    EXPECT_EQ(back.status(), tx.status());
    // The compact writer (database rows) keeps the hash too.
    Transaction compact =
        Transaction::from_dict(json::from_json(json::to_json_compact(tx.to_dict())));
    ASSERT_EQ(compact.tx_hash(), tx.tx_hash());
  }
  for (int round = 0; round < 40; ++round) {
    Block b;
    b.header.set_height(static_cast<std::int64_t>(rng() % 1000000));
    b.header.set_timestamp(random_timestamp(rng));
    b.header.set_previous_hash(random_bytes(rng, 64));
    b.header.set_extra_data(random_bytes(rng, 30));
    b.header.set_slot(static_cast<std::int64_t>(rng() % 100000));
    // Gives 0 to 5 transactions, so blocks without any are covered.
    std::size_t n = rng() % 6;
    for (std::size_t i = 0; i < n; ++i) b.transactions.push_back(random_tx(rng));
    // Comes after the fields and transactions are set, because the roots and the signature checked
    // below depend on them.
    b.finalize(testing::test_key(static_cast<std::uint8_t>(round)), random_bytes(rng, 64));
    Block back = Block::from_dict(json::from_json(json::to_json(b.to_dict())));
    ASSERT_EQ(back.hash(), b.hash());
    EXPECT_TRUE(back.header.verify_signature());
    // Recomputed from the transactions that were read back, which checks the list itself and not
    // just the copied header.
    EXPECT_EQ(back.compute_transactions_root(), b.header.transactions_root());
    EXPECT_EQ(back.compute_ai_score_root(), b.header.ai_score_root());
    EXPECT_EQ(back.size(), b.size());
  }
}

}  // namespace
}  // namespace tessaron::core
