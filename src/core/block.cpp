/*
 * Builds, hashes, signs, reads and writes block headers and blocks, and writes transaction
 * receipts. The canonical JSON from signing_data() is the one input to both the header hash and
 * the validator signature. A block producer fills in the transactions and calls finalize(), which
 * derives the roots and the gas figure, stores them in the header and signs last. Readers go the
 * other way, from text through size and count limits to the header and its transactions; they do
 * not check roots or signatures.
 */
#include "core/block.h"

#include <algorithm>
#include <cmath>

#include "core/block_roots.h"
#include "core/fields.h"
#include "crypto/hash.h"
#include "protocol/chain.h"

namespace tessaron::core {

namespace json = utils::json;

// 64 bytes is the length of a SHA-512 digest, so an unset root has the same shape as a real one.
// The function-local static is built on first use, and the reference stays valid for later
// callers.
const utils::Bytes& zero_hash() {
  static const utils::Bytes kZero(64, 0);
  return kZero;
}

BlockHeader::BlockHeader()
    : previous_hash_(zero_hash()),
      state_root_(zero_hash()),
      transactions_root_(zero_hash()),
      receipts_root_(zero_hash()),
      ai_score_root_(zero_hash()) {}

// hash() reuses its stored digest, so a setter has to call invalidate() after the write; otherwise
// a header hashed earlier would go on returning the digest of its old values.
#define TESSARON_HEADER_SETTER(name, type) \
  void BlockHeader::set_##name(type v) {   \
    name##_ = std::move(v);                \
    invalidate();                          \
  }
TESSARON_HEADER_SETTER(version, std::int64_t)
TESSARON_HEADER_SETTER(height, std::int64_t)
TESSARON_HEADER_SETTER(timestamp, Timestamp)
TESSARON_HEADER_SETTER(previous_hash, utils::Bytes)
TESSARON_HEADER_SETTER(state_root, utils::Bytes)
TESSARON_HEADER_SETTER(transactions_root, utils::Bytes)
TESSARON_HEADER_SETTER(receipts_root, utils::Bytes)
TESSARON_HEADER_SETTER(ai_score_root, utils::Bytes)
TESSARON_HEADER_SETTER(ai_model_version, std::int64_t)
TESSARON_HEADER_SETTER(validator_pubkey, utils::Bytes)
TESSARON_HEADER_SETTER(slot, std::int64_t)
TESSARON_HEADER_SETTER(epoch, std::int64_t)
TESSARON_HEADER_SETTER(gas_limit, std::int64_t)
TESSARON_HEADER_SETTER(gas_used, std::int64_t)
TESSARON_HEADER_SETTER(extra_data, utils::Bytes)
TESSARON_HEADER_SETTER(chain_id, std::int64_t)
#undef TESSARON_HEADER_SETTER

namespace {

// std::int64_t is long on some platforms and long long on others; the cast hands json::Value the
// same type on both.
json::Value int_value(std::int64_t v) { return json::Value(static_cast<long long>(v)); }

}  // namespace

// Covers the header fields except validator_signature, which cannot be part of what it signs.
// Signing therefore does not alter the hash by way of the signature, only by way of the public
// key. Adding, renaming or reformatting a member here changes the block hash and makes existing
// signatures fail.
utils::Bytes BlockHeader::signing_data() const {
  json::Object o;
  o.set("ai_model_version", int_value(ai_model_version_));
  o.set("ai_score_root", utils::to_hex(ai_score_root_));
  o.set("chain_id", int_value(chain_id_));
  o.set("epoch", int_value(epoch_));
  o.set("extra_data", utils::to_hex(extra_data_));
  o.set("gas_limit", int_value(gas_limit_));
  o.set("gas_used", int_value(gas_used_));
  o.set("height", int_value(height_));
  o.set("previous_hash", utils::to_hex(previous_hash_));
  o.set("receipts_root", utils::to_hex(receipts_root_));
  o.set("slot", int_value(slot_));
  o.set("state_root", utils::to_hex(state_root_));
  o.set("timestamp", timestamp_.to_json());
  o.set("transactions_root", utils::to_hex(transactions_root_));
  o.set("validator_pubkey", utils::to_hex(validator_pubkey_));
  o.set("version", int_value(version_));
  return json::to_json_bytes(json::Value(std::move(o)));
}

