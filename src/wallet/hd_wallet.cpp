/*
 * Grows a tree of key pairs from one seed. A phrase is stretched into a seed, an HMAC turns that
 * into a master key and chain code, and derive_address takes five child steps down to the 32 bytes
 * that seed a KeyPair. Results are cached by account and index, so deriving changes the wallet.
 * The legacy flag selects the master HMAC key, and for generated phrases the word list too, so one
 * phrase leads to different addresses under each setting.
 */
#include "wallet/hd_wallet.h"

#include <stdexcept>

#include "crypto/hash.h"
#include "protocol/wallet.h"

namespace tessaron::wallet {
namespace json = utils::json;

namespace {

constexpr int kMaxAccounts = static_cast<int>(protocol::HD_WALLET_MAX_ACCOUNTS);
constexpr int kMaxAddresses = static_cast<int>(protocol::HD_WALLET_MAX_ADDRESSES);
constexpr auto kPurpose = static_cast<std::uint32_t>(protocol::HD_WALLET_PURPOSE);
constexpr auto kCoinType = static_cast<std::uint32_t>(protocol::HD_WALLET_COIN_TYPE);

// Expects the 64-byte HMAC output: the first 32 bytes become the key, the rest the chain code.
// Both are copied out before the input buffer is wiped.
ExtendedKey split(utils::Bytes i) {
  ExtendedKey out{SecretBytes(utils::Bytes(i.begin(), i.begin() + 32)),
                  SecretBytes(utils::Bytes(i.begin() + 32, i.end()))};
  secure_wipe(i);
  return out;
}

// Each word carries 11 bits, and one bit in 33 is checksum. Twelve words are 132 bits: 128 of
// entropy, or 16 bytes, plus 4 of checksum.
std::size_t entropy_bytes_for(int word_count) {
  switch (word_count) {
    case 12:
      return 16;
    case 15:
      return 20;
    case 18:
      return 24;
    case 21:
      return 28;
    case 24:
      return 32;
    default:
      throw std::invalid_argument("word_count must be one of [12, 15, 18, 21, 24]");
  }
}

}  // namespace

ExtendedKey master_key_from_seed(utils::ByteView seed, std::string_view hmac_key) {
  return split(hmac_sha512(utils::as_view(hmac_key), seed));
}

// The private key is hashed for plain indices as well as hardened ones, so children cannot be
// derived from public keys alone. The left half of the HMAC is the child key itself; the parent
// key is not added to it.
ExtendedKey derive_child(const ExtendedKey& parent, std::uint32_t index) {
  utils::Bytes data;
  // 1 + 32 + 4 bytes. Reserving them all prevents a reallocation, which would leave a copy of the
  // key in freed memory that the wipe below cannot reach.
  data.reserve(37);
  data.push_back(0x00);
  data.insert(data.end(), parent.key.bytes().begin(), parent.key.bytes().end());
  // Big-endian: hardened index 44 is 0x8000002C and is appended as 80 00 00 2C.
  data.push_back(static_cast<std::uint8_t>(index >> 24));
  data.push_back(static_cast<std::uint8_t>(index >> 16));
  data.push_back(static_cast<std::uint8_t>(index >> 8));
  data.push_back(static_cast<std::uint8_t>(index));
  ExtendedKey child = split(hmac_sha512(parent.chain_code.view(), data));
  secure_wipe(data);
  return child;
}

std::string mnemonic_from_entropy(utils::ByteView entropy, bool standard) {
  const std::size_t n = entropy.size();
  if (n < 16 || n > 32 || n % 4 != 0)
    throw std::invalid_argument("entropy must be 16, 20, 24, 28 or 32 bytes");
  // 16 bytes give 4 checksum bits and 132 in total, so 12 words; 32 bytes give 8 and 264, so 24
  // words. The total is a multiple of 11 for each accepted size.
  const std::size_t checksum_bits = n * 8 / 32;  // word_count / 3
  const utils::Bytes digest = crypto::sha256(entropy);
  const std::size_t total_bits = n * 8 + checksum_bits;
  // Reads entropy and digest as one bit stream, highest bit first. With 16 bytes of entropy,
  // position 130 is past the 128 entropy bits and reads digest[0] shifted right by 5.
  auto bit = [&](std::size_t pos) -> unsigned {
    const std::uint8_t byte = pos < n * 8 ? entropy[pos / 8] : digest[(pos - n * 8) / 8];
    return (byte >> (7 - pos % 8)) & 1u;
  };
  std::string phrase;
  for (std::size_t w = 0; w < total_bits / 11; ++w) {
    unsigned idx = 0;
    // Eleven bits give an index from 0 to 2047, so the word list must hold 2048 words.
    for (std::size_t b = 0; b < 11; ++b) idx = (idx << 1) | bit(w * 11 + b);
    if (w > 0) phrase.push_back(' ');
    phrase += standard ? BIP39WordList::get_word(idx) : MnemonicWordList::get_word(idx);
  }
  return phrase;
}

utils::Bytes mnemonic_to_seed(std::string_view mnemonic, std::string_view passphrase) {
  std::string salt = "mnemonic";
  salt.append(passphrase);
  // The passphrase is part of the salt, so a mistyped one raises no error; it just leads to a
  // different seed and other addresses.
  utils::Bytes seed = pbkdf2_hmac_sha512(utils::as_view(mnemonic), utils::as_view(salt), 2048, 64);
  secure_wipe(salt);
  return seed;
}

json::Value HDAddressRecord::to_json() const {
  json::Object o;
  o.set("index", index);
  o.set("address", address);
  o.set("pubkey", pubkey);
  o.set("path", path);
  return json::Value(std::move(o));
}

json::Value HDWalletStats::to_json() const {
  json::Object o;
  o.set("has_mnemonic", has_mnemonic);
  o.set("cached_keys", static_cast<unsigned long long>(cached_keys));
  o.set("coin_type", coin_type);
  o.set("max_accounts", max_accounts);
  o.set("max_addresses", max_addresses);
  o.set("format", format);
  o.set("legacy", legacy);
  return json::Value(std::move(o));
}

HDWallet::HDWallet(utils::Bytes seed, std::optional<std::string> mnemonic, bool legacy)
    : seed_(std::move(seed)), mnemonic_(std::move(mnemonic)), legacy_(legacy) {
  if (seed_.size() < 16) {
    // A constructor that throws never gets its destructor run, so the phrase is wiped here by
    // hand.
    wipe();
    throw std::invalid_argument("Seed must be at least 16 bytes");
  }
  master_ = master_key_from_seed(seed_.view(), legacy_ ? HMAC_KEY_LEGACY : HMAC_KEY_STANDARD);
}

HDWallet::HDWallet(HDWallet&& o) noexcept
    : seed_(std::move(o.seed_)),
      mnemonic_(std::move(o.mnemonic_)),
      legacy_(o.legacy_),
      master_(std::move(o.master_)),
      cache_(std::move(o.cache_)) {
  // A moved-from optional still counts as holding a value; without the reset the source would go
  // on reporting a mnemonic.
  o.mnemonic_.reset();
}

HDWallet& HDWallet::operator=(HDWallet&& o) noexcept {
  if (this != &o) {
    // Wipes the phrase this wallet held before it is overwritten. The self-assignment test above
    // keeps this from destroying the very phrase being assigned.
    wipe();
    seed_ = std::move(o.seed_);
    mnemonic_ = std::move(o.mnemonic_);
    o.mnemonic_.reset();
    legacy_ = o.legacy_;
    master_ = std::move(o.master_);
    cache_ = std::move(o.cache_);
  }
  return *this;
}

HDWallet::~HDWallet() { wipe(); }

void HDWallet::wipe() noexcept {
  // The phrase sits in a plain std::string, unlike the seed and master key in SecretBytes, so it
  // is overwritten here before being dropped.
  if (mnemonic_) secure_wipe(*mnemonic_);
  mnemonic_.reset();
}

HDWallet HDWallet::create(int word_count, bool legacy) {
  std::string phrase = generate_mnemonic(word_count, !legacy);
  // The seed must be computed before the phrase is moved into the wallet on the next line.
  utils::Bytes seed = mnemonic_to_seed(phrase, "");
  return HDWallet(std::move(seed), std::move(phrase), legacy);
}

HDWallet HDWallet::from_mnemonic(std::string_view mnemonic, std::string_view passphrase,
                                 std::optional<bool> legacy) {
  // An explicit choice overrides detection. The seed is the same either way; only the master HMAC
  // key differs.
  const bool is_legacy =
      legacy.has_value() ? *legacy : detect_mnemonic_format(mnemonic) == FORMAT_LEGACY;
  return HDWallet(mnemonic_to_seed(mnemonic, passphrase), std::string(mnemonic), is_legacy);
}

HDWallet HDWallet::from_seed(utils::Bytes seed, bool legacy) {
  return HDWallet(std::move(seed), std::nullopt, legacy);
}

std::string HDWallet::generate_mnemonic(int word_count, bool standard) {
  utils::Bytes entropy = secure_random(entropy_bytes_for(word_count));
  std::string phrase = mnemonic_from_entropy(entropy, standard);
  secure_wipe(entropy);
  return phrase;
}

const crypto::KeyPair& HDWallet::derive_address(int account, int index) {
  if (account < 0 || account >= kMaxAccounts)
    throw std::invalid_argument("Account must be 0-" + std::to_string(kMaxAccounts - 1));
  if (index < 0 || index >= kMaxAddresses)
    throw std::invalid_argument("Index must be 0-" + std::to_string(kMaxAddresses - 1));
  const auto key = std::make_pair(account, index);
  if (auto it = cache_.find(key); it != cache_.end()) return it->second;
  // Adding HARDENED sets the top bit for purpose, coin type and account; the fixed 0 and the index
  // stay plain. Changing any step or its order changes every address.
  ExtendedKey k = derive_child(master_, kPurpose + HARDENED);
  k = derive_child(k, kCoinType + HARDENED);
  k = derive_child(k, static_cast<std::uint32_t>(account) + HARDENED);
  k = derive_child(k, 0);
  k = derive_child(k, static_cast<std::uint32_t>(index));
  // Inserting into a std::map does not move existing elements, so references returned earlier stay
  // valid as the cache grows; a vector would break them.
  return cache_.emplace(key, crypto::KeyPair::from_seed(k.key.view())).first->second;
}

std::vector<HDAddressRecord> HDWallet::get_all_addresses(int account, int count) {
  std::vector<HDAddressRecord> out;
  // Larger counts are cut to the index limit. Zero or a negative count returns an empty list
  // before the account is even checked.
  const int n = std::min(count, kMaxAddresses);
  for (int i = 0; i < n; ++i) {
    const crypto::KeyPair& kp = derive_address(account, i);
    // The path text is built separately from the derivation, so it must be kept in step with
    // derive_address.
    out.push_back({i, kp.address_hex(), utils::to_hex(kp.public_key_bytes()),
                   "m/" + std::to_string(kPurpose) + "'/" + std::to_string(kCoinType) + "'/" +
                       std::to_string(account) + "'/0/" + std::to_string(i)});
  }
  return out;
}

HDWalletStats HDWallet::get_stats() const {
  // Coin type and limits keep the defaults set in the struct; the rest is filled in from this
  // wallet.
  HDWalletStats s;
  s.has_mnemonic = mnemonic_.has_value();
  s.cached_keys = cache_.size();
  s.format = format();
  s.legacy = legacy_;
  return s;
}

}  // namespace tessaron::wallet
