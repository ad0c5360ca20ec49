#pragma once

// The advisory lock a running node holds on "<db>.lock" beside its chain
// database: a second node on the same file, and a restore over it, see the
// file in use and keep off. The lock goes with the process (flock), so a
// node that died leaves nothing held.

#include <filesystem>
#include <optional>

namespace tessaron::storage {

class DatabaseLock {
 public:
  // "<db>.lock".
  static std::filesystem::path lock_path(const std::filesystem::path& db);
  // Takes the lock without waiting (creating the lock file, mode 0600);
  // absent when someone holds it. Throws std::runtime_error when the lock
  // file cannot be opened.
  static std::optional<DatabaseLock> try_acquire(const std::filesystem::path& db);
  // True while some process (this one included) holds the lock; false when
  // no lock file exists.
  static bool held(const std::filesystem::path& db);

  DatabaseLock(DatabaseLock&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
  DatabaseLock& operator=(DatabaseLock&& other) noexcept;
  DatabaseLock(const DatabaseLock&) = delete;
  DatabaseLock& operator=(const DatabaseLock&) = delete;
  ~DatabaseLock();

 private:
  explicit DatabaseLock(int fd) : fd_(fd) {}
  int fd_;
};

}  // namespace tessaron::storage
