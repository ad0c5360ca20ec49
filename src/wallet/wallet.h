#pragma once

// The front of the wallet library for programs that hold keys: a key store
// folder, the key pairs this object created or unlocked, an active account,
// and builders of signed transactions. Talks to no node.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/transaction.h"
#include "crypto/keys.h"
#include "protocol/chain.h"
#include "utils/bytes.h"
#include "utils/clock.h"
#include "utils/numeric.h"
#include "wallet/keystore.h"

namespace tessaron::wallet {

// True for "0x" followed by exactly 40 lower-case hex digits.
bool is_address_text(std::string_view s);

class Wallet {
 public:
  // Creates keystore_dir (0700, with missing parents) when it does not exist;
  // throws when it cannot.
  explicit Wallet(std::string keystore_dir = "./data/keystore",
                  const utils::Clock& clock = utils::system_clock());

  // A fresh random key saved as keystore_dir/<address_hex>.json. When saving
  // fails the error is thrown and the key is neither listed nor active.
  crypto::KeyPair create_account(const std::string& password);
  // Unlocks keystore_dir/<address>.json. The address must be "0x" + 40
  // lower-case hex digits (std::invalid_argument otherwise, before any file
  // is touched); key store errors are thrown and change nothing.
  crypto::KeyPair load_account(const std::string& address, const std::string& password);
  std::vector<KeyFileInfo> list_accounts() const;

  const std::string& keystore_dir() const { return keystore_dir_; }
  const std::vector<crypto::KeyPair>& accounts() const { return accounts_; }
  const std::optional<crypto::KeyPair>& active_account() const { return active_; }
  void set_active_account(const crypto::KeyPair& keypair) { active_ = keypair; }

  // Builders of signed transactions; keypair null means the active account
  // (std::invalid_argument "No active account" when there is none). They
  // check nothing else: nonce, balance and gas are the node's to judge.
  core::Transaction build_transfer(const utils::Bytes& recipient, const utils::BigInt& value,
                                   std::int64_t nonce, std::int64_t gas_price = 1,
                                   std::int64_t gas_limit = protocol::TX_BASE_GAS,
                                   const crypto::KeyPair* keypair = nullptr) const;
  core::Transaction build_contract_deploy(const utils::Bytes& code, std::int64_t nonce,
                                          const utils::BigInt& value = 0,
                                          std::int64_t gas_price = 1,
                                          std::int64_t gas_limit = 1000000,
                                          const crypto::KeyPair* keypair = nullptr) const;
  core::Transaction build_contract_call(const utils::Bytes& contract_address,
                                        const utils::Bytes& calldata, std::int64_t nonce,
                                        const utils::BigInt& value = 0, std::int64_t gas_price = 1,
                                        std::int64_t gas_limit = 500000,
                                        const crypto::KeyPair* keypair = nullptr) const;
  // Gas price 1 and gas limit 21000, always; the recipient is the signer.
  core::Transaction build_stake(const utils::BigInt& amount, std::int64_t nonce,
                                const crypto::KeyPair* keypair = nullptr) const;

 private:
  const crypto::KeyPair& signer(const crypto::KeyPair* keypair) const;
  core::Transaction build(core::TxType type, const crypto::KeyPair& key, utils::Bytes recipient,
                          const utils::BigInt& value, std::int64_t nonce, utils::Bytes data,
                          std::int64_t gas_price, std::int64_t gas_limit) const;
  std::string key_path(const std::string& address) const;

  std::string keystore_dir_;
  const utils::Clock* clock_;
  std::vector<crypto::KeyPair> accounts_;
  std::optional<crypto::KeyPair> active_;
};

}  // namespace tessaron::wallet
