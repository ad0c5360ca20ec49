#pragma once

// The sealed admin key file. The sealing key is derived from the host name,
// the user name and the file's absolute path, all of which any local reader
// can learn: it keeps the key out of plain sight and ties a copied file to its
// place, but the real protection is the file's owner-only mode (0600).

#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "utils/bytes.h"

namespace tessaron::rpc {

// Who and where a key file is sealed for.
struct KeyFileIdentity {
  std::string host;
  std::string user;
};

// This machine's host name and the process's user name (LOGNAME, USER, LNAME
// or USERNAME when set, else the password database), "" when unknown.
KeyFileIdentity current_identity();

// A key file that cannot be read back: its message says why.
class KeyFileError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The file text (one JSON line, keys "version", "cipher", "salt", "nonce",
// "ciphertext", "tag") sealing `key` with the given 32-byte salt and 12-byte
// nonce. `absolute_path` is the file's absolute path.
std::string seal_admin_key(std::string_view key, const KeyFileIdentity& who,
                           std::string_view absolute_path, utils::ByteView salt,
                           utils::ByteView nonce);

// The key sealed in `file_text`; throws KeyFileError for a malformed text, a
// version other than 1, a tag that does not match ("Admin key file tampered
// with or wrong machine") or a key that is not UTF-8 text.
std::string unseal_admin_key(std::string_view file_text, const KeyFileIdentity& who,
                             std::string_view absolute_path);

inline constexpr std::size_t kMaxKeyFileBytes = 64 * 1024;

// The admin key of a node started without one: loaded from the sealed file,
// migrated from an older plain-text file (rewritten sealed), or made afresh
// (32 random bytes as 64 lower-case hex digits) and sealed into the file. A
// file that cannot be read or unsealed is replaced by a new key. The file is
// written through a temporary file created 0600, synced, then renamed; a
// failure to write is logged and the key still serves the process. The key is
// never logged.
std::string obtain_admin_key(const std::string& key_file, const KeyFileIdentity& who);

}  // namespace tessaron::rpc
