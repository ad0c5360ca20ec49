/*
 * Keeps the digests in a set that the first accept fills from the file. Each later challenge is
 * answered from that set, and a new digest is appended to the file before it joins the set.
 */
#include "rpc_methods/admin_challenges.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <stdexcept>

#include "crypto/hash.h"

namespace tessaron::rpc_methods {

namespace {

constexpr std::size_t kDigestHex = 64;

std::runtime_error failure(const std::string& what, const std::filesystem::path& path) {
  return std::runtime_error(what + " " + path.string() + ": " + std::strerror(errno));
}

}  // namespace

void AdminChallenges::load() {
  std::ifstream in(path_);
  if (in) {
    std::string line;
    while (std::getline(in, line)) {
      if (line.size() == kDigestHex) digests_.insert(line);
    }
  } else if (std::filesystem::exists(path_)) {
    // A missing file counts as an empty record. One that exists but will not open throws, leaving
    // loaded_ false, so the next accept reads again.
    throw failure("cannot read", path_);
  }
  loaded_ = true;
}

bool AdminChallenges::accept(utils::ByteView challenge) {
  if (!loaded_) load();
  const std::string digest = utils::to_hex(crypto::sha256(challenge));
  if (digests_.count(digest) != 0) return false;
  const int fd = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd < 0) throw failure("cannot open", path_);
  const std::string line = digest + "\n";
  // The mode given to open applies only to a file it creates, so fchmod also narrows one that was
  // there before.
  const bool ok = ::fchmod(fd, 0600) == 0 &&
                  ::write(fd, line.data(), line.size()) == static_cast<ssize_t>(line.size()) &&
                  ::fsync(fd) == 0;
  // close may change errno, and failure reports the errno of the step that went wrong.
  const int saved = errno;
  ::close(fd);
  errno = saved;
  if (!ok) throw failure("cannot record the challenge in", path_);
  digests_.insert(digest);
  return true;
}

}  // namespace tessaron::rpc_methods
