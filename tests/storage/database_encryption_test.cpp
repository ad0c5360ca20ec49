// The chain database under a password: opened from its encrypted file,
// worked on as a plain working copy, encrypted again at rest. Every failure
// (wrong password, damaged file, full disk, an unmerged log, another
// thread's connection) must leave the newest committed rows readable.
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <future>
#include <iterator>
#include <thread>

#include "storage/database.h"
#include "storage/encryption.h"
#include "storage/wal_checkpointer.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

namespace tessaron::storage {
namespace {

namespace fs = std::filesystem;
using test_support::TempDir;

const std::string kPassword = "correct horse battery staple";

crypto::SecretBytes secret(const std::string& s) { return crypto::SecretBytes(utils::as_view(s)); }

utils::Bytes read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return utils::Bytes(std::istreambuf_iterator<char>(in), {});
}

unsigned mode_of(const fs::path& p) {
  // Zeroed first, so that after a failed stat the function returns mode 0 and not whatever was in
  // memory.
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st.st_mode & 0777;
}

void add_row(Database& db, std::int64_t height) {
  db.execute("INSERT INTO treasury (block_height, amount) VALUES (?, ?)",
             {height, std::int64_t{1}});
  db.commit();
}

std::vector<std::int64_t> rows_of(Database& db) {
  std::vector<std::int64_t> out;
  for (const Row& r : db.execute("SELECT block_height FROM treasury ORDER BY id")) {
    out.push_back(r.integer("block_height"));
  }
  return out;
}

// A file encrypted at rest holding the heights 1 and 2.
fs::path encrypted_store(const TempDir& dir) {
  const fs::path f = dir.file("tessaron.db");
  // The path is new, so the rows go into a plain file first, and close(true) is what leaves it
  // encrypted.
  Database db(f.string(), secret(kPassword));
  add_row(db, 1);
  add_row(db, 2);
  db.close(true);
  return f;
}

// Writes past `bytes` fail (EFBIG) while this lives: a full disk as the
// writer sees it. SQLite's own files are not written meanwhile.
class FileSizeLimit {
 public:
  explicit FileSizeLimit(rlim_t bytes) {
    // Writing past the limit raises SIGXFSZ, whose default action ends the process. With the
    // signal ignored, the write fails with EFBIG instead and the code under test gets to handle
    // it.
    old_signal_ = std::signal(SIGXFSZ, SIG_IGN);
    ::getrlimit(RLIMIT_FSIZE, &old_);
    rlimit l = old_;
    // Only the soft limit is lowered: a process may raise it again up to the hard limit, which the
    // destructor relies on. The limit holds for the whole process, so other threads that write
    // files meet it as well.
    l.rlim_cur = bytes;
    ::setrlimit(RLIMIT_FSIZE, &l);
  }
  ~FileSizeLimit() {
    ::setrlimit(RLIMIT_FSIZE, &old_);
    // Put back after the limit, so no write meets the lowered limit with the former signal action
    // in force.
    std::signal(SIGXFSZ, old_signal_);
  }

