#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "crypto/secret.h"
#include "utils/bytes.h"
#include "utils/clock.h"
#include "utils/sqlite.h"

namespace tessaron::storage {

class WalCheckpointer;

// The generic wrapper's names, as storage and its callers use them.
using SqliteError = utils::sqlite::Error;
using SqlValue = utils::sqlite::Value;
using SqlParams = utils::sqlite::Params;
using Row = utils::sqlite::Row;
using Rows = utils::sqlite::Rows;
using Connection = utils::sqlite::Connection;

// The chain's SQLite file. Every statement is fixed SQL text with its values
// bound as parameters; no value is ever spliced into the text. Each thread
// gets its own connection (write-ahead journal, synchronous NORMAL); the log
// is checkpointed by a background connection, never inside a commit.
//
// Like the language binding the system was designed around, the first
// INSERT/UPDATE/DELETE/REPLACE outside a transaction opens one that stays open
// until commit() or rollback() on that thread.
class Database {
 public:
  static constexpr int SCHEMA_VERSION = 3;

  // kReadWrite creates the file, its folder and the schema when missing;
  // kReadOnly opens an existing file and changes nothing (no folder, schema
  // or migration; data changes are refused with SqliteError), also on a
  // read-only medium.
  using Access = utils::sqlite::Access;

  explicit Database(std::string db_path, const utils::Clock& clock = utils::system_clock(),
                    Access access = Access::kReadWrite);
  // With a password (read-write): an encrypted file is decrypted to its
  // working copy "<db_path>.dec", which is then the file in use; a plain
  // file is used as it is. A wrong password or a damaged file throws
  // DecryptionError and leaves the file as it was. The password is kept
  // as secret bytes for encrypt_at_rest and never logged.
  Database(std::string db_path, crypto::SecretBytes encryption_password,
           const utils::Clock& clock = utils::system_clock());
  ~Database();
  Database(const Database&) = delete;
  Database& operator=(const Database&) = delete;

  const std::string& db_path() const { return db_path_; }
  // The file the connections open: db_path, or the working copy.
  const std::string& active_path() const { return active_path_; }
  bool read_only() const { return access_ == Access::kReadOnly; }
  // A password was given (whether or not the file was encrypted).
  bool is_encrypted() const { return password_.has_value(); }

  // Runs one fixed statement with bound parameters on this thread's
  // connection and returns every result row.
  Rows execute(std::string_view sql, const SqlParams& params = {});
  void executemany(std::string_view sql, const std::vector<SqlParams>& param_sets);
  // Rows of one fixed read statement as of the last commit, through this
  // thread's snapshot: a read transaction on a connection of its own, kept
  // from call to call so a run of reads pays for one. It is ended at every
  // write transaction's start and commit (and when the log is due to start
  // over), so it never shows a state older than the last commit nor holds
  // the log back. Never sees this thread's uncommitted writes.
  Rows read_committed(std::string_view sql, const SqlParams& params = {});
  // Ends every thread's snapshot (the next read_committed takes a fresh one).
  void end_snapshots();
  // Opens an explicit transaction unless one is open already.
  void begin();
  // Commit or roll back this thread's open transaction, if any. Both throw
  // std::logic_error while a WriteTransaction holds it: only that ends it.
  void commit();
  void rollback();
  bool in_transaction();
  // Closes this thread's connection (an open transaction is rolled back);
  // std::logic_error while a WriteTransaction holds it. With `encrypt` and
  // a password, then encrypt_at_rest.
  void close(bool encrypt = false);
  // With a password: merges the write-ahead log, closes this thread's
  // connection and the checkpointer's, and leaves db_path encrypted under a
  // fresh salt and nonce (a working copy is encrypted straight into it, then
  // deleted). Refused (std::runtime_error, nothing changed) while another
  // thread holds a connection, or when the log cannot be merged; a failed
  // write leaves the files as they were and the object usable. Afterwards
  // every statement throws std::logic_error: open the file again. Without a
  // password nothing happens.
  void encrypt_at_rest();
  // This thread's connection, opened on first use.
  Connection& connection() { return conn(); }
  // The same for a write transaction about to open: every kept snapshot is
  // ended first, so none keeps the log from starting over.
  Connection& write_connection();
  // The background checkpointer of the write-ahead log.
  WalCheckpointer& wal_checkpointer() { return *checkpointer_; }
  // After this thread's transaction committed (commit() and WriteTransaction
  // call it): a commit larger than the log's restart size waits here for its
  // log to be copied back and cut (WalCheckpointer::after_commit).
  void after_commit();

  std::int64_t get_chain_height();
  std::int64_t get_block_count();
  std::int64_t get_tx_count();
  std::int64_t get_account_count();

 private:
  void open();
  void close_connection();
  Connection& conn();
  Connection& conn_for_statement();
  void create_schema();
  void migrate();

  std::string db_path_;
  std::string active_path_;
  const utils::Clock& clock_;
  Access access_;
  std::optional<crypto::SecretBytes> password_;
  bool sealed_ = false;  // encrypted at rest: no connection opens any more
  // Before the connections: they report their commits to it until they close.
  std::unique_ptr<WalCheckpointer> checkpointer_;
  std::mutex mu_;  // guards the maps only; a connection is used by its own thread
  std::map<std::thread::id, std::unique_ptr<Connection>> connections_;
  // A thread's snapshot is read by that thread and ended by any: its mutex.
  struct Snapshot {
    std::mutex mu;
    std::unique_ptr<Connection> conn;
  };
  std::map<std::thread::id, std::unique_ptr<Snapshot>> snapshots_;
  Snapshot& snapshot();
};

// The caller's transaction on this thread's connection: a block's rows and
// state go through one, and it rolls back unless commit() was called.
// Storage's writers never open, commit or roll back one themselves. Throws
// std::logic_error when this thread already has a transaction open (an
// implicit one left by a data change outside a WriteTransaction included).
class WriteTransaction {
 public:
  explicit WriteTransaction(Database& db) : db_(db), txn_(db.write_connection()) {}
  void commit() {
    txn_.commit();
    db_.after_commit();
  }

 private:
  Database& db_;
  utils::sqlite::WriteTransaction txn_;
};

}  // namespace tessaron::storage
