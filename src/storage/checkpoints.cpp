/*
 * Keeps checkpoints and snapshot records in two maps ordered by height, and mirrors the
 * checkpoints into an SQLite file when a path was given. Construction opens the file, decrypting
 * it first if needed, and loads its rows; from then on lookups are answered from memory and each
 * change to a checkpoint rewrites its row. One mutex guards the maps, the latest heights and the
 * connection. Once the connection is closed, by close or by encrypt_at_rest, the manager goes on
 * working in memory without writing.
 */
#include "storage/checkpoints.h"

#include <sqlite3.h>

#include <cmath>
#include <system_error>

#include "core/fields.h"
#include "crypto/hash.h"
#include "storage/database.h"
#include "storage/encryption.h"
#include "utils/logging.h"
#include "utils/sqlite.h"

namespace tessaron::storage {

namespace fs = std::filesystem;
namespace json = utils::json;
using utils::BigInt;
using utils::Bytes;
using utils::ByteView;

namespace {

utils::Logger& checkpoints_logger() { return utils::get_logger("tessaron.storage.checkpoints"); }

// Length of the zero filler used for a hash that was not given, and of each hash in the buffer
// reserved by checkpoint_hash.
constexpr std::size_t kHashSize = 64;

// total_supply is TEXT: totals of base units pass 2^63 - 1, and SQLite turns
// such decimal text in an INTEGER column into an inexact REAL.
constexpr const char* kCheckpointSchema = R"sql(
CREATE TABLE IF NOT EXISTS checkpoints (
  height INTEGER PRIMARY KEY,
  block_hash BLOB NOT NULL,
  state_root BLOB NOT NULL,
  transactions_root BLOB NOT NULL,
  validator_set_hash BLOB NOT NULL,
  total_supply TEXT DEFAULT '0',
  total_accounts INTEGER DEFAULT 0,
  created_at REAL NOT NULL,
  verified_by INTEGER DEFAULT 0,
  finalized INTEGER DEFAULT 0
)
)sql";

// A file made with an INTEGER total_supply column is rebuilt with a TEXT one,
// keeping what its rows hold.
constexpr const char* kRebuild = R"sql(
BEGIN;
CREATE TABLE checkpoints_text (
  height INTEGER PRIMARY KEY,
  block_hash BLOB NOT NULL,
  state_root BLOB NOT NULL,
  transactions_root BLOB NOT NULL,
  validator_set_hash BLOB NOT NULL,
  total_supply TEXT DEFAULT '0',
  total_accounts INTEGER DEFAULT 0,
  created_at REAL NOT NULL,
  verified_by INTEGER DEFAULT 0,
  finalized INTEGER DEFAULT 0
);
INSERT INTO checkpoints_text SELECT height, block_hash, state_root, transactions_root,
  validator_set_hash, total_supply, total_accounts, created_at, verified_by, finalized
  FROM checkpoints;
DROP TABLE checkpoints;
ALTER TABLE checkpoints_text RENAME TO checkpoints;
COMMIT;
)sql";

// Only emptiness is tested; a value of another length is copied unchanged.
Bytes zeros_if_empty(ByteView b) {
  return b.empty() ? Bytes(kHashSize, 0) : Bytes(b.begin(), b.end());
}

// Most significant byte first: 10000 is 0x2710, so six zero bytes are followed by 0x27 and 0x10.
// The order is part of what checkpoint_hash hashes, so changing it changes every checkpoint hash.
void put_be64(Bytes& out, std::int64_t v) {
  const auto u = static_cast<std::uint64_t>(v);
  for (int s = 56; s >= 0; s -= 8) out.push_back(static_cast<std::uint8_t>(u >> s));
}

