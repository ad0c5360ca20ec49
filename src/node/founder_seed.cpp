/*
 * Picks the founder key. An explicit seed, or a network type other than "local", is left to
 * core::get_genesis_founder_keypair; otherwise a seed file in the data folder is created if
 * absent. The key is then derived from that file even when it was just written, so a first start
 * and a later one take the same path.
 */
#include "node/founder_seed.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "crypto/aes_gcm.h"
#include "crypto/secret.h"

namespace tessaron::node {

namespace {

// 32 characters from '!' to '~', unbiased.
std::string random_seed() {
  std::string seed;
  while (seed.size() < 32) {
    for (std::uint8_t b : crypto::openssl_random_bytes(64)) {
      // Bytes 188 to 255 would hit remainders 0 to 67 a third time and favour those characters.
      // Byte 187 gives 93, which is '~'.
      if (b >= 188) continue;  // 188 = 2 x 94
      seed.push_back(static_cast<char>('!' + b % 94));
      if (seed.size() == 32) break;
    }
  }
  return seed;
}

bool write_new_seed(const std::filesystem::path& path, std::string& error) {
  // O_EXCL refuses a file that already exists, so a seed in use is not overwritten.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) {
    error = "Founder seed file " + path.string() + " cannot be created: " + std::strerror(errno);
    return false;
  }
  std::string seed = random_seed();
  seed.push_back('\n');
  std::size_t done = 0;
  bool ok = true;
  while (done < seed.size()) {
    const ssize_t n = ::write(fd, seed.data() + done, seed.size() - done);
    if (n <= 0) {
      if (n < 0 && errno == EINTR) continue;
      ok = false;
      break;
    }
    done += static_cast<std::size_t>(n);
  }
  ok = ok && ::fsync(fd) == 0;
  ::close(fd);
  crypto::secure_wipe(seed);
  // A partial file must go, or the next start would find it and take its key from it.
  if (!ok) {
    ::unlink(path.c_str());
    error = "Founder seed file " + path.string() + " cannot be written";
  }
  return ok;
}

}  // namespace

FounderKey resolve_founder_key(const utils::NodeConfig& config, const utils::Environment& env) {
  FounderKey out;
  const bool explicit_seed =
      env.get(core::FOUNDER_SEED_ENV).has_value() || config.validator.founder_seed_path;
  if (explicit_seed || config.network.network_type != "local") {
    out.key = core::get_genesis_founder_keypair(env, config.validator.founder_seed_path);
    return out;
  }
  out.seed_file = config.storage.data_dir / kLocalFounderSeedFile;
  std::error_code ec;
  if (!std::filesystem::exists(out.seed_file, ec)) {
    std::string error;
    if (!write_new_seed(out.seed_file, error)) {
      out.key.error = error;
      return out;
    }
    out.generated = true;
  } else {
    // Tighten a seed file others may read.
    std::filesystem::permissions(
        out.seed_file, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write,
        ec);
  }
  const utils::MapEnvironment none;
  out.key = core::get_genesis_founder_keypair(none, out.seed_file);
  return out;
}

}  // namespace tessaron::node
