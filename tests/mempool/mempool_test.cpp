/*
 * Checks admission, eviction, selection and block cleanup of the pending pool through its public
 * calls. A typical test builds a PoolFixture, sets the score its gate will give, adds transactions
 * from make_tx and then looks at the return value, the counters and the immune and quarantine
 * objects that a verdict reaches. Refusals at a full pool are compared with a snapshot taken
 * beforehand, so an add that returns false but disturbs the contents still fails the test. Bulk
 * fills detach the gate and attach it again afterwards, which keeps them out of the verdict
 * counters.
 */
#include "mempool/mempool.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "mempool_fixture.h"

namespace tessaron::mempool {
namespace {

using core::Transaction;
using core::TxType;
using testing::kAccept;
using testing::kQuarantine;
using testing::kReject;
using testing::make_tx;
using testing::PoolFixture;
using testing::TxSpec;

// Prices serve as tags: the returned list shows which transactions were picked and in what order,
// without comparing hashes.
std::vector<std::int64_t> selected_prices(const Mempool& pool, std::size_t count = 1000,
                                          std::int64_t gas = 30000000) {
  std::vector<std::int64_t> out;
  for (const Transaction& t : pool.get_pending_transactions(count, gas)) {
    out.push_back(t.gas_price());
  }
  return out;
}

// Admission order of the pool, as one text of hash prefixes.
std::string snapshot(const Mempool& pool) {
  // Twelve hex digits are the first six bytes of a hash. A pool of 10,000 gives 120,000
  // characters, and one evicted, added or moved transaction changes the text.
  std::string out;
  for (const Transaction* t : pool.get_all_pending())
    out += utils::to_hex(t->tx_hash()).substr(0, 12);
  return out;
}

// 10,000 pending transfers from 200 senders (50 each), priced 10 and up; the
// first ten are the cheapest (price 10), admitted in sender order.
void fill_to_capacity(PoolFixture& fx) {
  // Without a gate the fill does not depend on fx.score and adds nothing to the scoring counters.
  // ASSERT_TRUE returns from the enclosing function on failure, which is why this helper returns
  // void.
  fx.pool.set_ai_gate(nullptr);
  for (std::uint32_t i = 0; i < Mempool::MAX_SIZE; ++i) {
    // From i = 10 on the price runs from 11 to 17: i = 10 gives 11 + 3 = 14, and i = 14 is the
    // first at 11. Sender and nonce come from the same counter, so i = 200 is sender 1000 again
    // with nonce 1, and the last, i = 9999, is sender 1199 with nonce 49.
    const std::int64_t price = i < 10 ? 10 : 11 + static_cast<std::int64_t>(i % 7);
    ASSERT_TRUE(fx.pool.add(make_tx({.sender = 1000 + i % 200,
                                     .nonce = static_cast<std::int64_t>(i / 200),
                                     .gas_price = price})));
  }
  fx.pool.set_ai_gate(fx.gate.get());
}

TEST(MempoolTest, SystemTypesAreRefusedUncountedAndUnscored) {
  PoolFixture fx;
  // The refusal has to come before the gate is asked: the scored total and the sum of the three
  // verdict counters both stay at zero.
  for (TxType type : {TxType::REWARD, TxType::AI_TREASURY, TxType::GAME_REWARD}) {
    EXPECT_FALSE(fx.pool.add(make_tx({.type = type}))) << core::tx_type_name(type);
  }
  EXPECT_EQ(fx.pool.size(), 0u);
  EXPECT_EQ(fx.gate->total_scored(), 0);
  EXPECT_EQ(fx.pool.ai_accepted() + fx.pool.ai_quarantined() + fx.pool.ai_rejected(), 0);
}

TEST(MempoolTest, AcceptedTransactionIsStoredWithTheGateVerdict) {
  PoolFixture fx;
  const Transaction tx = make_tx({});
  ASSERT_TRUE(fx.pool.add(tx));
  EXPECT_FALSE(fx.pool.add(tx)) << "a duplicate is refused";
  const Transaction* stored = fx.pool.get(tx.tx_hash());
  ASSERT_NE(stored, nullptr);
  EXPECT_EQ(stored->status(), core::TxStatus::ACCEPTED);
  EXPECT_DOUBLE_EQ(stored->ai_score(), 0.15);  // a sender without account adds 0.15
  EXPECT_EQ(tx.status(), core::TxStatus::PENDING) << "the caller's copy is left as it was";
  EXPECT_EQ(fx.pool.ai_accepted(), 1);
  EXPECT_EQ(fx.gate->total_scored(), 1) << "the duplicate was not scored";
  EXPECT_FALSE(fx.pool.contains(utils::Bytes(63, 0))) << "a short hash is never pending";
}

TEST(MempoolTest, RejectedIsReportedOnceAndRefused) {
  PoolFixture fx;
  fx.score = kReject;
  const Transaction tx = make_tx({});
  EXPECT_FALSE(fx.pool.add(tx));
  EXPECT_EQ(fx.pool.ai_rejected(), 1);
  // This must be an ASSERT, because front() on an empty log is undefined behaviour.
  ASSERT_EQ(fx.immune.threat_count(), 1u);
  const ai::ThreatEvent& report = fx.immune.threat_log().front();
  EXPECT_EQ(report.description, "TX rejected at mempool: score=1.000");
  // No height was passed to add and no head height source is set, so the report carries 0.
  EXPECT_EQ(report.block_height, 0);
  EXPECT_EQ(report.source_address, tx.sender_address());
  EXPECT_EQ(fx.quarantine.size(), 0u);
  EXPECT_EQ(fx.pool.size(), 0u);
}

TEST(MempoolTest, QuarantinedGoesToTheQuarantinePoolAtTheGivenOrHeadHeight) {
  PoolFixture fx;
  fx.score = kQuarantine;
  // The three transactions differ only in value, which gives them different hashes. The lookups by
  // hash further down need that to find three separate entries.
  const Transaction given = make_tx({.value = 1});
  EXPECT_FALSE(fx.pool.add(given, 250));
  const Transaction defaulted = make_tx({.value = 2});
  EXPECT_FALSE(fx.pool.add(defaulted));
  // The source is set only now, so the transaction before it falls back to height 0 and the next
  // one, also added without a height, takes 1234.
  fx.pool.set_head_height([] { return std::int64_t{1234}; });
  const Transaction headed = make_tx({.value = 3});
  EXPECT_FALSE(fx.pool.add(headed));

  EXPECT_EQ(fx.pool.ai_quarantined(), 3);
  EXPECT_EQ(fx.pool.size(), 0u);
  ASSERT_EQ(fx.quarantine.size(), 3u);
  const ai::QuarantineEntry* e = fx.quarantine.get(given.tx_hash());
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->quarantined_at_block, 250);
  EXPECT_DOUBLE_EQ(e->ai_score, 0.9);  // 0.75 + 0.15
  EXPECT_EQ(e->tx.status(), core::TxStatus::QUARANTINED) << "the verdict is in the held copy";
  EXPECT_EQ(fx.quarantine.get(defaulted.tx_hash())->quarantined_at_block, 0);
  EXPECT_EQ(fx.quarantine.get(headed.tx_hash())->quarantined_at_block, 1234);
  EXPECT_EQ(fx.immune.threat_count(), 0u);
}

TEST(MempoolTest, GateErrorRefuses) {
  // A model set whose detector lookup throws while the other calls return neutral values. The add
  // below must turn that failure into a plain false; an exception leaving add would fail the test,
  // and no verdict may be counted.
  struct Throwing final : ai::RiskModels {
    testing::ScoreModels::Anomaly a{nullptr};
    ai::AnomalyModel& anomaly_detector() override { throw std::runtime_error("model gone"); }
    double stability_risk_modifier() override { return 0; }
    double mev_score(const Transaction&, const ai::PendingIndex&) override { return 0; }
    double contract_score(const Transaction&) override { return 0; }
    void update_account_data(const utils::Bytes&, std::int64_t, const utils::BigInt&) override {}
    ai::FallbackScore fallback_validate(const ai::FallbackQuery&) override { return {}; }
    utils::json::Value mev_stats() const override { return {}; }
    utils::json::Value contract_stats() const override { return {}; }
    utils::json::Value stability_stats() const override { return {}; }
    utils::json::Value fallback_stats() const override { return {}; }
  };
  utils::ManualClock clock;
  ai::AIValidationGate gate(std::make_unique<Throwing>(), {}, clock, ai::absent_networks());
  // The pool is given the address of the gate, so the gate is declared first and is destroyed
  // after the pool.
  Mempool pool;
  pool.set_ai_gate(&gate);
  EXPECT_FALSE(pool.add(make_tx({})));
  EXPECT_EQ(pool.size(), 0u);
  EXPECT_EQ(pool.ai_accepted() + pool.ai_rejected() + pool.ai_quarantined(), 0);
}

TEST(MempoolTest, SixtyFifthOfASenderIsRefusedAfterScoring) {
  PoolFixture fx;
  for (int n = 0; n < 64; ++n) ASSERT_TRUE(fx.pool.add(make_tx({.nonce = n})));
  EXPECT_FALSE(fx.pool.add(make_tx({.nonce = 64})));
  // The sender cap is applied after the verdict: the 65th is scored and counted as accepted, yet
  // not stored. The accepted counter therefore counts verdicts and can exceed the number of
  // pending transactions.
  EXPECT_EQ(fx.gate->total_scored(), 65);
  EXPECT_EQ(fx.pool.ai_accepted(), 65);
  EXPECT_EQ(fx.pool.get_transactions_by_sender(testing::sender_address(1)).size(), 64u);
  // The cap belongs to one sender, so another sender still gets in.
  EXPECT_TRUE(fx.pool.add(make_tx({.sender = 2})));
}

TEST(MempoolTest, FullPoolRefusesCheapOrRefusedNewcomersAndKeepsEveryPending) {
  PoolFixture fx;
  fill_to_capacity(fx);
  // Sender 1000 holds 50; dear ones bring it to its cap (each evicts a cheap one).
  fx.pool.set_ai_gate(nullptr);
  // The count is read again on each turn instead of adding a fixed 14. The first victim is the
  // earliest at price 10, which is sender 1000's own, so that turn leaves the count at 50. The
  // next fourteen victims belong to other senders, and 15 additions, nonces 100 to 114, reach 64.
  for (int n = 100; fx.pool.get_transactions_by_sender(testing::sender_address(1000)).size() < 64;
       ++n) {
    ASSERT_TRUE(fx.pool.add(make_tx({.sender = 1000, .nonce = n, .gas_price = 100})));
  }
  fx.pool.set_ai_gate(fx.gate.get());
  // The search starts at 100, the highest price in the pool. The ten at price 10 and five of those
  // at 11 are gone by now, so the result is 11 and the first two cases below offer 10 and 11.
  std::int64_t cheapest = 100;
  for (const Transaction* t : fx.pool.get_all_pending())
    cheapest = std::min(cheapest, t->gas_price());

  // One newcomer with the score the gate gives it and whether its sender is blocked first. The
  // defaults describe a transaction that neither the gate nor the block list would stop.
  struct Case {
    const char* name;
    TxSpec spec;
    double score = kAccept;
    bool block_sender = false;
  };
  // Cases that are not about price offer 100, well above the cheapest, so price cannot be what
  // refuses them. Nonce 99 was not used by the loop above, which keeps the sender cap case from
  // being a duplicate.
  const Case cases[] = {
      {"below the cheapest", {.sender = 1, .gas_price = cheapest - 1}},
      {"at the cheapest", {.sender = 1, .gas_price = cheapest}},
      {"blocked sender", {.sender = 2, .gas_price = 100}, kAccept, true},
      {"rejected by the gate", {.sender = 3, .gas_price = 100}, kReject},
      {"quarantined by the gate", {.sender = 4, .gas_price = 100}, kQuarantine},
      {"64 pending of its sender", {.sender = 1000, .nonce = 99, .gas_price = 100}},
      {"system type", {.sender = 5, .gas_price = 100, .type = TxType::GAME_REWARD}},
  };
  // Taken after the extra transactions of sender 1000, because their evictions have already
  // changed the filled pool.
  const std::string full = snapshot(fx.pool);
  ASSERT_EQ(fx.pool.size(), Mempool::MAX_SIZE);
  for (const Case& c : cases) {
    fx.score = c.score;
    // Blocking also drops the pending transactions of an address. Sender 2 has none here, so the
    // snapshot is not changed by the block itself.
    if (c.block_sender) fx.pool.block_address(testing::sender_address(c.spec.sender));
    EXPECT_FALSE(fx.pool.add(make_tx(c.spec))) << c.name;
    // A victim may leave only once the newcomer has passed every check. An eviction made ahead of
    // a later refusal would leave the pool one short and show up here under the name of the case.
    EXPECT_EQ(snapshot(fx.pool), full) << c.name;
  }
  EXPECT_EQ(fx.pool.size(), Mempool::MAX_SIZE);
}

TEST(MempoolTest, DearerNewcomerEvictsTheEarliestCheapest) {
  PoolFixture fx;
  fill_to_capacity(fx);
  std::vector<utils::Bytes> before;
  // Hashes are copied rather than pointers kept, since the adds below evict some of the
  // transactions pointed to.
  for (const Transaction* t : fx.pool.get_all_pending()) before.push_back(t->tx_hash());
  // The price of 11 is just above the ten at 10 and equal to many others, so only the price 10
  // group can supply the victim.
  const Transaction dear = make_tx({.sender = 1, .gas_price = 11});
  ASSERT_TRUE(fx.pool.add(dear));
  EXPECT_EQ(fx.pool.size(), Mempool::MAX_SIZE);
  EXPECT_FALSE(fx.pool.contains(before[0])) << "the first of the ten at price 10 went";
  for (int i = 1; i < 10; ++i) EXPECT_TRUE(fx.pool.contains(before[i])) << i;
  EXPECT_TRUE(fx.pool.contains(dear.tx_hash()));
  // Ten more dear ones empty price 10; the next one must beat 11.
  for (int n = 1; n <= 9; ++n)
    ASSERT_TRUE(fx.pool.add(make_tx({.sender = 1, .nonce = n, .gas_price = 11})));
  // The first newcomer and the nine from the loop have taken the ten places at price 10, so the
  // cheapest is now 11. An equal price is refused, and the same sender and nonce get in with 12.
  EXPECT_FALSE(fx.pool.add(make_tx({.sender = 1, .nonce = 10, .gas_price = 11})));
  EXPECT_TRUE(fx.pool.add(make_tx({.sender = 1, .nonce = 10, .gas_price = 12})));
}

TEST(MempoolTest, ByteBoundEvictsOnlyCheaperAndRefusesWhatCannotFit) {
  // The size of a bare transaction is measured, not written as a number, so the budgets below
  // follow any change in how footprint counts.
  const std::size_t unit = Mempool::footprint(make_tx({}));
  PoolFixture fx({.max_bytes = 3 * unit});
  for (int i = 0; i < 3; ++i)
    ASSERT_TRUE(fx.pool.add(make_tx({.sender = 1, .nonce = i, .gas_price = 5 + i})));
  EXPECT_EQ(fx.pool.bytes(), 3 * unit);

  // One and a half units need two victims: both must pay less than the newcomer.
  const std::size_t extra = unit / 6;
  const Transaction big6 = make_tx({.sender = 2, .gas_price = 6, .data_size = extra});
  // These two bounds fix the number of victims. More than one unit means that removing one
  // transaction is not enough, and less than two units means that removing two is.
  ASSERT_GT(Mempool::footprint(big6), unit);
  ASSERT_LT(Mempool::footprint(big6), 2 * unit);
  // Price 5 alone could go, but price 6 does not pay less than 6. Since both are needed, the add
  // fails as a whole and the one at price 5 stays as well.
  EXPECT_FALSE(fx.pool.add(big6)) << "the second victim pays 6 too";
  EXPECT_EQ(fx.pool.size(), 3u);
  const Transaction big7 = make_tx({.sender = 2, .gas_price = 7, .data_size = extra});
  EXPECT_TRUE(fx.pool.add(big7));
  // Prices 5 and 6 made room; what remains is the old transaction at 7 and the newcomer at 7. An
  // equal price is no obstacle as long as that transaction is not needed as a victim.
  EXPECT_EQ(selected_prices(fx.pool), (std::vector<std::int64_t>{7, 7}));
  EXPECT_LE(fx.pool.bytes(), 3 * unit);

  // Its data alone fills the three units, so its footprint cannot fit even an empty pool. Price
  // 1000 beats both pending ones, yet neither may be evicted for it.
  const Transaction huge = make_tx({.sender = 3, .gas_price = 1000, .data_size = 3 * unit});
  EXPECT_FALSE(fx.pool.add(huge)) << "larger than the whole budget";
  EXPECT_EQ(fx.pool.size(), 2u);
}

TEST(MempoolTest, RefusedTransactionsLeaveAPoolAtBothBoundsAsItWas) {
  // Both bounds reached at once: 20 transactions of a byte budget of 20.
  const std::size_t unit = Mempool::footprint(make_tx({}));
  // Five senders, 10 to 14, hold four transactions each. That reaches the count, the byte budget
  // and the cap of each sender together, so a refusal can be tried against any of the limits.
  PoolFixture fx({.max_size = 20, .max_per_account = 4, .max_bytes = 20 * unit});
  for (std::uint32_t i = 0; i < 20; ++i) {
    ASSERT_TRUE(fx.pool.add(make_tx({.sender = 10 + i / 4, .nonce = i % 4, .gas_price = 3})));
  }
  ASSERT_EQ(fx.pool.bytes(), 20 * unit);
  const std::string full = snapshot(fx.pool);
  const std::vector<std::int64_t> order = selected_prices(fx.pool);
  // A copy, so the duplicate case does not depend on the pointer into the pool staying valid.
  const Transaction existing = *fx.pool.get_all_pending().front();
  // Apart from the duplicate and the two price cases, these offer 50 against a pending price of 3,
  // so the named reason is what refuses them and not the price.
  std::vector<std::pair<const char*, Transaction>> refused = {
      {"duplicate", existing},
      {"cheaper", make_tx({.sender = 90, .gas_price = 2})},
      {"as cheap", make_tx({.sender = 90, .gas_price = 3})},
      {"too big", make_tx({.sender = 90, .gas_price = 50, .data_size = 20 * unit})},
      {"reward", make_tx({.sender = 90, .gas_price = 50, .type = TxType::REWARD})},
      {"sender at its cap", make_tx({.sender = 10, .nonce = 9, .gas_price = 50})},
  };
  for (auto& [name, tx] : refused) {
    EXPECT_FALSE(fx.pool.add(tx)) << name;
    EXPECT_EQ(snapshot(fx.pool), full) << name;
  }
  // The verdict cases stand outside the list because they need another score. They use new senders
  // and a winning price, so the gate's verdict is what decides.
  fx.score = kReject;
  EXPECT_FALSE(fx.pool.add(make_tx({.sender = 91, .gas_price = 50})));
  fx.score = kQuarantine;
  EXPECT_FALSE(fx.pool.add(make_tx({.sender = 92, .gas_price = 50})));
  EXPECT_EQ(snapshot(fx.pool), full);
  // The snapshot covers contents and admission order. Selection and the byte total are read
  // separately, so a refusal that upset only one of them would still be seen.
  EXPECT_EQ(selected_prices(fx.pool), order);
  EXPECT_EQ(fx.pool.bytes(), 20 * unit);
}

TEST(MempoolTest, SelectionSkipsWhatOverrunsTheGasBudget) {
  PoolFixture fx({}, false);
  // Prices fix the selection order: 20M first, 15M second, 5M third.
  ASSERT_TRUE(fx.pool.add(make_tx({.sender = 1, .gas_price = 3, .gas_limit = 20000000})));
  ASSERT_TRUE(fx.pool.add(make_tx({.sender = 2, .gas_price = 2, .gas_limit = 15000000})));
  ASSERT_TRUE(fx.pool.add(make_tx({.sender = 3, .gas_price = 1, .gas_limit = 5000000})));
  // The walk takes 20M, passes over 15M because 35M would overrun the budget, and still goes on to
  // 5M for a total of 25M. Stopping at the first misfit would return one transaction.
  const std::vector<Transaction> got = fx.pool.get_pending_transactions();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].gas_limit(), 20000000);
  EXPECT_EQ(got[1].gas_limit(), 5000000);
}