const utils::Bytes& BlockHeader::hash() const {
  // Computed on first use and kept. The returned reference points into the header, so copy the
  // bytes if they must outlive it or a later setter call.
  if (!hash_) hash_ = crypto::sha512(signing_data());
  return *hash_;
}

std::string BlockHeader::hash_hex() const { return "0x" + utils::to_hex(hash()); }

void BlockHeader::sign(const crypto::KeyPair& key) {
  // The key goes in first because signing_data() includes it; signing before this step would cover
  // the previous key, and verify_signature() would then fail.
  set_validator_pubkey(key.public_key_bytes());
  validator_signature_ = key.sign(signing_data());
}

// Tests the signature against the key stored in this same header; whether that key may produce the
// block is a separate question for the caller. A missing key or signature gives false, and so does
// an exception, which could not leave a noexcept function without ending the process.
bool BlockHeader::verify_signature() const noexcept {
  if (validator_signature_.empty() || validator_pubkey_.empty()) return false;
  try {
    return crypto::KeyPair::verify(validator_pubkey_, validator_signature_, signing_data());
  } catch (...) {
    return false;
  }
}

json::Value BlockHeader::to_dict() const {
  json::Object o;
  o.set("version", int_value(version_));
  o.set("height", int_value(height_));
  o.set("timestamp", timestamp_.to_json());
  o.set("previous_hash", utils::to_hex(previous_hash_));
  o.set("state_root", utils::to_hex(state_root_));
  o.set("transactions_root", utils::to_hex(transactions_root_));
  o.set("receipts_root", utils::to_hex(receipts_root_));
  o.set("ai_score_root", utils::to_hex(ai_score_root_));
  o.set("ai_model_version", int_value(ai_model_version_));
  o.set("validator_pubkey", utils::to_hex(validator_pubkey_));
  o.set("validator_signature", utils::to_hex(validator_signature_));
  o.set("slot", int_value(slot_));
  o.set("epoch", int_value(epoch_));
  o.set("gas_limit", int_value(gas_limit_));
  o.set("gas_used", int_value(gas_used_));
  o.set("extra_data", utils::to_hex(extra_data_));
  o.set("chain_id", int_value(chain_id_));
  // Derived from the other fields and written for readers of the output; from_dict() does not read
  // it back.
  o.set("hash", utils::to_hex(hash()));
  return json::Value(std::move(o));
}

// Writes the members directly instead of through the setters, which is fine because this new
// header has no stored hash yet. Height, timestamp, previous hash, state root and transactions
// root must be present; the rest fall back to defaults.
BlockHeader BlockHeader::from_dict(const json::Value& obj) {
  fields::Reader r(obj, "BlockHeader");
  BlockHeader h;
  h.height_ = r.int64("height");
  // timestamp_or() alone would accept a missing timestamp and use the default, so its presence is
  // demanded first.
  r.require("timestamp");
  h.timestamp_ = r.timestamp_or("timestamp", Timestamp());
  h.previous_hash_ = r.hex("previous_hash");
  h.state_root_ = r.hex("state_root");
  h.transactions_root_ = r.hex("transactions_root");
  h.version_ = r.int64_or("version", protocol::BLOCK_HEADER_VERSION);
  h.receipts_root_ = r.hex_or("receipts_root", zero_hash());
  h.ai_score_root_ = r.hex_or("ai_score_root", zero_hash());
  h.ai_model_version_ = r.int64_or("ai_model_version", 1);
  h.validator_pubkey_ = r.hex_or_empty("validator_pubkey");
  h.validator_signature_ = r.hex_or_empty("validator_signature");
  h.slot_ = r.int64_or("slot", 0);
  h.epoch_ = r.int64_or("epoch", 0);
  h.gas_limit_ = r.int64_or("gas_limit", protocol::BLOCK_GAS_LIMIT);
  h.gas_used_ = r.int64_or("gas_used", 0);
  h.extra_data_ = r.hex_or_empty("extra_data");
  h.chain_id_ = r.int64_or("chain_id", protocol::CHAIN_ID);
  return h;
}

