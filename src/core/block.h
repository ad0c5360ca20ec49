#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/timestamp.h"
#include "core/transaction.h"
#include "crypto/keys.h"
#include "protocol/chain.h"
#include "utils/bytes.h"
#include "utils/json.h"

namespace tessaron::core {

// 64 zero bytes: the default of every root and of the genesis parent hash.
const utils::Bytes& zero_hash();

// The signed part of a block. Accessors keep a memo of the hash, dropped by
// every setter of a hashed field (all but validator_signature).
class BlockHeader {
 public:
  BlockHeader();

  std::int64_t version() const { return version_; }
  std::int64_t height() const { return height_; }
  Timestamp timestamp() const { return timestamp_; }
  const utils::Bytes& previous_hash() const { return previous_hash_; }
  const utils::Bytes& state_root() const { return state_root_; }
  const utils::Bytes& transactions_root() const { return transactions_root_; }
  const utils::Bytes& receipts_root() const { return receipts_root_; }
  const utils::Bytes& ai_score_root() const { return ai_score_root_; }
  std::int64_t ai_model_version() const { return ai_model_version_; }
  const utils::Bytes& validator_pubkey() const { return validator_pubkey_; }
  const utils::Bytes& validator_signature() const { return validator_signature_; }
  std::int64_t slot() const { return slot_; }
  std::int64_t epoch() const { return epoch_; }
  std::int64_t gas_limit() const { return gas_limit_; }
  std::int64_t gas_used() const { return gas_used_; }
  const utils::Bytes& extra_data() const { return extra_data_; }
  std::int64_t chain_id() const { return chain_id_; }

  void set_version(std::int64_t v);
  void set_height(std::int64_t v);
  void set_timestamp(Timestamp v);
  void set_previous_hash(utils::Bytes v);
  void set_state_root(utils::Bytes v);
  void set_transactions_root(utils::Bytes v);
  void set_receipts_root(utils::Bytes v);
  void set_ai_score_root(utils::Bytes v);
  void set_ai_model_version(std::int64_t v);
  void set_validator_pubkey(utils::Bytes v);
  void set_validator_signature(utils::Bytes v) { validator_signature_ = std::move(v); }
  void set_slot(std::int64_t v);
  void set_epoch(std::int64_t v);
  void set_gas_limit(std::int64_t v);
  void set_gas_used(std::int64_t v);
  void set_extra_data(utils::Bytes v);
  void set_chain_id(std::int64_t v);

  // Canonical bytes of the sixteen fields other than the signature.
  utils::Bytes signing_data() const;
  const utils::Bytes& hash() const;
  std::string hash_hex() const;
  // Sets validator_pubkey, then signs the new signing bytes.
  void sign(const crypto::KeyPair& key);
  bool verify_signature() const noexcept;

  utils::json::Value to_dict() const;
  // Refuses malformed input with std::invalid_argument; "hash" is ignored.
  static BlockHeader from_dict(const utils::json::Value& obj);

 private:
  void invalidate() { hash_.reset(); }

  std::int64_t version_ = protocol::BLOCK_HEADER_VERSION;
  std::int64_t height_ = 0;
  Timestamp timestamp_;
  utils::Bytes previous_hash_;
  utils::Bytes state_root_;
  utils::Bytes transactions_root_;
  utils::Bytes receipts_root_;
  utils::Bytes ai_score_root_;
  std::int64_t ai_model_version_ = 1;
  utils::Bytes validator_pubkey_;
  utils::Bytes validator_signature_;
  std::int64_t slot_ = 0;
  std::int64_t epoch_ = 0;
  std::int64_t gas_limit_ = protocol::BLOCK_GAS_LIMIT;
  std::int64_t gas_used_ = 0;
  utils::Bytes extra_data_;
  std::int64_t chain_id_ = protocol::CHAIN_ID;

  mutable std::optional<utils::Bytes> hash_;
};

struct Block {
  BlockHeader header;
  std::vector<Transaction> transactions;

  Block() = default;
  explicit Block(BlockHeader h, std::vector<Transaction> txs = {})
      : header(std::move(h)), transactions(std::move(txs)) {}

  const utils::Bytes& hash() const { return header.hash(); }
  std::string hash_hex() const { return header.hash_hex(); }
  std::int64_t height() const { return header.height(); }
  std::size_t tx_count() const { return transactions.size(); }

  utils::Bytes compute_transactions_root() const;
  // Throws std::invalid_argument for a score that is NaN or scales outside 0..2^32-1.
  utils::Bytes compute_ai_score_root() const;
  // Sets both roots, the state root when one is given and not empty, gas_used
  // (sum of the gas limits), and signs the header.
  void finalize(const crypto::KeyPair& key, const utils::Bytes& state_root = {});
  // The same with both roots already made (as BlockRoots makes them).
  void finalize(const crypto::KeyPair& key, const utils::Bytes& state_root,
                utils::Bytes transactions_root, utils::Bytes ai_score_root);
  // Length of the canonical bytes of the object form.
  std::size_t size() const;

  utils::json::Value to_dict() const;
  // Refuses malformed input with std::invalid_argument, and before reading
  // any transaction a list longer than the header's gas limit (at most
  // MAX_BLOCK_GAS_LIMIT) allows at TX_BASE_GAS each ("Block too large: ...").
  static Block from_dict(const utils::json::Value& obj,
                         const utils::Clock& clock = utils::system_clock());
  // JSON text from outside: more than MAX_BLOCK_SIZE bytes is refused unread
  // ("Block too large: ..."); then as from_dict.
  static Block from_json(std::string_view text, const utils::Clock& clock = utils::system_clock());
  std::string to_string() const;
};

// A score scaled by 10^6, ties to even; nullopt when NaN or outside 0..2^32-1.
std::optional<std::uint32_t> scale_ai_score(double score);

// Outcome of one executed transaction.
struct TransactionReceipt {
  utils::Bytes tx_hash;
  utils::Bytes block_hash;
  std::int64_t block_height = 0;
  std::int64_t tx_index = 0;
  bool status = false;
  std::int64_t gas_used = 0;
  utils::json::Array logs;
  std::optional<utils::Bytes> contract_address;
  utils::Bytes return_data;
  double ai_score = 0.0;
  std::string error;

  utils::json::Value to_dict() const;
};

}  // namespace tessaron::core
