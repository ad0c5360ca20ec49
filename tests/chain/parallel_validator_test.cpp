/*
 * Checks that ParallelTxValidator gives the same answers as checking transactions one by one,
 * whatever the number of workers. validate_batch and check_all take a batch and a check and return
 * one result per transaction, in batch order. They differ when the check throws: the first reports
 * the transaction as valid with an error text, the second as invalid. A check may run on several
 * threads at once, so it must guard any state it shares.
 */
#include "chain/parallel_validator.h"

#include <gtest/gtest.h>

#include <mutex>
#include <random>
#include <set>
#include <stdexcept>
#include <thread>

#include "crypto/keys.h"
#include "support/keys.h"

namespace tessaron::chain {
namespace {

using core::Transaction;
using core::TxType;

crypto::KeyPair key(std::uint8_t seed) { return test_support::key_from_seed(seed); }

Transaction signed_transfer(std::uint8_t seed, std::int64_t nonce) {
  // The sender is left empty here and filled in by signing; otherwise the built-in check would
  // answer "Missing sender" for a good transaction.
  Transaction t(TxType::TRANSFER, nonce, {}, utils::Bytes(20, 0x22), 5, 1, 21000, {}, {},
                1750000000.5 + nonce);
  t.sign(key(seed));
  return t;
}

// Valid, tampered, unsigned, senderless and system transactions in a seeded mix.
std::vector<Transaction> random_batch(std::mt19937& rng, std::size_t n) {
  std::vector<Transaction> out;
  for (std::size_t i = 0; i < n; ++i) {
    Transaction t =
        signed_transfer(static_cast<std::uint8_t>(1 + rng() % 5), static_cast<std::int64_t>(i));
    // Five equally likely outcomes, applied after signing. No expected result is recorded, since
    // the caller gets it from the serial check of the same transaction.
    switch (rng() % 5) {
      case 0:
        t.set_value(6);  // the signature no longer matches
        break;
      case 1:
        t.set_signature({});
        break;
      case 2:
        t.set_sender({});
        break;
      case 3:
        t.set_tx_type(TxType::REWARD);
        break;
      default:
        break;
    }
    out.push_back(std::move(t));
  }
  return out;
}

TEST(ParallelValidatorTest, BuiltInCheckAnswersThePartsTexts) {
  Transaction good = signed_transfer(1, 0);
  Transaction tampered = good;
  // Each variant is a copy of the good transaction with one field changed, so each error text has
  // a single cause. Here the value goes from 5 to 6 under an unchanged signature.
  tampered.set_value(6);
  Transaction unsigned_tx = good;
  unsigned_tx.set_signature({});
  Transaction senderless = good;
  senderless.set_sender({});
  Transaction reward(TxType::REWARD, 0, utils::Bytes(32, 0), utils::Bytes(20, 1), 24, 0, 0);

  std::vector<Transaction> batch = {good, tampered, unsigned_tx, senderless, reward};
  ParallelTxValidator v(3);
  auto r = v.validate_batch(batch);
  ASSERT_EQ(r.size(), 5u);
  EXPECT_TRUE(r[0].is_valid);
  EXPECT_EQ(r[0].error, "");
  EXPECT_EQ(r[1].error, "Invalid signature");
  EXPECT_EQ(r[2].error, "Missing signature");
  EXPECT_EQ(r[3].error, "Missing sender");
  // The presence tests come before the signature test, so a REWARD fails them.
  EXPECT_FALSE(r[4].is_valid);
  EXPECT_EQ(r[4].error, "Missing signature");
  // Results point into the batch instead of holding copies, so the batch must outlive them and
  // must not be resized while they are in use.
  for (std::size_t i = 0; i < r.size(); ++i) EXPECT_EQ(r[i].tx, &batch[i]);
  EXPECT_TRUE(v.validate_batch({}).empty());
}

TEST(ParallelValidatorTest, SmallBatchesStayOnTheCallingThreadLargerOnesUseThePool) {
  ParallelTxValidator v(2);
  std::mutex mu;
  std::set<std::thread::id> threads;
  // The pool calls this from several threads, and std::set does not allow unguarded concurrent
  // inserts, hence the lock.
  TxCheck record = [&](const Transaction&) {
    std::lock_guard<std::mutex> lock(mu);
    threads.insert(std::this_thread::get_id());
    return TxCheckResult{true, ""};
  };
  std::vector<Transaction> two = {signed_transfer(1, 0), signed_transfer(1, 1)};
  v.validate_batch(two, record);
  EXPECT_EQ(threads, (std::set<std::thread::id>{std::this_thread::get_id()}));

  // Without this the calling thread's id from the first batch would remain and the count below
  // could not be 0.
  threads.clear();
  std::vector<Transaction> three = {signed_transfer(1, 0), signed_transfer(1, 1),
                                    signed_transfer(1, 2)};
  auto r = v.validate_batch(three, record);
  // With two workers, two transactions ran inline but three go to the pool entirely; the calling
  // thread checks none of them.
  EXPECT_EQ(threads.count(std::this_thread::get_id()), 0u);
  ASSERT_EQ(r.size(), 3u);
  for (std::size_t i = 0; i < 3; ++i) EXPECT_EQ(r[i].tx, &three[i]);
}

TEST(ParallelValidatorTest, ARaisingCheckIsFailOpenForThatTransactionOnly) {
  std::vector<Transaction> batch = {signed_transfer(1, 0), signed_transfer(1, 1),
                                    signed_transfer(1, 2), signed_transfer(1, 3)};
  TxCheck check = [](const Transaction& t) {
    // Only the transaction with nonce 2 throws. Its neighbours must still get the check's own
    // answer, "refused", so an exception neither stops the batch nor spreads to other results.
    if (t.nonce() == 2) throw std::runtime_error("boom");
    return TxCheckResult{false, "refused"};
  };
  ParallelTxValidator v(4);
  auto r = v.validate_batch(batch, check);
  for (std::size_t i = 0; i < batch.size(); ++i) {
    if (i == 2) {
      // In this form is_valid alone does not tell that the check accepted the transaction: the
      // error text marks one whose check threw.
      EXPECT_TRUE(r[i].is_valid);
      EXPECT_EQ(r[i].error, "Validation exception: boom");
    } else {
      EXPECT_FALSE(r[i].is_valid);
      EXPECT_EQ(r[i].error, "refused");
    }
  }
  // The fail-closed form refuses it instead.
  auto closed = v.check_all(batch, check);
  // check_all passes on the bare exception text, without the prefix that validate_batch adds.
  EXPECT_FALSE(closed[2].valid);
  EXPECT_EQ(closed[2].error, "boom");
}

TEST(ParallelValidatorTest, WorkerCountsBelowOneBecomeOne) {
  EXPECT_EQ(ParallelTxValidator(0).max_workers(), 1);
  EXPECT_EQ(ParallelTxValidator(-3).max_workers(), 1);
  utils::json::Value s = ParallelTxValidator(6).get_stats();
  EXPECT_EQ(s.find("max_workers")->as_int64(), 6);
  EXPECT_EQ(s.find("batch_size")->as_int64(), 50);
}

TEST(ParallelValidatorTest, EqualsTheSerialReadingOnRandomBatchesAtEveryWorkerCount) {
  // A fixed seed makes a failing batch repeat on the next run.
  std::mt19937 rng(20260101);
  for (int workers = 1; workers <= 16; ++workers) {
    ParallelTxValidator v(workers);
    for (int round = 0; round < 4; ++round) {
      // Sizes run from 1 to 97, on both sides of the batch_size of 50 that get_stats reports.
      std::vector<Transaction> batch = random_batch(rng, 1 + rng() % 97);
      auto parallel = v.validate_batch(batch);
      auto closed = v.check_all(batch, &ParallelTxValidator::builtin_check);
      ASSERT_EQ(parallel.size(), batch.size());
      for (std::size_t i = 0; i < batch.size(); ++i) {
        // The serial answer is the reference for both parallel forms. They can agree with each
        // other here because the built-in check reports a bad transaction as a result and does not
        // throw.
        const TxCheckResult serial = ParallelTxValidator::builtin_check(batch[i]);
        EXPECT_EQ(parallel[i].is_valid, serial.valid) << workers << " " << i;
        EXPECT_EQ(parallel[i].error, serial.error) << workers << " " << i;
        EXPECT_EQ(closed[i].valid, serial.valid);
        EXPECT_EQ(closed[i].error, serial.error);
      }
    }
  }
}

}  // namespace
}  // namespace tessaron::chain
