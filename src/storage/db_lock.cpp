/*
 * Marks a database as in use through an exclusive flock on a file beside it. try_acquire returns
 * an object that owns the locked descriptor, and closing that descriptor, on destruction or move
 * assignment, gives the lock up. held only probes, with a shared lock on a descriptor of its own.
 */
#include "storage/db_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <string>

namespace tessaron::storage {

namespace fs = std::filesystem;

fs::path DatabaseLock::lock_path(const fs::path& db) {
  fs::path lock = db;
  lock += ".lock";
  return lock;
}

std::optional<DatabaseLock> DatabaseLock::try_acquire(const fs::path& db) {
  const fs::path path = lock_path(db);
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) {
    throw std::runtime_error("cannot open " + path.string() + ": " + std::strerror(errno));
  }
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    // Saved because close() may overwrite errno.
    const int error = errno;
    ::close(fd);
    if (error == EWOULDBLOCK) return std::nullopt;
    throw std::runtime_error("cannot lock " + path.string() + ": " + std::strerror(error));
  }
  return DatabaseLock(fd);
}

bool DatabaseLock::held(const fs::path& db) {
  const fs::path path = lock_path(db);
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;  // no node ever ran there
  // A shared lock is refused only while someone holds the exclusive one.
  const bool refused = ::flock(fd, LOCK_SH | LOCK_NB) != 0 && errno == EWOULDBLOCK;
  ::close(fd);
  return refused;
}

DatabaseLock& DatabaseLock::operator=(DatabaseLock&& other) noexcept {
  if (this != &other) {
    // The lock held so far is released before the other is taken over; the self-assignment test
    // keeps it from closing its own descriptor.
    if (fd_ >= 0) ::close(fd_);
    fd_ = other.fd_;
    other.fd_ = -1;
  }
  return *this;
}

DatabaseLock::~DatabaseLock() {
  if (fd_ >= 0) ::close(fd_);
}

}  // namespace tessaron::storage
