#pragma once

#include <cstdint>
#include <string>

#include "utils/bytes.h"
#include "utils/json.h"
#include "utils/numeric.h"

namespace tessaron::core {

// The state of one address. Its canonical object form is its value in the
// state trie and the row the chain database keeps.
struct Account {
  utils::Bytes address;
  std::int64_t nonce = 0;
  utils::BigInt balance = 0;
  utils::Bytes code_hash;
  utils::Bytes storage_root;
  utils::BigInt staked_amount = 0;
  utils::Bytes delegated_to;
  bool is_validator = false;
  bool is_nvn = false;
  double ai_reputation = 1.0;
  std::int64_t quarantine_count = 0;
  std::int64_t trust_score = 0;
  std::int64_t trust_level = 0;

  Account() = default;
  explicit Account(utils::Bytes addr) : address(std::move(addr)) {}

  // code_hash set and not 64 zero bytes.
  bool is_contract() const;
  // A code_hash of 64 zero bytes makes the account non-empty without being a contract.
  bool is_empty() const;
  // Spendable part; negative when more is staked than held.
  utils::BigInt effective_balance() const { return balance - staked_amount; }
  std::string address_hex() const;

  utils::json::Value to_dict() const;
  // Appends the canonical bytes of to_dict() (json::to_json_bytes), written
  // straight without building the object: the state trie's leaf value.
  void append_canonical(utils::Bytes& out) const;
  // "address" required; everything else defaults. Throws std::invalid_argument.
  static Account from_dict(const utils::json::Value& obj);
  std::string to_string() const;

  friend bool operator==(const Account&, const Account&) = default;
};

}  // namespace tessaron::core
