#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "utils/logging.h"

namespace tessaron::testing {

// Collects "LEVEL message" lines of the package logger.
class LogCapture {
 public:
  LogCapture() {
    utils::reset_logging_for_tests();
    handler_ = std::make_shared<utils::Handler>(
        [this](std::string_view line) {
          std::lock_guard<std::mutex> lock(mu_);
          lines_.emplace_back(line);
        },
        std::make_shared<LevelMessage>());
    utils::package_logger().add_handler(handler_);
    utils::set_level(utils::LogLevel::DEBUG);
  }
  ~LogCapture() { utils::reset_logging_for_tests(); }
  std::vector<std::string> lines() const {
    std::lock_guard<std::mutex> lock(mu_);
    return lines_;
  }
  std::string last() const {
    std::lock_guard<std::mutex> lock(mu_);
    return lines_.empty() ? "" : lines_.back();
  }
  bool has(const std::string& line) const {
    std::lock_guard<std::mutex> lock(mu_);
    for (const auto& l : lines_) {
      if (l == line) return true;
    }
    return false;
  }
  bool contains(std::string_view text) const {
    for (const auto& l : lines()) {
      if (l.find(text) != std::string::npos) return true;
    }
    return false;
  }
  void clear() {
    std::lock_guard<std::mutex> lock(mu_);
    lines_.clear();
  }

 private:
  struct LevelMessage final : utils::Formatter {
    std::string format(const utils::LogRecord& r) const override {
      return utils::level_name(r.level) + " " + std::string(r.message);
    }
  };
  std::shared_ptr<utils::Handler> handler_;
  mutable std::mutex mu_;
  std::vector<std::string> lines_;
};

}  // namespace tessaron::testing

namespace tessaron::test_support {
using testing::LogCapture;
}  // namespace tessaron::test_support
