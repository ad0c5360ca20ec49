// The built program over temporary data folders: exit statuses, log lines,
// the password prompt on a terminal, submission to loopback stubs, reads
// while a writer imports blocks, and a database file left as it was.

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <mutex>
#include <regex>
#include <set>
#include <sstream>
#include <thread>

#include "chain_fixture.h"
#include "harness.h"
#include "process.h"
#include "storage/database.h"
#include "storage/db_lock.h"
#include "support/genesis.h"
#include "support/keys.h"
#include "support/temp_dir.h"
#include "wallet/keystore.h"

namespace tessaron::cli::testing {
namespace {

using utils::BigInt;
using utils::Bytes;

// This form serves as a command argument and, with ".json" added, as the name of a key file.
std::string hex_address(const crypto::KeyPair& k) { return "0x" + k.address().to_hex(); }

// A file that cannot be opened gives nullopt, not an empty string, so a missing file and an empty
// one compare as different.
std::optional<std::string> file_bytes(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Repeats a few command lines of the in-process tests on the real program, to show that the status
// survives the way out of main: 0 for help and version, 1 for a failed command, 2 for a malformed
// one.
TEST(Program, ExitStatuses) {
  test_support::TempDir dir;
  const std::string data = (dir.path() / "data").string();
  EXPECT_EQ(run_program({}).status, 0);
  EXPECT_EQ(run_program({"wallet"}).status, 0);
  const Finished v = run_program({"--version"});
  EXPECT_EQ(v.status, 0);
  EXPECT_EQ(v.out, "tessaron 0.3.0 (Tessaron)\n");
  const Finished missing = run_program({"wallet", "balance", "0x01", "--data-dir", data});
  EXPECT_EQ(missing.status, 1);
  EXPECT_NE(missing.out.find("[ERROR] No blockchain data found at "), std::string::npos);
  const Finished bad = run_program({"wallet", "balance", "0x01", "-d", "gold"});
  EXPECT_EQ(bad.status, 2);
  EXPECT_TRUE(bad.out.empty());
  EXPECT_NE(bad.err.find("Usage: tessaron wallet balance"), std::string::npos) << bad.err;
}

TEST(Program, LogLevelNamesAreReadInAnyCase) {
  test_support::TempDir dir;
  const std::filesystem::path data = dir.path() / "data";
  const crypto::KeyPair key = test_support::key_from_seed(7);
  // The key file gives the list an entry. It is saved before the database file is written because
  // std::ofstream creates no folders.
  wallet::KeyStore::save_key(key, "pw",
                             (data / "keystore" / (hex_address(key) + ".json")).string());
  // Content that cannot be opened as a database makes the balance lookup fail. The command reports
  // that only at DEBUG level and still ends with 0, so this one line shows which level is in
  // force.
  std::ofstream(data / "tessaron.db") << "not a database";
  const std::vector<std::string> args = {"wallet", "list", "--data-dir", data.string()};
  const Finished debug = run_program(args, "", {"TESSARON_LOG_LEVEL=debug"});
  EXPECT_EQ(debug.status, 0);
  // The pattern fixes the whole log format: date, time, level in brackets, logger name, message.
  EXPECT_TRUE(std::regex_search(debug.err,
                                std::regex("\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d \\[DEBUG\\] "
                                           "tessaron\\.cli\\.main: Could not load balances: ")))
      << debug.err;
  // Both settings hide DEBUG lines, by different ways: "verbose" is no level name and falls back
  // to INFO, while "WARN" is read in upper case as WARNING.
  for (const char* quiet : {"TESSARON_LOG_LEVEL=verbose", "TESSARON_LOG_LEVEL=WARN"}) {
    const Finished r = run_program(args, "", {quiet});
    EXPECT_EQ(r.status, 0) << quiet;
    EXPECT_EQ(r.err.find("[DEBUG]"), std::string::npos) << quiet << r.err;
  }
  EXPECT_EQ(debug.out.find("Balances:"), std::string::npos);  // the list ended there
}

// Walks through both prompts in step with the program: each wait has to succeed before the next
// text is typed, or the input could arrive while echo is still on and show up in the output.
TEST(Program, PasswordPromptOnATerminal) {
  test_support::TempDir dir;
  OnTerminal t({"wallet", "create", "--data-dir", (dir.path() / "data").string()});
  ASSERT_TRUE(t.started());
  ASSERT_TRUE(t.wait_for("Password: "));
  // Echo goes off just after the prompt; give the program its moment.
  for (int i = 0; i < 100 && t.echo_on(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  // The loop above gives up after 100 rounds of 10 ms, about a second, and this check then fails
  // if echo is still on.
  EXPECT_FALSE(t.echo_on());
  t.type("hunter2\n");
  ASSERT_TRUE(t.wait_for("Confirm password: "));
  // Everything shown up to the second prompt is searched, so an echo of the typed password at any
  // point before it would be found.
  EXPECT_EQ(t.seen().find("hunter2"), std::string::npos) << t.seen();
  // The second prompt switches echo off for itself, so it is awaited again. The interrupt then
  // arrives in the middle of a hidden read, the case where the terminal would be left silent.
  for (int i = 0; i < 100 && t.echo_on(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  t.type("\x03");  // Ctrl+C
  // 130 is 128 plus 2, the number of SIGINT, as shells report it.
  EXPECT_EQ(t.wait_exit(), 130);
  EXPECT_NE(t.seen().find("\n  Interrupted."), std::string::npos) << t.seen();
  // The program is gone but the terminal is still open on this side, so this reads the settings it
  // left behind.
  EXPECT_TRUE(t.echo_on());
  // The interrupt came before the password was confirmed, so not even the key folder may exist.
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "data" / "keystore"));
}

// A chain with a funded key file for the sends below.
class Submission : public ::testing::Test {
 protected:
  // One block moves 10 TQX to key_, enough for a send of 1.5. The writer is local and closes the
  // database when this function returns, before any command opens it.
  void SetUp() override {
    ChainWriter w((dir_.path() / "data" / "tessaron.db").string());
    w.next({w.transfer(test_support::funded_key(0), key_.address().view(),
                       BigInt(10) * protocol::BASE_UNIT)});
    wallet::KeyStore::save_key(
        key_, "pw", (dir_.path() / "data" / "keystore" / (hex_address(key_) + ".json")).string());
  }
  // The program has no terminal here, so it reads the key file's password from the input given.
  Finished send(const std::string& url) {
    return run_program(
        {"wallet", "send", hex_address(key_), hex_address(test_support::funded_key(5)), "1.5",
         "--rpc-url", url, "--data-dir", (dir_.path() / "data").string()},
        "pw\n");
  }
  test_support::TempDir dir_;
  crypto::KeyPair key_ = test_support::key_from_seed(9);
};

// No stub imports anything, so each of the five sends starts from the same chain state. An
// unreachable node, a 429 and a silent node all count as "could not reach" and end with 0, as does
// a rejection by the node. A reply with status 200 that is not JSON ends with 1.
TEST_F(Submission, OutcomesOfTheRequest) {
  const std::string signed_line = "  Transaction created and signed successfully.\n";
  {
    const std::string url = "http://127.0.0.1:" + std::to_string(closed_port()) + "/";
    const Finished r = send(url);
    EXPECT_EQ(r.status, 0);
    EXPECT_NE(r.out.find(signed_line + "  [INFO] Could not reach node at " + url + "\n"),
              std::string::npos)
        << r.out;
  }
  {
    HttpStub limited(HttpStub::reply(429, "Too many requests", "text/plain"));
    const Finished r = send(limited.url());
    EXPECT_EQ(r.status, 0);
    EXPECT_NE(r.out.find("  [INFO] Could not reach node at " + limited.url()), std::string::npos);
  }
  {
    // The HTTP status is 200, so the rejection can be told only from the "error" member. It is
    // printed back as JSON with the members in the order they were sent.
    HttpStub refusing(HttpStub::reply(
        200,
        R"({"jsonrpc": "2.0", "error": {"code": -32000, "message": "Nonce too low"}, "id": 1})"));
    const Finished r = send(refusing.url());
    EXPECT_EQ(r.status, 0);
    EXPECT_NE(
        r.out.find(
            "  [WARN] Node rejected TX: {\"code\": -32000, \"message\": \"Nonce too low\"}\n"),
        std::string::npos)
        << r.out;
    // The request the stub saw is the signed transfer.
    const std::string req = refusing.last_request();
    EXPECT_NE(req.find("\"method\":\"eth_sendRawTransaction\""), std::string::npos) << req;
  }
  {
    // The server answered, so this is not treated as an unreachable node: the body cannot be read
    // as a JSON-RPC reply and the command fails.
    HttpStub html(HttpStub::reply(200, "<html>busy</html>", "text/html"));
    const Finished r = send(html.url());
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.out.find("\n[ERROR] "), std::string::npos) << r.out;
  }
  {
    HttpStub silent("", true);
    const auto t0 = std::chrono::steady_clock::now();
    const Finished r = send(silent.url());
    const double took =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    EXPECT_EQ(r.status, 0);
    EXPECT_NE(r.out.find("  [INFO] Could not reach node at " + silent.url()), std::string::npos);
    // The lower bound shows that the command waited for an answer, the upper one that it gave up
    // by itself, well before run_program would kill it after 30 seconds.
    EXPECT_GE(took, 4.5);
    EXPECT_LT(took, 15.0);
  }
}

// Without a balance line the result is -1. No committed balance is negative, so a run that printed
// none fails the membership check in the test below.
BigInt raw_balance(const std::string& out) {
  std::smatch m;
  if (!std::regex_search(out, m, std::regex("Balance \\(raw\\): +(\\d+) Pixel"))) return -1;
  return BigInt(m[1].str());
}

// Block i pays i + 1 TQX, so the target holds 1, 3, 6, 10 and so on, a different sum after each
// block. A balance outside the recorded ones would therefore mean a read of something never
// committed.
TEST(Program, BalanceReadsACommittedHeadWhileAWriterImports) {
  test_support::TempDir dir;
  const std::filesystem::path data = dir.path() / "data";
  ChainWriter w((data / "tessaron.db").string());
  const crypto::KeyPair& payer = test_support::funded_key(6);
  const crypto::KeyPair target = test_support::key_from_seed(3);
  std::mutex mu;
  // Zero is there from the start because a read may come before the first transfer.
  std::set<BigInt> committed{BigInt(0)};
  std::atomic<bool> done{false};
  std::thread writer([&] {
    // The count bounds the thread even if done is never set; normally the flag ends it after the
    // reads.
    for (int i = 0; i < 2000 && !done; ++i) {
      w.next({w.transfer(payer, target.address().view(), BigInt(i + 1) * protocol::BASE_UNIT)});
      // The import is finished before the balance is recorded, so a reader can see a sum that is
      // not in the set yet.
      std::lock_guard<std::mutex> l(mu);
      committed.insert(w.chain->get_balance(target.address().view()));
    }
  });
  // The balances are only collected here and compared after the join, when the set is complete.
  // Checking them at once could fail for a block just committed but not yet recorded.
  std::vector<BigInt> seen;
  for (int i = 0; i < 50; ++i) {
    const Finished r =
        run_program({"wallet", "balance", hex_address(target), "--data-dir", data.string()});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    seen.push_back(raw_balance(r.out));
  }
  done = true;
  writer.join();
  // The writer has been joined, so the set is read without the mutex.
  for (const BigInt& b : seen) EXPECT_TRUE(committed.contains(b)) << utils::to_string(b);
  EXPECT_GT(committed.size(), 2u) << "the writer imported too little to overlap the reads";
}

// The main file never changes. A log that was there (a node running or
// killed) stays byte for byte; where there was none, reading a log-journal
// file read-only makes at most an empty one (nothing a node could replay).
TEST(Program, CommandsLeaveTheDatabaseAsItWas) {
  test_support::TempDir dir;
  const std::filesystem::path closed_dir = dir.path() / "closed";
  const std::filesystem::path killed_dir = dir.path() / "killed";
  const crypto::KeyPair key = test_support::key_from_seed(4);
  {
    // The first block pays the key 1 TQX and the second carries no transfer. The writer stays open
    // during the copy below, because closing the last connection makes SQLite fold the log into
    // the main file and remove it.
    ChainWriter w((closed_dir / "tessaron.db").string());
    w.next({w.transfer(test_support::funded_key(7), key.address().view(), protocol::BASE_UNIT)});
    w.next();
    // What a node killed now leaves: the file and its log, not checkpointed.
    std::filesystem::create_directories(killed_dir);
    for (const char* f : {"tessaron.db", "tessaron.db-wal"}) {
      std::filesystem::copy_file(closed_dir / f, killed_dir / f);
    }
  }
  // These two checks make sure the folders are the two cases meant: one closed cleanly without a
  // log, one with commits still in its log.
  ASSERT_FALSE(std::filesystem::exists(closed_dir / "tessaron.db-wal"));
  ASSERT_GT(std::filesystem::file_size(killed_dir / "tessaron.db-wal"), 0u);
  const std::string closed_url = "http://127.0.0.1:" + std::to_string(closed_port()) + "/";
  for (const std::filesystem::path& data : {closed_dir, killed_dir}) {
    // The key is stored before the file contents are taken, so only the commands run between the
    // two readings.
    wallet::KeyStore::save_key(key, "pw",
                               (data / "keystore" / (hex_address(key) + ".json")).string());
    const std::filesystem::path db = data / "tessaron.db";
    const std::filesystem::path wal = data / "tessaron.db-wal";
    const auto before_db = file_bytes(db);
    // Stays nullopt for the closed folder, which selects the looser check below.
    const auto before_wal = file_bytes(wal);
    ASSERT_TRUE(before_db);
    const std::string d = data.string();
    // The send goes from the key to itself and to a port where nobody listens. It is signed but
    // not delivered, which still ends with 0 and changes no balance.
    for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
             {"wallet", "balance", hex_address(key), "--data-dir", d},
             {"wallet", "history", hex_address(key), "--data-dir", d},
             {"wallet", "list", "--data-dir", d},
             {"wallet", "send", hex_address(key), hex_address(key), "0.5", "--rpc-url", closed_url,
              "--data-dir", d},
             {"node", "status", "--data-dir", d},
             {"node", "health", "--data-dir", d},
             {"chain", "info", "--data-dir", d},
             {"ai", "status", "--data-dir", d}}) {
      const Finished r = run_program(args, "pw\n");
      EXPECT_EQ(r.status, 0) << args[0] << " " << args[1] << r.out << r.err;
      EXPECT_EQ(file_bytes(db), before_db) << d << " " << args[1];
      if (before_wal) {
        EXPECT_EQ(file_bytes(wal), before_wal) << d << " " << args[1];
      } else {
        // A missing log and an empty one both become "", so either passes, while a log with
        // content fails.
        EXPECT_EQ(file_bytes(wal).value_or(""), "") << d << " " << args[1];
      }
    }
    // The log's blocks were read: the balance is that of the last commit.
    const Finished b = run_program({"wallet", "balance", hex_address(key), "--data-dir", d});
    // The balance is still the 1 TQX of the first block. In the killed folder that depends on the
    // log next to the file, which the command has to read without changing it.
    EXPECT_NE(b.out.find("1 TQX"), std::string::npos) << b.out;
  }
}

// Takes the path from the command's own output and gives "" if there is none. It stops at the
// first blank, so the folders used must have no blanks in their names.
std::string backup_path(const std::string& out) {
  std::smatch m;
  if (!std::regex_search(out, m, std::regex("  Backup: +(\\S+)\n"))) return "";
  return m[1];
}

// A backup taken while a writer imports blocks is a whole committed chain.
TEST(Program, BackupDuringImportsIsACommittedChain) {
  test_support::TempDir dir;
  const std::filesystem::path data = dir.path() / "data";
  const std::string out_dir = (dir.path() / "backups").string();
  ChainWriter w((data / "tessaron.db").string());
  // Both are atomic because the two threads share them without a lock: stop goes to the writer,
  // imported comes back from it.
  std::atomic<bool> stop{false};
  std::atomic<int> imported{0};
  std::thread writer([&] {
    const crypto::KeyPair target = test_support::key_from_seed(5);
    // At most 200 blocks are imported, so the thread ends even if stop comes late.
    for (int i = 0; i < 200 && !stop; ++i) {
      w.next(
          {w.transfer(test_support::funded_key(8), target.address().view(), protocol::BASE_UNIT)});
      ++imported;
    }
  });
  while (imported < 20) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  std::vector<std::string> backups;
  for (int i = 0; i < 3; ++i) {
    // Each round has a folder of its own, backups0 to backups2, so no backup can replace an
    // earlier one.
    const std::string folder = out_dir + std::to_string(i);
    const Finished r =
        run_program({"node", "backup", "--output", folder, "--data-dir", data.string()});
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_NE(r.out.find("  Backup created successfully.\n"), std::string::npos) << r.out;
    backups.push_back(backup_path(r.out));
  }
  // The writer is joined before the first ASSERT. A failing ASSERT returns from the test, and
  // destroying a thread that is still joinable would end the whole process.
  stop = true;
  writer.join();
  for (const std::string& b : backups) {
    ASSERT_FALSE(b.empty());
    EXPECT_FALSE(std::filesystem::exists(b + "-wal")) << "the backup is one file";
    {
      // Opened read-only, and in a block of its own so that this connection is closed before the
      // chain opens the same file.
      storage::Database db(b, utils::system_clock(), storage::Database::Access::kReadOnly);
      EXPECT_EQ(db.execute("PRAGMA integrity_check")[0].text("integrity_check"), "ok");
    }
    // Loading checks the state against the head's root.
    chain::Blockchain copy(b);
    ASSERT_TRUE(copy.load_chain()) << b;
    // The first backup began only after 20 imports, so a lower height would mean that committed
    // blocks are missing from it.
    EXPECT_GE(copy.height(), 20);
  }
  // Without a database nothing is backed up, and a backup taken stays.
  const std::string folder = out_dir + "same";
  std::filesystem::create_directories(folder);
  const Finished first =
      run_program({"node", "backup", "--output", folder, "--data-dir", data.string()});
  const std::string taken = backup_path(first.out);
  ASSERT_FALSE(taken.empty());
  // The size is noted before the next command, which runs on a folder without a database, and
  // compared afterwards.
  const auto size = std::filesystem::file_size(taken);
  const Finished none =
      run_program({"node", "backup", "--data-dir", (dir.path() / "empty").string()});
  // The error is printed but the status is 0; a caller has to read the output to learn that no
  // backup was made.
  EXPECT_EQ(none.status, 0);
  EXPECT_NE(none.out.find("  [ERROR] No database found to back up.\n"), std::string::npos);
  EXPECT_EQ(std::filesystem::file_size(taken), size);
}

// Goes through the refusals first: a wrong answer, a file that is no chain and a database in use.
// After each of them the old database must be byte for byte the same. The accepted restore comes
// after them because it changes the file they compare with.
TEST(Program, RestoreReplacesTheDatabaseOnlyWhenItMay) {
  test_support::TempDir dir;
  const std::filesystem::path source = dir.path() / "source";
  const std::filesystem::path live = dir.path() / "live";
  std::string backup_head;
  {
    // The scope closes the writer before the backup is taken, so the source is a chain of two
    // further blocks at rest.
    ChainWriter w((source / "tessaron.db").string());
    w.next();
    w.next();
    backup_head = w.chain->head()->hash_hex();
  }
  const Finished taken = run_program({"node", "backup", "--data-dir", source.string()});
  const std::string backup = backup_path(taken.out);
  ASSERT_FALSE(backup.empty()) << taken.out;
  // The database to replace, with a log a killed node left.
  std::string live_head;
  {
    ChainWriter w((live / "tessaron.db").string());
    // Five blocks against the backup's two give this chain a different head, which later tells
    // which of the two databases is in place.
    for (int i = 0; i < 5; ++i) w.next();
    live_head = w.chain->head()->hash_hex();
    std::filesystem::create_directories(dir.path() / "killed");
    // Both files are copied while the writer is open, so the log still holds its commits.
    for (const char* f : {"tessaron.db", "tessaron.db-wal"}) {
      std::filesystem::copy_file(live / f, dir.path() / "killed" / f);
    }
  }
  const std::filesystem::path killed = dir.path() / "killed";
  const auto before = file_bytes(killed / "tessaron.db");
  // Runs the same restore with another answer or another file. The answer is the program's
  // standard input, so an empty string means end of file at the question.
  auto restore = [&](const std::string& answer, const std::string& file) {
    return run_program({"node", "restore", file, "--data-dir", killed.string()}, answer);
  };
  // Only "y" is a yes: "yes" in full, "n" and no answer at all cancel the restore. Cancelling is
  // not an error, so the status is 0.
  for (const char* no : {"yes\n", "n\n", ""}) {
    const Finished r = restore(no, backup);
    EXPECT_EQ(r.status, 0);
    EXPECT_NE(r.out.find("  [WARN] Existing database will be overwritten: "), std::string::npos);
    EXPECT_NE(r.out.find("  Continue? (y/N): "), std::string::npos);
    EXPECT_NE(r.out.find("  Restore cancelled.\n"), std::string::npos) << r.out;
    EXPECT_EQ(file_bytes(killed / "tessaron.db"), before);
  }
  std::ofstream(dir.path() / "notes.txt") << "not a database\n";
  // The blank before the "y" is ignored, so the restore is confirmed, and it is the file's content
  // that gets it refused.
  const Finished text = restore(" y\n", (dir.path() / "notes.txt").string());
  EXPECT_NE(text.out.find("  [ERROR] Restore failed: not a chain database: " +
                          (dir.path() / "notes.txt").string() + "\n"),
            std::string::npos)
      << text.out;
  EXPECT_EQ(file_bytes(killed / "tessaron.db"), before);
  {
    // A node's lock on the database.
    std::optional<storage::DatabaseLock> lock =
        storage::DatabaseLock::try_acquire(killed / "tessaron.db");
    ASSERT_TRUE(lock);
    const Finished busy = restore(" Y \n", backup);
    // Released once the command has ended and before the accepted restore below, which would
    // otherwise be refused too.
    lock.reset();
    EXPECT_NE(busy.out.find("  [ERROR] Restore failed: database is in use by a running node\n"),
              std::string::npos)
        << busy.out;
    EXPECT_EQ(file_bytes(killed / "tessaron.db"), before);
  }
  // The arguments and the answer are the same as in the refused run. Only the lock is gone, so it
  // alone made the difference. The answer also shows that capitals and blanks around it are
  // accepted.
  const Finished done = restore(" Y \n", backup);
  EXPECT_EQ(done.status, 0);
  EXPECT_NE(done.out.find("  Database restored successfully.\n"), std::string::npos) << done.out;
  // The old log must go together with the old file. Left in place, it would belong to a database
  // that is no longer there, and its blocks could be taken for the new one's.
  EXPECT_FALSE(std::filesystem::exists(killed / "tessaron.db-wal"));
  // The backup's head, not the replaced log's.
  chain::Blockchain restored(killed / "tessaron.db");
  ASSERT_TRUE(restored.load_chain());
  EXPECT_EQ(restored.head()->hash_hex(), backup_head);
  // Guards the check above: with equal heads it would pass even if nothing had been restored.
  EXPECT_NE(backup_head, live_head);
  // Even with a yes, a backup path that does not exist ends in an error message.
  const Finished missing = restore("y\n", (dir.path() / "nothing.db").string());
  EXPECT_NE(missing.out.find("  [ERROR] Backup file not found: "), std::string::npos);
}

// One node per database: a second start on a folder whose database a node
// holds ends before it opens anything, and the lock goes with its holder.
TEST(Program, NodeStartRefusesADatabaseInUse) {
  test_support::TempDir dir;
  const std::filesystem::path data = dir.path() / "data";
  // The folder is made by hand because the lock is taken before there is any database in it.
  std::filesystem::create_directories(data);
  const std::filesystem::path db = data / "tessaron.db";
  std::optional<storage::DatabaseLock> lock = storage::DatabaseLock::try_acquire(db);
  ASSERT_TRUE(lock);
  // The second attempt comes from the same process, so the lock also keeps out its own holder and
  // not just other programs.
  EXPECT_FALSE(storage::DatabaseLock::try_acquire(db)) << "one holder at a time";
  EXPECT_TRUE(storage::DatabaseLock::held(db));
  // Port 0 lets the system choose free ports, so a port in use cannot be the reason for the status
  // 1.
  const Finished r = run_program({"node", "start", "--network-type", "local", "--data-dir",
                                  data.string(), "--port", "0", "--rpc-port", "0"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.out.find("[ERROR] Database is in use by another node: " + db.string() + "\n"),
            std::string::npos)
      << r.out;
  EXPECT_FALSE(std::filesystem::exists(db)) << "nothing opened";
  // Dropping the holder is all it takes to free the database: held turns false and the lock can be
  // taken again at once.
  lock.reset();
  EXPECT_FALSE(storage::DatabaseLock::held(db));
  EXPECT_TRUE(storage::DatabaseLock::try_acquire(db));
}

// A bare "--bootstrap" names no node: the file's list stays and the node
// dials it. Ctrl+C on the terminal then stops it with 130.
TEST(Program, BareBootstrapKeepsTheFilesListAndCtrlCEndsWith130) {
  test_support::TempDir dir;
  // The stub answers the WebSocket request with 400, so no peer connection comes about. The test
  // needs only the request it recorded.
  HttpStub peer(HttpStub::reply(400, "no"));
  const std::filesystem::path config = dir.path() / "node.yaml";
  // The stub's port is known only at run time, so the config file is written after the stub has
  // started.
  std::ofstream(config) << "network:\n  p2p_host: \"127.0.0.1\"\n  ntp_servers: []\n"
                           "  bootstrap_nodes: [\"ws://127.0.0.1:"
                        << peer.port() << "/ws\"]\n";
  // "--bootstrap" stands last so that no following word can be taken as its value.
  OnTerminal t({"node", "start", "--network-type", "local", "--founder", "--port", "0",
                "--rpc-port", "0", "--rpc-host", "127.0.0.1", "--data-dir",
                (dir.path() / "data").string(), "--config", config.string(), "--bootstrap"});
  ASSERT_TRUE(t.started());
  // Nothing may be typed before this line appears, since an interrupt during start-up would test
  // another path. A start takes longer than a prompt, hence the 60 seconds.
  ASSERT_TRUE(t.wait_for("Node is running", 60)) << t.seen();
  // The settings block lists only nodes given on the command line, so the file's list does not
  // show there and has to be proved by the dialling below.
  EXPECT_EQ(t.seen().find("Bootstrap Nodes:"), std::string::npos) << t.seen();
  bool dialled = false;
  // Dialling goes on in the background after the start, so it is polled for up to 300 times 100
  // ms, about 30 seconds. The path is matched with its blanks, as it stands in a request line such
  // as "GET /ws HTTP/1.1".
  for (int i = 0; i < 300 && !dialled; ++i) {
    dialled = peer.last_request().find(" /ws ") != std::string::npos;
    if (!dialled) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_TRUE(dialled) << "the file's bootstrap node was never dialled";
  t.type("\x03");  // Ctrl+C
  // Up to 30 seconds, since the node shuts down in order before it exits. "Node stopped." shows
  // that the shutdown ran to its end, and 130 that the interrupt was still reported as the cause.
  EXPECT_EQ(t.wait_exit(30), 130) << t.seen();
  EXPECT_NE(t.seen().find("  Node stopped."), std::string::npos) << t.seen();
  EXPECT_NE(t.seen().find("  Interrupted."), std::string::npos) << t.seen();
}

}  // namespace
}  // namespace tessaron::cli::testing