// Converts a score to whole millionths, so 0.5 becomes 500000, or returns nullopt when the result
// does not fit 32 bits. The upper end is about 4294.97, not 1.0.
std::optional<std::uint32_t> scale_ai_score(double score) {
  if (std::isnan(score)) return std::nullopt;
  double x = score * 1000000.0;
  if (!std::isfinite(x)) return std::nullopt;
  // Round half to even without depending on the floating-point environment.
  double f = std::floor(x);
  double frac = x - f;  // exact for finite x
  double r = f;
  if (frac > 0.5) {
    r = f + 1.0;
  } else if (frac == 0.5) {
    // A tie goes to the even neighbour: a scaled value of 2.5 gives 2 and 3.5 gives 4.
    r = std::fmod(f, 2.0) == 0.0 ? f : f + 1.0;
  }
  // Tested after rounding, so a scaled -0.3 has become 0 and passes, while -0.6 has become -1 and
  // is refused. Casting an out-of-range double would be undefined behaviour.
  if (r < 0.0 || r > 4294967295.0) return std::nullopt;
  return static_cast<std::uint32_t>(r);
}

utils::Bytes Block::compute_transactions_root() const {
  // A block without transactions has the zero hash as its root, matching the header's initial
  // value.
  if (transactions.empty()) return zero_hash();
  std::vector<utils::Bytes> hashes;
  hashes.reserve(transactions.size());
  for (const auto& tx : transactions) hashes.push_back(tx.tx_hash());
  return crypto::merkle_root(hashes);
}

// Leaves follow transaction order, as in compute_transactions_root(), and each ties a score to its
// transaction's hash. One score that cannot be scaled makes the whole call throw.
utils::Bytes Block::compute_ai_score_root() const {
  if (transactions.empty()) return zero_hash();
  std::vector<utils::Bytes> leaves;
  leaves.reserve(transactions.size());
  for (const auto& tx : transactions) {
    auto scaled = scale_ai_score(tx.ai_score());
    if (!scaled) {
      throw std::invalid_argument("AI score of transaction " + tx.tx_hash_hex() +
                                  " cannot be encoded in the AI score root");
    }
    utils::Bytes leaf(64);
    ai_score_leaf(tx.tx_hash(), *scaled, std::span<std::uint8_t, 64>(leaf.data(), 64));
    leaves.push_back(std::move(leaf));
  }
  return crypto::merkle_root(leaves);
}

void Block::finalize(const crypto::KeyPair& key, const utils::Bytes& state_root) {
  // Compute both roots before touching the header so a refused score leaves it unchanged.
  utils::Bytes tx_root = compute_transactions_root();
  utils::Bytes ai_root = compute_ai_score_root();
  finalize(key, state_root, std::move(tx_root), std::move(ai_root));
}

// Takes the roots as given, so the caller must have computed them from the current transactions.
void Block::finalize(const crypto::KeyPair& key, const utils::Bytes& state_root,
                     utils::Bytes tx_root, utils::Bytes ai_root) {
  std::int64_t gas = 0;
  for (const auto& tx : transactions) {
    // The sum runs before the first setter, so an overflow throws with the header still unchanged.
    if (__builtin_add_overflow(gas, tx.gas_limit(), &gas)) {
      throw std::invalid_argument("Sum of transaction gas limits overflows");
    }
  }
  header.set_transactions_root(std::move(tx_root));
  header.set_ai_score_root(std::move(ai_root));
  // An empty state_root means the header keeps the one it already has.
  if (!state_root.empty()) header.set_state_root(state_root);
  // This is the sum of the gas limits, not measured use: limits of 30000 and 50000 give 80000.
  header.set_gas_used(gas);
  // Must stay last, since a setter called after signing would leave a signature over the old
  // values.
  header.sign(key);
}

