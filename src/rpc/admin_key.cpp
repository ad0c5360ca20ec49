/*
 * Obtains the RPC admin key and keeps it encrypted in a file between runs. obtain_admin_key leads
 * the work: it opens a sealed file, seals a plaintext one or makes a new key. Sealing derives a
 * file key from host, user, absolute path and salt, XORs the admin key with a SHA-256 stream and
 * adds an HMAC-SHA256 tag. Unsealing repeats the derivation and checks the tag before it decrypts,
 * so host, user and path must be the same as when the file was sealed.
 */
#include "rpc/admin_key.h"

#include <pwd.h>
#include <unistd.h>

#include <array>
#include <cstdlib>
#include <filesystem>
#include <span>
#include <system_error>

#include "crypto/commitments.h"
#include "crypto/hash.h"
#include "crypto/secret.h"
#include "utils/files.h"
#include "utils/json.h"
#include "utils/logging.h"
#include "utils/utf8.h"

namespace tessaron::rpc {
namespace {

namespace json = utils::json;
using utils::Bytes;
using utils::ByteView;

// The count is not stored in the file, so with another value the files already sealed no longer
// open.
constexpr int kIterations = 10000;
constexpr std::size_t kSaltBytes = 32;
constexpr std::size_t kNonceBytes = 12;

utils::Logger& admin_key_logger() {
  static utils::Logger& l = utils::get_logger("rpc.security");
  return l;
}

using Key = std::span<std::uint8_t, 32>;

Key key_span(crypto::SecretBytes& b) { return Key(b.writable().data(), 32); }

// SHA-256 of "host:user:path", then 10,000 rounds of SHA-256(salt || value).
crypto::SecretBytes derive_key(const KeyFileIdentity& who, std::string_view path, ByteView salt) {
  crypto::SecretBytes out(Bytes(32));
  // Each round reads one buffer while writing the other. The swap makes the newest value the next
  // input, so out holds the result after the last round.
  crypto::SecretBytes next(Bytes(32));
  std::string material = who.host + ":" + who.user + ":" + std::string(path);
  ByteView m[] = {utils::as_view(material)};
  crypto::sha256_into(m, key_span(out));
  crypto::secure_wipe(material);
  for (int i = 0; i < kIterations; ++i) {
    ByteView parts[] = {salt, out.view()};
    crypto::sha256_into(parts, key_span(next));
    std::swap(out, next);
  }
  return out;
}

// data XOR SHA-256(key || nonce || counter as 4 bytes big-endian), counter 0, 1, ...
void apply_stream(const crypto::SecretBytes& key, ByteView nonce, Bytes& data) {
  crypto::SecretBytes block(Bytes(32));
  // XOR undoes itself, so the same call encrypts and decrypts. A 64-character key takes two
  // blocks, counters 0 and 1; a shorter last block uses just the bytes it needs.
  for (std::size_t at = 0, counter = 0; at < data.size(); at += 32, ++counter) {
    const std::uint8_t c[4] = {
        static_cast<std::uint8_t>(counter >> 24), static_cast<std::uint8_t>(counter >> 16),
        static_cast<std::uint8_t>(counter >> 8), static_cast<std::uint8_t>(counter)};
    ByteView parts[] = {key.view(), nonce, ByteView(c)};
    crypto::sha256_into(parts, key_span(block));
    for (std::size_t i = 0; i < 32 && at + i < data.size(); ++i) data[at + i] ^= block.data()[i];
  }
}

// The tag covers the ciphertext, not the plain key, which lets unseal_admin_key verify before
// decrypting. The order of the parts belongs to the file format.
Bytes tag_of(const crypto::SecretBytes& key, ByteView salt, ByteView nonce, ByteView ciphertext) {
  Bytes msg;
  msg.reserve(salt.size() + nonce.size() + ciphertext.size());
  msg.insert(msg.end(), salt.begin(), salt.end());
  msg.insert(msg.end(), nonce.begin(), nonce.end());
  msg.insert(msg.end(), ciphertext.begin(), ciphertext.end());
  return crypto::hmac_sha256(key.view(), msg);
}

Bytes hex_member(const json::Value& doc, std::string_view key) {
  const json::Value* v = doc.find(key);
  if (v == nullptr || !v->is_string()) throw KeyFileError("missing \"" + std::string(key) + "\"");
  Bytes out;
  if (!utils::try_from_hex(v->as_string(), out)) {
    throw KeyFileError("\"" + std::string(key) + "\" is not hex");
  }
  return out;
}

// The path enters the file key, so different spellings must agree: "/srv/./admin.key" and
// "/srv/admin.key" both give the latter. Symbolic links are not resolved.
std::string absolute(const std::string& path) {
  std::error_code ec;
  std::filesystem::path p = std::filesystem::absolute(path, ec);
  if (ec) return path;
  return p.lexically_normal().string();
}

std::string_view trim(std::string_view s) {
  const auto* ws = " \t\r\n\f\v";
  const std::size_t b = s.find_first_not_of(ws);
  if (b == std::string_view::npos) return {};
  return s.substr(b, s.find_last_not_of(ws) - b + 1);
}

// Seals the key into the file; a failure is logged and otherwise ignored.
void save(const std::string& key_file, const std::string& key, const KeyFileIdentity& who,
          const std::string& abs_path) {
  try {
    std::array<std::uint8_t, kSaltBytes> salt{};
    std::array<std::uint8_t, kNonceBytes> nonce{};
    // A new salt and nonce for each save give a different stream even when the same key is sealed
    // again.
    crypto::secure_random_bytes(salt);
    crypto::secure_random_bytes(nonce);
    utils::write_file_atomic(key_file, seal_admin_key(key, who, abs_path, salt, nonce), 0600);
  } catch (const std::exception&) {
    admin_key_logger().warning(utils::strprintf("Could not save encrypted admin key to %s",
                                                utils::log_text(key_file).c_str()));
  }
}

}  // namespace

KeyFileIdentity current_identity() {
  KeyFileIdentity who;
  char host[256] = {};
  // The size passed leaves out the last byte, which stays zero, so a cut-off name is still
  // terminated.
  if (::gethostname(host, sizeof host - 1) == 0) who.host = host;
  // The first variable that is set and not empty wins over the account database, so starting the
  // node with another LOGNAME changes the file key.
  for (const char* name : {"LOGNAME", "USER", "LNAME", "USERNAME"}) {
    const char* v = std::getenv(name);
    if (v != nullptr && *v != '\0') {
      who.user = v;
      return who;
    }
  }
  std::array<char, 4096> buf{};
  passwd pw{};
  passwd* found = nullptr;
  if (::getpwuid_r(::geteuid(), &pw, buf.data(), buf.size(), &found) == 0 && found != nullptr) {
    who.user = found->pw_name;
  }
  return who;
}

std::string seal_admin_key(std::string_view key, const KeyFileIdentity& who,
                           std::string_view absolute_path, ByteView salt, ByteView nonce) {
  const crypto::SecretBytes derived = derive_key(who, absolute_path, salt);
  Bytes data(key.begin(), key.end());
  apply_stream(derived, nonce, data);
  const Bytes tag = tag_of(derived, salt, nonce, data);
  // One line with ", " and ": " between members, in this order.
  return "{\"version\": 1, \"cipher\": \"aes-256-gcm-compat\", \"salt\": \"" + utils::to_hex(salt) +
         "\", \"nonce\": \"" + utils::to_hex(nonce) + "\", \"ciphertext\": \"" +
         utils::to_hex(data) + "\", \"tag\": \"" + utils::to_hex(tag) + "\"}";
}

std::string unseal_admin_key(std::string_view file_text, const KeyFileIdentity& who,
                             std::string_view absolute_path) {
  json::Value doc;
  try {
    doc = json::from_json(file_text);
  } catch (const json::ParseError& e) {
    throw KeyFileError(std::string("malformed JSON: ") + e.what());
  }
  if (!doc.is_object()) throw KeyFileError("not a JSON object");
  const json::Value* version = doc.find("version");
  if (version == nullptr || !version->is_small_int() || version->small_int() != 1) {
    throw KeyFileError("unsupported version");
  }
  // The "cipher" member is not read; the version alone decides whether the format is accepted.
  const Bytes salt = hex_member(doc, "salt");
  const Bytes nonce = hex_member(doc, "nonce");
  Bytes data = hex_member(doc, "ciphertext");
  const Bytes tag = hex_member(doc, "tag");

  const crypto::SecretBytes derived = derive_key(who, absolute_path, salt);
  // Another host, user or path gives another derived key, so it fails here just as altered data
  // does.
  if (!crypto::constant_time_equal(tag_of(derived, salt, nonce, data), tag)) {
    throw KeyFileError("Admin key file tampered with or wrong machine");
  }
  apply_stream(derived, nonce, data);
  std::string key(data.begin(), data.end());
  crypto::secure_wipe(data);
  if (!utils::is_valid_utf8(utils::as_view(key))) {
    crypto::secure_wipe(key);
    throw KeyFileError("sealed key is not UTF-8 text");
  }
  return key;
}

// A failed read or save still leaves a key for this run. A sealed file that does not open, or
// holds an empty key, is replaced with a newly generated key, so after a change of host, user or
// path the old key stops working.
std::string obtain_admin_key(const std::string& key_file, const KeyFileIdentity& who) {
  const std::string abs_path = absolute(key_file);
  const std::string shown = utils::log_text(key_file);
  // A save killed half-way leaves a temporary that may hold a key: gone at open.
  utils::remove_stale_temporaries(key_file);
  std::error_code ec;
  if (std::filesystem::exists(key_file, ec)) {
    std::string text;
    try {
      text = utils::read_file_bounded(key_file, kMaxKeyFileBytes);
    } catch (const std::exception& e) {
      admin_key_logger().debug(utils::strprintf("Could not load encrypted admin key: %s",
                                                utils::log_text(e.what()).c_str()));
    }
    const std::string_view body = trim(text);
    // A leading brace marks a sealed file, so a plaintext key that begins with one would be taken
    // for JSON.
    if (!body.empty() && body.front() == '{') {
      try {
        std::string key = unseal_admin_key(body, who, abs_path);
        if (!key.empty()) {
          admin_key_logger().info(
              utils::strprintf("Admin API key loaded from %s (encrypted)", shown.c_str()));
          return key;
        }
      } catch (const std::exception& e) {
        admin_key_logger().debug(utils::strprintf("Could not load encrypted admin key: %s",
                                                  utils::log_text(e.what()).c_str()));
      }
    } else if (!body.empty()) {
      admin_key_logger().info("Migrating plaintext admin key to encrypted format");
      std::string key(body);
      // body is a view into text, so the key is copied out before the wipe, and body must not be
      // read after it.
      crypto::secure_wipe(text);
      save(key_file, key, who, abs_path);
      return key;
    }
    crypto::secure_wipe(text);
  }
  // The 32 random bytes become a key of 64 hex characters.
  std::array<std::uint8_t, 32> raw{};
  crypto::secure_random_bytes(raw);
  std::string key = utils::to_hex(raw);
  crypto::secure_wipe(raw.data(), raw.size());
  save(key_file, key, who, abs_path);
  admin_key_logger().info(
      utils::strprintf("New admin API key generated and saved to %s (encrypted)", shown.c_str()));
  return key;
}

}  // namespace tessaron::rpc
