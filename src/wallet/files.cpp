/*
 * Replaces files by renaming a filled temporary over them, reads files under a size cap and
 * creates missing folders. Fd and TempGuard carry the cleanup, so a throw partway through closes
 * the descriptor and unlinks the temporary. The temporary's name pattern ties two functions
 * together: remove_stale_temporaries looks for what write_file_atomic builds, so both must change
 * together.
 */
#include "wallet/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <stdexcept>
#include <system_error>
#include <vector>

namespace tessaron::wallet {
namespace fs = std::filesystem;
namespace {

// Call this straight after the failing call: the error code comes from errno, which a later call
// may overwrite.
[[noreturn]] void throw_errno(const std::string& what, const std::string& path) {
  throw std::system_error(errno, std::generic_category(), what + " '" + path + "'");
}

class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { reset(); }
  int get() const { return fd_; }
  // Closes now and reports the result (close can report a write error).
  int reset() {
    int rc = 0;
    if (fd_ >= 0) rc = ::close(fd_);
    // Cleared even when close fails, because the number may soon belong to another file. It also
    // makes the destructor's call after an explicit reset do nothing.
    fd_ = -1;
    return rc;
  }

 private:
  int fd_;
};

// Removes the temporary file unless the rename went through.
class TempGuard {
 public:
  explicit TempGuard(std::string path) : path_(std::move(path)) {}
  TempGuard(const TempGuard&) = delete;
  TempGuard& operator=(const TempGuard&) = delete;
  ~TempGuard() {
    if (!path_.empty()) ::unlink(path_.c_str());
  }
  void release() { path_.clear(); }

 private:
  std::string path_;
};

}  // namespace

void write_file_atomic(const std::string& path, std::string_view content, mode_t mode) {
  const fs::path target(path);
  fs::path dir = target.parent_path();
  if (dir.empty()) dir = ".";
  // Staying in the target's folder keeps both names on one filesystem, which rename requires. A
  // bare "book.json" gives "./.book.json.tmp.XXXXXX".
  std::string tmpl = (dir / ("." + target.filename().string() + ".tmp.XXXXXX")).string();
  std::vector<char> name(tmpl.begin(), tmpl.end());
  // mkstemp replaces the X characters in place, so it needs a writable, null-terminated buffer.
  name.push_back('\0');
  Fd fd(::mkstemp(name.data()));
  if (fd.get() < 0) throw_errno("cannot create temporary file for", path);
  const std::string tmp(name.data());
  TempGuard guard(tmp);
  // Set before any content is written; unlike a mode passed to open, fchmod is not reduced by the
  // umask.
  if (::fchmod(fd.get(), mode) != 0) throw_errno("cannot set permissions on", tmp);
  const char* p = content.data();
  std::size_t left = content.size();
  while (left > 0) {
    ssize_t n = ::write(fd.get(), p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw_errno("cannot write", tmp);
    }
    // write may accept only part of the data, so the loop goes on from where it stopped.
    p += n;
    left -= static_cast<std::size_t>(n);
  }
  // The data has to reach the disk before the rename, or a crash could leave the target name on an
  // incomplete file.
  if (::fsync(fd.get()) != 0) throw_errno("cannot sync", tmp);
  if (fd.reset() != 0) throw_errno("cannot close", tmp);
  if (::rename(tmp.c_str(), path.c_str()) != 0) throw_errno("cannot replace", path);
  guard.release();
  // Make the rename itself durable; a failure here leaves the new file in
  // place, so it is not reported as a failed write.
  Fd dfd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dfd.get() >= 0) ::fsync(dfd.get());
}

std::size_t remove_stale_temporaries(const std::string& path, std::chrono::seconds min_age) {
  const fs::path target(path);
  fs::path dir = target.parent_path();
  if (dir.empty()) dir = ".";
  const std::string prefix = "." + target.filename().string() + ".tmp.";
  std::size_t removed = 0;
  std::error_code ec;
  const auto now = fs::file_time_type::clock::now();
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    // Six is the length of mkstemp's suffix. For "book.json" the prefix has 15 characters, so only
    // names of 21 are compared.
    if (name.size() != prefix.size() + 6 || name.compare(0, prefix.size(), prefix) != 0) continue;
    std::error_code fec;
    if (!it->is_regular_file(fec) || fec) continue;
    const auto written = fs::last_write_time(it->path(), fec);
    // With a non-negative min_age, a timestamp in the future gives a negative age and the file is
    // kept.
    if (fec || now - written < min_age) continue;
    if (fs::remove(it->path(), fec) && !fec) ++removed;
  }
  return removed;
}

std::string read_file_bounded(const std::string& path, std::size_t max_bytes) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) throw_errno("cannot open", path);
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) throw_errno("cannot stat", path);
  // Opening a directory read-only succeeds, so it is caught here, with errno set by hand for
  // throw_errno.
  if (S_ISDIR(st.st_mode)) {
    errno = EISDIR;
    throw_errno("cannot read", path);
  }
  std::string out;
  char buf[8192];
  for (;;) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw_errno("cannot read", path);
    }
    if (n == 0) break;
    // The cap counts bytes actually read, not the size from fstat, so a file that grows meanwhile
    // is still bounded. Exactly max_bytes is accepted.
    if (out.size() + static_cast<std::size_t>(n) > max_bytes)
      throw std::runtime_error("file '" + path + "' is larger than " + std::to_string(max_bytes) +
                               " bytes");
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

void create_directories_private(const std::string& dir, mode_t mode) {
  fs::path p(dir);
  if (dir.empty())
    throw fs::filesystem_error("cannot create directory", p,
                               std::make_error_code(std::errc::no_such_file_or_directory));
  std::vector<fs::path> missing;
  // Collects missing folders from the deepest up: with only /a present, /a/b/c gives c then b, and
  // the reverse loop below creates b first. A root is its own parent, hence the extra break.
  for (fs::path cur = p; !cur.empty(); cur = cur.parent_path()) {
    std::error_code ec;
    if (fs::exists(cur, ec)) break;
    missing.push_back(cur);
    if (cur == cur.parent_path()) break;
  }
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    if (::mkdir(it->c_str(), mode) == 0) {
      // mkdir applies the umask; set the mode asked for on folders we made.
      ::chmod(it->c_str(), mode);
    } else if (errno != EEXIST) {
      // EEXIST is tolerated because another process may have created the folder meanwhile, and
      // because "x/y/" lists y twice, with and without the slash.
      throw fs::filesystem_error("cannot create directory", *it,
                                 std::error_code(errno, std::generic_category()));
    }
  }
  // Catches a plain file at this path, which passes both the exists check and the EEXIST case.
  if (!fs::is_directory(p))
    throw fs::filesystem_error("not a directory", p,
                               std::make_error_code(std::errc::not_a_directory));
}

}  // namespace tessaron::wallet
