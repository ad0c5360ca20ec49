#pragma once

#include <string>
#include <vector>

#include "net/link.h"

namespace tessaron::net {

// A link that records what is queued; for tests of the table and senders.
class FakeLink final : public Link {
 public:
  bool send(SharedText text) override {
    if (!open_ || refuse_) return false;
    sent.push_back(*text);
    return true;
  }
  void close() override { open_ = false; }
  void close_after_flush() override { open_ = false; }
  bool is_open() const override { return open_; }
  std::uint64_t id() const override { return reinterpret_cast<std::uintptr_t>(this); }

  void refuse(bool r) { refuse_ = r; }
  std::vector<std::string> sent;

 private:
  bool open_ = true;
  bool refuse_ = false;
};

}  // namespace tessaron::net
