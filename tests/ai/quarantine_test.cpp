/*
 * Follows quarantined transactions through the pool: added with a score and a block height, voted
 * on, reviewed at later heights, then released, expired, removed or pushed out by the size bound.
 * review() is where age, score and votes meet; it takes the current height and an optional
 * rescoring callback, and returns what was released and what expired. FakeStore takes the
 * database's place and records mirrored calls as text, so tests can compare them in order. Set to
 * fail, it shows that the pool carries on from memory.
 */
#include "ai/quarantine.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "../support/log_capture.h"
#include "core/transaction.h"
#include "utils/clock.h"
#include "utils/logging.h"

namespace tessaron::ai {
namespace {

using core::Transaction;
using core::TxStatus;
using core::TxType;

// Only the nonce varies and the timestamp is fixed, so the same nonce rebuilds a transaction with
// the same hash. Tests rely on this when they look up tx_n(1).tx_hash() without keeping the
// object.
Transaction tx_n(std::int64_t nonce) {
  return Transaction(TxType::TRANSFER, nonce, utils::Bytes(32, 0x11), utils::Bytes(20, 0x22),
                     utils::BigInt(1000), 1, 21000, {}, {}, 1750000000.5);
}

// Records the mirror's calls; can be told to fail every call.
class FakeStore : public QuarantineStore {
 public:
  bool fail = false;
  std::vector<std::string> calls;
  std::vector<LoadedQuarantineRow> rows;

  void write_entry(const QuarantineRow& r) override {
    // The check comes before the record, so a call that fails leaves no trace in calls.
    check();
    calls.push_back("write " + r.tx_hash.substr(0, 8) + " " + r.status);
  }
  // The score, the last argument, isn't recorded, so a comparison of calls says nothing about it.
  void update_entry(const std::string& h, std::int64_t rc, const std::string& st, double) override {
    check();
    calls.push_back("update " + h.substr(0, 8) + " " + std::to_string(rc) + " " + st);
  }
  void delete_entry(const std::string& h) override {
    check();
    calls.push_back("delete " + h.substr(0, 8));
  }
  std::vector<LoadedQuarantineRow> load_quarantined() override {
    check();
    return rows;
  }

