/*
 * Holds the direct row_json writers for accounts and transactions to the exact text obtained by
 * way of to_dict. Each test collects edge cases and pseudo-random ones in a vector, then writes
 * every case both ways and compares the strings. The generators have fixed seeds, so a failing
 * case comes back when the same build runs again.
 */
#include "storage/row_json.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <vector>

namespace tessaron::storage {
namespace {

using utils::BigInt;
using utils::Bytes;

constexpr double kInf = std::numeric_limits<double>::infinity();

// The stored rows written without the object form must be its text to the
// byte, whatever the fields hold, or rows written before and after differ.
TEST(RowJson, AccountRowIsTheTextOfItsObjectForm) {
  std::vector<core::Account> cases;
  cases.emplace_back(Bytes(20, 0xab));
  core::Account full(Bytes(20, 0x01));
  full.nonce = 42;
  full.balance = BigInt("123456789012345678901234567890");
  full.code_hash = Bytes(64, 0xcd);
  full.storage_root = Bytes(64, 0x02);
  full.staked_amount = BigInt("1000000000000000000000");
  full.delegated_to = Bytes(20, 0xee);
  full.is_validator = true;
  full.is_nvn = true;
  // Differs from 0.85 only in the last digit, so a writer that rounds to fewer digits is caught.
  full.ai_reputation = 0.8500000000000001;
  full.quarantine_count = 3;
  full.trust_score = -17;
  full.trust_level = 4;
  cases.push_back(full);
  core::Account edges(Bytes{});  // the empty system address
  edges.nonce = std::numeric_limits<std::int64_t>::min();
  // The magnitude is 2^128 + 1, so a path limited to 128-bit integers would fail.
  edges.balance = -BigInt("340282366920938463463374607431768211457");  // past 128 bits
  // Widened to BigInt before adding, as the sum 2^63 would overflow a 64-bit integer.
  edges.staked_amount = BigInt(std::numeric_limits<std::int64_t>::max()) + 1;
  // Equal to 0.0 in a comparison, so a shortcut for zero could lose the sign.
  edges.ai_reputation = -0.0;
  edges.quarantine_count = std::numeric_limits<std::int64_t>::max();
  cases.push_back(edges);
  // NaN and the infinities have no JSON number form, and the very small and very large values are
  // where number formats tend to switch to an exponent. Comparing text also avoids NaN being
  // unequal to itself.
  for (double d : {std::nan(""), kInf, -kInf, 1e-7, 1e16, 123.0}) {
    core::Account a(Bytes(5, 0x30));
    a.ai_reputation = d;
    a.balance = std::numeric_limits<std::int64_t>::min();
    cases.push_back(a);
  }
  std::mt19937_64 rng(5);
  for (int i = 0; i < 200; ++i) {
    core::Account a(Bytes(rng() % 40, static_cast<std::uint8_t>(rng())));
    a.nonce = static_cast<std::int64_t>(rng());
    // A 64-bit value shifted by up to 199 bits gives balances of up to 263 bits.
    a.balance = BigInt(rng()) << (rng() % 200);
    if (rng() % 5 == 0) a.balance = -a.balance;
    a.staked_amount = BigInt(rng() % 1000);
    // Evaluates as (rng() % 2) * 64, so the hash is either empty or 64 bytes long.
    a.code_hash = Bytes(rng() % 2 * 64, 0x11);
    // Dividing by a power of two is exact in binary but gives long decimal fractions.
    a.ai_reputation = std::ldexp(static_cast<double>(rng() % 100000), -(int)(rng() % 40));
    // Cast before subtracting, since the unsigned result would wrap below zero; the range is -1000
    // to 1000.
    a.trust_score = static_cast<std::int64_t>(rng() % 2001) - 1000;
    cases.push_back(a);
  }
  for (const core::Account& a : cases) {
    ASSERT_EQ(row_json(a), row_json(a.to_dict())) << a.to_string();
  }
}

TEST(RowJson, TransactionRowIsTheTextOfItsObjectForm) {
  using core::Timestamp;
  using core::Transaction;
  using core::TxStatus;
  using core::TxType;
  std::vector<Transaction> cases;
  cases.emplace_back(TxType::TRANSFER, 0, Bytes(32, 0x11), Bytes(20, 0x22), BigInt(1000), 1, 21000,
                     Bytes{}, Bytes(64, 0x33), Timestamp(1750000000.25));
  // A system transaction: no sender, an integer time.
  cases.emplace_back(TxType::REWARD, 7, Bytes{}, Bytes(20, 0x44), BigInt("24000000000000000000"), 0,
                     0, Bytes{}, Bytes{}, Timestamp::from_integer(1750000012));
  // Puts both ends of the 64-bit range, a negative value past 128 bits and unusual field lengths
  // into one transaction.
  cases.emplace_back(
      TxType::CONTRACT_CALL, std::numeric_limits<std::int64_t>::max(), Bytes(32, 0xff),
      Bytes(7, 0x01), -BigInt("340282366920938463463374607431768211457"),
      std::numeric_limits<std::int64_t>::max(), std::numeric_limits<std::int64_t>::min(),
      Bytes(300, 0xa5), Bytes(3, 0), Timestamp(1e-300), -1, -0.0, -5, TxStatus::QUARANTINED);
  for (double d : {std::nan(""), kInf, -kInf, 1e-7, 1e16, 0.8125}) {
    // The same number serves as the time and as a later floating-point field, so both are tried
    // with each special value.
    cases.emplace_back(TxType::TRANSFER, 1, Bytes(32, 0x12), Bytes(20, 0x23), BigInt(1), 2, 3,
                       Bytes{0x00}, Bytes(64, 0x34), Timestamp(d), 420420, d, 1,
                       TxStatus::ACCEPTED);
  }
  std::mt19937_64 rng(9);
  for (int i = 0; i < 100; ++i) {
    // The order in which constructor arguments draw from rng is up to the compiler, so another
    // compiler may build different cases from the same seed. The times are 1.75e9 plus a multiple
    // of 1/4096, which a double holds exactly.
    cases.emplace_back(TxType::TRANSFER, static_cast<std::int64_t>(rng()),
                       Bytes(rng() % 40, static_cast<std::uint8_t>(rng())),
                       Bytes(rng() % 30, static_cast<std::uint8_t>(rng())),
                       BigInt(rng()) << (rng() % 200), static_cast<std::int64_t>(rng()),
                       static_cast<std::int64_t>(rng() % 100000), Bytes(rng() % 100, 0x5c),
                       Bytes(64, static_cast<std::uint8_t>(rng())),
                       Timestamp(1.75e9 + std::ldexp(static_cast<double>(rng() % 100000), -12)),
                       static_cast<std::int64_t>(rng() % 1000000),
                       std::ldexp(static_cast<double>(rng() % 100000), -(int)(rng() % 40)),
                       static_cast<std::int64_t>(rng() % 10), static_cast<TxStatus>(rng() % 4));
  }
  for (const Transaction& tx : cases) {
    ASSERT_EQ(row_json(tx), row_json(tx.to_dict())) << tx.to_string();
  }
}

}  // namespace
}  // namespace tessaron::storage
