#pragma once

// Password-encrypted key files, one Ed25519 private key per file.

#include <string>
#include <vector>

#include "crypto/keys.h"
#include "utils/bytes.h"
#include "wallet/cipher.h"

namespace tessaron::wallet {

// A key file that cannot be used: a missing member, a bad iteration count, a
// file too large to be a key file.
class KeyFileError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// One entry of list_keys.
struct KeyFileInfo {
  std::string file;     // file name inside the folder
  std::string address;  // the file's "address" member, or "unknown"
  bool operator==(const KeyFileInfo&) const = default;
};

// The encrypted parts of a key file.
struct EncryptedKeyFile {
  utils::Bytes salt;
  utils::Bytes nonce;
  utils::Bytes ciphertext;  // with the 16-byte tag at the end
  unsigned iterations = 0;
};

class KeyStore {
 public:
  static constexpr unsigned ITERATIONS = 100000;
  static constexpr std::size_t KEY_LENGTH = 32;
  static constexpr std::size_t SALT_LENGTH = 32;
  static constexpr std::size_t NONCE_LENGTH = 12;
  // Iteration counts read from a file above this are refused: a hostile file
  // must not make a load run for hours.
  static constexpr long long MAX_ITERATIONS = 10000000;
  // A key file is a few hundred bytes; anything far larger is not one.
  static constexpr std::size_t MAX_FILE_BYTES = 64 * 1024;

  // Encrypts the key under the password with a fresh random salt and nonce and
  // writes the key file to filepath, creating missing folders (0700). The file
  // is replaced atomically and readable by the owner only. save_key and
  // load_key remove what killed earlier saves of the file left behind.
  static void save_key(const crypto::KeyPair& keypair, const std::string& password,
                       const std::string& filepath);

  // Decrypts a key file. Throws AuthenticationError for a wrong password or a
  // damaged file, std::system_error when it cannot be read, json::ParseError
  // or KeyFileError when it is malformed, std::invalid_argument for bad hex.
  static crypto::KeyPair load_key(const std::string& filepath, const std::string& password);

  // The key files (names ending in ".json") directly inside keystore_dir, in
  // directory order; unreadable files are skipped. Empty when the folder
  // does not exist.
  static std::vector<KeyFileInfo> list_keys(const std::string& keystore_dir);

  // The key file text for given salt, nonce and iteration count (save_key
  // draws salt and nonce and uses ITERATIONS).
  static std::string encode_key_file(const crypto::KeyPair& keypair, const std::string& password,
                                     utils::ByteView salt, utils::ByteView nonce,
                                     unsigned iterations);
  // Reads the members load_key needs; throws as load_key does for malformed
  // content.
  static EncryptedKeyFile parse_key_file(const std::string& text);
  // Decrypts key file text, as load_key does after reading the file.
  static crypto::KeyPair decode_key_file(const std::string& text, const std::string& password);
};

}  // namespace tessaron::wallet