TEST(MempoolTest, SelectionTakesAtMostTheCount) {
  PoolFixture fx({}, false);
  // Twenty senders with 60 transactions each stay below the cap of 64 per sender, so all 1200 are
  // admitted.
  for (std::uint32_t i = 0; i < 1200; ++i) {
    ASSERT_TRUE(fx.pool.add(make_tx({.sender = i / 60, .nonce = i % 60})));
  }
  EXPECT_EQ(fx.pool.get_pending_transactions().size(), 1000u);
  // A gas budget of 2^60 cannot be the limit here, and a count above the pool size returns
  // everything instead of failing.
  EXPECT_EQ(fx.pool.get_pending_transactions(1500, 1LL << 60).size(), 1200u);
}

TEST(MempoolTest, SelectionOrdersByLaneThenPriceThenTime) {
  PoolFixture fx({}, false);
  // Prices tag the transactions.
  ASSERT_TRUE(fx.pool.add(make_tx({.sender = 1, .gas_price = 50, .gas_limit = 600000})));  // HEAVY
  ASSERT_TRUE(fx.pool.add(make_tx({.sender = 2, .gas_price = 40, .type = TxType::CONTRACT_CALL})));
  ASSERT_TRUE(fx.pool.add(make_tx({.sender = 3, .gas_price = 2, .timestamp = 20.0})));  // FAST
  ASSERT_TRUE(fx.pool.add(make_tx({.sender = 4, .gas_price = 3})));
  ASSERT_TRUE(fx.pool.add(make_tx({.sender = 5, .gas_price = 2, .timestamp = 10.0})));
  // Lane outranks price: 50 comes last because it is in the HEAVY lane, and 40 comes after the
  // cheaper FAST ones. The list cannot tell the two at price 2 apart, so the timestamp is checked
  // next: 10.0 was admitted after 20.0 but is selected before it.
  EXPECT_EQ(selected_prices(fx.pool), (std::vector<std::int64_t>{3, 2, 2, 40, 50}));
  const std::vector<Transaction> got = fx.pool.get_pending_transactions();
  EXPECT_EQ(got[1].timestamp().seconds(), 10.0);
}

