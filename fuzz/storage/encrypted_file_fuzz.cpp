// Any file handed to the decryption: a refusal or the plain working copy,
// never a crash, and never a working copy that failed authentication.
//
// The first byte picks the form: 0 the bytes are the file itself; 1 they are
// a plaintext, sealed here under the salt's key with a flip at the position
// the second byte names (255: none), which must decrypt to exactly the
// plaintext or be refused. The key source stands in for the password
// derivation, so each input costs only its own bytes.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <system_error>

#include "crypto/aes_gcm.h"
#include "storage/encryption.h"
#include "utils/logging.h"

namespace {

namespace fs = std::filesystem;
using tessaron::crypto::AesGcmStream;
using tessaron::crypto::SecretBytes;
using tessaron::storage::DatabaseEncryption;
using tessaron::storage::DecryptionError;
namespace utils = tessaron::utils;

// Cheap, but tied to the salt as the real derivation is.
SecretBytes key_of(utils::ByteView salt) {
  utils::Bytes k(32);
  for (std::size_t i = 0; i < k.size(); ++i) k[i] = static_cast<std::uint8_t>(salt[i] ^ 0x5c);
  return SecretBytes(std::move(k));
}

const fs::path& work_file() {
  static const fs::path p = [] {
    utils::get_logger("tessaron.storage").set_level(utils::LogLevel::CRITICAL);
    const fs::path dir =
        fs::temp_directory_path() / ("tessaron-fuzz-" + std::to_string(::getpid()));
    fs::create_directories(dir);
    std::atexit([] {
      std::error_code ec;
      fs::remove_all(fs::temp_directory_path() / ("tessaron-fuzz-" + std::to_string(::getpid())),
                     ec);
    });
    return dir / "chain.db";
  }();
  return p;
}

utils::Bytes sealed(utils::ByteView plain) {
  const utils::Bytes salt(32, 0x01), nonce(12, 0x02);
  AesGcmStream gcm(AesGcmStream::Direction::kEncrypt, key_of(salt).view(), nonce,
                   utils::as_view(DatabaseEncryption::kMagic));
  utils::Bytes out(DatabaseEncryption::kMagic.begin(), DatabaseEncryption::kMagic.end());
  out.insert(out.end(), salt.begin(), salt.end());
  out.insert(out.end(), nonce.begin(), nonce.end());
  const std::size_t at = out.size();
  out.resize(at + plain.size());
  gcm.update(plain, out.data() + at);
  const utils::Bytes tag = gcm.finish_encrypt();
  out.insert(out.end(), tag.begin(), tag.end());
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  const fs::path& f = work_file();
  const fs::path dec = DatabaseEncryption::working_copy_of(f);
  std::error_code ec;
  fs::remove(dec, ec);

  utils::Bytes file;
  utils::ByteView plain;
  bool flipped = false;
  if (data[0] == 1) {
    plain = utils::ByteView(data + 2, size - 2);
    file = sealed(plain);
    if (data[1] != 255) {
      file[data[1] % file.size()] ^= 0x01;
      flipped = true;
    }
  } else {
    file.assign(data + 1, data + size);
  }
  {
    std::ofstream out(f, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(file.data()),
              static_cast<std::streamsize>(file.size()));
  }
  const bool encrypted = DatabaseEncryption::is_encrypted(f);
  try {
    const fs::path got = DatabaseEncryption::decrypt_file(f, key_of);
    if (!encrypted) {
      if (got != f || fs::exists(dec)) std::abort();  // a plain file is used as it is
      return 0;
    }
    if (got != dec) std::abort();
    std::ifstream in(dec, std::ios::binary);
    const utils::Bytes back{std::istreambuf_iterator<char>(in), {}};
    if (data[0] == 1 &&
        (flipped || !std::equal(back.begin(), back.end(), plain.begin(), plain.end()))) {
      std::abort();  // an altered file passed, or the plaintext came back changed
    }
  } catch (const DecryptionError&) {
    if (fs::exists(dec)) std::abort();
    if (data[0] == 1 && !flipped) std::abort();
  } catch (const std::system_error&) {
    // The machine's own trouble (a full disk), not the input's.
  }
  return 0;
}
