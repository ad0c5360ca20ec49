/*
 * Exercises CheckpointManager in three settings: in memory with no path, on a plain SQLite file,
 * and on a file kept under a password. Checkpoints go in through create_checkpoint and are read
 * back by height, as the latest, or in the totals; a second manager opened on the same path shows
 * what the file really kept. The hash and the JSON forms of checkpoints and snapshots are tested
 * apart from storage. A manual clock fixes created_at where its value is compared.
 */
#include "storage/checkpoints.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "storage/encryption.h"
#include "support/refusals.h"
#include "support/temp_dir.h"
#include "utils/sqlite.h"

namespace tessaron::storage {
namespace {

using test_support::TempDir;
using utils::BigInt;
using utils::Bytes;

Bytes fill(std::uint8_t b) { return Bytes(64, b); }

TEST(CheckpointsTest, IntervalsAndLatest) {
  // Zero is a checkpoint height but not a snapshot height, and the negative multiple -10000 is
  // neither, so a bare remainder test would not do. 100000 is a multiple of both intervals and
  // counts as both.
  struct Case {
    std::int64_t height;
    bool checkpoint;
    bool snapshot;
  };
  for (const Case& c : {Case{0, true, false}, Case{1, false, false}, Case{9999, false, false},
                        Case{10000, true, false}, Case{20000, true, false},
                        Case{100000, true, true}, Case{-10000, false, false}}) {
    EXPECT_EQ(CheckpointManager::should_create_checkpoint(c.height), c.checkpoint) << c.height;
    EXPECT_EQ(CheckpointManager::should_create_snapshot(c.height), c.snapshot) << c.height;
  }
  utils::ManualClock clock(1750000123.5);
  CheckpointManager m(std::nullopt, std::nullopt, clock);
  EXPECT_FALSE(m.latest_checkpoint());
  EXPECT_EQ(m.get_sync_start_point(), std::make_pair(std::int64_t{0}, std::optional<Bytes>()));
  // Height 0 has to become the latest checkpoint, so having none yet must be told apart from
  // having one at height 0.
  m.create_checkpoint(0, fill(1), fill(2));
  ASSERT_TRUE(m.latest_checkpoint());
  EXPECT_EQ(m.latest_checkpoint()->height, 0);
  EXPECT_EQ(m.latest_checkpoint()->created_at, 1750000123.5);
  EXPECT_EQ(m.latest_checkpoint()->transactions_root, Bytes(64, 0));
  m.create_checkpoint(10000, fill(3), fill(4));
  EXPECT_EQ(m.latest_checkpoint()->height, 10000);
  // A lower height is stored but leaves the latest alone.
  m.create_checkpoint(5, fill(5), fill(6));
  EXPECT_TRUE(m.get_checkpoint(5));
  EXPECT_EQ(m.latest_checkpoint()->height, 10000);
  EXPECT_FALSE(m.validate_checkpoint_chain());

  // A finalized checkpoint wins over a higher unfinalized one.
  EXPECT_FALSE(m.finalize_checkpoint(7));
  EXPECT_TRUE(m.finalize_checkpoint(0));
  // Height 10000 is higher, but only 0 is finalized, so sync starts at 0 with that checkpoint's
  // state root, fill(2). Finalizing or verifying height 7 gives false because nothing is stored
  // there.
  EXPECT_EQ(m.get_sync_start_point(),
            std::make_pair(std::int64_t{0}, std::optional<Bytes>(fill(2))));
  EXPECT_FALSE(m.verify_checkpoint(7, Bytes(20, 1)));
  EXPECT_TRUE(m.verify_checkpoint(10000, Bytes(20, 1)));
  EXPECT_EQ(m.get_checkpoint(10000)->verified_by, 1);

  // A snapshot at height 0 is stored but is not the latest.
  m.register_snapshot(0, fill(1), fill(2), 5, 0, fill(9));
  EXPECT_TRUE(m.get_snapshot(0));
  EXPECT_FALSE(m.latest_snapshot());
  m.register_snapshot(100000, fill(1), fill(2), 5, 0, fill(9), 77);
  EXPECT_EQ(m.latest_snapshot()->size_bytes, 77);

  // The three checkpoints are 0, 10000 and 5. The snapshot at height 0 counts towards the total
  // although it did not become the latest.
  utils::json::Value s = m.get_stats();
  EXPECT_EQ(s.find("total_checkpoints")->as_int64(), 3);
  EXPECT_EQ(s.find("finalized_checkpoints")->as_int64(), 1);
  EXPECT_EQ(s.find("total_snapshots")->as_int64(), 2);
  EXPECT_EQ(s.find("latest_checkpoint_height")->as_int64(), 10000);
  EXPECT_EQ(s.find("latest_snapshot_height")->as_int64(), 100000);
  EXPECT_EQ(s.find("checkpoint_interval")->as_int64(), 10000);
  EXPECT_EQ(s.find("snapshot_interval")->as_int64(), 100000);
  EXPECT_FALSE(s.find("encrypted")->as_bool());
}

TEST(CheckpointsTest, HashCoversTheSetHashButNotTheTransactionsRoot) {
  Checkpoint c;
  c.height = 10000;
  c.block_hash = fill(0x11);
  c.state_root = fill(0x22);
  c.transactions_root = fill(0);
  c.validator_set_hash = fill(0);
  const std::string h = utils::to_hex(c.checkpoint_hash());
  // The fixed prefix ties the test to the exact bytes that are hashed. A change in the order or
  // encoding of the fields would still give a plausible digest, but one that disagrees with
  // checkpoints hashed before.
  EXPECT_EQ(h.substr(0, 16), "985a8302543c4fd9");
  // Two checkpoints that differ only in transactions_root have the same hash, so an equal hash
  // says nothing about that field.
  c.transactions_root = fill(0x44);
  EXPECT_EQ(utils::to_hex(c.checkpoint_hash()), h);
  c.validator_set_hash = fill(0x33);
  EXPECT_EQ(utils::to_hex(c.checkpoint_hash()).substr(0, 16), "3f13e5891fb09bc5");
}

TEST(CheckpointsTest, ObjectFormRoundTripsAndRequiresItsKeys) {
  utils::ManualClock clock(1750000000.25);
  CheckpointManager m(std::nullopt, std::nullopt, clock);
  Checkpoint c = m.create_checkpoint(10000, fill(1), fill(2), {}, {},
                                     BigInt("300000000000000000000000000"), 5);
  utils::json::Value d = c.to_dict();
  EXPECT_EQ(d.find("checkpoint_hash")->as_string(), utils::to_hex(c.checkpoint_hash()));
  // The comparison is made on the object form, so the supply beyond 64 bits, the time and the
  // derived hash all have to survive the trip.
  Checkpoint back = Checkpoint::from_dict(d, clock);
  EXPECT_EQ(back.to_dict(), d);

  utils::json::Object minimal;
  minimal.set("height", 0);
  minimal.set("block_hash", utils::to_hex(fill(1)));
  minimal.set("state_root", utils::to_hex(fill(2)));
  Checkpoint m2 = Checkpoint::from_dict(utils::json::Value(minimal), clock);
  // When left out, the two hashes become 64 zero bytes and created_at is taken from the clock
  // passed in; the three keys set above are enough.
  EXPECT_EQ(m2.transactions_root, Bytes(64, 0));
  EXPECT_EQ(m2.validator_set_hash, Bytes(64, 0));
  EXPECT_EQ(m2.created_at, 1750000000.25);
  for (const char* key : {"height", "block_hash", "state_root"}) {
    utils::json::Object o = minimal;
    o.erase(key);
    EXPECT_THROW(Checkpoint::from_dict(utils::json::Value(o)), std::invalid_argument) << key;
  }
}

TEST(CheckpointsTest, AFileKeepsCheckpointsAndTotalsBeyondSixtyFourBitsAcrossAReopen) {
  TempDir dir;
  const std::string path = dir.file("checkpoints.db");
  const BigInt supply("300000000000000000000000000");
  {
    CheckpointManager m(path);
    m.create_checkpoint(0, fill(1), fill(2), {}, {}, supply, 5);
    // At this size neighbouring doubles lie far more than 24 apart, so the addition would vanish
    // if the total passed through a floating-point value on its way to the file or back.
    m.create_checkpoint(10000, fill(3), fill(4), {}, {}, supply + 24, 6);
    m.finalize_checkpoint(0);
    m.register_snapshot(100000, fill(1), fill(2), 1, 0, fill(3));
  }
  CheckpointManager again(path);
  EXPECT_EQ(again.get_checkpoint(0)->total_supply_at_height, supply);
  EXPECT_EQ(again.get_checkpoint(10000)->total_supply_at_height, supply + 24);
  EXPECT_TRUE(again.get_checkpoint(0)->finalized);
  EXPECT_EQ(again.latest_checkpoint()->height, 10000);
  // The checkpoints and the finalized flag come back from the file, but the registered snapshot
  // does not: it lasted only as long as the first manager.
  EXPECT_FALSE(again.latest_snapshot());
  EXPECT_EQ(again.get_all_checkpoints().as_array().size(), 2u);
}

TEST(CheckpointsTest, AFileOfTheIntegerColumnFormIsRebuiltAndReadBack) {
  TempDir dir;
  const std::string path = dir.file("old.db");
  {
    utils::sqlite::Connection c(path);
    // Builds the table by hand with total_supply as INTEGER, which in SQLite ends at 64 bits. The
    // manager must read the old row unchanged and then store a supply that such a column could not
    // keep exactly.
    c.exec(
        "CREATE TABLE checkpoints (height INTEGER PRIMARY KEY, block_hash BLOB NOT NULL, "
        "state_root BLOB NOT NULL, transactions_root BLOB NOT NULL, validator_set_hash BLOB NOT "
        "NULL, total_supply INTEGER DEFAULT 0, total_accounts INTEGER DEFAULT 0, created_at REAL "
        "NOT NULL, verified_by INTEGER DEFAULT 0, finalized INTEGER DEFAULT 0)");
    c.run("INSERT INTO checkpoints VALUES (0, ?, ?, ?, ?, ?, 5, 1.0, 0, 0)",
          {fill(1), fill(2), fill(0), fill(0), std::int64_t{123456789}}, false);
  }
  CheckpointManager m(path);
  EXPECT_EQ(m.get_checkpoint(0)->total_supply_at_height, 123456789);
  m.create_checkpoint(10000, fill(3), fill(4), {}, {}, BigInt("300000000000000000000000000"));
  // Closed before the second open, so the value is read from the file and not from this object's
  // memory.
  m.close();
  CheckpointManager again(path);
  EXPECT_EQ(again.get_checkpoint(10000)->total_supply_at_height,
            BigInt("300000000000000000000000000"));
}

TEST(CheckpointsTest, AnEncryptedFileOpensWithItsPasswordAndIsEncryptedAgainAtRest) {
  TempDir dir;
  const std::string path = dir.file("cp.db");
  {
    CheckpointManager m(path, std::string("pw"));
    EXPECT_TRUE(m.is_encrypted());
    m.create_checkpoint(0, fill(1), fill(2));
    m.encrypt_at_rest();
  }
  // Asks the file on disk, whereas the manager's own is_encrypted() was already true before
  // encrypt_at_rest() ran.
  EXPECT_TRUE(DatabaseEncryption::is_encrypted(path));
  {
    CheckpointManager m(path, std::string("pw"));
    EXPECT_TRUE(m.get_checkpoint(0));
    m.create_checkpoint(10000, fill(3), fill(4));
    // This open works on a decrypted copy beside the file. Encrypting carries its rows back,
    // checkpoint 10000 among them, and removes the copy.
    EXPECT_TRUE(std::filesystem::exists(path + ".dec"));
    m.encrypt_at_rest();
    EXPECT_FALSE(std::filesystem::exists(path + ".dec"));
    // After encrypting, later checkpoints live in memory only.
    m.create_checkpoint(20000, fill(5), fill(6));
  }
  EXPECT_THROW(CheckpointManager(path, std::string("wrong")), DecryptionError);
  CheckpointManager m(path, std::string("pw"));
  EXPECT_TRUE(m.get_checkpoint(10000));
  EXPECT_FALSE(m.get_checkpoint(20000));
  EXPECT_TRUE(m.get_stats().find("encrypted")->as_bool());
}

TEST(CheckpointsTest, CreatedAtBeyondTheDoubleRange) {
  utils::json::Object checkpoint;
  checkpoint.set("height", 0);
  checkpoint.set("block_hash", utils::to_hex(fill(1)));
  checkpoint.set("state_root", utils::to_hex(fill(2)));
  utils::json::Object snapshot = checkpoint;
  snapshot.set("accounts_count", 1);
  snapshot.set("contracts_count", 0);
  snapshot.set("snapshot_hash", utils::to_hex(fill(3)));
  const struct {
    const utils::json::Object* base;
    std::function<void(const utils::json::Value&)> read;
  } readers[] = {
      {&checkpoint, [](const utils::json::Value& v) { Checkpoint::from_dict(v); }},
      {&snapshot, [](const utils::json::Value& v) { StateSnapshot::from_dict(v); }},
  };
  for (const auto& r : readers) {
    // The base document must be accepted first; otherwise a later refusal could come from another
    // key and not from created_at.
    ASSERT_EQ(test_support::outcome([&] { r.read(utils::json::Value(*r.base)); }), "ok");
    for (const std::string& n : test_support::numbers_beyond_double()) {
      utils::json::Object doc = *r.base;
      doc.set("created_at", utils::json::from_json(n));
      const std::string got = test_support::outcome([&] { r.read(utils::json::Value(doc)); });
      EXPECT_TRUE(test_support::beyond_double_handled(n, got)) << n.substr(0, 12) << ": " << got;
    }
  }
}

}  // namespace
}  // namespace tessaron::storage
