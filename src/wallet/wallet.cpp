/*
 * Creates and unlocks key pairs through the key store and turns requests into signed transactions.
 * create_account and load_account both add the pair to the in-memory list and make it active when
 * none is yet. Each builder picks a key through signer and hands its fields to build, which stamps
 * the time and signs. So a builder called without a key pair needs an account created, loaded or
 * set active first.
 */
#include "wallet/wallet.h"

#include <stdexcept>

#include "protocol/chain.h"
#include "wallet/files.h"

namespace tessaron::wallet {

bool is_address_text(std::string_view s) {
  // 42 is the "0x" plus 40 digits, and the size test has to come first so that s[0] and s[1]
  // exist. Upper-case digits are refused, which leaves one spelling, and so one file name, per
  // address.
  if (s.size() != 42 || s[0] != '0' || s[1] != 'x') return false;
  for (std::size_t i = 2; i < s.size(); ++i) {
    const char c = s[i];
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

// The wallet keeps the clock's address, not a copy, so the clock must outlive it.
Wallet::Wallet(std::string keystore_dir, const utils::Clock& clock)
    : keystore_dir_(std::move(keystore_dir)), clock_(&clock) {
  // Reads the member, because the parameter has already been moved from.
  create_directories_private(keystore_dir_);
}

// Joins the text as it is, so callers must pass a checked or generated address.
std::string Wallet::key_path(const std::string& address) const {
  return keystore_dir_ + "/" + address + ".json";
}

crypto::KeyPair Wallet::create_account(const std::string& password) {
  crypto::KeyPair kp = crypto::KeyPair::generate();
  // Saving comes first so that no caller receives a key that exists in memory alone and would be
  // lost when the program ends.
  KeyStore::save_key(kp, password, key_path(kp.address_hex()));
  accounts_.push_back(kp);
  // Only the first account becomes active by itself; later ones need set_active_account. active_
  // holds its own copy, not a position in accounts_.
  if (!active_) active_ = kp;
  return kp;
}

crypto::KeyPair Wallet::load_account(const std::string& address, const std::string& password) {
  // The text becomes part of a path: nothing but an address may pass.
  if (!is_address_text(address))
    throw std::invalid_argument(
        "Invalid address: expected 0x followed by 40 lower-case hex digits");
  crypto::KeyPair kp = KeyStore::load_key(key_path(address), password);
  // Nothing looks for duplicates, so loading an address twice lists it twice.
  accounts_.push_back(kp);
  if (!active_) active_ = kp;
  return kp;
}

// Asks the key store about the folder rather than reading accounts_, so being unlocked is not a
// condition for being listed.
std::vector<KeyFileInfo> Wallet::list_accounts() const {
  return KeyStore::list_keys(keystore_dir_);
}

// The result refers to the caller's key pair or to active_ itself, so it must not be kept across
// set_active_account. The builders use it within a single call.
const crypto::KeyPair& Wallet::signer(const crypto::KeyPair* keypair) const {
  if (keypair != nullptr) return *keypair;
  if (!active_) throw std::invalid_argument("No active account");
  return *active_;
}

core::Transaction Wallet::build(core::TxType type, const crypto::KeyPair& key,
                                utils::Bytes recipient, const utils::BigInt& value,
                                std::int64_t nonce, utils::Bytes data, std::int64_t gas_price,
                                std::int64_t gas_limit) const {
  core::Transaction tx(type, nonce, key.public_key_bytes(), std::move(recipient), value, gas_price,
                       gas_limit, std::move(data), {}, core::Timestamp(clock_->wall()),
                       protocol::CHAIN_ID, 0.0, 0, core::TxStatus::PENDING, *clock_);
  // Signing comes last, once every field has its value; a field changed afterwards would no longer
  // match what was signed.
  tx.sign(key);
  return tx;
}

core::Transaction Wallet::build_transfer(const utils::Bytes& recipient, const utils::BigInt& value,
                                         std::int64_t nonce, std::int64_t gas_price,
                                         std::int64_t gas_limit,
                                         const crypto::KeyPair* keypair) const {
  const crypto::KeyPair& key = signer(keypair);
  // The empty braces are the data field: a plain transfer carries none.
  return build(core::TxType::TRANSFER, key, recipient, value, nonce, {}, gas_price, gas_limit);
}

core::Transaction Wallet::build_contract_deploy(const utils::Bytes& code, std::int64_t nonce,
                                                const utils::BigInt& value, std::int64_t gas_price,
                                                std::int64_t gas_limit,
                                                const crypto::KeyPair* keypair) const {
  const crypto::KeyPair& key = signer(keypair);
  // A deployment has no contract address to name yet, so the recipient is 20 zero bytes and the
  // code travels as the data.
  return build(core::TxType::CONTRACT_CREATE, key, utils::Bytes(20, 0), value, nonce, code,
               gas_price, gas_limit);
}

core::Transaction Wallet::build_contract_call(const utils::Bytes& contract_address,
                                              const utils::Bytes& calldata, std::int64_t nonce,
                                              const utils::BigInt& value, std::int64_t gas_price,
                                              std::int64_t gas_limit,
                                              const crypto::KeyPair* keypair) const {
  const crypto::KeyPair& key = signer(keypair);
  // The data field carries the call's input here, and the recipient is the contract.
  return build(core::TxType::CONTRACT_CALL, key, contract_address, value, nonce, calldata,
               gas_price, gas_limit);
}

core::Transaction Wallet::build_stake(const utils::BigInt& amount, std::int64_t nonce,
                                      const crypto::KeyPair* keypair) const {
  const crypto::KeyPair& key = signer(keypair);
  // The staked amount travels as the value, sent from the signer to its own address, so the chosen
  // key decides both sides.
  return build(core::TxType::STAKE, key, key.address().to_bytes(), amount, nonce, {}, 1,
               protocol::TX_BASE_GAS);
}

}  // namespace tessaron::wallet
