/*
 * Keeps formatted log lines in memory for a test to search; the handler's callback appends and the
 * readers copy under one mutex, so other threads may log meanwhile.
 */
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "utils/logging.h"

namespace tessaron::test_support {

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
  // Detaching is needed because the callback holds this object's address and must not stay
  // registered after it is gone.
  ~LogCapture() { utils::package_logger().remove_handler(handler_); }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::vector<std::string> lines() const {
    std::lock_guard<std::mutex> lock(mu_);
    return lines_;
  }
  // Searches a copy, so the mutex is not held during the search.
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

}  // namespace tessaron::test_support
