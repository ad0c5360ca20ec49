/*
 * Encrypts a database file with AES-GCM under a password-derived key and decrypts it to a working
 * copy. The file holds the magic, salt, nonce, ciphertext and tag, in that order; the magic also
 * goes to the cipher, so both directions must pass the same bytes. File contents are streamed in
 * chunks, so memory use does not grow with the database. Output goes to a temporary file that is
 * synced and then renamed, so a stop midway leaves the earlier file whole.
 */
#include "storage/encryption.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <system_error>
#include <vector>

#include "crypto/aes_gcm.h"
#include "utils/logging.h"

namespace tessaron::storage {

namespace fs = std::filesystem;

namespace {

utils::Logger& encryption_logger() { return utils::get_logger("tessaron.storage.database"); }

constexpr std::size_t kHeaderSize = DatabaseEncryption::kMagic.size() +
                                    DatabaseEncryption::kSaltSize + DatabaseEncryption::kNonceSize;
// 1 MiB: a body of 2,500,000 bytes is handled as 1,048,576, 1,048,576 and 402,848.
constexpr std::size_t kChunk = 1 << 20;

[[noreturn]] void fail_errno(const std::string& what, const fs::path& p) {
  throw std::system_error(errno, std::generic_category(), what + " " + p.string());
}

// A file descriptor that closes itself.
class Fd {
 public:
  // O_CLOEXEC keeps the descriptor out of programs started later. The mode matters only when
  // O_CREAT makes the file, and then restricts it to its owner.
  Fd(const fs::path& p, int flags, mode_t mode = 0600)
      : fd_(::open(p.c_str(), flags | O_CLOEXEC, mode)) {
    if (fd_ < 0) fail_errno("cannot open", p);
  }
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }

  // Reads up to n bytes; fewer only at the end of the file.
  std::size_t read(std::uint8_t* out, std::size_t n) {
    std::size_t got = 0;
    // One read() may return less than asked for without being at the end. The loop lets callers
    // treat a short count as the end of the file.
    while (got < n) {
      const ssize_t r = ::read(fd_, out + got, n - got);
      if (r < 0) {
        if (errno == EINTR) continue;
        throw std::system_error(errno, std::generic_category(), "read failed");
      }
      if (r == 0) break;
      got += static_cast<std::size_t>(r);
    }
    return got;
  }
  void write(const std::uint8_t* in, std::size_t n) {
    // write() may take only part of the data, so the loop goes on from where it stopped.
    while (n > 0) {
      const ssize_t w = ::write(fd_, in, n);
      if (w < 0) {
        if (errno == EINTR) continue;
        throw std::system_error(errno, std::generic_category(), "write failed");
      }
      in += w;
      n -= static_cast<std::size_t>(w);
    }
  }
  void sync() {
    if (::fsync(fd_) != 0) throw std::system_error(errno, std::generic_category(), "fsync failed");
  }

