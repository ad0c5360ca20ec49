#pragma once

#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <vector>

#include "utils/logging.h"

namespace tessaron::rpc::test {

class TempDir {
 public:
  TempDir() {
    static std::atomic<int> counter{0};
    path_ = std::filesystem::temp_directory_path() /
            ("tessaron-rpc-" + std::to_string(::getpid()) + "-" +
             std::to_string(counter.fetch_add(1)) + "-" + std::to_string(std::random_device{}()));
    std::filesystem::create_directories(path_);
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  std::string file(const std::string& name) const { return (path_ / name).string(); }

 private:
  std::filesystem::path path_;
};

// Collects every line logged under "tessaron" while it lives.
class LogCapture {
 public:
  LogCapture()
      : handler_(std::make_shared<utils::Handler>(
            [this](std::string_view line) {
              std::lock_guard<std::mutex> lock(mu_);
              lines_.emplace_back(line);
            },
            std::make_shared<utils::TessaronFormatter>())) {
    utils::package_logger().add_handler(handler_);
  }
  ~LogCapture() { utils::package_logger().remove_handler(handler_); }
  std::vector<std::string> lines() const {
    std::lock_guard<std::mutex> lock(mu_);
    return lines_;
  }
  bool contains(std::string_view text) const {
    for (const auto& l : lines()) {
      if (l.find(text) != std::string::npos) return true;
    }
    return false;
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> lines_;
  std::shared_ptr<utils::Handler> handler_;
};

}  // namespace tessaron::rpc::test