// A total read back from any column kind an older file may hold.
BigInt supply_of(const SqlValue& v) {
  // Text is the form save writes, with empty text read as 0. Integers and reals come from columns
  // of another type, and a value of any other kind falls through to 0.
  if (const auto* s = std::get_if<std::string>(&v))
    return s->empty() ? BigInt(0) : utils::parse_bigint(*s);
  if (const auto* i = std::get_if<std::int64_t>(&v)) return BigInt(*i);
  // A real loses its fraction, so 2500.75 becomes 2500. Infinity and NaN have no integer value and
  // count as 0.
  if (const auto* d = std::get_if<double>(&v))
    return std::isfinite(*d) ? utils::truncate_to_bigint(*d) : BigInt(0);
  return 0;
}

Bytes hash_member(const core::fields::Reader& r, std::string_view key, bool required) {
  // Only an absent optional member gets the zero filler; one that is present is parsed like a
  // required one. A required member goes straight to the reader, which then deals with its
  // absence.
  if (!required && !r.has(key)) return Bytes(kHashSize, 0);
  return r.hex(key);
}

}  // namespace

// The parts are joined without lengths or separators, so their order and fixed sizes define the
// input: 8 + 3 * 64 = 200 bytes for full-length hashes. Supply, account count, verified_by and
// finalized are left out, so verifying or finalizing a checkpoint does not change its hash.
Bytes Checkpoint::checkpoint_hash() const {
  Bytes data;
  data.reserve(8 + 3 * kHashSize);
  put_be64(data, height);
  data.insert(data.end(), block_hash.begin(), block_hash.end());
  data.insert(data.end(), state_root.begin(), state_root.end());
  data.insert(data.end(), validator_set_hash.begin(), validator_set_hash.end());
  return crypto::sha512(data);
}

json::Value Checkpoint::to_dict() const {
  json::Object o;
  o.set("height", height);
  o.set("block_hash", utils::to_hex(block_hash));
  o.set("state_root", utils::to_hex(state_root));
  o.set("transactions_root", utils::to_hex(transactions_root));
  o.set("validator_set_hash", utils::to_hex(validator_set_hash));
  o.set("total_supply_at_height", total_supply_at_height);
  o.set("total_accounts", total_accounts);
  o.set("created_at", created_at);
  o.set("verified_by", verified_by);
  o.set("finalized", finalized);
  // Computed anew on each call from the fields above, so it always matches the record being
  // written out.
  o.set("checkpoint_hash", utils::to_hex(checkpoint_hash()));
  return json::Value(std::move(o));
}

// The hash members are read through hash_member, which tells the two required ones from the two
// that may be absent. Supply, counts and the finalized flag fall back to 0 or false.
Checkpoint Checkpoint::from_dict(const json::Value& obj, const utils::Clock& clock) {
  const core::fields::Reader r(obj, "Checkpoint");
  Checkpoint c;
  c.height = r.int64("height");
  c.block_hash = hash_member(r, "block_hash", true);
  c.state_root = hash_member(r, "state_root", true);
  c.transactions_root = hash_member(r, "transactions_root", false);
  c.validator_set_hash = hash_member(r, "validator_set_hash", false);
  c.total_supply_at_height = r.bigint_or("total_supply_at_height", 0);
  c.total_accounts = r.int64_or("total_accounts", 0);
  c.created_at = r.number_or("created_at", 0.0);
  // A missing member also arrives here as 0.0, so absent and zero times are both replaced by the
  // current wall time.
  if (c.created_at == 0.0) c.created_at = clock.wall();
  c.verified_by = r.int64_or("verified_by", 0);
  c.finalized = r.boolean_or("finalized", false);
  return c;
}

// Unlike a checkpoint's hash, snapshot_hash is a stored field written as it was given, not
// computed from the others.
json::Value StateSnapshot::to_dict() const {
  json::Object o;
  o.set("height", height);
  o.set("block_hash", utils::to_hex(block_hash));
  o.set("state_root", utils::to_hex(state_root));
  o.set("accounts_count", accounts_count);
  o.set("contracts_count", contracts_count);
  o.set("snapshot_hash", utils::to_hex(snapshot_hash));
  o.set("size_bytes", size_bytes);
  o.set("created_at", created_at);
  o.set("compressed", compressed);
  return json::Value(std::move(o));
}