 private:
  int fd_;
};

// Syncing a file does not cover its directory entry, so a rename could be lost in a power cut
// without this. A bare file name has no parent and means the current directory.
void sync_directory(const fs::path& file) {
  fs::path dir = file.parent_path();
  if (dir.empty()) dir = ".";
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;  // best effort: the rename itself is atomic
  ::fsync(fd);
  ::close(fd);
}

// A missing file counts as empty, which lets callers test for a log or companion with a single
// comparison.
std::uintmax_t size_or_zero(const fs::path& p) {
  std::error_code ec;
  const auto n = fs::file_size(p, ec);
  return ec ? 0 : n;
}

bool begins_with_magic(const fs::path& p) {
  std::error_code ec;
  if (!fs::is_regular_file(p, ec)) return false;
  Fd in(p, O_RDONLY);
  std::array<std::uint8_t, DatabaseEncryption::kMagic.size()> head{};
  // A file shorter than the magic is not encrypted, so it is no error.
  if (in.read(head.data(), head.size()) != head.size()) return false;
  return std::memcmp(head.data(), DatabaseEncryption::kMagic.data(), head.size()) == 0;
}

// Streams `in` (positioned after the header) through a decryption of `body`
// bytes followed by the tag; writes the plain bytes to `out` when given.
// Throws DecryptionError for a wrong password or damaged body.
void decrypt_stream(Fd& in, std::uintmax_t body, const DatabaseEncryption::KeyForSalt& key_for,
                    utils::ByteView salt, utils::ByteView nonce, Fd* out) {
  const crypto::SecretBytes key = key_for(salt);
  // key_for may come from the caller instead of derive_key, so its length is checked before the
  // cipher uses it.
  if (key.size() != crypto::kAesGcmKeySize) throw std::invalid_argument("key must be 32 bytes");
  crypto::AesGcmStream gcm(crypto::AesGcmStream::Direction::kDecrypt, key.view(), nonce,
                           utils::as_view(DatabaseEncryption::kMagic));
  std::vector<std::uint8_t> buf(kChunk), plain(kChunk);
  std::uintmax_t left = body;
  while (left > 0) {
    const std::size_t n = static_cast<std::size_t>(std::min<std::uintmax_t>(left, kChunk));
    if (in.read(buf.data(), n) != n) throw DecryptionError();
    gcm.update(utils::ByteView(buf.data(), n), plain.data());
    // Plain bytes are written before the tag at the end has been checked, so the output must not
    // be used until this function returns. decrypt_file therefore writes to a temporary file and
    // deletes it on an exception.
    if (out != nullptr) out->write(plain.data(), n);
    left -= n;
  }
  std::array<std::uint8_t, DatabaseEncryption::kTagSize> tag{};
  if (in.read(tag.data(), tag.size()) != tag.size()) throw DecryptionError();
  crypto::secure_wipe(plain.data(), plain.size());
  try {
    gcm.finish_decrypt(tag);
  } catch (const crypto::AuthenticationFailed&) {
    throw DecryptionError();
  }
}

// The descriptor stands just after the nonce, where decrypt_stream expects it. It is held by
// pointer because Fd cannot be copied or moved.
struct OpenedEncrypted {
  std::unique_ptr<Fd> in;
  std::uintmax_t body = 0;
  std::array<std::uint8_t, DatabaseEncryption::kSaltSize> salt{};
  std::array<std::uint8_t, DatabaseEncryption::kNonceSize> nonce{};
};

OpenedEncrypted open_encrypted(const fs::path& path) {
  OpenedEncrypted o;
  const std::uintmax_t size = size_or_zero(path);
  // This bound also keeps the subtraction for body below from wrapping around; a body of exactly
  // zero bytes is allowed.
  if (size < kHeaderSize + DatabaseEncryption::kTagSize) throw DecryptionError();
  o.in = std::make_unique<Fd>(path, O_RDONLY);
  std::array<std::uint8_t, DatabaseEncryption::kMagic.size()> magic{};
  // Read just to move past the magic, which decrypt_file has already compared.
  o.in->read(magic.data(), magic.size());
  if (o.in->read(o.salt.data(), o.salt.size()) != o.salt.size() ||
      o.in->read(o.nonce.data(), o.nonce.size()) != o.nonce.size()) {
    throw DecryptionError();
  }
  o.body = size - kHeaderSize - DatabaseEncryption::kTagSize;
  return o;
}

void remove_quietly(const fs::path& p) {
  std::error_code ec;
  fs::remove(p, ec);
}

// A non-empty log can hold commits that are not yet in the main file. Since only the main file is
// encrypted, those rows would be left out.
void refuse_unmerged_log(const fs::path& path) {
  if (size_or_zero(fs::path(path.string() + "-wal")) > 0) {
    throw std::runtime_error("Database has an unmerged write-ahead log; not encrypting " +
                             path.string());
  }
}

}  // namespace

// The same password and salt give the same key, which is why the salt is stored unencrypted in the
// header.
crypto::SecretBytes DatabaseEncryption::derive_key(std::string_view password,
                                                   utils::ByteView salt) {
  return crypto::pbkdf2_hmac_sha512(utils::as_view(password), salt, kIterations,
                                    crypto::kAesGcmKeySize);
}

// Builds the layout of encrypt_file_to in memory. Salt and nonce must have kSaltSize and
// kNonceSize bytes, because the reader takes fixed lengths, and a nonce must not be used twice
// with the same key in GCM.
utils::Bytes DatabaseEncryption::encrypt_bytes(utils::ByteView plain, std::string_view password,
                                               utils::ByteView salt, utils::ByteView nonce) {
  const crypto::SecretBytes key = derive_key(password, salt);
  crypto::AesGcmStream gcm(crypto::AesGcmStream::Direction::kEncrypt, key.view(), nonce,
                           utils::as_view(kMagic));
  utils::Bytes out(kMagic.begin(), kMagic.end());
  out.insert(out.end(), salt.begin(), salt.end());
  out.insert(out.end(), nonce.begin(), nonce.end());
  const std::size_t at = out.size();
  // The ciphertext is as long as the plaintext, so the cipher can write straight into the output.
  out.resize(at + plain.size());
  gcm.update(plain, out.data() + at);
  const utils::Bytes tag = gcm.finish_encrypt();
  out.insert(out.end(), tag.begin(), tag.end());
  return out;
}

