/*
 * Builds, signs, checks and converts transactions. Signing, verification and hashing all start
 * from one canonical byte string, which signing_bytes builds on first use and keeps; tx_hash and
 * sender_address keep their results the same way. Setters of signed fields drop these three memos
 * together, so the next read rebuilds them from the current fields. Input takes one path:
 * from_json bounds the text and parses it, from_dict checks and decodes the members, and the
 * constructor fills in a zero timestamp.
 */
#include "core/transaction.h"

#include <array>
#include <cmath>
#include <cstdio>

#include "core/fields.h"
#include "crypto/address.h"
#include "crypto/hash.h"
#include "protocol/chain.h"
#include "utils/json_cursor.h"

namespace tessaron::core {

namespace json = utils::json;

namespace {

// Indexed by the numeric value of TxType, so the order must follow the enum: GAME_REWARD is 8 and
// sits at index 8. The array's size is also the upper bound in tx_type_from_int, so a new type is
// refused there until it has an entry here.
constexpr std::array<std::string_view, 13> kTypeNames = {
    "TRANSFER",       "CONTRACT_CREATE", "CONTRACT_CALL", "STAKE",       "UNSTAKE",
    "EVIDENCE",       "REWARD",          "AI_TREASURY",   "GAME_REWARD", "TOKEN_CREATE",
    "TOKEN_TRANSFER", "NFT_MINT",        "NFT_TRANSFER"};
constexpr std::array<std::string_view, 6> kStatusNames = {"PENDING",  "ACCEPTED",  "QUARANTINED",
                                                          "REJECTED", "CONFIRMED", "FAILED"};

}  // namespace

// The cast to an unsigned index turns a negative value into a huge one, so the single comparison
// catches both ends: -1 and 13 both give "UNKNOWN".
std::string_view tx_type_name(TxType t) {
  auto i = static_cast<std::size_t>(t);
  return i < kTypeNames.size() ? kTypeNames[i] : "UNKNOWN";
}

std::string_view tx_status_name(TxStatus s) {
  auto i = static_cast<std::size_t>(s);
  return i < kStatusNames.size() ? kStatusNames[i] : "UNKNOWN";
}

// The range is checked on the full 64-bit value before the cast to the int-based enum; 12 gives
// NFT_TRANSFER, 13 and -1 give nullopt. Casting first could fold a large number onto a valid type.
std::optional<TxType> tx_type_from_int(std::int64_t v) {
  if (v < 0 || v >= static_cast<std::int64_t>(kTypeNames.size())) return std::nullopt;
  return static_cast<TxType>(v);
}

std::optional<TxStatus> tx_status_from_int(std::int64_t v) {
  if (v < 0 || v >= static_cast<std::int64_t>(kStatusNames.size())) return std::nullopt;
  return static_cast<TxStatus>(v);
}

bool is_system_tx_type(TxType t) {
  return t == TxType::REWARD || t == TxType::AI_TREASURY || t == TxType::GAME_REWARD;
}

// Both zero forms, integer 0 and 0.0, take the clock's time, so two otherwise equal transactions
// built without a timestamp can hash differently. The memos start empty.
Transaction::Transaction(TxType tx_type, std::int64_t nonce, utils::Bytes sender,
                         utils::Bytes recipient, utils::BigInt value, std::int64_t gas_price,
                         std::int64_t gas_limit, utils::Bytes data, utils::Bytes signature,
                         Timestamp timestamp, std::int64_t chain_id, double ai_score,
                         std::int64_t ai_model_version, TxStatus status, const utils::Clock& clock)
    : tx_type_(tx_type),
      nonce_(nonce),
      sender_(std::move(sender)),
      recipient_(std::move(recipient)),
      value_(std::move(value)),
      gas_price_(gas_price),
      gas_limit_(gas_limit),
      data_(std::move(data)),
      signature_(std::move(signature)),
      timestamp_(timestamp.is_zero() ? Timestamp(clock.wall()) : timestamp),
      chain_id_(chain_id),
      ai_score_(ai_score),
      ai_model_version_(ai_model_version),
      status_(status) {}

// Like the setters below, this leaves signature_ as it was. A signature made earlier covers the
// old bytes, so call sign again after the last change.
void Transaction::set_tx_type(TxType v) {
  tx_type_ = v;
  invalidate();
}
void Transaction::set_nonce(std::int64_t v) {
  nonce_ = v;
  invalidate();
}
void Transaction::set_sender(utils::Bytes v) {
  sender_ = std::move(v);
  invalidate();
}
void Transaction::set_recipient(utils::Bytes v) {
  recipient_ = std::move(v);
  invalidate();
}
void Transaction::set_value(utils::BigInt v) {
  value_ = std::move(v);
  invalidate();
}
void Transaction::set_gas_price(std::int64_t v) {
  gas_price_ = v;
  invalidate();
}
void Transaction::set_gas_limit(std::int64_t v) {
  gas_limit_ = v;
  invalidate();
}
void Transaction::set_data(utils::Bytes v) {
  data_ = std::move(v);
  invalidate();
}
void Transaction::set_timestamp(Timestamp v) {
  timestamp_ = v;
  invalidate();
}
void Transaction::set_chain_id(std::int64_t v) {
  chain_id_ = v;
  invalidate();
}

// Returns a copy, which outlives later setter calls; the reference from signing_bytes ends when
// the memo is dropped.
utils::Bytes Transaction::signing_data() const { return signing_bytes(); }

// The signed members in the canonical writer's order (keys sorted), with
// its separators and number forms, written without the object: every hash
// and signature check starts here. A test holds it to the object form.
const utils::Bytes& Transaction::signing_bytes() const {
  if (signing_) return *signing_;
  using Cursor = utils::JsonCursor<utils::Bytes>;
  utils::Bytes out;
  {
    // The fixed keys and punctuation take 128 characters, within the 160. Six integers are
    // counted: chain_id, gas_limit, gas_price, nonce, type, and the timestamp in its integer form;
    // kNumberRoom covers its double form. A new signed member must be added to this sum too.
    const std::size_t room = 160 + Cursor::hex_room(data_) + Cursor::hex_room(recipient_) +
                             Cursor::hex_room(sender_) + Cursor::amount_room(value_) +
                             6 * Cursor::kIntegerRoom + Cursor::kNumberRoom;
    Cursor w(out, room);
    // The signature, AI score, model version and status are left out, so changing them keeps the
    // hash. The type's key is "type" here but "tx_type" in to_dict.
    w.text("{\"chain_id\": ");
    w.integer(chain_id_);
    w.text(", \"data\": ");
    w.hex(data_);
    w.text(", \"gas_limit\": ");
    w.integer(gas_limit_);
    w.text(", \"gas_price\": ");
    w.integer(gas_price_);
    w.text(", \"nonce\": ");
    w.integer(nonce_);
    w.text(", \"recipient\": ");
    w.hex(recipient_);
    w.text(", \"sender\": ");
    w.hex(sender_);
    w.text(", \"timestamp\": ");
    timestamp_.write_to(w);
    w.text(", \"type\": ");
    w.integer(static_cast<int>(tx_type_));
    w.text(", \"value\": ");
    w.amount(value_);
    w.text("}");
  }
  // The inner block has ended the cursor's life by now, so nothing still writes to out when it is
  // moved.
  signing_ = std::move(out);
  return *signing_;
}

const utils::Bytes& Transaction::tx_hash() const {
  if (!hash_) hash_ = crypto::sha512(signing_bytes());
  return *hash_;
}

std::string Transaction::tx_hash_hex() const { return "0x" + utils::to_hex(tx_hash()); }

// The sender is part of the signed bytes, so it must be set first; set_sender also drops the memo,
// which makes signing_bytes rebuild with the new key.
Transaction& Transaction::sign(const crypto::KeyPair& key) {
  set_sender(key.public_key_bytes());
  signature_ = key.sign(signing_bytes());
  return *this;
}

bool Transaction::verify_signature() const noexcept {
  if (is_system_tx_type(tx_type_)) return true;
  if (signature_.empty()) return false;
  // Building the bytes can throw, for instance on allocation, and an exception leaving a noexcept
  // function would end the process; a failure counts as not verified.
  try {
    return crypto::KeyPair::verify(sender_, signature_, signing_bytes());
  } catch (...) {
    return false;
  }
}

const crypto::Address& Transaction::sender_address() const {
  if (!sender_address_) sender_address_ = crypto::address_from_pubkey(sender_);
  return *sender_address_;
}

std::int64_t Transaction::intrinsic_gas() const {
  std::int64_t gas =
      tx_type_ == TxType::CONTRACT_CREATE ? protocol::CREATE_GAS : protocol::TX_BASE_GAS;
  // Zero bytes cost 4 and others 16: data 00 01 ff adds 4 + 16 + 16 = 36 to the base.
  for (std::uint8_t b : data_) gas += b == 0 ? 4 : 16;
  return gas;
}

// Charges the whole gas limit, not gas used: value 5, limit 21000 and price 2 give 42005. Both
// factors are widened before multiplying, since the product of two 64-bit integers can overflow.
utils::BigInt Transaction::total_cost() const {
  return value_ + utils::BigInt(gas_limit_) * utils::BigInt(gas_price_);
}

json::Value Transaction::to_dict() const {
  json::Object o;
  o.set("tx_type", static_cast<int>(tx_type_));
  o.set("nonce", static_cast<long long>(nonce_));
  o.set("sender", utils::to_hex(sender_));
  o.set("recipient", utils::to_hex(recipient_));
  o.set("value", value_);
  o.set("gas_price", static_cast<long long>(gas_price_));
  o.set("gas_limit", static_cast<long long>(gas_limit_));
  o.set("data", utils::to_hex(data_));
  o.set("signature", utils::to_hex(signature_));
  o.set("timestamp", timestamp_.to_json());
  o.set("chain_id", static_cast<long long>(chain_id_));
  o.set("ai_score", ai_score_);
  o.set("ai_model_version", static_cast<long long>(ai_model_version_));
  o.set("status", static_cast<int>(status_));
  // Computed from the current fields, filling the memos if needed, and written without the "0x"
  // that tx_hash_hex adds.
  o.set("tx_hash", utils::to_hex(tx_hash()));
  return json::Value(std::move(o));
}

Transaction Transaction::from_dict(const json::Value& obj, const utils::Clock& clock) {
  fields::Reader r(obj, "Transaction");
  auto type = tx_type_from_int(r.int64("tx_type"));
  // fail has to throw here, because type is dereferenced unconditionally below; the same holds for
  // status.
  if (!type) r.fail("tx_type", "is not a known transaction type");
  std::int64_t nonce = r.int64("nonce");
  utils::Bytes sender = r.hex("sender");
  utils::Bytes recipient = r.hex("recipient");
  utils::BigInt value = r.bigint("value");
  std::int64_t gas_price = r.int64("gas_price");
  std::int64_t gas_limit = r.int64("gas_limit");
  // Counted before decoding: no more than the bound is ever built.
  if (const json::Value* d = r.find("data")) {
    // Two hex digits make one byte, so a string of 10 characters counts as 5. Other kinds count as
    // 0 and are left to hex_or_empty.
    const std::size_t n = d->is_bytes()    ? d->as_bytes().size()
                          : d->is_string() ? d->as_string().size() / 2
                                           : 0;
    if (n > static_cast<std::size_t>(protocol::MAX_TX_DATA_SIZE)) {
      r.fail("data", "is too large: " + std::to_string(n) + " bytes (limit " +
                         std::to_string(protocol::MAX_TX_DATA_SIZE) + ")");
    }
  }
  utils::Bytes data = r.hex_or_empty("data");
  utils::Bytes signature = r.hex_or_empty("signature");
  // A missing timestamp becomes 0.0, which the constructor replaces with the clock's time.
  Timestamp timestamp = r.timestamp_or("timestamp", Timestamp(0.0));
  std::int64_t chain_id = r.int64_or("chain_id", protocol::CHAIN_ID);
  double ai_score = r.number_or("ai_score", 0.0);
  std::int64_t ai_model_version = r.int64_or("ai_model_version", 0);
  auto status = tx_status_from_int(r.int64_or("status", 0));
  if (!status) r.fail("status", "is not a known transaction status");
  return Transaction(*type, nonce, std::move(sender), std::move(recipient), std::move(value),
                     gas_price, gas_limit, std::move(data), std::move(signature), timestamp,
                     chain_id, ai_score, ai_model_version, *status, clock);
}

Transaction Transaction::from_json(std::string_view text, const utils::Clock& clock) {
  if (text.size() > static_cast<std::size_t>(protocol::MAX_BLOCK_SIZE)) {
    throw std::invalid_argument("Transaction too large: " + std::to_string(text.size()) +
                                " bytes of text (limit " +
                                std::to_string(protocol::MAX_BLOCK_SIZE) + ")");
  }
  return from_dict(json::from_json(text), clock);
}

std::string Transaction::to_string() const {
  char score[64];
  // snprintf cuts the text at 63 characters, so a huge score cannot overrun the buffer.
  std::snprintf(score, sizeof score, "%.3f", ai_score_);
  // The 18 characters kept are "0x" and 16 hex digits, the first 8 bytes of the hash.
  return "Transaction(type=" + std::string(tx_type_name(tx_type_)) +
         ", hash=" + tx_hash_hex().substr(0, 18) + "..., value=" + utils::to_string(value_) +
         ", ai_score=" + score + ")";
}

}  // namespace tessaron::core