// The hashes here have no zero filler: all three are read as required members. Size, creation time
// and the compressed flag are optional.
StateSnapshot StateSnapshot::from_dict(const json::Value& obj, const utils::Clock& clock) {
  const core::fields::Reader r(obj, "StateSnapshot");
  StateSnapshot s;
  s.height = r.int64("height");
  s.block_hash = r.hex("block_hash");
  s.state_root = r.hex("state_root");
  s.accounts_count = r.int64("accounts_count");
  s.contracts_count = r.int64("contracts_count");
  s.snapshot_hash = r.hex("snapshot_hash");
  s.size_bytes = r.int64_or("size_bytes", 0);
  s.created_at = r.number_or("created_at", 0.0);
  if (s.created_at == 0.0) s.created_at = clock.wall();
  s.compressed = r.boolean_or("compressed", false);
  return s;
}

CheckpointManager::CheckpointManager(std::optional<fs::path> db_path,
                                     std::optional<std::string> encryption_password,
                                     const utils::Clock& clock)
    : clock_(clock), db_path_(std::move(db_path)) {
  // The password has to be in place before open_file, which needs it to decrypt. The parameter is
  // taken by value, so the wipe clears this string and not one the caller copied it from.
  if (encryption_password) {
    password_.emplace(utils::as_view(*encryption_password));
    crypto::secure_wipe(*encryption_password);
  }
  if (db_path_) {
    // This order is fixed, since load reads through the connection that open_file sets.
    open_file();
    load();
  }
}

// Defined here because the header only forward-declares Connection, and destroying the unique_ptr
// needs the full type. Destruction closes the connection but does not encrypt; an owner wanting
// the file encrypted calls encrypt_at_rest first.
CheckpointManager::~CheckpointManager() = default;

void CheckpointManager::open_file() {
  fs::path path = *db_path_;
  // With a password but a plain file, the file itself is opened and stays plain until
  // encrypt_at_rest. For an encrypted file, path now names the decrypted working copy, and all
  // later SQL runs on that.
  if (password_ && DatabaseEncryption::is_encrypted(path)) {
    path = DatabaseEncryption::decrypt_file(path, password_text(*password_));
  }
  auto conn = std::make_unique<Connection>(path.string(), SQLITE_OPEN_FULLMUTEX);
  // In this mode commits go to a separate log file first, which is why encrypt_at_rest merges the
  // log before it encrypts.
  conn->exec("PRAGMA journal_mode=WAL");
  conn->exec(kCheckpointSchema);
  // CREATE TABLE IF NOT EXISTS leaves an existing table as it is, so the declared column type has
  // to be looked up to tell whether the table still needs kRebuild.
  Rows cols = conn->run("SELECT type FROM pragma_table_info('checkpoints') WHERE name = ?",
                        {std::string("total_supply")}, false);
  if (!cols.empty() && cols[0].text("type") != "TEXT") conn->exec(kRebuild);
  // Ends a transaction that is still open, so that later saves do not become part of it.
  if (conn->in_transaction()) conn->exec("COMMIT");
  // The members are set only after every step has succeeded; an exception earlier leaves conn_
  // null and closes the local connection.
  conn_ = std::move(conn);
  active_path_ = path;
}