 private:
  void check() const {
    if (fail) throw std::runtime_error("disk I/O error");
  }
};

// Age is the review height minus the height of quarantine. Rescoring falls on ages that are
// multiples of 100, whatever the heights themselves are: 250 to 350 counts, 250 to 300 doesn't.
// Expiry starts at age 1000 and comes first, since 1000 is a multiple of 100 too and yet the
// callback must not run.
TEST(QuarantinePool, ReviewHeightsAndExpiry) {
  struct Case {
    std::int64_t at, review;
    bool rescored, expired;
  } cases[] = {
      {250, 300, false, false},                             // age 50
      {250, 350, true, false},                              // age 100
      {300, 300, true, false},                              // age 0 counts as a multiple
      {200, 1100, true, false},                             // age 900
      {200, 1199, false, false}, {200, 1200, false, true},  // age 1000
      {200, 1300, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.at) + " reviewed at " + std::to_string(c.review));
    QuarantinePool pool;
    pool.add(tx_n(1), 0.9, c.at);
    int calls = 0;
    // The answer 0.9 lies above the release bar, so a rescored entry stays in the pool and only
    // its review count shows the visit.
    auto out = pool.review(c.review, [&](Transaction&) {
      ++calls;
      return 0.9;
    });
    EXPECT_EQ(calls, c.rescored ? 1 : 0);
    EXPECT_EQ(out.expired.size(), c.expired ? 1u : 0u);
    EXPECT_EQ(pool.size(), c.expired ? 0u : 1u);
    EXPECT_EQ(pool.expired_count(), c.expired ? 1 : 0);
    // An expired entry has left the pool, so there is nothing for get() to find and the review
    // count is read only for those that stay.
    if (!c.expired) {
      EXPECT_EQ(pool.get(tx_n(1).tx_hash())->review_count, c.rescored ? 1 : 0);
    }
  }
}

TEST(QuarantinePool, ReleaseBarIsStrictlyBelow085) {
  QuarantinePool pool;
  Transaction a = tx_n(1), b = tx_n(2);
  pool.add(a, 0.97, 100);
  pool.add(b, 0.97, 100);
  // Both entries are 100 blocks old and therefore due. 0.84 releases the first; 0.85 is on the bar
  // and keeps the second, whose stored score still moves from 0.97 to 0.85.
  auto out = pool.review(200, [&](Transaction& t) { return t.nonce() == 1 ? 0.84 : 0.85; });
  ASSERT_EQ(out.released.size(), 1u);
  EXPECT_EQ(out.released[0].tx_hash(), a.tx_hash());
  EXPECT_EQ(out.released[0].ai_score(), 0.84);
  EXPECT_EQ(out.released[0].status(), TxStatus::ACCEPTED);
  EXPECT_EQ(pool.get(a.tx_hash()), nullptr);
  ASSERT_NE(pool.get(b.tx_hash()), nullptr);
  EXPECT_EQ(pool.get(b.tx_hash())->ai_score, 0.85);
  EXPECT_EQ(pool.released_count(), 1);
  EXPECT_EQ(pool.appeal_count(), 0);
}

TEST(QuarantinePool, AppealVotesReleaseOnlyAboveTwiceAgainst) {
  QuarantinePool pool;
  Transaction a = tx_n(1), b = tx_n(2);
  pool.add(a, 0.9, 0);
  pool.add(b, 0.9, 0);
  // The first transaction gets 3 votes for and 1 against, and 3 > 2 * 1 releases it. The second
  // gets 2 for and 1 against; 2 > 2 is false, so it stays.
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(pool.vote_appeal(a.tx_hash(), true));
  ASSERT_TRUE(pool.vote_appeal(a.tx_hash(), false));
  for (int i = 0; i < 2; ++i) ASSERT_TRUE(pool.vote_appeal(b.tx_hash(), true));
  ASSERT_TRUE(pool.vote_appeal(b.tx_hash(), false));
  auto out = pool.review(100);  // no callback: votes alone decide
  ASSERT_EQ(out.released.size(), 1u);
  EXPECT_EQ(out.released[0].tx_hash(), a.tx_hash());
  EXPECT_EQ(out.released[0].status(), TxStatus::ACCEPTED);
  EXPECT_EQ(out.released[0].ai_score(), a.ai_score());  // score stays
  EXPECT_EQ(pool.appeal_count(), 1);
  EXPECT_EQ(pool.released_count(), 1);
  EXPECT_NE(pool.get(b.tx_hash()), nullptr);
}

TEST(QuarantinePool, ScoreReleaseWithVotesCountsOnce) {
  QuarantinePool pool;
  Transaction a = tx_n(1);
  pool.add(a, 0.9, 0);
  ASSERT_TRUE(pool.vote_appeal(a.tx_hash(), true));
  // Both ways out are open: 0.5 is below the bar, and one vote for with none against would win the
  // appeal. The score takes the credit, so the appeal count stays at 0 and the release is counted
  // once.
  auto out = pool.review(0, [](Transaction&) { return 0.5; });
  EXPECT_EQ(out.released.size(), 1u);
  EXPECT_EQ(pool.released_count(), 1);
  EXPECT_EQ(pool.appeal_count(), 0);
}

TEST(QuarantinePool, DuplicateVoterAndUnknownHash) {
  QuarantinePool pool;
  Transaction a = tx_n(1);
  pool.add(a, 0.9, 0);
  const utils::Bytes voter(20, 0x07);
  EXPECT_TRUE(pool.vote_appeal(a.tx_hash(), true, voter));
  // A second vote by the same address is refused even when it goes the other way, and the first
  // one stands.
  EXPECT_FALSE(pool.vote_appeal(a.tx_hash(), false, voter));
  EXPECT_EQ(pool.get(a.tx_hash())->appeal_votes_for, 1);
  EXPECT_EQ(pool.get(a.tx_hash())->appeal_votes_against, 0);
  EXPECT_TRUE(pool.vote_appeal(a.tx_hash(), false));  // anonymous votes always count
  EXPECT_TRUE(pool.vote_appeal(a.tx_hash(), false));
  EXPECT_EQ(pool.get(a.tx_hash())->appeal_votes_against, 2);
  EXPECT_FALSE(pool.vote_appeal(tx_n(9).tx_hash(), true));
}

TEST(QuarantinePool, ReAddKeepsPlaceAndRestartsVotes) {
  QuarantinePool pool;
  pool.add(tx_n(1), 0.9, 10);
  pool.add(tx_n(2), 0.9, 10);
  pool.vote_appeal(tx_n(1).tx_hash(), true);
  // Adding a known hash again replaces score and height and clears the votes, but the entry keeps
  // its position ahead of the second one.
  pool.add(tx_n(1), 0.96, 20);
  auto all = pool.get_all_quarantined();
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[0]->tx.nonce(), 1);
  EXPECT_EQ(all[0]->ai_score, 0.96);
  EXPECT_EQ(all[0]->quarantined_at_block, 20);
  EXPECT_EQ(all[0]->appeal_votes_for, 0);
}

TEST(QuarantinePool, StatsAndTime) {
  utils::ManualClock clock(1750000123.0);
  QuarantinePool pool(nullptr, clock);
  auto empty = pool.get_stats();
  // An empty pool must report 0.0 here; dividing a zero sum by zero entries would give NaN.
  EXPECT_EQ(empty.find("avg_score")->as_double(), 0.0);
  EXPECT_FALSE(empty.find("persistent")->as_bool());
  pool.add(tx_n(1), 0.6, 0);
  pool.add(tx_n(2), 0.7, 0);
  pool.add(tx_n(3), 0.8, 0);
  auto s = pool.get_stats();
  EXPECT_EQ(s.find("pool_size")->as_int64(), 3);
  // The compensated total of 0.6, 0.7 and 0.8 is the double nearest to 2.1, and a third of it is
  // 0.7000000000000001. Rounding after each addition may end on other digits, so the way of
  // summing is part of what is tested.
  EXPECT_EQ(s.find("avg_score")->as_double(), 0.7000000000000001);  // compensated sum
  EXPECT_EQ(pool.get(tx_n(1).tx_hash())->quarantined_at_time, 1750000123.0);
}