 private:
  rlimit old_{};
  void (*old_signal_)(int);
};

TEST(DatabaseEncryption, APlainFileIsUsedAsItIsAndEncryptedAtClose) {
  TempDir dir;
  const fs::path f = dir.file("tessaron.db");
  testing::LogCapture log;
  {
    Database db(f.string(), secret(kPassword));
    // True while the file itself is still plain: it is worked on directly, without a .dec copy,
    // and becomes ciphertext only at close(true).
    EXPECT_TRUE(db.is_encrypted());
    EXPECT_EQ(db.active_path(), f.string());
    add_row(db, 1);
    db.close(true);
    EXPECT_THROW(db.execute("SELECT 1"), std::logic_error);
  }
  EXPECT_TRUE(DatabaseEncryption::is_encrypted(f));
  EXPECT_EQ(mode_of(f), 0600u);
  // A leftover log or copy could keep plain rows on disk beside the ciphertext.
  for (const char* companion : {"-wal", "-shm", ".dec", ".enc.tmp"}) {
    EXPECT_FALSE(fs::exists(f.string() + companion)) << companion;
  }
  // Without the password the ciphertext is no database.
  EXPECT_THROW(Database(f.string()), SqliteError);
  EXPECT_TRUE(log.has("INFO Database encrypted at " + f.string()));
  for (const std::string& line : log.lines()) {
    EXPECT_EQ(line.find(kPassword), std::string::npos) << line;
  }
}

TEST(DatabaseEncryption, AnEncryptedFileIsWorkedOnAsAWorkingCopyAndSealedWithFreshSalt) {
  TempDir dir;
  const fs::path f = encrypted_store(dir);
  const utils::Bytes first = read_file(f);
  const fs::path dec = f.string() + ".dec";
  testing::LogCapture log;
  {
    Database db(f.string(), secret(kPassword));
    EXPECT_EQ(db.active_path(), dec.string());
    EXPECT_EQ(mode_of(dec), 0600u);
    EXPECT_EQ(read_file(f), first);  // the encrypted file is only read
    EXPECT_EQ(rows_of(db), (std::vector<std::int64_t>{1, 2}));
    add_row(db, 3);
    db.encrypt_at_rest();
    EXPECT_EQ(db.active_path(), f.string());
  }
  EXPECT_TRUE(log.has("INFO Database decrypted for use: " + f.string()));
  for (const char* companion : {".dec", ".dec-wal", ".dec-shm", ".enc.tmp", "-wal", "-shm"}) {
    EXPECT_FALSE(fs::exists(f.string() + companion)) << companion;
  }
  const utils::Bytes second = read_file(f);
  ASSERT_GT(second.size(), 61u);
  // Somewhere in bytes 17 to 60 two encryptions under one password must differ, or the salt was
  // reused. The size check above keeps this range inside the second file.
  EXPECT_FALSE(std::equal(first.begin() + 17, first.begin() + 61, second.begin() + 17));
  Database again(f.string(), secret(kPassword));
  EXPECT_EQ(rows_of(again), (std::vector<std::int64_t>{1, 2, 3}));
  for (const std::string& line : log.lines()) {
    EXPECT_EQ(line.find(kPassword), std::string::npos) << line;
  }
}

TEST(DatabaseEncryption, AWrongPasswordOrADamagedFileIsRefusedAndChangesNothing) {
  TempDir dir;
  const fs::path f = encrypted_store(dir);
  const utils::Bytes good = read_file(f);
  struct Case {
    const char* name;
    utils::Bytes file;
    std::string password;
  };
  utils::Bytes flipped = good;
  flipped[good.size() / 2] ^= 0x80;
  // The damaged files all keep their first 61 bytes, so the refusal has to come from checking what
  // follows; the last case has nothing after them.
  std::vector<Case> cases = {
      {"wrong password", good, "correct horse"},
      {"flipped body byte", flipped, kPassword},
      {"truncated body", utils::Bytes(good.begin(), good.end() - 100), kPassword},
      {"header only", utils::Bytes(good.begin(), good.begin() + 61), kPassword},
  };
  for (const Case& c : cases) {
    {
      // The stream has a scope of its own, so it is flushed and closed before the database opens
      // the file.
      std::ofstream out(f, std::ios::binary | std::ios::trunc);
      out.write(reinterpret_cast<const char*>(c.file.data()),
                static_cast<std::streamsize>(c.file.size()));
    }
    try {
      // Caught by hand to compare the text as well: a wrong password and a damaged file give the
      // same message, so a caller cannot tell them apart by it.
      Database db(f.string(), secret(c.password));
      ADD_FAILURE() << c.name << " opened";
    } catch (const DecryptionError& e) {
      EXPECT_STREQ(e.what(), "Database decryption failed: invalid password or corrupted file")
          << c.name;
    }
    EXPECT_EQ(read_file(f), c.file) << c.name;
    EXPECT_FALSE(fs::exists(f.string() + ".dec")) << c.name;
    EXPECT_FALSE(fs::exists(f.string() + ".dec.tmp")) << c.name;
  }
}

TEST(DatabaseEncryption, ACrashedSessionsWorkingCopyIsOpenedWithItsNewestRows) {
  TempDir dir;
  const fs::path f = encrypted_store(dir);
  {
    Database db(f.string(), secret(kPassword));
    // Committed to the .dec copy only; the encrypted file still holds just 1 and 2. The next open
    // must therefore use the copy left behind, as decrypting again would lose height 3. The
    // password is still checked: a wrong one is refused even though a plain copy is there.
    add_row(db, 3);
    // The process ends without encrypting: the working copy stays behind.
  }
  ASSERT_TRUE(fs::exists(f.string() + ".dec"));
  EXPECT_THROW(Database(f.string(), secret("wrong")), DecryptionError);
  Database db(f.string(), secret(kPassword));
  EXPECT_EQ(rows_of(db), (std::vector<std::int64_t>{1, 2, 3}));
}

TEST(DatabaseEncryption, AFullDiskLeavesTheEncryptedFileAndTheWorkingCopyWhole) {
  TempDir dir;
  const fs::path f = encrypted_store(dir);
  const utils::Bytes sealed = read_file(f);
  Database db(f.string(), secret(kPassword));
  // Rows that make the file larger than the limit below.
  for (int i = 0; i < 200; ++i) {
    // 200 rows of 1024 bytes make about 200 KiB, roughly three times the 64 KiB limit.
    db.execute("INSERT INTO contract_code (code_hash, bytecode) VALUES (?, ?)",
               {std::to_string(i), utils::Bytes(1024, static_cast<std::uint8_t>(i))});
  }
  db.commit();
  // Merged first, so only the encryption itself writes under the limit.
  db.execute("PRAGMA wal_checkpoint(TRUNCATE)");
  {
    FileSizeLimit full(64 * 1024);
    // The failed attempt must cost nothing: the old ciphertext keeps its bytes, the unfinished
    // .enc.tmp is removed, and the database goes on working until a second attempt succeeds.
    EXPECT_THROW(db.encrypt_at_rest(), std::system_error);
  }
  EXPECT_EQ(read_file(f), sealed);
  EXPECT_FALSE(fs::exists(f.string() + ".enc.tmp"));
  // Still in use, on the working copy.
  add_row(db, 3);
  EXPECT_EQ(rows_of(db), (std::vector<std::int64_t>{1, 2, 3}));
  db.encrypt_at_rest();
  EXPECT_FALSE(fs::exists(f.string() + ".dec"));

  // Decrypting onto a full disk writes no working copy.
  {
    FileSizeLimit full(64 * 1024);
    EXPECT_THROW(Database(f.string(), secret(kPassword)), std::system_error);
  }
  EXPECT_FALSE(fs::exists(f.string() + ".dec"));
  EXPECT_FALSE(fs::exists(f.string() + ".dec.tmp"));
  Database again(f.string(), secret(kPassword));
  EXPECT_EQ(rows_of(again), (std::vector<std::int64_t>{1, 2, 3}));
  EXPECT_EQ(again.execute("SELECT COUNT(*) AS n FROM contract_code")[0].integer("n"), 200);
}

TEST(DatabaseEncryption, AnotherThreadsConnectionOrAnUnmergedLogRefusesEncryption) {
  TempDir dir;
  const fs::path f = encrypted_store(dir);
  const utils::Bytes sealed = read_file(f);
  Database db(f.string(), secret(kPassword));
  add_row(db, 3);

  // The first promise tells this thread that the other one has its connection, the second tells
  // that one to close it. The refusal is then certain and not a matter of timing.
  std::promise<void> opened, release;
  std::thread other([&] {
    db.execute("SELECT 1");
    opened.set_value();
    release.get_future().wait();
    db.close();
  });
  opened.get_future().wait();
  // An ASSERT that returned early here would destroy a thread that is still joinable, which ends
  // the process.
  EXPECT_THROW(db.encrypt_at_rest(), std::runtime_error);
  release.set_value();
  other.join();
  EXPECT_EQ(read_file(f), sealed);

  // A reader outside this object holds the log: its committed rows must
  // never be dropped, so nothing is encrypted.
  sqlite3* reader = nullptr;
  ASSERT_EQ(sqlite3_open((f.string() + ".dec").c_str(), &reader), SQLITE_OK);
  // In SQLite a plain BEGIN takes no lock yet; the SELECT is what fixes the reader's snapshot. Row
  // 4 is written after it, so the log cannot be merged completely until the reader commits.
  ASSERT_EQ(
      sqlite3_exec(reader, "BEGIN; SELECT COUNT(*) FROM treasury;", nullptr, nullptr, nullptr),
      SQLITE_OK);
  add_row(db, 4);
  EXPECT_THROW(db.encrypt_at_rest(), std::runtime_error);
  EXPECT_EQ(read_file(f), sealed);
  // The log still has content, so encrypting the main file alone could have dropped row 4.
  EXPECT_GT(fs::file_size(f.string() + ".dec-wal"), 0u);
  sqlite3_exec(reader, "COMMIT", nullptr, nullptr, nullptr);
  sqlite3_close(reader);

  EXPECT_EQ(rows_of(db), (std::vector<std::int64_t>{1, 2, 3, 4}));
  db.encrypt_at_rest();
  Database again(f.string(), secret(kPassword));
  EXPECT_EQ(rows_of(again), (std::vector<std::int64_t>{1, 2, 3, 4}));
}

TEST(DatabaseEncryption, TheBackgroundCheckpointerRunsBeforeAndIsStoppedForEncryption) {
  TempDir dir;
  const fs::path f = encrypted_store(dir);
  Database db(f.string(), secret(kPassword));
  // Enough log pages that the checkpointer works on the working copy.
  for (int c = 0; c < 6; ++c) {
    for (int i = 0; i < 250; ++i) {
      // Multiplying the batch number by 1000 keeps the keys unique: batch 2 uses 2000 to 2249. Six
      // batches of 250 rows with 4096 bytes each come to about 6 MB.
      db.execute("INSERT INTO contract_code (code_hash, bytecode) VALUES (?, ?)",
                 {std::to_string(c * 1000 + i), utils::Bytes(4096, static_cast<std::uint8_t>(i))});
    }
    db.commit();
  }
  // Waits for the background work, so the checkpoint count read next does not depend on timing.
  db.wal_checkpointer().drain();
  EXPECT_GT(db.wal_checkpointer().checkpoints(), 0);
  db.encrypt_at_rest();
  Database again(f.string(), secret(kPassword));
  EXPECT_EQ(again.execute("SELECT COUNT(*) AS n FROM contract_code")[0].integer("n"), 1500);
  EXPECT_EQ(rows_of(again), (std::vector<std::int64_t>{1, 2}));
}

}  // namespace
}  // namespace tessaron::storage