void CheckpointManager::load() {
  Rows rows = conn_->run(
      "SELECT height, block_hash, state_root, transactions_root, validator_set_hash, "
      "total_supply, total_accounts, created_at, verified_by, finalized FROM checkpoints "
      "ORDER BY height ASC",
      {}, false);
  std::lock_guard<std::mutex> lock(mu_);
  // Fills the map and raises the latest height from the rows. An empty table leaves that height at
  // 0, and latest_checkpoint then finds no record there.
  for (const Row& r : rows) {
    Checkpoint c;
    c.height = r.integer("height");
    c.block_hash = r.blob("block_hash");
    c.state_root = r.blob("state_root");
    c.transactions_root = r.blob("transactions_root");
    c.validator_set_hash = r.blob("validator_set_hash");
    c.total_supply_at_height = supply_of(r["total_supply"]);
    // The counters and the finalized flag have defaults but no NOT NULL, so a row may hold null in
    // them; null is read as 0 or false. The hashes and created_at are declared NOT NULL and need
    // no such test.
    c.total_accounts = r.is_null("total_accounts") ? 0 : r.integer("total_accounts");
    c.created_at = r.real("created_at");
    c.verified_by = r.is_null("verified_by") ? 0 : r.integer("verified_by");
    c.finalized = !r.is_null("finalized") && r.integer("finalized") != 0;
    latest_checkpoint_height_ = std::max(latest_checkpoint_height_, c.height);
    checkpoints_.insert_or_assign(c.height, std::move(c));
  }
  checkpoints_logger().info(utils::strprintf("Loaded %zu checkpoints from database", rows.size()));
}

// True for 0, 10000 and 20000, false for 9999. The sign test is needed because -10000 % 10000 is
// also 0. create_checkpoint does not apply this rule itself, so callers ask first.
bool CheckpointManager::should_create_checkpoint(std::int64_t height) {
  return height == 0 || (height > 0 && height % kCheckpointInterval == 0);
}

// Unlike checkpoints, height 0 does not qualify: the first snapshot height is 100000.
bool CheckpointManager::should_create_snapshot(std::int64_t height) {
  return height > 0 && height % kSnapshotInterval == 0;
}

void CheckpointManager::save(const Checkpoint& c) {
  // No connection means a memory-only manager or one already closed, and the change then stays in
  // the map alone.
  if (!conn_) return;
  // Replaces the whole row for the height, so the record passed in must be complete. The supply is
  // written as decimal text, which keeps totals beyond 64 bits exact.
  conn_->run(
      "INSERT OR REPLACE INTO checkpoints (height, block_hash, state_root, transactions_root, "
      "validator_set_hash, total_supply, total_accounts, created_at, verified_by, finalized) "
      "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
      {c.height, c.block_hash, c.state_root, c.transactions_root, c.validator_set_hash,
       utils::to_string(c.total_supply_at_height), c.total_accounts, c.created_at, c.verified_by,
       std::int64_t{c.finalized ? 1 : 0}},
      false);
}

Checkpoint CheckpointManager::create_checkpoint(std::int64_t height, ByteView block_hash,
                                                ByteView state_root, ByteView transactions_root,
                                                ByteView validator_set_hash,
                                                const BigInt& total_supply,
                                                std::int64_t total_accounts) {
  // Starts from a fresh record, so creating a checkpoint again at the same height also resets
  // verified_by to 0 and finalized to false.
  Checkpoint c;
  c.height = height;
  c.block_hash = Bytes(block_hash.begin(), block_hash.end());
  c.state_root = Bytes(state_root.begin(), state_root.end());
  c.transactions_root = zeros_if_empty(transactions_root);
  c.validator_set_hash = zeros_if_empty(validator_set_hash);
  c.total_supply_at_height = total_supply;
  c.total_accounts = total_accounts;
  c.created_at = clock_.wall();
  {
    // The map, the latest height and the row change under one lock, so readers never see one
    // without the other. The lock ends with this block, before the logging.
    std::lock_guard<std::mutex> lock(mu_);
    checkpoints_.insert_or_assign(height, c);
    // Recording a lower height does not move the latest one back: after 20000, adding 10000 leaves
    // it at 20000.
    latest_checkpoint_height_ = std::max(latest_checkpoint_height_, height);
    save(c);
  }
  checkpoints_logger().info(
      utils::strprintf("Checkpoint created at height %lld", static_cast<long long>(height)));
  return c;
}

bool CheckpointManager::verify_checkpoint(std::int64_t height, ByteView /*validator_address*/) {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = checkpoints_.find(height);
  // An unknown height returns false and writes nothing. Otherwise the record changes in memory
  // first and is then saved whole, so an error from save reaches the caller with the new count
  // already in the map.
  if (it == checkpoints_.end()) return false;
  it->second.verified_by += 1;
  save(it->second);
  return true;
}

