#pragma once

// Secret bytes (private keys, seeds, derived keys): wiped when they go away,
// when overwritten and when moved from, so no copy outlives its owner.

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>

#include "utils/bytes.h"

namespace tessaron::crypto {

// Overwrites the buffer in a way the compiler may not drop.
void secure_wipe(void* data, std::size_t n) noexcept;
inline void secure_wipe(utils::Bytes& b) noexcept { secure_wipe(b.data(), b.size()); }
inline void secure_wipe(std::string& s) noexcept { secure_wipe(s.data(), s.size()); }

class SecretBytes {
 public:
  SecretBytes() = default;
  explicit SecretBytes(utils::Bytes b) noexcept : b_(std::move(b)) {}
  explicit SecretBytes(utils::ByteView b) : b_(b.begin(), b.end()) {}
  SecretBytes(const SecretBytes&) = default;
  SecretBytes& operator=(const SecretBytes& o) {
    if (this != &o) {
      wipe();
      b_ = o.b_;
    }
    return *this;
  }
  SecretBytes(SecretBytes&& o) noexcept : b_(std::move(o.b_)) { o.b_.clear(); }
  SecretBytes& operator=(SecretBytes&& o) noexcept {
    if (this != &o) {
      wipe();
      b_ = std::move(o.b_);
      o.b_.clear();
    }
    return *this;
  }
  ~SecretBytes() { secure_wipe(b_); }

  const utils::Bytes& bytes() const { return b_; }
  utils::ByteView view() const { return b_; }
  const std::uint8_t* data() const { return b_.data(); }
  std::size_t size() const { return b_.size(); }
  bool empty() const { return b_.empty(); }

  // The buffer, to be filled in place (it is wiped with the rest). Growing
  // it again may leave an unwiped copy behind: size it once.
  utils::Bytes& writable() { return b_; }
  // Wipes and empties.
  void wipe() noexcept {
    secure_wipe(b_);
    b_.clear();
  }

 private:
  utils::Bytes b_;
};

}  // namespace tessaron::crypto
