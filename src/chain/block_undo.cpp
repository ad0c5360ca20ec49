#include "chain/block_undo.h"

#include <stdexcept>
#include <string>

#include "crypto/types.h"
#include "utils/json.h"

namespace tessaron::chain {

namespace json = utils::json;
using utils::Bytes;
using utils::ByteView;

namespace {

constexpr std::uint8_t kVersion = 1;

void put_u32(Bytes& out, std::size_t n) {
  if (n > 0xffffffffu) throw std::length_error("undo field too long");
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(n >> shift));
}

void put_field(Bytes& out, ByteView field) {
  put_u32(out, field.size());
  out.insert(out.end(), field.begin(), field.end());
}

class Reader {
 public:
  explicit Reader(ByteView b) : b_(b) {}
  std::uint8_t byte() {
    need(1);
    return b_[pos_++];
  }
  std::size_t u32() {
    need(4);
    std::size_t n = 0;
    for (int i = 0; i < 4; ++i) n = (n << 8) | b_[pos_++];
    return n;
  }
  Bytes field() {
    const std::size_t n = u32();
    need(n);
    Bytes out(b_.begin() + static_cast<std::ptrdiff_t>(pos_),
              b_.begin() + static_cast<std::ptrdiff_t>(pos_ + n));
    pos_ += n;
    return out;
  }
  std::optional<Bytes> optional_field() {
    const std::uint8_t flag = byte();
    if (flag > 1) fail();
    if (flag == 0) return std::nullopt;
    return field();
  }
  // A field of exactly T's size (a code hash, a contract address, a word).
  template <typename T>
  T fixed() {
    std::optional<T> v = T::from_bytes(field());
    if (!v) fail();
    return *v;
  }
  template <typename T>
  std::optional<T> optional_fixed() {
    const std::uint8_t flag = byte();
    if (flag > 1) fail();
    if (flag == 0) return std::nullopt;
    return fixed<T>();
  }
  // A count of entries of at least `min_entry` bytes each.
  std::size_t count(std::size_t min_entry) {
    const std::size_t n = u32();
    if (n > (b_.size() - pos_) / min_entry) fail();
    return n;
  }
  bool done() const { return pos_ == b_.size(); }
  [[noreturn]] static void fail() { throw std::runtime_error("Damaged block undo record"); }

 private:
  void need(std::size_t n) const {
    if (n > b_.size() - pos_) fail();
  }
  ByteView b_;
  std::size_t pos_ = 0;
};

}  // namespace

Bytes encode_undo(const core::StateUndo& undo) {
  Bytes out;
  out.push_back(kVersion);
  put_u32(out, undo.accounts.size());
  for (const auto& [address, account] : undo.accounts) {
    put_field(out, address);
    out.push_back(account ? 1 : 0);
    if (account) put_field(out, json::to_json_bytes(account->to_dict()));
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
  Reader r(bytes);
  if (r.byte() != kVersion) Reader::fail();
  core::StateUndo undo;
  try {
    for (std::size_t n = r.count(5); n > 0; --n) {
      Bytes address = r.field();
      std::optional<Bytes> text = r.optional_field();
      std::optional<core::Account> account;
      if (text) account = core::Account::from_dict(json::from_json_bytes(*text));
      if (account && account->address != address) Reader::fail();
      undo.accounts.emplace_back(std::move(address), std::move(account));
    }
    for (std::size_t n = r.count(5); n > 0; --n) {
      const auto hash = r.fixed<crypto::Hash>();
      undo.code.emplace_back(hash, r.optional_field());
    }
    for (std::size_t n = r.count(9); n > 0; --n) {
      const auto address = r.fixed<crypto::Address>();
      const auto key = r.fixed<core::StorageWord>();
      undo.slots.push_back({address, key, r.optional_fixed<core::StorageWord>()});
    }
  } catch (const std::runtime_error&) {
    throw;
  } catch (const std::exception&) {
    Reader::fail();  // an account form the reader refuses
  }
  if (!r.done()) Reader::fail();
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
  db_.execute("DELETE FROM block_undo WHERE height <= ?", {height - keep});
}

std::optional<core::StateUndo> UndoStore::get(std::int64_t height, ByteView block_hash) {
  storage::Rows rows =
      db_.execute("SELECT block_hash, undo FROM block_undo WHERE height = ?", {height});
  if (rows.empty() || rows[0].text("block_hash") != utils::to_hex(block_hash)) return std::nullopt;
  return decode_undo(rows[0].blob("undo"));
}

std::int64_t UndoStore::count() {
  return db_.execute("SELECT COUNT(*) AS n FROM block_undo")[0].integer("n");
}

}  // namespace tessaron::chain