bool CheckpointManager::finalize_checkpoint(std::int64_t height) {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = checkpoints_.find(height);
  if (it == checkpoints_.end()) return false;
  // Setting the flag again is harmless. Within this class only create_checkpoint at the same
  // height clears it.
  it->second.finalized = true;
  save(it->second);
  return true;
}

StateSnapshot CheckpointManager::register_snapshot(std::int64_t height, ByteView block_hash,
                                                   ByteView state_root, std::int64_t accounts_count,
                                                   std::int64_t contracts_count,
                                                   ByteView snapshot_hash,
                                                   std::int64_t size_bytes) {
  StateSnapshot s;
  s.height = height;
  s.block_hash = Bytes(block_hash.begin(), block_hash.end());
  s.state_root = Bytes(state_root.begin(), state_root.end());
  s.accounts_count = accounts_count;
  s.contracts_count = contracts_count;
  s.snapshot_hash = Bytes(snapshot_hash.begin(), snapshot_hash.end());
  s.size_bytes = size_bytes;
  s.created_at = clock_.wall();
  {
    // Only memory is updated, with no call to save, and load restores no snapshots, so after a
    // restart the map is empty and the latest snapshot height is 0 again.
    std::lock_guard<std::mutex> lock(mu_);
    snapshots_.insert_or_assign(height, s);
    latest_snapshot_height_ = std::max(latest_snapshot_height_, height);
  }
  checkpoints_logger().info(
      utils::strprintf("Snapshot registered at height %lld (%lld accounts, %lld bytes)",
                       static_cast<long long>(height), static_cast<long long>(accounts_count),
                       static_cast<long long>(size_bytes)));
  return s;
}

// Returns a copy made under the lock, so the caller can go on using it while other threads change
// or replace the record. The other lookups do the same.
std::optional<Checkpoint> CheckpointManager::get_checkpoint(std::int64_t height) const {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = checkpoints_.find(height);
  if (it == checkpoints_.end()) return std::nullopt;
  return it->second;
}

std::optional<StateSnapshot> CheckpointManager::get_snapshot(std::int64_t height) const {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = snapshots_.find(height);
  if (it == snapshots_.end()) return std::nullopt;
  return it->second;
}

std::optional<Checkpoint> CheckpointManager::latest_checkpoint() const {
  std::lock_guard<std::mutex> lock(mu_);
  // Height 0 is both the starting value and a valid checkpoint height, so the map lookup decides:
  // an empty map gives none, a checkpoint at 0 is returned.
  auto it = checkpoints_.find(latest_checkpoint_height_);
  if (it == checkpoints_.end()) return std::nullopt;
  return it->second;
}

std::optional<StateSnapshot> CheckpointManager::latest_snapshot() const {
  std::lock_guard<std::mutex> lock(mu_);
  // Here 0 stands for no snapshot, in line with should_create_snapshot, which refuses that height.
  if (latest_snapshot_height_ == 0) return std::nullopt;
  auto it = snapshots_.find(latest_snapshot_height_);
  if (it == snapshots_.end()) return std::nullopt;
  return it->second;
}

std::optional<Checkpoint> CheckpointManager::latest_finalized_checkpoint() const {
  std::lock_guard<std::mutex> lock(mu_);
  // The map is sorted by height, so walking it backwards meets the highest finalized record first.
  // With 10000 finalized and 20000 not, the result is 10000.
  for (auto it = checkpoints_.rbegin(); it != checkpoints_.rend(); ++it) {
    if (it->second.finalized) return it->second;
  }
  return std::nullopt;
}

// Must not take mu_ itself: both lookups lock it, and std::mutex cannot be locked twice by one
// thread. A finalized checkpoint wins over a higher one that is not finalized.
std::pair<std::int64_t, std::optional<Bytes>> CheckpointManager::get_sync_start_point() const {
  if (auto f = latest_finalized_checkpoint()) return {f->height, f->state_root};
  if (auto l = latest_checkpoint()) return {l->height, l->state_root};
  return {0, std::nullopt};
}

