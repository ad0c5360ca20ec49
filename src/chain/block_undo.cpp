/*
 * Turns a block's undo data into a versioned byte record and back, and keeps the records in a
 * database table by height. Encoder and decoder must agree on the layout: accounts, code, then
 * slots, each list led by its count. Storing a record also drops old heights, and loading one
 * decodes it only if the block hash matches.
 */
#include "chain/block_undo.h"

#include <stdexcept>
#include <string>

#include "chain/record_bytes.h"
#include "crypto/types.h"
#include "utils/json.h"

namespace tessaron::chain {

namespace json = utils::json;
using utils::Bytes;
using utils::ByteView;

namespace {

constexpr std::uint8_t kVersion = 1;

constexpr const char* kDamaged = "Damaged block undo record";

using record_bytes::patch_u32;
using record_bytes::put_field;
using record_bytes::put_u32;

}  // namespace

Bytes encode_undo(const core::StateUndo& undo) {
  Bytes out;
  out.push_back(kVersion);
  put_u32(out, undo.accounts.size());
  for (const auto& [address, account] : undo.accounts) {
    put_field(out, address);
    // The presence byte keeps an absent account, a lone 0, apart from one whose bytes follow.
    out.push_back(account ? 1 : 0);
    if (account) {
      // The canonical bytes of its object form, written in place.
      const std::size_t at = out.size();
      // Holds the length's place until the account is written; the 4 subtracted below is this
      // field itself, so 120 account bytes store 120, not 124.
      put_u32(out, 0);
      account->append_canonical(out);
      patch_u32(out, at, out.size() - at - 4);
    }
  }
  put_u32(out, undo.code.size());
  for (const auto& [hash, code] : undo.code) {
    put_field(out, hash);
    out.push_back(code ? 1 : 0);
    if (code) put_field(out, *code);
  }
  put_u32(out, undo.slots.size());
  for (const core::StateUndo::Slot& s : undo.slots) {
    put_field(out, s.address);
    put_field(out, s.key);
    out.push_back(s.value ? 1 : 0);
    if (s.value) put_field(out, s.value->view());
  }
  return out;
}

core::StateUndo decode_undo(ByteView bytes) {
  record_bytes::Reader r(bytes, kDamaged);
  if (r.byte() != kVersion) r.fail();
  core::StateUndo undo;
  try {
    // An entry takes at least 5 bytes: a 4-byte address length and the presence byte.
    for (std::size_t n = r.count(5); n > 0; --n) {
      Bytes address = r.field();
      std::optional<Bytes> text = r.optional_field();
      std::optional<core::Account> account;
      if (text) account = core::Account::from_dict(json::from_json_bytes(*text));
      if (account && account->address != address) r.fail();
      undo.accounts.emplace_back(std::move(address), std::move(account));
    }
    for (std::size_t n = r.count(5); n > 0; --n) {
      const auto hash = r.fixed<crypto::Hash>();
      undo.code.emplace_back(hash, r.optional_field());
    }
    // At least 9 bytes here: two 4-byte lengths and the presence byte.
    for (std::size_t n = r.count(9); n > 0; --n) {
      const auto address = r.fixed<crypto::Address>();
      const auto key = r.fixed<core::StorageWord>();
      undo.slots.push_back({address, key, r.optional_fixed<core::StorageWord>()});
    }
  } catch (const std::runtime_error&) {
    // Must stand before the broader handler, which would otherwise catch these too.
    throw;
  } catch (const std::exception&) {
    r.fail();  // an account form the reader refuses
  }
  if (!r.done()) r.fail();
  return undo;
}

UndoStore::UndoStore(storage::Database& db) : db_(db) {
  if (db_.read_only()) return;
  db_.execute(
      "CREATE TABLE IF NOT EXISTS block_undo (height INTEGER PRIMARY KEY, block_hash TEXT NOT "
      "NULL, undo BLOB NOT NULL)");
}

void UndoStore::put(std::int64_t height, ByteView block_hash, const core::StateUndo& undo,
                    std::int64_t keep) {
  db_.execute("INSERT OR REPLACE INTO block_undo (height, block_hash, undo) VALUES (?, ?, ?)",
              {height, utils::to_hex(block_hash), encode_undo(undo)});
  // Height 100 with keep 10 deletes up to 90 and leaves 91 to 100.
  db_.execute("DELETE FROM block_undo WHERE height <= ?", {height - keep});
}

std::optional<core::StateUndo> UndoStore::get(std::int64_t height, ByteView block_hash) {
  storage::Rows rows =
      db_.execute("SELECT block_hash, undo FROM block_undo WHERE height = ?", {height});
  // Another block at the same height counts as no record.
  if (rows.empty() || rows[0].text("block_hash") != utils::to_hex(block_hash)) return std::nullopt;
  return decode_undo(rows[0].blob("undo"));
}

std::int64_t UndoStore::count() {
  return db_.execute("SELECT COUNT(*) AS n FROM block_undo")[0].integer("n");
}

}  // namespace tessaron::chain
