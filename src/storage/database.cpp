/*
 * Keeps the chain's blocks, transactions, accounts and related rows in one SQLite file, reached
 * through one ordinary connection per thread. Opening for writing follows a fixed order: decrypt
 * to a working copy if needed, start the checkpointer, create the schema, then migrate. Statements
 * run by execute use the calling thread's own connection, while read_committed uses a second,
 * read-only one whose transaction stays open between calls. commit() ends those kept transactions,
 * so later reads see the new state and the log can be cut. mu_ guards both connection maps and
 * sealed_; a Snapshot has its own mutex because another thread may end it.
 */
#include "storage/database.h"

#include <sqlite3.h>

#include <filesystem>
#include <stdexcept>
#include <string>

#include "crypto/address.h"
#include "storage/encryption.h"
#include "storage/wal_checkpointer.h"
#include "utils/logging.h"

namespace tessaron::storage {

namespace {

utils::Logger& logger() { return utils::get_logger("tessaron.storage.database"); }

// Runs at each writable open, and IF NOT EXISTS compares names alone, so a column or index changed
// here never reaches a file that already has that table or index. Such a change needs a step in
// migrate() as well: sender_address stands here for new files and is added by step 3 for older
// ones.
constexpr const char* kSchema = R"sql(
CREATE TABLE IF NOT EXISTS blocks (
  height INTEGER PRIMARY KEY,
  hash TEXT UNIQUE NOT NULL,
  header_json TEXT NOT NULL,
  timestamp REAL NOT NULL,
  tx_count INTEGER DEFAULT 0,
  gas_used INTEGER DEFAULT 0
);
CREATE TABLE IF NOT EXISTS transactions (
  tx_hash TEXT PRIMARY KEY,
  block_hash TEXT,
  block_height INTEGER,
  tx_index INTEGER,
  tx_json TEXT NOT NULL,
  sender TEXT NOT NULL,
  sender_address TEXT,
  recipient TEXT,
  value TEXT,
  tx_type INTEGER,
  ai_score REAL DEFAULT 0.0,
  status INTEGER DEFAULT 0,
  timestamp REAL
);
CREATE TABLE IF NOT EXISTS accounts (
  address TEXT PRIMARY KEY,
  nonce INTEGER DEFAULT 0,
  balance TEXT DEFAULT '0',
  code_hash TEXT DEFAULT '',
  storage_root TEXT DEFAULT '',
  staked_amount TEXT DEFAULT '0',
  delegated_to TEXT DEFAULT '',
  is_validator INTEGER DEFAULT 0,
  is_nvn INTEGER DEFAULT 0,
  ai_reputation REAL DEFAULT 1.0,
  quarantine_count INTEGER DEFAULT 0,
  account_json TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS contract_code (
  code_hash TEXT PRIMARY KEY,
  bytecode BLOB NOT NULL
);
CREATE TABLE IF NOT EXISTS contract_storage (
  contract_address TEXT NOT NULL,
  storage_key TEXT NOT NULL,
  storage_value TEXT NOT NULL,
  PRIMARY KEY (contract_address, storage_key)
);
CREATE TABLE IF NOT EXISTS validators (
  pubkey TEXT PRIMARY KEY,
  address TEXT NOT NULL,
  stake INTEGER DEFAULT 0,
  is_active INTEGER DEFAULT 1,
  activation_epoch INTEGER DEFAULT 0,
  exit_epoch INTEGER DEFAULT -1,
  slashed INTEGER DEFAULT 0,
  attestation_count INTEGER DEFAULT 0,
  validator_json TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS ai_models (
  version INTEGER PRIMARY KEY,
  model_hash TEXT NOT NULL,
  activated_at_block INTEGER NOT NULL,
  false_positive_rate REAL DEFAULT 0.0,
  total_scored INTEGER DEFAULT 0,
  status TEXT DEFAULT 'active'
);
CREATE TABLE IF NOT EXISTS quarantine_pool (
  tx_hash TEXT PRIMARY KEY,
  tx_json TEXT NOT NULL,
  ai_score REAL NOT NULL,
  quarantined_at_block INTEGER NOT NULL,
  review_count INTEGER DEFAULT 0,
  status TEXT DEFAULT 'quarantined'
);
CREATE TABLE IF NOT EXISTS treasury (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  block_height INTEGER NOT NULL,
  amount INTEGER NOT NULL,
  purpose TEXT,
  tx_hash TEXT,
  timestamp REAL
);
CREATE INDEX IF NOT EXISTS idx_tx_block ON transactions(block_hash);
CREATE INDEX IF NOT EXISTS idx_tx_sender ON transactions(sender);
CREATE INDEX IF NOT EXISTS idx_tx_recipient ON transactions(recipient, block_height, tx_index);
CREATE INDEX IF NOT EXISTS idx_tx_status ON transactions(status);
CREATE INDEX IF NOT EXISTS idx_blocks_hash ON blocks(hash);
CREATE INDEX IF NOT EXISTS idx_accounts_balance ON accounts(balance);
CREATE INDEX IF NOT EXISTS idx_validators_active ON validators(is_active);
)sql";

// Adds a column unless an earlier run of the same step added it already.
void add_column(Connection& c, const char* sql) {
  try {
    c.exec(sql);
  } catch (const SqliteError& e) {
    // The duplicate is recognised by SQLite's message text. A new file takes this path in step 3,
    // since kSchema has already created sender_address; other errors, such as a missing table, go
    // on to the caller.
    if (std::string(e.what()).find("duplicate column") == std::string::npos) throw;
  }
}

void tune_reads(Connection& c) {
  // A negative cache_size is in KiB, so each connection may cache up to 64000 KiB, which is 62.5
  // MiB.
  c.exec("PRAGMA cache_size=-64000");
  // Reads map the file (up to SQLite's bound): a chain larger than the page
  // cache is then served from the system's cache, shared by every thread's
  // connection, without a read call per page.
  c.exec("PRAGMA mmap_size=2147418112");
}

// Fits only statements whose first column is an integer, as COUNT(*) yields even for an empty
// table. A NULL, as MAX gives there, would make std::get throw.
std::int64_t count_of(Database& db, std::string_view sql) {
  Rows rows = db.execute(sql);
  return rows.empty() ? 0 : std::get<std::int64_t>(rows[0][0]);
}

}  // namespace

// active_path_ is copied from the member db_path_, not from the parameter, which has been moved
// from by then. This relies on db_path_ being declared first in the class.
Database::Database(std::string db_path, const utils::Clock& clock, Access access)
    : db_path_(std::move(db_path)), active_path_(db_path_), clock_(clock), access_(access) {
  open();
}

Database::Database(std::string db_path, crypto::SecretBytes encryption_password,
                   const utils::Clock& clock)
    : db_path_(std::move(db_path)),
      active_path_(db_path_),
      clock_(clock),
      access_(Access::kReadWrite),
      password_(std::move(encryption_password)) {
  open();
}

void Database::open() {
  // A read-only object returns before checkpointer_ is made, so the pointer stays null and the
  // methods that readers share test it before use.
  if (read_only()) {
    conn();  // opens now, so a missing or unreadable file is refused here
    return;
  }
  std::filesystem::path parent = std::filesystem::path(db_path_).parent_path();
  // A bare file name such as "chain.db" has an empty parent, for which there is no folder to
  // create.
  if (!parent.empty()) std::filesystem::create_directories(parent);
  // Has to come before the checkpointer and the first connection, since both open active_path_. A
  // plain file opened with a password skips this and is used directly.
  if (password_ && DatabaseEncryption::is_encrypted(db_path_)) {
    active_path_ = DatabaseEncryption::decrypt_file(db_path_, password_text(*password_)).string();
    logger().info(utils::strprintf("Database decrypted for use: %s", db_path_.c_str()));
  }
  // A read-only file is never checkpointed by us.
  checkpointer_ = std::make_unique<WalCheckpointer>(active_path_);
  // The first call to conn(), made here, attaches its connection to the checkpointer, which
  // therefore has to exist already.
  create_schema();
  migrate();
}

Database::~Database() = default;

Connection& Database::conn() {
  std::lock_guard<std::mutex> lock(mu_);
  // Tested under the same mutex that encrypt_at_rest holds while setting the flag, so no thread
  // can open a connection here once the file is sealed.
  if (sealed_) throw std::logic_error("Database was encrypted at rest: open it again");
  auto& slot = connections_[std::this_thread::get_id()];
  if (!slot) {
    // SQLITE_OPEN_NOMUTEX turns off SQLite's own locking of the connection. That is allowed
    // because the map is keyed by thread id; a reference returned from here must not be handed to
    // another thread.
    auto c = std::make_unique<Connection>(active_path_, SQLITE_OPEN_NOMUTEX, access_);
    if (!read_only()) {
      // Skipped for read-only access because changing the journal mode writes to the file. With
      // the write-ahead log readers go on while one writer works; with NORMAL a power cut may lose
      // the latest commits but does not corrupt the file.
      c->exec("PRAGMA journal_mode=WAL");
      c->exec("PRAGMA synchronous=NORMAL");
    }
    tune_reads(*c);
    if (checkpointer_) checkpointer_->attach(c->handle());
    slot = std::move(c);
  }
  return *slot;
}

void Database::create_schema() {
  Connection& c = conn();
  c.exec(kSchema);
  // COMMIT outside a transaction is an error in SQLite, hence the test.
  if (c.in_transaction()) c.exec("COMMIT");
}

// Brings the file up one version at a time; a file at version 2 runs the last step alone, a new
// file runs all three. A step records its version after its changes, so a stop in between repeats
// that step at the next open, and the steps have to tolerate finding their work already done.
void Database::migrate() {
  Connection& c = conn();
  c.exec(
      "CREATE TABLE IF NOT EXISTS schema_version (version INTEGER PRIMARY KEY, applied_at REAL "
      "NOT NULL)");
  Rows rows = execute("SELECT MAX(version) AS v FROM schema_version");
  // MAX over an empty table returns one row holding NULL, which counts as version 0.
  std::int64_t current = rows.empty() || rows[0].is_null("v") ? 0 : rows[0].integer("v");
  if (current >= SCHEMA_VERSION) return;
  if (current < 1) {
    // This insert opens the implicit transaction that commit() below ends.
    execute("INSERT OR IGNORE INTO schema_version (version, applied_at) VALUES (?, ?)",
            {std::int64_t{1}, clock_.wall()});
    commit();
    logger().info(utils::strprintf("Database schema at version %d", 1));
  }
  if (current < 2) {
    // The ALTER takes effect on its own, before the version row is written. If the process stops
    // between the two, the next open runs it again and add_column accepts the existing column.
    add_column(c, "ALTER TABLE blocks ADD COLUMN metadata TEXT DEFAULT ''");
    execute("INSERT OR IGNORE INTO schema_version (version, applied_at) VALUES (?, ?)",
            {std::int64_t{2}, clock_.wall()});
    commit();
    logger().info(utils::strprintf("Database schema migrated to version %d", 2));
  }
  if (current < 3) {
    // The sender's address beside its public key, so history by address
    // reads an index: filled for the rows stored before, in one commit.
    add_column(c, "ALTER TABLE transactions ADD COLUMN sender_address TEXT");
    // The filled addresses, the index changes and the version row are committed together or not at
    // all. Database::commit() would refuse while this object holds the transaction, so the step
    // ends through txn.commit().
    utils::sqlite::WriteTransaction txn(c);
    // The result is fetched completely before the loop starts, so the updates do not disturb the
    // selection; the selected rows are all in memory at once.
    for (const Row& r :
         c.run("SELECT tx_hash, sender FROM transactions WHERE sender_address IS NULL")) {
      utils::Bytes pubkey;
      std::string address;
      // A sender that is not hex, or is empty, gets an empty address instead of NULL, so IS NULL
      // no longer selects that row.
      if (utils::try_from_hex(r.text("sender"), pubkey) && !pubkey.empty()) {
        address = utils::to_hex(crypto::address_from_pubkey(pubkey).view());
      }
      c.run("UPDATE transactions SET sender_address = ? WHERE tx_hash = ?",
            {address, r.text("tx_hash")});
    }
    // Both sides of an address's history in height order, so the newest
    // few are read without the rest.
    c.exec(
        "CREATE INDEX IF NOT EXISTS idx_tx_sender_address "
        "ON transactions(sender_address, block_height, tx_index)");
    if (c.run("SELECT 1 FROM pragma_index_info('idx_tx_recipient')").size() == 1) {
      c.exec("DROP INDEX idx_tx_recipient");
      c.exec("CREATE INDEX idx_tx_recipient ON transactions(recipient, block_height, tx_index)");
    }
    c.run("INSERT OR IGNORE INTO schema_version (version, applied_at) VALUES (?, ?)",
          {std::int64_t{3}, clock_.wall()});
    txn.commit();
    logger().info(utils::strprintf("Database schema migrated to version %d", 3));
  }
}

// Gives the connection for one statement, waiting first if the log should start over. A thread
// already reading or writing in a transaction skips the wait, because its own snapshot would hold
// the log back.
Connection& Database::conn_for_statement() {
  Connection& c = conn();
  // Only a statement that takes a fresh snapshot may wait for the log to restart.
  if (checkpointer_ && sqlite3_txn_state(c.handle(), nullptr) == SQLITE_TXN_NONE) {
    // Kept snapshots would stop the log from starting over.
    if (checkpointer_->restart_due()) end_snapshots();
    checkpointer_->before_transaction();
  }
  return c;
}

// mu_ covers just the lookup, and the reference stays valid afterwards because entries are not
// erased. Do not take mu_ while holding a Snapshot's mutex: encrypt_at_rest takes them in the
// opposite order.
Database::Snapshot& Database::snapshot() {
  std::lock_guard<std::mutex> lock(mu_);
  if (sealed_) throw std::logic_error("Database was encrypted at rest: open it again");
  auto& slot = snapshots_[std::this_thread::get_id()];
  if (!slot) slot = std::make_unique<Snapshot>();
  return *slot;
}

Rows Database::read_committed(std::string_view sql, const SqlParams& params) {
  Snapshot& s = snapshot();
  std::unique_lock<std::mutex> lock(s.mu);
  const bool restart_due = checkpointer_ && checkpointer_->restart_due();
  // The common case: the kept transaction is still open, so the read needs no BEGIN and sees the
  // same state as the previous one. A due log restart rules this out, since the old snapshot would
  // block it.
  if (s.conn && s.conn->in_transaction() && !restart_due) return s.conn->run(sql, params);
  if (s.conn && s.conn->in_transaction()) s.conn->exec("ROLLBACK");
  if (checkpointer_) {
    // Waiting for the log to start over holds no snapshot, nor this one's lock.
    lock.unlock();
    checkpointer_->before_transaction();
    lock.lock();
    // The lock was free during the wait, so the connection is looked at afresh: another thread may
    // have ended its transaction or dropped it, and BEGIN inside an open transaction would fail.
    if (s.conn && s.conn->in_transaction()) s.conn->exec("ROLLBACK");
  }
  if (!s.conn) {
    auto c = std::make_unique<Connection>(active_path_, SQLITE_OPEN_NOMUTEX, Access::kReadOnly);
    tune_reads(*c);
    s.conn = std::move(c);
  }
  s.conn->exec("BEGIN");
  try {
    return s.conn->run(sql, params);  // the snapshot starts at this first read
  } catch (...) {
    // Without this a failed first read would leave a transaction open that the next call takes for
    // a usable snapshot.
    s.conn->exec("ROLLBACK");
    throw;
  }
}

// Copies the pointers under mu_ and then locks one snapshot at a time. It may wait for another
// thread's running read, but meanwhile other threads can still get their connections.
void Database::end_snapshots() {
  std::vector<Snapshot*> all;
  {
    std::lock_guard<std::mutex> lock(mu_);
    all.reserve(snapshots_.size());
    for (auto& [id, s] : snapshots_) all.push_back(s.get());
  }
  // Snapshots are only ever added while the object lives, so these stay valid.
  for (Snapshot* s : all) {
    std::lock_guard<std::mutex> lock(s->mu);
    if (!s->conn || !s->conn->in_transaction()) continue;
    try {
      s->conn->exec("ROLLBACK");
    } catch (const SqliteError&) {
      s->conn.reset();  // closing ends it anyway; the next read opens another
    }
  }
}

Connection& Database::write_connection() {
  end_snapshots();
  return conn();
}

Rows Database::execute(std::string_view sql, const SqlParams& params) {
  return conn_for_statement().run(sql, params, true);
}

void Database::executemany(std::string_view sql, const std::vector<SqlParams>& param_sets) {
  // The first data change opens the implicit transaction and later sets join it, so the batch
  // lasts only once the caller commits. If one set throws, the sets before it are not undone here.
  for (const auto& p : param_sets) conn_for_statement().run(sql, p, true);
}

void Database::begin() {
  Connection& c = conn();
  // Calls do not nest: a second begin() changes nothing, and the first commit() ends the whole
  // transaction.
  if (c.in_transaction()) return;
  end_snapshots();
  // A plain BEGIN takes no snapshot yet, so sqlite3_txn_state still reports none and the first
  // statement through execute can still wait for the log.
  c.exec("BEGIN");
}

namespace {

// Only a WriteTransaction ends the transaction it holds.
void refuse_if_held(const Connection& c, const char* what) {
  if (c.in_write_transaction()) {
    throw std::logic_error(std::string(what) +
                           " while a WriteTransaction is open on this thread: end it instead");
  }
}

}  // namespace

void Database::commit() {
  Connection& c = conn();
  refuse_if_held(c, "commit");
  // Nothing to commit is not an error. If the COMMIT below throws, after_commit is skipped and the
  // kept snapshots stay.
  if (!c.in_transaction()) return;
  c.exec("COMMIT");
  after_commit();
}

void Database::after_commit() {
  end_snapshots();  // before the log may be cut, and so no read shows the state before
  if (checkpointer_) checkpointer_->after_commit(conn().handle());
}

// Leaves the kept snapshots alone, because undoing uncommitted rows does not change the last
// committed state they show.
void Database::rollback() {
  Connection& c = conn();
  refuse_if_held(c, "rollback");
  if (c.in_transaction()) c.exec("ROLLBACK");
}

bool Database::in_transaction() { return conn().in_transaction(); }

void Database::close(bool encrypt) {
  // Comes first so that an open transaction is rolled back and its rows do not reach the encrypted
  // file.
  close_connection();
  if (encrypt) encrypt_at_rest();
}

void Database::close_connection() {
  std::unique_ptr<Connection> mine;
  {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = connections_.find(std::this_thread::get_id());
    if (it == connections_.end()) return;
    // Checked before the entry is taken out, so a refusal leaves the connection in the map and the
    // WriteTransaction's reference valid.
    refuse_if_held(*it->second, "close");
    // Moved out so that the rollback and the closing happen after mu_ is released and do not hold
    // up other threads.
    mine = std::move(it->second);
    connections_.erase(it);
  }
  if (mine->in_transaction()) {
    try {
      mine->exec("ROLLBACK");
    } catch (const SqliteError&) {
      // closing discards the transaction anyway
    }
  }
}

// Works in stages: refuse if anything is in use, seal, drop the snapshots, merge the log, close
// what is left, then encrypt. The refusals come before sealed_ is set, so they leave the object as
// it was; a second call after success returns at once.
void Database::encrypt_at_rest() {
  if (!password_) return;
  std::unique_ptr<Connection> mine;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (sealed_) return;
    for (const auto& [id, c] : connections_) {
      if (id != std::this_thread::get_id()) {
        throw std::runtime_error("Database is open on another thread; not encrypting");
      }
      refuse_if_held(*c, "encrypt_at_rest");
    }
    // From here no thread opens a connection.
    sealed_ = true;
    // Snapshots of other threads are closed as well, since an open read would keep the log from
    // being merged and cut.
    for (auto& [id, snap] : snapshots_) {
      std::lock_guard<std::mutex> held(snap->mu);
      snap->conn.reset();
    }
    auto it = connections_.find(std::this_thread::get_id());
    if (it != connections_.end()) {
      mine = std::move(it->second);
      connections_.erase(it);
    }
  }
  // No checkpoint of the background connection may run beside this one.
  checkpointer_->drain();
  if (mine) {
    try {
      if (mine->in_transaction()) mine->exec("ROLLBACK");
      // TRUNCATE copies the log into the database file and cuts it to zero length. A failure is
      // just logged here, because encrypt_file_to looks at the log's size itself and refuses if
      // anything is left.
      mine->exec("PRAGMA wal_checkpoint(TRUNCATE)");
    } catch (const std::exception& e) {
      logger().debug(utils::strprintf("WAL checkpoint failed during encryption: %s", e.what()));
    }
    mine.reset();
  }
  // Its connection closes last and so merges and removes the log.
  checkpointer_.reset();
  try {
    DatabaseEncryption::encrypt_at_rest(db_path_, active_path_, password_text(*password_));
  } catch (...) {
    // Nothing changed on disk: the file in use stays in use.
    checkpointer_ = std::make_unique<WalCheckpointer>(active_path_);
    // Lifted last: conn() uses checkpointer_ as soon as the flag is down, so the new one has to be
    // in place.
    std::lock_guard<std::mutex> lock(mu_);
    sealed_ = false;
    throw;
  }
  // sealed_ stays true, so no connection opens this path, which now holds encrypted bytes.
  active_path_ = db_path_;
}

std::int64_t Database::get_chain_height() {
  Rows rows = execute("SELECT MAX(height) AS h FROM blocks");
  // -1 keeps an empty chain apart from one whose highest block is at height 0.
  if (rows.empty() || rows[0].is_null("h")) return -1;
  return rows[0].integer("h");
}

// Counts on this thread's own connection, so its uncommitted rows are included, unlike with
// read_committed.
std::int64_t Database::get_block_count() { return count_of(*this, "SELECT COUNT(*) FROM blocks"); }
std::int64_t Database::get_tx_count() {
  return count_of(*this, "SELECT COUNT(*) FROM transactions");
}
std::int64_t Database::get_account_count() {
  return count_of(*this, "SELECT COUNT(*) FROM accounts");
}

}  // namespace tessaron::storage
