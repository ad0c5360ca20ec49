// Byte memory of one frame: grows in whole words, never shrinks, capped.
#pragma once

#include <cstdint>
#include <limits>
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

  std::uint64_t size() const { return data_.size(); }
  std::uint64_t word_count() const { return data_.size() / 32; }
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
  void clear() { data_.clear(); }
  std::size_t capacity() const { return data_.capacity(); }
  // Gives the buffer back to the allocator.
  void release() { utils::Bytes().swap(data_); }
  std::string to_string() const;

  // Interpreter access: the caller has checked that end <= max_size.
  std::uint8_t* data() { return data_.data(); }
  const std::uint8_t* data() const { return data_.data(); }
  void grow_to(std::uint64_t end) {
    if (end > data_.size()) data_.resize((end + 31) / 32 * 32, 0);
  }
  // Message of the limit failure for an exact end offset.
  std::string limit_message(const BigInt& end) const;

 private:
  std::uint64_t max_size_;
  utils::Bytes data_;
};

// Exact offset + length as a big integer (the sum can exceed 256 bits).
BigInt region_end(const Word& offset, const Word& length);

}  // namespace tessaron::vm