TEST(QuarantinePool, MirrorCallsAndDatabaseErrorsKeepEntries) {
  FakeStore db;
  QuarantinePool pool(&db);
  Transaction a = tx_n(1);
  const std::string h = utils::to_hex(a.tx_hash()).substr(0, 8);
  pool.add(a, 0.9, 0);
  pool.vote_appeal(a.tx_hash(), true);
  pool.review(50);  // not due: writes nothing
  ASSERT_TRUE(pool.remove(a.tx_hash()).has_value());
  EXPECT_EQ(db.calls, (std::vector<std::string>{"write " + h + " quarantined",
                                                "update " + h + " 0 quarantined", "delete " + h}));
  EXPECT_FALSE(pool.remove(a.tx_hash()).has_value());

  // From here on each store call throws. The pool must absorb that: the vote still counts, the
  // failed load keeps the entry already held, and expiry still removes it from memory.
  db.fail = true;
  pool.add(a, 0.9, 0);
  EXPECT_TRUE(pool.vote_appeal(a.tx_hash(), true));
  pool.save_to_db();
  pool.load_from_db();
  EXPECT_EQ(pool.size(), 1u);
  auto out = pool.review(1000);
  EXPECT_EQ(out.expired.size(), 1u);
  EXPECT_EQ(pool.size(), 0u);
  // Persistent says that a store is attached, not that its calls succeed.
  EXPECT_TRUE(pool.get_stats().find("persistent")->as_bool());
}

TEST(QuarantinePool, LoadSkipsBadRows) {
  FakeStore db;
  Transaction a = tx_n(4);
  db.rows.push_back(
      {QuarantineRow{utils::to_hex(a.tx_hash()), utils::json::to_json_compact(a.to_dict()), 0.93,
                     77, 2, "quarantined"},
       ""});
  // Two kinds of bad row: one that carries only an error text, and one whose transaction isn't
  // valid JSON. Neither may stop the load or cost the good row its stored score, height and review
  // count.
  db.rows.push_back({std::nullopt, "wrong column type"});
  db.rows.push_back({QuarantineRow{"00", "{not json", 0.9, 1, 0, "quarantined"}, ""});
  QuarantinePool pool(&db);
  pool.load_from_db();
  ASSERT_EQ(pool.size(), 1u);
  const QuarantineEntry* e = pool.get(a.tx_hash());
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->ai_score, 0.93);
  EXPECT_EQ(e->quarantined_at_block, 77);
  EXPECT_EQ(e->review_count, 2);
}

TEST(QuarantinePool, BoundDropsOldest) {
  FakeStore db;
  QuarantinePool pool(&db);
  // The <= makes MAX_ENTRIES + 1 additions, one more than fits, so exactly one entry, nonce 0, has
  // to go.
  for (std::size_t i = 0; i <= QuarantinePool::MAX_ENTRIES; ++i) {
    pool.add(tx_n(static_cast<std::int64_t>(i)), 0.9, 0);
  }
  EXPECT_EQ(pool.size(), QuarantinePool::MAX_ENTRIES);
  EXPECT_EQ(pool.get(tx_n(0).tx_hash()), nullptr);
  EXPECT_NE(pool.get(tx_n(1).tx_hash()), nullptr);
  // The delete is the second to last call, so the oldest row leaves the store before the last call
  // is made.
  EXPECT_EQ(db.calls[db.calls.size() - 2],
            "delete " + utils::to_hex(tx_n(0).tx_hash()).substr(0, 8));
}

// The bound expires the oldest entry the way a review does: counted, its row
// deleted, and said at info level with the whole hash.
TEST(QuarantinePool, BoundExpiresTheOldestVisibly) {
  // Declared ahead of the pool so that the capture is running when the message is written.
  tessaron::testing::LogCapture log;
  FakeStore db;
  QuarantinePool pool(&db);
  for (std::size_t i = 0; i <= QuarantinePool::MAX_ENTRIES; ++i) {
    pool.add(tx_n(static_cast<std::int64_t>(i)), 0.9, 0);
  }
  const std::string oldest = utils::to_hex(tx_n(0).tx_hash());
  EXPECT_EQ(pool.expired_count(), 1);
  EXPECT_EQ(pool.get_stats().at("expired_count").as_int64(), 1);
  const auto lines = log.lines();
  // Counts exact matches, so the message must appear once; a second one or a shortened hash fails.
  EXPECT_EQ(std::count(lines.begin(), lines.end(),
                       "INFO Quarantine pool full: oldest entry " + oldest + " expired"),
            1);
}

}  // namespace
}  // namespace tessaron::ai
