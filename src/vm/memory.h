// Byte memory of one frame: grows in whole words, never shrinks, capped. The buffer past
// the used size is kept zero, so growing within capacity writes nothing; clearing zeroes
// only what was used.
#pragma once

#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <string>

#include "protocol/vm.h"
#include "utils/bytes.h"
#include "vm/uint256.h"

namespace tessaron::vm {

using protocol::MAX_MEMORY;

class VMMemory {
 public:
  static constexpr std::uint64_t WORD_SIZE = 32;
  // Costs at or above this value stand for "more than any frame can hold".
  static constexpr std::int64_t COST_SATURATED = std::numeric_limits<std::int64_t>::max();

  explicit VMMemory(std::uint64_t max_size = MAX_MEMORY) : max_size_(max_size) {}

  VMMemory(const VMMemory&) = delete;
  VMMemory& operator=(const VMMemory&) = delete;

  std::uint64_t size() const { return size_; }
  std::uint64_t word_count() const { return size_ / 32; }
  std::uint64_t max_size() const { return max_size_; }

  static std::int64_t memory_cost(std::uint64_t words) {
    return static_cast<std::int64_t>(3 * words + (words * words) / 512);
  }
  // Exact gas to grow over offset + length.
  BigInt expansion_cost(const Word& offset, const Word& length) const;
  // The same, saturated at COST_SATURATED.
  std::int64_t expansion_cost_fast(const Word& offset, const Word& length) const;

  // Grows to cover the region (throws MemoryLimitError); returns the number of words added.
  std::uint64_t _expand_to(const Word& offset, const Word& length);

  Word load(const Word& offset);
  void store(const Word& offset, const Word& value);
  void store8(const Word& offset, const Word& value);
  utils::Bytes load_bytes(const Word& offset, const Word& length);
  void store_bytes(const Word& offset, utils::ByteView data);
  void copy(const Word& destination, const Word& source, const Word& length);
  void clear() {
    if (size_ != 0) std::memset(buf_.get(), 0, size_);
    size_ = 0;
  }
  std::size_t capacity() const { return cap_; }
  // Gives the buffer back to the allocator.
  void release() {
    buf_.reset();
    size_ = cap_ = 0;
  }
  std::string to_string() const;

  // Interpreter access: the caller has checked that end <= max_size.
  std::uint8_t* data() { return buf_.get(); }
  const std::uint8_t* data() const { return buf_.get(); }
  void grow_to(std::uint64_t end) {
    if (end <= size_) return;
    const std::uint64_t n = (end + 31) / 32 * 32;
    if (n > cap_) reserve(n);
    size_ = n;
  }
  // Message of the limit failure for an exact end offset.
  std::string limit_message(const BigInt& end) const;

 private:
  // Capacity for at least n bytes, the new part zero.
  void reserve(std::uint64_t n);

  std::uint64_t max_size_;
  std::unique_ptr<std::uint8_t[]> buf_;
  std::uint64_t size_ = 0;
  std::uint64_t cap_ = 0;
};

// Exact offset + length as a big integer (the sum can exceed 256 bits).
BigInt region_end(const Word& offset, const Word& length);

}  // namespace tessaron::vm
