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

class DatabaseEncryption {
 public:
  static constexpr std::string_view kMagic = "TESSARONDB_ENC_V1";
  static constexpr std::size_t kSaltSize = 32;
  static constexpr std::size_t kNonceSize = 12;
  static constexpr std::size_t kTagSize = 16;
  static constexpr unsigned kIterations = 100000;

  static crypto::SecretBytes derive_key(std::string_view password, utils::ByteView salt);

  // Encrypts the file in place. A missing, empty or already encrypted file is
  // left alone. A non-empty "-wal" companion holds committed rows that the
  // file lacks: std::runtime_error, nothing changed. Empty companions are
  // deleted afterwards.
  static void encrypt_file(const std::filesystem::path& path, std::string_view password);
  // Encrypts `source` (a plain file) into `dest`, replacing it atomically.
  static void encrypt_file_to(const std::filesystem::path& source,
                              const std::filesystem::path& dest, std::string_view password);

  // The path to open: `path` itself when it is missing or plain; otherwise the
  // working copy "<path>.dec". A working copy left by a crash holds the
  // newest rows: it is kept (after the password has been checked against the
  // encrypted file), never overwritten. Throws DecryptionError.
  static std::filesystem::path decrypt_file(const std::filesystem::path& path,
                                            std::string_view password);

  // The file exists and begins with the magic.
  static bool is_encrypted(const std::filesystem::path& path);

  static std::filesystem::path working_copy_of(const std::filesystem::path& path);

  // The bytes of the encrypted form of `plain` under the given salt and nonce
  // (tests pin them).
  static utils::Bytes encrypt_bytes(utils::ByteView plain, std::string_view password,
                                    utils::ByteView salt, utils::ByteView nonce);
};

}  // namespace tessaron::storage
