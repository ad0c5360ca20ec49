/*
 * Gives each test a uniquely named folder for its database files, so that tests running side by
 * side don't meet in one file.
 */
#pragma once

#include <unistd.h>
#include <atomic>
#include <filesystem>
#include <random>
#include <string>

namespace tessaron::storage::testing {

// A fresh directory removed with everything in it at scope exit.
class TempDir {
 public:
  TempDir() {
    static std::atomic<int> counter{0};
    // The counter separates objects within a process, the process id separates processes running
    // together, and the random number guards against folders left under a reused id.
    path_ = std::filesystem::temp_directory_path() /
            ("tessaron-storage-" + std::to_string(::getpid()) + "-" +
             std::to_string(counter.fetch_add(1)) + "-" + std::to_string(std::random_device{}()));
    std::filesystem::create_directories(path_);
  }
  ~TempDir() {
    // With an error code, remove_all reports a failed deletion there instead of throwing out of
    // the destructor.
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  std::string file(const std::string& name) const { return (path_ / name).string(); }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

}  // namespace tessaron::storage::testing
