#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/timestamp.h"
#include "crypto/keys.h"
#include "crypto/types.h"
#include "protocol/chain.h"
#include "utils/bytes.h"
#include "utils/clock.h"
#include "utils/json.h"
#include "utils/numeric.h"

namespace tessaron::core {

enum class TxType : int {
  TRANSFER = 0,
  CONTRACT_CREATE = 1,
  CONTRACT_CALL = 2,
  STAKE = 3,
  UNSTAKE = 4,
  EVIDENCE = 5,
  REWARD = 6,
  AI_TREASURY = 7,
  GAME_REWARD = 8,
  TOKEN_CREATE = 9,
  TOKEN_TRANSFER = 10,
  NFT_MINT = 11,
  NFT_TRANSFER = 12,
};

enum class TxStatus : int {
  PENDING = 0,
  ACCEPTED = 1,
  QUARANTINED = 2,
  REJECTED = 3,
  CONFIRMED = 4,
  FAILED = 5,
};

std::string_view tx_type_name(TxType t);
std::string_view tx_status_name(TxStatus s);
std::optional<TxType> tx_type_from_int(std::int64_t v);
std::optional<TxStatus> tx_status_from_int(std::int64_t v);
// Types only the chain makes (REWARD, AI_TREASURY, GAME_REWARD); never signed.
bool is_system_tx_type(TxType t);

// A signed instruction. Fields are reached through accessors so that the
// memos of the hash and the sender address are dropped whenever a field that
// enters the signing bytes changes. A transaction is used by one thread at a
// time; const reads fill the memos.
class Transaction {
 public:
  // A zero timestamp is replaced by the clock's current time.
  Transaction(TxType tx_type, std::int64_t nonce, utils::Bytes sender, utils::Bytes recipient,
              utils::BigInt value, std::int64_t gas_price, std::int64_t gas_limit,
              utils::Bytes data = {}, utils::Bytes signature = {}, Timestamp timestamp = {},
              std::int64_t chain_id = protocol::CHAIN_ID, double ai_score = 0.0,
              std::int64_t ai_model_version = 0, TxStatus status = TxStatus::PENDING,
              const utils::Clock& clock = utils::system_clock());

  TxType tx_type() const { return tx_type_; }
  std::int64_t nonce() const { return nonce_; }
  const utils::Bytes& sender() const { return sender_; }
  const utils::Bytes& recipient() const { return recipient_; }
  const utils::BigInt& value() const { return value_; }
  std::int64_t gas_price() const { return gas_price_; }
  std::int64_t gas_limit() const { return gas_limit_; }
  const utils::Bytes& data() const { return data_; }
  const utils::Bytes& signature() const { return signature_; }
  Timestamp timestamp() const { return timestamp_; }
  std::int64_t chain_id() const { return chain_id_; }
  double ai_score() const { return ai_score_; }
  std::int64_t ai_model_version() const { return ai_model_version_; }
  TxStatus status() const { return status_; }

  // Hashed fields: each setter drops the memos.
  void set_tx_type(TxType v);
  void set_nonce(std::int64_t v);
  void set_sender(utils::Bytes v);
  void set_recipient(utils::Bytes v);
  void set_value(utils::BigInt v);
  void set_gas_price(std::int64_t v);
  void set_gas_limit(std::int64_t v);
  void set_data(utils::Bytes v);
  void set_timestamp(Timestamp v);  // no replacement of zero here
  void set_chain_id(std::int64_t v);
  // Not hashed.
  void set_signature(utils::Bytes v) { signature_ = std::move(v); }
  void set_ai_score(double v) { ai_score_ = v; }
  void set_ai_model_version(std::int64_t v) { ai_model_version_ = v; }
  void set_status(TxStatus v) { status_ = v; }

  // Canonical bytes of the ten signed members.
  utils::Bytes signing_data() const;
  // SHA-512 of the signing bytes.
  const utils::Bytes& tx_hash() const;
  std::string tx_hash_hex() const;
  // Sets sender to the key's public key, then signs the new signing bytes.
  Transaction& sign(const crypto::KeyPair& key);
  // Never throws; system types answer true without looking.
  bool verify_signature() const noexcept;
  // Address of the sender public key (of any length: system transactions
  // carry none).
  const crypto::Address& sender_address() const;
  std::int64_t intrinsic_gas() const;
  utils::BigInt total_cost() const;

  utils::json::Value to_dict() const;
  // Refuses malformed input with std::invalid_argument; "tx_hash" is ignored.
  // "data" of more than MAX_TX_DATA_SIZE bytes is refused before it is read.
  static Transaction from_dict(const utils::json::Value& obj,
                               const utils::Clock& clock = utils::system_clock());
  // JSON text from outside: more than MAX_BLOCK_SIZE bytes (no block could
  // hold it) is refused unread ("Transaction too large: ..."); then as from_dict.
  static Transaction from_json(std::string_view text,
                               const utils::Clock& clock = utils::system_clock());
  std::string to_string() const;

 private:
  const utils::Bytes& signing_bytes() const;
  void invalidate() {
    signing_.reset();
    hash_.reset();
    sender_address_.reset();
  }

  TxType tx_type_;
  std::int64_t nonce_;
  utils::Bytes sender_;
  utils::Bytes recipient_;
  utils::BigInt value_;
  std::int64_t gas_price_;
  std::int64_t gas_limit_;
  utils::Bytes data_;
  utils::Bytes signature_;
  Timestamp timestamp_;
  std::int64_t chain_id_;
  double ai_score_;
  std::int64_t ai_model_version_;
  TxStatus status_;

  mutable std::optional<utils::Bytes> signing_;
  mutable std::optional<utils::Bytes> hash_;
  mutable std::optional<crypto::Address> sender_address_;
};

}  // namespace tessaron::core