json::Value CheckpointManager::get_all_checkpoints() const {
  std::lock_guard<std::mutex> lock(mu_);
  json::Array a;
  // The hash of every checkpoint is recomputed by to_dict while the lock is held, so the time
  // spent here grows with their number.
  for (const auto& [h, c] : checkpoints_) a.push_back(c.to_dict());
  return json::Value(std::move(a));
}

json::Value CheckpointManager::get_all_snapshots() const {
  std::lock_guard<std::mutex> lock(mu_);
  json::Array a;
  for (const auto& [h, s] : snapshots_) a.push_back(s.to_dict());
  return json::Value(std::move(a));
}

// Looks at heights only and compares no hashes or roots. The walk is in ascending order and stops
// at the lowest bad height: 15000 leaves a remainder of 5000 and returns false.
bool CheckpointManager::validate_checkpoint_chain() const {
  std::lock_guard<std::mutex> lock(mu_);
  for (const auto& [h, c] : checkpoints_) {
    if (h != 0 && h % kCheckpointInterval != 0) {
      checkpoints_logger().warning(
          utils::strprintf("Invalid checkpoint height: %lld", static_cast<long long>(h)));
      return false;
    }
  }
  return true;
}

// From here on save does nothing. The active path is kept, so encrypt_at_rest can still be called
// afterwards.
void CheckpointManager::close() {
  std::lock_guard<std::mutex> lock(mu_);
  conn_.reset();
}

// The steps depend on their order: merge the log, close the connection, then encrypt. The lock is
// held throughout, so no checkpoint can be saved in between.
void CheckpointManager::encrypt_at_rest() {
  std::lock_guard<std::mutex> lock(mu_);
  if (!password_ || !db_path_ || !active_path_) return;
  if (conn_) {
    try {
      // Moves the rows still in the log into the database file and empties the log; without it,
      // the newest checkpoints could be missing from the file that gets encrypted. A failure is
      // only logged, and SQLite also attempts this merge when the last connection closes.
      conn_->exec("PRAGMA wal_checkpoint(TRUNCATE)");
    } catch (const std::exception& e) {
      checkpoints_logger().debug(
          utils::strprintf("WAL checkpoint failed during encrypt_at_rest: %s", e.what()));
    }
    conn_.reset();
  }
  // A returned value is the path of a working copy that could not be deleted, which is logged
  // without failing the call. If encrypting throws, active_path_ still names the working copy, but
  // the connection is already closed.
  if (auto not_removed = DatabaseEncryption::encrypt_at_rest(*db_path_, *active_path_,
                                                             password_text(*password_))) {
    checkpoints_logger().debug(
        utils::strprintf("Could not remove decrypted temp file: %s", not_removed->c_str()));
  }
  active_path_ = *db_path_;
}

json::Value CheckpointManager::get_stats() const {
  std::lock_guard<std::mutex> lock(mu_);
  std::int64_t finalized = 0;
  // Counted by walking the map on each call, as no running total is kept.
  for (const auto& [h, c] : checkpoints_) finalized += c.finalized ? 1 : 0;
  json::Object o;
  o.set("total_checkpoints", static_cast<std::int64_t>(checkpoints_.size()));
  o.set("finalized_checkpoints", finalized);
  o.set("total_snapshots", static_cast<std::int64_t>(snapshots_.size()));
  // Reads 0 both when there is no checkpoint and when the only one is at height 0;
  // total_checkpoints tells the two apart.
  o.set("latest_checkpoint_height", latest_checkpoint_height_);
  o.set("latest_snapshot_height", latest_snapshot_height_);
  o.set("checkpoint_interval", kCheckpointInterval);
  o.set("snapshot_interval", kSnapshotInterval);
  // Tells that a password was given, not that the file on disk is encrypted at this moment.
  o.set("encrypted", password_.has_value());
  return json::Value(std::move(o));
}

}  // namespace tessaron::storage