void DatabaseEncryption::encrypt_file_to(const fs::path& source, const fs::path& dest,
                                         std::string_view password) {
  refuse_unmerged_log(source);
  // Placed beside the destination so that the rename stays within one file system, where it
  // replaces the file in one step.
  const fs::path tmp = fs::path(dest.string() + ".enc.tmp");
  // A fresh salt and nonce per call mean that encrypting the same database again does not reuse a
  // key and nonce pair.
  const utils::Bytes salt = crypto::openssl_random_bytes(kSaltSize);
  const utils::Bytes nonce = crypto::openssl_random_bytes(kNonceSize);
  try {
    Fd in(source, O_RDONLY);
    Fd out(tmp, O_WRONLY | O_CREAT | O_TRUNC, 0600);
    const crypto::SecretBytes key = derive_key(password, salt);
    crypto::AesGcmStream gcm(crypto::AesGcmStream::Direction::kEncrypt, key.view(), nonce,
                             utils::as_view(kMagic));
    out.write(reinterpret_cast<const std::uint8_t*>(kMagic.data()), kMagic.size());
    out.write(salt.data(), salt.size());
    out.write(nonce.data(), nonce.size());
    std::vector<std::uint8_t> buf(kChunk), enc(kChunk);
    for (;;) {
      const std::size_t n = in.read(buf.data(), kChunk);
      if (n == 0) break;
      gcm.update(utils::ByteView(buf.data(), n), enc.data());
      out.write(enc.data(), n);
    }
    crypto::secure_wipe(buf.data(), buf.size());
    const utils::Bytes tag = gcm.finish_encrypt();
    out.write(tag.data(), tag.size());
    // Synced before the rename, or a power cut could leave the final name pointing at incomplete
    // data.
    out.sync();
  } catch (...) {
    remove_quietly(tmp);
    throw;
  }
  fs::rename(tmp, dest);
  sync_directory(dest);
}

void DatabaseEncryption::encrypt_file(const fs::path& path, std::string_view password) {
  std::error_code ec;
  if (!fs::is_regular_file(path, ec)) return;
  // An empty file is left alone, and one that already starts with the magic is not encrypted a
  // second time.
  if (size_or_zero(path) == 0 || begins_with_magic(path)) return;
  encrypt_file_to(path, path, password);
  for (const char* suffix : {".db-wal", ".db-shm", "-wal", "-shm"}) {
    const fs::path companion(path.string() + suffix);
    // Only empty companions are deleted, because one with content may still matter to SQLite.
    if (size_or_zero(companion) == 0) remove_quietly(companion);
  }
  encryption_logger().info(utils::strprintf("Database encrypted at %s", path.c_str()));
}

std::optional<std::string> DatabaseEncryption::encrypt_at_rest(const fs::path& file,
                                                               const fs::path& active,
                                                               std::string_view password) {
  if (active == file) {
    encrypt_file(file, password);
    return std::nullopt;
  }
  // The encrypted file is complete under its final name before the plain working copy is deleted,
  // so a failure up to here loses no rows.
  encrypt_file_to(active, file, password);
  std::optional<std::string> not_removed;
  // The copy itself goes last. A file that is already absent is no error; the first real failure
  // is kept and returned, and the loop still tries the rest.
  for (const char* suffix : {"-wal", "-shm", ""}) {
    std::error_code ec;
    fs::remove(fs::path(active.string() + suffix), ec);
    if (ec && !not_removed) not_removed = ec.message();
  }
  for (const char* suffix : {".db-wal", ".db-shm", "-wal", "-shm"}) {
    const fs::path companion(file.string() + suffix);
    if (size_or_zero(companion) == 0) remove_quietly(companion);
  }
  encryption_logger().info(utils::strprintf("Database encrypted at %s", file.c_str()));
  return not_removed;
}

fs::path DatabaseEncryption::working_copy_of(const fs::path& path) {
  return fs::path(path.string() + ".dec");
}

fs::path DatabaseEncryption::decrypt_file(const fs::path& path, std::string_view password) {
  return decrypt_file(path,
                      [password](utils::ByteView salt) { return derive_key(password, salt); });
}

fs::path DatabaseEncryption::decrypt_file(const fs::path& path, const KeyForSalt& key_for_salt) {
  std::error_code ec;
  // A plain or missing file is returned under its own path, so the caller can open the result
  // either way.
  if (!fs::is_regular_file(path, ec) || !begins_with_magic(path)) return path;
  OpenedEncrypted e = open_encrypted(path);
  const fs::path dec = working_copy_of(path);
  // With no output given, the whole body still runs through the tag check, so a wrong password is
  // refused even though a plain copy exists.
  if (fs::is_regular_file(dec, ec)) {
    // A crash left the working copy, with rows newer than the encrypted file.
    decrypt_stream(*e.in, e.body, key_for_salt, e.salt, e.nonce, nullptr);
    return dec;
  }
  const fs::path tmp(dec.string() + ".tmp");
  try {
    Fd out(tmp, O_WRONLY | O_CREAT | O_TRUNC, 0600);
    decrypt_stream(*e.in, e.body, key_for_salt, e.salt, e.nonce, &out);
    out.sync();
  } catch (...) {
    remove_quietly(tmp);
    throw;
  }
  // The ".dec" name appears only after the tag has matched and the data is synced, so a
  // half-written copy is not mistaken for one left by a crash.
  fs::rename(tmp, dec);
  sync_directory(dec);
  return dec;
}

bool DatabaseEncryption::is_encrypted(const fs::path& path) {
  // A file that cannot be opened or read is reported as not encrypted instead of throwing.
  try {
    return begins_with_magic(path);
  } catch (const std::exception&) {
    return false;
  }
}

}  // namespace tessaron::storage
