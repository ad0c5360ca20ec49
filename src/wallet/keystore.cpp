/*
 * Turns a key pair and a password into JSON key file text and back, and lists the key files in a
 * folder. Saving stretches the password with PBKDF2 into an AES-256-GCM key, encrypts the private
 * key and writes salt, nonce and iteration count beside the ciphertext. Loading reads those values
 * back, derives the same key and decrypts, so both directions must agree on the derivation and on
 * the member names. Listing needs no password, because the address is stored in clear.
 */
#include "wallet/keystore.h"

#include <filesystem>
#include <system_error>

#include "utils/bytes.h"
#include "utils/files.h"
#include "utils/json.h"
#include "utils/logging.h"

namespace tessaron::wallet {
namespace fs = std::filesystem;
namespace json = utils::json;

namespace {

utils::Logger& log() { return utils::get_logger("tessaron.wallet.keystore"); }

const json::Value& member(const json::Value& obj, std::string_view key) {
  const json::Value* v = obj.find(key);
  if (v == nullptr) throw KeyFileError("key file lacks member '" + std::string(key) + "'");
  return *v;
}

// A missing or non-text member gives KeyFileError, while text that is not hex gives
// std::invalid_argument; callers that tell the two apart rely on this split.
utils::Bytes hex_member(const json::Value& crypto_obj, std::string_view key) {
  const json::Value& v = member(crypto_obj, key);
  if (!v.is_string()) throw KeyFileError("key file member '" + std::string(key) + "' is not text");
  utils::Bytes out;
  if (!utils::parse_hex(v.as_string(), out))
    throw std::invalid_argument("key file member '" + std::string(key) + "' is not hex");
  return out;
}

// A file without the member is read as using ITERATIONS, so changing that constant would make such
// files derive another key and fail to decrypt.
unsigned iterations_member(const json::Value& crypto_obj) {
  const json::Value* v = crypto_obj.find("iterations");
  if (v == nullptr) return KeyStore::ITERATIONS;
  if (!v->is_int()) throw KeyFileError("key file iteration count is not an integer");
  // The range is tested on the big integer, before narrowing: 4294967297 cast straight to a 32-bit
  // unsigned would become 1 and pass as a valid count.
  const utils::BigInt n = v->as_bigint();
  if (n < 1 || n > KeyStore::MAX_ITERATIONS)
    throw KeyFileError("key file iteration count must be 1 to " +
                       std::to_string(KeyStore::MAX_ITERATIONS));
  return static_cast<unsigned>(n);
}

// Saving and loading both derive here. Password, salt, count and key length all feed the result,
// so a change in one of them yields a different key.
SecretBytes derive_key(const std::string& password, utils::ByteView salt, unsigned iterations) {
  return SecretBytes(
      pbkdf2_hmac_sha512(utils::as_view(password), salt, iterations, KeyStore::KEY_LENGTH));
}

}  // namespace

// Takes salt and nonce from the caller, which makes the text reproducible for fixed inputs. The
// same password, salt and count give the same key, and GCM must not see a nonce twice under one
// key, so real saves need fresh values.
std::string KeyStore::encode_key_file(const crypto::KeyPair& keypair, const std::string& password,
                                      utils::ByteView salt, utils::ByteView nonce,
                                      unsigned iterations) {
  const SecretBytes key = derive_key(password, salt, iterations);
  const utils::Bytes ciphertext = aes256gcm_encrypt(key.view(), nonce, keypair.private_key_bytes());
  json::Object crypto_obj;
  crypto_obj.set("cipher", "aes-256-gcm");
  crypto_obj.set("ciphertext", utils::to_hex(ciphertext));
  crypto_obj.set("salt", utils::to_hex(salt));
  crypto_obj.set("nonce", utils::to_hex(nonce));
  crypto_obj.set("kdf", "pbkdf2-sha512");
  crypto_obj.set("iterations", iterations);
  json::Object file;
  file.set("version", 1);
  // Kept outside the encrypted part so that list_keys can show it without a password;
  // decode_key_file takes the key pair from the decrypted bytes alone.
  file.set("address", keypair.address_hex());
  file.set("crypto", std::move(crypto_obj));
  return json::to_json_pretty(json::Value(std::move(file)), 2);
}

EncryptedKeyFile KeyStore::parse_key_file(const std::string& text) {
  const json::Value doc = json::from_json(text);
  if (!doc.is_object()) throw KeyFileError("key file is not a JSON object");
  const json::Value& crypto_obj = member(doc, "crypto");
  if (!crypto_obj.is_object()) throw KeyFileError("key file member 'crypto' is not an object");
  EncryptedKeyFile f;
  f.salt = hex_member(crypto_obj, "salt");
  f.nonce = hex_member(crypto_obj, "nonce");
  f.ciphertext = hex_member(crypto_obj, "ciphertext");
  f.iterations = iterations_member(crypto_obj);
  // save_key writes 12 bytes; other lengths from 1 to 128 are passed on to the decryption.
  if (f.nonce.empty() || f.nonce.size() > 128)
    throw KeyFileError("key file nonce has a bad length");
  return f;
}

crypto::KeyPair KeyStore::decode_key_file(const std::string& text, const std::string& password) {
  const EncryptedKeyFile f = parse_key_file(text);
  const SecretBytes key = derive_key(password, f.salt, f.iterations);
  // GCM checks the tag while decrypting, so a wrong password ends here with an exception and no
  // key pair is built from garbage.
  const SecretBytes plain(aes256gcm_decrypt(key.view(), f.nonce, f.ciphertext));
  return crypto::KeyPair::from_bytes(plain.view());
}

void KeyStore::save_key(const crypto::KeyPair& keypair, const std::string& password,
                        const std::string& filepath) {
  const fs::path dir = fs::path(filepath).parent_path();
  // A bare file name such as "key.json" has an empty parent path, and then there is no folder to
  // create.
  if (!dir.empty()) utils::create_directories_private(dir.string());
  utils::remove_stale_temporaries(filepath);
  const utils::Bytes salt = secure_random(SALT_LENGTH);
  const utils::Bytes nonce = secure_random(NONCE_LENGTH);
  utils::write_file_atomic(filepath, encode_key_file(keypair, password, salt, nonce, ITERATIONS),
                           0600);
}

crypto::KeyPair KeyStore::load_key(const std::string& filepath, const std::string& password) {
  utils::remove_stale_temporaries(filepath);
  return decode_key_file(utils::read_file_bounded(filepath, MAX_FILE_BYTES), password);
}

std::vector<KeyFileInfo> KeyStore::list_keys(const std::string& keystore_dir) {
  std::vector<KeyFileInfo> out;
  std::error_code ec;
  if (!fs::is_directory(keystore_dir, ec)) return out;
  fs::directory_iterator it(keystore_dir, ec);
  if (ec) return out;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const std::string name = it->path().filename().string();
    // The length test comes first because size() - 5 would wrap around for a shorter name and make
    // compare throw. For "a.json" the comparison starts at position 1.
    if (name.size() < 5 || name.compare(name.size() - 5, 5, ".json") != 0) continue;
    // The try block sits inside the loop so that one unreadable or malformed file costs only its
    // own entry. Decryption is not attempted, so a listed file may still fail to load.
    try {
      const json::Value doc =
          json::from_json(utils::read_file_bounded(it->path().string(), MAX_FILE_BYTES));
      if (!doc.is_object()) throw KeyFileError("not a JSON object");
      const json::Value* addr = doc.find("address");
      std::string address = "unknown";
      // An address that is not text is shown as its JSON form, so a number 42 is listed as "42".
      if (addr != nullptr)
        address = addr->is_string() ? addr->as_string() : json::to_json_compact(*addr);
      out.push_back({name, std::move(address)});
    } catch (const std::exception& e) {
      log().debug(utils::strprintf("Skipping keystore file %s: %s", name.c_str(), e.what()));
    }
  }
  return out;
}

}  // namespace tessaron::wallet