TEST(MempoolTest, BlockAddedDropsItsTransactionsAndStaleNoncesOfItsSenders) {
  PoolFixture fx({}, false);
  // Three transactions share sender and nonce and differ in value, so they have different hashes
  // and can be pending together.
  const Transaction a0 = make_tx({.sender = 1, .nonce = 0, .value = 1});
  const Transaction a0_copy = make_tx({.sender = 1, .nonce = 0, .value = 2});
  const Transaction a0_copy2 = make_tx({.sender = 1, .nonce = 0, .value = 3});
  const Transaction a1 = make_tx({.sender = 1, .nonce = 1});
  const Transaction b0 = make_tx({.sender = 2, .nonce = 0});
  for (const Transaction* t : {&a0, &a0_copy, &a0_copy2, &a1, &b0}) ASSERT_TRUE(fx.pool.add(*t));

  // Transactions that are not pending change nothing.
  const std::vector<Transaction> strangers = {make_tx({.sender = 9}),
                                              make_tx({.type = TxType::REWARD})};
  fx.pool.on_block_added(strangers);
  EXPECT_EQ(fx.pool.size(), 5u);

  // Sender 1 has moved on to nonce 1, which makes its nonce 0 transactions stale and keeps the one
  // with nonce 1.
  std::map<crypto::Address, std::int64_t> committed = {{testing::sender_address(1), 1},
                                                       {testing::sender_address(2), 0}};
  // The lambda reads the map by reference, and nullopt means that no nonce is known for the
  // address.
  fx.pool.set_committed_nonce([&](const crypto::Address& a) -> std::optional<std::int64_t> {
    auto it = committed.find(a);
    if (it == committed.end()) return std::nullopt;
    return it->second;
  });
  // Only a0 is in the block. Its two copies have to leave through the nonce rule, since their
  // hashes do not match, and the reward at the front must be passed over without ending the
  // cleanup.
  const std::vector<Transaction> block = {make_tx({.type = TxType::REWARD}), a0};
  fx.pool.on_block_added(block);
  EXPECT_FALSE(fx.pool.contains(a0.tx_hash()));
  EXPECT_FALSE(fx.pool.contains(a0_copy.tx_hash()));
  EXPECT_FALSE(fx.pool.contains(a0_copy2.tx_hash()));
  EXPECT_TRUE(fx.pool.contains(a1.tx_hash()));
  EXPECT_TRUE(fx.pool.contains(b0.tx_hash())) << "not a sender of the block";
  EXPECT_EQ(fx.pool.get_transactions_by_sender(testing::sender_address(1)).size(), 1u);
}

