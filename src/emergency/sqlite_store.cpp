/*
 * Stores the controller's state, its event log and the multi-signature actions in three SQLite
 * tables. The writing methods go through transact, so one called alone commits by itself, while
 * one called inside an outer transact becomes part of that transaction. This lets an action's
 * executed mark and the controller's transition be committed as one. Loading checks state, type
 * and status numbers, keys and JSON, and throws on a bad value instead of skipping the row.
 */
#include "emergency/sqlite_store.h"

#include <algorithm>
#include <cstdint>
#include <exception>
#include <limits>
#include <stdexcept>
#include <utility>

#include "crypto/types.h"
#include "utils/json.h"
#include "utils/sqlite.h"

namespace tessaron::emergency {

namespace {

using utils::sqlite::Connection;
using utils::sqlite::Params;
using utils::sqlite::Row;
using utils::sqlite::Rows;

// One row for the controller; events and actions keep their order in `seq`.
// Signatures are 96-byte entries (key, signature) in signing order.
constexpr const char* kSchema = R"sql(
CREATE TABLE IF NOT EXISTS emergency_controller (
  id INTEGER PRIMARY KEY CHECK (id = 1),
  state INTEGER NOT NULL,
  since REAL NOT NULL,
  reason TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS emergency_events (
  seq INTEGER PRIMARY KEY AUTOINCREMENT,
  timestamp REAL NOT NULL,
  old_state INTEGER NOT NULL,
  new_state INTEGER NOT NULL,
  reason TEXT NOT NULL,
  triggered_by TEXT NOT NULL,
  block_height INTEGER NOT NULL,
  metadata TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS emergency_actions (
  seq INTEGER PRIMARY KEY AUTOINCREMENT,
  action_id TEXT NOT NULL UNIQUE,
  action_type INTEGER NOT NULL,
  params TEXT NOT NULL,
  proposer BLOB NOT NULL,
  signatures BLOB NOT NULL,
  created_at REAL NOT NULL,
  executed_at REAL,
  status INTEGER NOT NULL
);
)sql";

// 32 bytes of key and 64 of signature make 96; pack_signatures and action_of must agree on this
// layout.
constexpr std::size_t kEntry = crypto::PublicKey::size() + crypto::Signature::size();

// SQLite integers are signed 64-bit. An unclamped huge count would turn negative, and SQLite
// treats a negative OFFSET as 0, which would make the trim in append_event delete every event.
std::int64_t count_param(std::size_t n) {
  constexpr auto kMax = static_cast<std::size_t>(std::numeric_limits<std::int64_t>::max());
  return static_cast<std::int64_t>(std::min(n, kMax));
}

[[noreturn]] void damaged(const std::string& what) {
  throw std::runtime_error("emergency store damaged: " + what);
}

NetworkState state_of(std::int64_t v) {
  const auto s = state_from_int(v);
  if (!s) damaged("unknown network state " + std::to_string(v));
  return *s;
}

// Parse errors are swallowed so that broken text and valid JSON of another kind end in the same
// "damaged" error.
utils::json::Object object_of(const std::string& text, const char* what) {
  try {
    utils::json::Value v = utils::json::from_json(text);
    if (v.is_object()) return std::move(v.as_object());
  } catch (const std::exception&) {
  }
  damaged(std::string(what) + " is not a JSON object");
}

// Entries keep signing order, key before signature; three signatures give 288 bytes.
utils::Bytes pack_signatures(const PendingAction& a) {
  utils::Bytes out;
  out.reserve(a.signatures.size() * kEntry);
  for (const auto& [key, sig] : a.signatures) {
    out.insert(out.end(), key.begin(), key.end());
    out.insert(out.end(), sig.begin(), sig.end());
  }
  return out;
}

// The monotonic creation time has no column, so it stays unset in the result.
PendingAction action_of(const Row& r) {
  PendingAction a;
  a.action_id = r.text("action_id");
  const auto type = action_from_int(r.integer("action_type"));
  const auto status = action_status_from_int(r.integer("status"));
  const auto proposer = crypto::PublicKey::from_bytes(r.blob("proposer"));
  const utils::Bytes& sigs = r.blob("signatures");
  // This check must come before the dereferences below. A blob length that is not a multiple of 96
  // means a cut entry, and the loop would read past its end.
  if (!type || !status || !proposer || sigs.size() % kEntry != 0) {
    damaged("action " + a.action_id);
  }
  a.action_type = *type;
  a.status = *status;
  a.proposer = *proposer;
  a.params = object_of(r.text("params"), "action parameters");
  // A 192-byte blob gives entries at 0 and 96; an empty one gives no signatures.
  for (std::size_t i = 0; i < sigs.size(); i += kEntry) {
    const utils::ByteView entry(sigs.data() + i, kEntry);
    a.signatures.emplace_back(
        *crypto::PublicKey::from_bytes(entry.first(crypto::PublicKey::size())),
        *crypto::Signature::from_bytes(entry.last(crypto::Signature::size())));
  }
  a.created_at = r.real("created_at");
  if (!r.is_null("executed_at")) a.executed_at = r.real("executed_at");
  return a;
}

}  // namespace

SqliteEmergencyStore::SqliteEmergencyStore(const std::string& path)
    : conn_(std::make_unique<Connection>(path)) {
  // A halt must survive a power cut as well as a restart: full sync.
  conn_->exec("PRAGMA journal_mode=WAL");
  // In WAL mode the NORMAL level may lose the latest commits on a power failure; FULL syncs the
  // log at each commit.
  conn_->exec("PRAGMA synchronous=FULL");
  // Runs at every start; IF NOT EXISTS leaves existing tables and their rows alone.
  conn_->exec(kSchema);
}

// Defaulted here, where Connection is a complete type, as deleting it through the unique_ptr
// requires.
SqliteEmergencyStore::~SqliteEmergencyStore() = default;

// Gives nullopt when no state has been written yet, which is different from a damaged row: that
// throws.
std::optional<EmergencyStore::ControllerRow> SqliteEmergencyStore::load_controller() {
  const Rows rows =
      conn_->run("SELECT state, since, reason FROM emergency_controller WHERE id = 1", {}, false);
  if (rows.empty()) return std::nullopt;
  const Row& r = rows.front();
  return ControllerRow{state_of(r.integer("state")), r.real("since"), r.text("reason")};
}

// With seq 1 to 5 and newest at 3, the inner query picks 5, 4, 3 and the outer one returns 3, 4,
// 5.
std::vector<EmergencyEvent> SqliteEmergencyStore::load_events(std::size_t newest) {
  // The newest rows, read back oldest first.
  const Rows rows = conn_->run(
      "SELECT * FROM (SELECT seq, timestamp, old_state, new_state, reason, triggered_by, "
      "block_height, metadata FROM emergency_events ORDER BY seq DESC LIMIT ?) ORDER BY seq",
      {count_param(newest)}, false);
  std::vector<EmergencyEvent> out;
  out.reserve(rows.size());
  for (const Row& r : rows) {
    EmergencyEvent e;
    e.timestamp = r.real("timestamp");
    e.old_state = state_of(r.integer("old_state"));
    e.new_state = state_of(r.integer("new_state"));
    e.reason = r.text("reason");
    e.triggered_by = r.text("triggered_by");
    e.block_height = r.integer("block_height");
    e.metadata = object_of(r.text("metadata"), "event metadata");
    out.push_back(std::move(e));
  }
  return out;
}

// Ordering by seq gives creation order, because put_action keeps an action's seq when it updates
// the row.
std::vector<PendingAction> SqliteEmergencyStore::load_actions() {
  const Rows rows = conn_->run(
      "SELECT action_id, action_type, params, proposer, signatures, created_at, executed_at, "
      "status FROM emergency_actions ORDER BY seq",
      {}, false);
  std::vector<PendingAction> out;
  out.reserve(rows.size());
  for (const Row& r : rows) out.push_back(action_of(r));
  return out;
}

void SqliteEmergencyStore::transact(const std::function<void()>& writes) {
  // A nested call neither commits nor rolls back; its exception has to reach the outermost call. A
  // caller that swallowed it would let the outer transaction commit a partial write.
  if (depth_ > 0) {
    writes();
    return;
  }
  // IMMEDIATE takes the write lock at once, so a busy database fails before any write runs. It
  // stands before the depth_ increment, so that failure leaves depth_ at 0.
  conn_->exec("BEGIN IMMEDIATE");
  ++depth_;
  try {
    writes();
    // Inside the try, so a failed COMMIT is rolled back as well.
    conn_->exec("COMMIT");
  } catch (...) {
    --depth_;
    // SQLite ends the transaction itself on some errors, and a ROLLBACK would then fail.
    if (conn_->in_transaction()) {
      try {
        conn_->exec("ROLLBACK");
      } catch (const std::exception&) {
        // The connection rolls back by itself when it cannot go on.
      }
    }
    // Rethrows the first error, which MultiSigManager::persist turns into false.
    throw;
  }
  --depth_;
}

void SqliteEmergencyStore::put_action(const PendingAction& a) {
  Params params{a.action_id,
                static_cast<std::int64_t>(a.action_type),
                utils::json::to_json_compact(utils::json::Value(a.params)),
                a.proposer.to_bytes(),
                pack_signatures(a),
                a.created_at,
                std::monostate{},
                static_cast<std::int64_t>(a.status)};
  // Index 6 is executed_at, counted from 0 in the column order of the INSERT; it stays NULL until
  // the action has run.
  if (a.executed_at) params[6] = *a.executed_at;
  transact([&] {
    // An upsert rather than INSERT OR REPLACE: replacing would delete the row and give it a new
    // seq, moving a signed action to the end of the load order.
    conn_->run(
        "INSERT INTO emergency_actions (action_id, action_type, params, proposer, signatures, "
        "created_at, executed_at, status) VALUES (?, ?, ?, ?, ?, ?, ?, ?) "
        "ON CONFLICT(action_id) DO UPDATE SET action_type = excluded.action_type, "
        "params = excluded.params, proposer = excluded.proposer, "
        "signatures = excluded.signatures, created_at = excluded.created_at, "
        "executed_at = excluded.executed_at, status = excluded.status",
        params, false);
  });
}

// The fixed id 1 means that each write replaces the single row.
void SqliteEmergencyStore::put_controller(const ControllerRow& row) {
  transact([&] {
    conn_->run(
        "INSERT OR REPLACE INTO emergency_controller (id, state, since, reason) "
        "VALUES (1, ?, ?, ?)",
        {static_cast<std::int64_t>(row.state), row.since, row.reason}, false);
  });
}

void SqliteEmergencyStore::append_event(const EmergencyEvent& e, std::size_t keep_newest) {
  transact([&] {
    conn_->run(
        "INSERT INTO emergency_events (timestamp, old_state, new_state, reason, triggered_by, "
        "block_height, metadata) VALUES (?, ?, ?, ?, ?, ?, ?)",
        {e.timestamp, static_cast<std::int64_t>(e.old_state),
         static_cast<std::int64_t>(e.new_state), e.reason, e.triggered_by, e.block_height,
         utils::json::to_json_compact(utils::json::Value(e.metadata))},
        false);
    // With keep_newest at 3 and seq 1 to 5, OFFSET 3 skips 5, 4 and 3 and yields 2, so 1 and 2 go.
    // With three rows or fewer the subquery is NULL, the comparison is not true and nothing is
    // deleted.
    conn_->run(
        "DELETE FROM emergency_events WHERE seq <= "
        "(SELECT seq FROM emergency_events ORDER BY seq DESC LIMIT 1 OFFSET ?)",
        {count_param(keep_newest)}, false);
  });
}

}  // namespace tessaron::emergency