json::Value Block::to_dict() const {
  json::Array txs;
  txs.reserve(transactions.size());
  for (const auto& tx : transactions) txs.push_back(tx.to_dict());
  json::Object o;
  o.set("header", header.to_dict());
  o.set("transactions", json::Value(std::move(txs)));
  return json::Value(std::move(o));
}

// Serialises the whole block on each call, so keep the result if it is needed repeatedly. It
// measures the canonical form, which can differ in length from the text given to from_json().
std::size_t Block::size() const { return json::to_json_bytes(to_dict()).size(); }

Block Block::from_dict(const json::Value& obj, const utils::Clock& clock) {
  fields::Reader r(obj, "Block");
  // The header is read first because its gas limit bounds the transaction list below.
  Block b(BlockHeader::from_dict(r.require("header")));
  if (const json::Value* txs = r.find("transactions")) {
    if (!txs->is_array()) r.fail("transactions", "must be a list");
    // Every transaction costs at least TX_BASE_GAS of the block's gas limit.
    const std::int64_t gas_limit =
        std::clamp<std::int64_t>(b.header.gas_limit(), 0, protocol::MAX_BLOCK_GAS_LIMIT);
    // The clamp keeps a negative limit from becoming a huge unsigned count; it gives 0, so no
    // transaction is allowed. Division rounds down: a limit one short of twice TX_BASE_GAS allows
    // one.
    const auto most = static_cast<std::size_t>(gas_limit / protocol::TX_BASE_GAS);
    if (txs->as_array().size() > most) {
      throw std::invalid_argument("Block too large: " + std::to_string(txs->as_array().size()) +
                                  " transactions, its gas limit allows " + std::to_string(most));
    }
    // Reached only once the count has passed, so an oversized list is refused before memory is
    // reserved or a transaction is read.
    b.transactions.reserve(txs->as_array().size());
    for (const auto& t : txs->as_array())
      b.transactions.push_back(Transaction::from_dict(t, clock));
  }
  return b;
}

Block Block::from_json(std::string_view text, const utils::Clock& clock) {
  // Checked before parsing, so oversized text costs only a comparison; text of exactly the limit
  // passes.
  if (text.size() > static_cast<std::size_t>(protocol::MAX_BLOCK_SIZE)) {
    throw std::invalid_argument("Block too large: " + std::to_string(text.size()) +
                                " bytes of text (limit " +
                                std::to_string(protocol::MAX_BLOCK_SIZE) + ")");
  }
  return from_dict(json::from_json(text), clock);
}

std::string Block::to_string() const {
  return "Block(height=" + std::to_string(height()) + ", txs=" + std::to_string(tx_count()) +
         ", hash=" + hash_hex().substr(0, 18) + "...)";
}

json::Value TransactionReceipt::to_dict() const {
  json::Object o;
  o.set("tx_hash", utils::to_hex(tx_hash));
  o.set("block_hash", utils::to_hex(block_hash));
  o.set("block_height", int_value(block_height));
  o.set("tx_index", int_value(tx_index));
  o.set("status", status);
  o.set("gas_used", int_value(gas_used));
  o.set("logs", json::Value(logs));
  o.set("return_data", utils::to_hex(return_data));
  o.set("ai_score", ai_score);
  o.set("error", error);
  // The key is left out when there is no contract address, so readers must treat its absence as
  // none.
  if (contract_address) o.set("contract_address", utils::to_hex(*contract_address));
  return json::Value(std::move(o));
}

}  // namespace tessaron::core