TEST(MempoolTest, BlockedAddressesAndStats) {
  PoolFixture fx;
  // The comparison is on text, so the order of the keys counts too. An empty pool has no
  // lane_stats entry; it appears below once something is pending.
  EXPECT_EQ(utils::json::to_json_compact(utils::json::Value(fx.pool.get_stats())),
            R"({"size":0,"senders":0,"blocked_addresses":0,"ai_rejected":0,)"
            R"("ai_quarantined":0,"ai_accepted":0,"ai_enforcement":true,"lane_ordering":true})");
  ASSERT_TRUE(fx.pool.add(make_tx({.sender = 1, .nonce = 0})));
  ASSERT_TRUE(fx.pool.add(make_tx({.sender = 1, .nonce = 1})));
  ASSERT_TRUE(fx.pool.add(make_tx({.sender = 2, .gas_limit = 600000})));
  // Blocking takes out both pending transactions of sender 1 at once and leaves only the one of
  // sender 2, whose gas limit of 600000 puts it in the HEAVY lane.
  fx.pool.block_address(testing::sender_address(1));
  EXPECT_EQ(fx.pool.size(), 1u);
  EXPECT_FALSE(fx.pool.add(make_tx({.sender = 1, .nonce = 2})));
  // The accepted counter stays at 3: dropping transactions does not lower it, and the refused add
  // of a blocked sender does not raise it.
  EXPECT_EQ(utils::json::to_json_compact(utils::json::Value(fx.pool.get_stats())),
            R"({"size":1,"senders":1,"blocked_addresses":1,"ai_rejected":0,)"
            R"("ai_quarantined":0,"ai_accepted":3,"ai_enforcement":true,"lane_ordering":true,)"
            R"("lane_stats":{"SYSTEM":0,"FAST":0,"STANDARD":0,"HEAVY":1}})");
  fx.pool.unblock_address(testing::sender_address(1));
  EXPECT_TRUE(fx.pool.add(make_tx({.sender = 1, .nonce = 2})));
  fx.pool.sync_blocked_addresses({testing::sender_address(3), testing::sender_address(4)});
  // The block list was empty after the unblock, so the 2 comes from the addresses just given.
  EXPECT_EQ(fx.pool.get_stats().at("blocked_addresses").as_int64(), 2);
  // Building the same spec again gives the same hash, so no copy of the transaction has to be
  // kept. The second removal finds nothing and returns false.
  EXPECT_TRUE(fx.pool.remove(make_tx({.sender = 1, .nonce = 2}).tx_hash()));
  EXPECT_FALSE(fx.pool.remove(make_tx({.sender = 1, .nonce = 2}).tx_hash()));
  EXPECT_EQ(fx.pool.get_stats().at("senders").as_int64(), 1) << "an emptied list is dropped";
}

}  // namespace
}  // namespace tessaron::mempool
