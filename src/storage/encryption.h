#pragma once

// Whole-file encryption of an SQLite database under a password: the magic
// "TESSARONDB_ENC_V1", a 32-byte salt, a 12-byte nonce, then the AES-256-GCM
// ciphertext of the file with its 16-byte tag (the magic as associated
// data), the key by PBKDF2-HMAC-SHA512 with 100,000 iterations.
//
// Files are streamed in pieces. Every file written here goes to a temporary
// name with owner-only permissions, is synced and then renamed into place, so
// a crash leaves either the old file or the whole new one; a plain working
// copy appears only after the tag has verified. Passwords and keys are never
// logged. Stateless; callers must not encrypt a file while a connection on
// it or on its working copy is open.

#include <filesystem>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "crypto/secret.h"
#include "utils/bytes.h"

namespace tessaron::storage {

// Every refusal of a file: wrong password, damaged or truncated body.
class DecryptionError : public std::runtime_error {
 public:
  DecryptionError() : std::runtime_error(kMessage) {}
  static constexpr const char* kMessage =
      "Database decryption failed: invalid password or corrupted file";
};

// A password held as secret bytes, seen as text without a copy.
inline std::string_view password_text(const crypto::SecretBytes& password) {
  return {reinterpret_cast<const char*>(password.data()), password.size()};
}

class DatabaseEncryption {
 public:
  static constexpr std::string_view kMagic = "TESSARONDB_ENC_V1";
  static constexpr std::size_t kSaltSize = 32;
  static constexpr std::size_t kNonceSize = 12;
  static constexpr std::size_t kTagSize = 16;
  static constexpr unsigned kIterations = 100000;

  static crypto::SecretBytes derive_key(std::string_view password, utils::ByteView salt);
  // The key of a file from its salt (derive_key under a password; tests and
  // the fuzzer hand in a fixed key to skip the derivation).
  using KeyForSalt = std::function<crypto::SecretBytes(utils::ByteView salt)>;

  // Encrypts the file in place. A missing, empty or already encrypted file is
  // left alone. A non-empty "-wal" companion holds committed rows that the
  // file lacks: std::runtime_error, nothing changed. Empty companions are
  // deleted afterwards.
  static void encrypt_file(const std::filesystem::path& path, std::string_view password);
  // Encrypts `source` (a plain file) into `dest`, replacing it atomically;
  // refused like encrypt_file when the source has a non-empty "-wal".
  static void encrypt_file_to(const std::filesystem::path& source,
                              const std::filesystem::path& dest, std::string_view password);
  // The stores' last step at rest, their connections closed: `active` is
  // the file they had open. A working copy is encrypted straight into
  // `file` (the plain copy never replaces it, so a crash leaves the old
  // encrypted file whole) and then deleted with its companions; a plain
  // `file` is encrypted in place. An error leaves both files as they were.
  // Answers why the working copy could not be removed, when it could not.
  static std::optional<std::string> encrypt_at_rest(const std::filesystem::path& file,
                                                    const std::filesystem::path& active,
                                                    std::string_view password);

  // The path to open: `path` itself when it is missing or plain; otherwise the
  // working copy "<path>.dec". A working copy left by a crash holds the
  // newest rows: it is kept (after the password has been checked against the
  // encrypted file), never overwritten. Throws DecryptionError.
  static std::filesystem::path decrypt_file(const std::filesystem::path& path,
                                            std::string_view password);
  static std::filesystem::path decrypt_file(const std::filesystem::path& path,
                                            const KeyForSalt& key_for_salt);

  // The file exists and begins with the magic.
  static bool is_encrypted(const std::filesystem::path& path);

  static std::filesystem::path working_copy_of(const std::filesystem::path& path);

  // The bytes of the encrypted form of `plain` under the given salt and nonce
  // (tests pin them).
  static utils::Bytes encrypt_bytes(utils::ByteView plain, std::string_view password,
                                    utils::ByteView salt, utils::ByteView nonce);
};

}  // namespace tessaron::storage
