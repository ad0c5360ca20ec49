/*
 * Turns a block's registry changes into bytes, keeps them in a table keyed by height, and holds a
 * separate in-memory log of recently applied changes. put encodes and up_to decodes, so the two
 * codec functions must change together, with a new version byte when the layout moves. The table
 * serves replay from the start of the chain, while the log serves undoing recent blocks and is
 * lost with the process. Both tie a height to a block hash, because competing blocks can share a
 * height.
 */
#include "chain/registry_log.h"

#include <algorithm>
#include <stdexcept>
#include <string>

#include "chain/record_bytes.h"
#include "utils/numeric.h"

namespace tessaron::chain {

using utils::Bytes;
using utils::ByteView;

namespace {

constexpr std::uint8_t kVersion = 1;
constexpr std::uint8_t kStake = 1;
constexpr std::uint8_t kUnstake = 2;

constexpr const char* kDamaged = "Damaged block registry record";

[[noreturn]] void damaged() { throw std::runtime_error(kDamaged); }

using record_bytes::put_u32;

}  // namespace

Bytes encode_registry_changes(std::span<const RegistryChange> changes) {
  Bytes out;
  out.push_back(kVersion);
  put_u32(out, changes.size());
  for (const RegistryChange& c : changes) {
    out.push_back(c.kind == RegistryChange::Kind::Stake ? kStake : kUnstake);
    out.insert(out.end(), c.public_key.begin(), c.public_key.end());
    // Decimal text has no fixed width, so the length prefix tells the decoder where the amount
    // ends.
    const std::string amount = utils::to_string(c.amount);
    put_u32(out, amount.size());
    out.insert(out.end(), amount.begin(), amount.end());
  }
  return out;
}

std::vector<RegistryChange> decode_registry_changes(ByteView bytes) {
  record_bytes::Reader r(bytes, kDamaged);
  if (r.byte() != kVersion) damaged();
  const std::size_t n = r.u32();
  // The smallest entry is a kind byte, the key, a four-byte length and one digit. With a 32-byte
  // key that is 38 bytes, so 100 bytes left allow a count of at most 2. Checking this before
  // reserve keeps a damaged count from asking for a huge allocation.
  constexpr std::size_t kMinEntry = 1 + crypto::PublicKey::size() + 4 + 1;
  if (n > r.remaining() / kMinEntry) damaged();
  std::vector<RegistryChange> changes;
  changes.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    RegistryChange c;
    const std::uint8_t kind = r.byte();
    if (kind != kStake && kind != kUnstake) damaged();
    c.kind = kind == kStake ? RegistryChange::Kind::Stake : RegistryChange::Kind::Unstake;
    std::optional<crypto::PublicKey> key =
        crypto::PublicKey::from_bytes(r.take(crypto::PublicKey::size()));
    if (!key) damaged();
    c.public_key = *key;
    const ByteView digits = r.take(r.u32());
    // Only one to 80 plain digits pass, so a sign, a space or an empty amount is refused before
    // parse_bigint sees it.
    if (digits.empty() || digits.size() > 80 ||
        !std::all_of(digits.begin(), digits.end(),
                     [](std::uint8_t d) { return d >= '0' && d <= '9'; })) {
      damaged();
    }
    c.amount = utils::parse_bigint(std::string(digits.begin(), digits.end()));
    changes.push_back(std::move(c));
  }
  // Bytes left after the last counted entry also mark the record as damaged.
  if (!r.done()) damaged();
  return changes;
}

RegistryChangeStore::RegistryChangeStore(storage::Database& db) : db_(db) {
  if (db_.read_only()) return;
  db_.execute(
      "CREATE TABLE IF NOT EXISTS block_registry_changes (height INTEGER PRIMARY KEY, block_hash "
      "TEXT NOT NULL, block_time REAL NOT NULL, changes BLOB NOT NULL)");
}

void RegistryChangeStore::put(std::int64_t height, ByteView block_hash, core::Timestamp block_time,
                              std::span<const RegistryChange> changes) {
  // An older row at this height stays as it is in this case; erase_from is what removes it.
  if (changes.empty()) return;
  db_.execute(
      "INSERT OR REPLACE INTO block_registry_changes (height, block_hash, block_time, changes) "
      "VALUES (?, ?, ?, ?)",
      {height, utils::to_hex(block_hash), block_time.seconds(), encode_registry_changes(changes)});
}

void RegistryChangeStore::erase_from(std::int64_t height) {
  db_.execute("DELETE FROM block_registry_changes WHERE height >= ?", {height});
}

std::vector<BlockRegistryChanges> RegistryChangeStore::up_to(std::int64_t height) {
  // A read-only open skips the table's creation, so the select below could otherwise fail on a
  // missing table.
  const storage::Rows exists = db_.execute(
      "SELECT name FROM sqlite_master WHERE type = 'table' AND name = 'block_registry_changes'");
  if (exists.empty()) return {};
  std::vector<BlockRegistryChanges> out;
  for (const auto& row : db_.execute(
           "SELECT height, block_hash, block_time, changes FROM block_registry_changes WHERE "
           "height <= ? ORDER BY height",
           {height})) {
    BlockRegistryChanges b;
    b.height = row.integer("height");
    if (!utils::try_from_hex(row.text("block_hash"), b.block_hash)) damaged();
    b.block_time = row.real("block_time");
    b.changes = decode_registry_changes(row.blob("changes"));
    out.push_back(std::move(b));
  }
  return out;
}

// Entries at or above the new height go first, even when applied is empty, which keeps the deque
// strictly ascending. The front is then trimmed: with depth 100, recording height 500 drops
// heights below 400 and keeps 400 itself.
void AppliedRegistryLog::record(std::int64_t height, ByteView block_hash,
                                std::vector<AppliedRegistryChange> applied) {
  while (!entries_.empty() && entries_.back().height >= height) entries_.pop_back();
  if (!applied.empty()) {
    entries_.push_back(
        Entry{height, Bytes(block_hash.begin(), block_hash.end()), std::move(applied)});
  }
  while (!entries_.empty() && entries_.front().height < height - depth_) entries_.pop_front();
}

std::vector<AppliedRegistryChange> AppliedRegistryLog::take(std::int64_t height,
                                                            ByteView block_hash) {
  for (auto it = entries_.begin(); it != entries_.end(); ++it) {
    // Height alone is not enough: a different block at the same height must not receive these
    // changes.
    if (it->height == height && std::equal(it->block_hash.begin(), it->block_hash.end(),
                                           block_hash.begin(), block_hash.end())) {
      // Moved out before erase, which destroys the entry.
      std::vector<AppliedRegistryChange> applied = std::move(it->applied);
      entries_.erase(it);
      return applied;
    }
  }
  return {};
}

}  // namespace tessaron::chain
