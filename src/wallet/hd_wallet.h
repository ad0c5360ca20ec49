#pragma once

// Hierarchical wallet: one mnemonic phrase or seed, any number of Ed25519 key
// pairs along m/44'/420420'/account'/0/index.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "crypto/keys.h"
#include "protocol/wallet.h"
#include "utils/bytes.h"
#include "utils/json.h"
#include "wallet/cipher.h"
#include "wallet/wordlists.h"

namespace tessaron::wallet {

inline constexpr std::uint32_t HARDENED = 0x80000000u;
inline constexpr std::string_view HMAC_KEY_STANDARD = "Bitcoin seed";
inline constexpr std::string_view HMAC_KEY_LEGACY = "Bydnqagi dbss";

// A key and its chain code, each 32 bytes.
struct ExtendedKey {
  SecretBytes key;
  SecretBytes chain_code;
};

// I = HMAC-SHA512(hmac_key, seed): master key and chain code.
ExtendedKey master_key_from_seed(utils::ByteView seed, std::string_view hmac_key);
// I = HMAC-SHA512(chain code, 0x00 || key || index big-endian), for any index,
// hardened or not.
ExtendedKey derive_child(const ExtendedKey& parent, std::uint32_t index);

// The BIP-39 phrase of the entropy (16, 20, 24, 28 or 32 bytes) in the
// standard list, or in the legacy list when standard is false.
std::string mnemonic_from_entropy(utils::ByteView entropy, bool standard = true);
// PBKDF2-HMAC-SHA512(phrase, "mnemonic" + passphrase, 2048) with the text
// taken byte for byte (no normalisation, no trimming).
utils::Bytes mnemonic_to_seed(std::string_view mnemonic, std::string_view passphrase = "");

struct HDAddressRecord {
  int index = 0;
  std::string address;  // "0x" + 40 hex digits
  std::string pubkey;   // 64 hex digits
  std::string path;     // m/44'/420420'/<account>'/0/<index>
  // {"index", "address", "pubkey", "path"}
  utils::json::Value to_json() const;
  bool operator==(const HDAddressRecord&) const = default;
};

struct HDWalletStats {
  bool has_mnemonic = false;
  std::size_t cached_keys = 0;
  std::int64_t coin_type = protocol::HD_WALLET_COIN_TYPE;
  std::int64_t max_accounts = protocol::HD_WALLET_MAX_ACCOUNTS;
  std::int64_t max_addresses = protocol::HD_WALLET_MAX_ADDRESSES;
  std::string format;
  bool legacy = false;
  utils::json::Value to_json() const;
};

class HDWallet {
 public:
  // Throws std::invalid_argument "Seed must be at least 16 bytes".
  explicit HDWallet(utils::Bytes seed, std::optional<std::string> mnemonic = std::nullopt,
                    bool legacy = false);
  HDWallet(HDWallet&&) noexcept;
  HDWallet& operator=(HDWallet&&) noexcept;
  HDWallet(const HDWallet&) = delete;
  HDWallet& operator=(const HDWallet&) = delete;
  ~HDWallet();

  // A new phrase (standard list unless legacy) and its wallet, empty passphrase.
  static HDWallet create(int word_count = 24, bool legacy = false);
  // legacy absent: decided by detect_mnemonic_format. Accepts any text.
  static HDWallet from_mnemonic(std::string_view mnemonic, std::string_view passphrase = "",
                                std::optional<bool> legacy = std::nullopt);
  static HDWallet from_seed(utils::Bytes seed, bool legacy = false);
  // A new phrase from fresh secure random entropy. Throws std::invalid_argument
  // "word_count must be one of [12, 15, 18, 21, 24]".
  static std::string generate_mnemonic(int word_count = 24, bool standard = true);

  // The key pair at m/44'/420420'/account'/0/index; cached, so the same
  // account and index give the same object for the wallet's lifetime.
  const crypto::KeyPair& derive_address(int account = 0, int index = 0);
  const crypto::KeyPair& derive_account(int account = 0) { return derive_address(account, 0); }
  std::vector<HDAddressRecord> get_all_addresses(int account = 0, int count = 10);
  HDWalletStats get_stats() const;

  const std::optional<std::string>& mnemonic() const { return mnemonic_; }
  bool legacy() const { return legacy_; }
  std::string format() const { return std::string(legacy_ ? FORMAT_LEGACY : FORMAT_BIP39); }

 private:
  void wipe() noexcept;

  SecretBytes seed_;
  std::optional<std::string> mnemonic_;
  bool legacy_ = false;
  ExtendedKey master_;
  // At most 100 x 1000 entries, bounded by the account and index limits.
  std::map<std::pair<int, int>, crypto::KeyPair> cache_;
};

}  // namespace tessaron::wallet
