/*
 * Prices and performs the growth of a frame's byte memory, and reads and writes it. Regions arrive
 * as wide offset and length words; each accessor first passes its region to _expand_to, which
 * checks the limit and grows the buffer, and only then uses the low limb of the offset as an
 * index. No gas is charged here: a caller has to ask for the cost before growing, because growth
 * moves the size the cost is measured from.
 */
#include "vm/memory.h"

#include <cstring>

#include "vm/errors.h"

namespace tessaron::vm {

namespace {
// Regions ending below this bound have costs that fit easily in 64 bits.
constexpr std::uint64_t kFastEnd = 1ULL << 32;
}  // namespace

BigInt region_end(const Word& offset, const Word& length) {
  return offset.to_bigint() + length.to_bigint();
}

// With 32 bytes in use, offset 60 and length 32 end at 92: 3 words cost 9, less 3 for the word
// already held, so 6.
BigInt VMMemory::expansion_cost(const Word& offset, const Word& length) const {
  if (length.is_zero()) return 0;
  BigInt end = region_end(offset, length);
  if (end <= size_) return 0;
  BigInt w = (end + 31) / 32;
  BigInt cost = 3 * w + (w * w) / 512;
  return cost - memory_cost(word_count());
}

std::int64_t VMMemory::expansion_cost_fast(const Word& offset, const Word& length) const {
  if (length.is_zero()) return 0;
  // Each part is bounded before the addition so that the sum cannot wrap.
  if (!offset.fits64() || !length.fits64() || offset.w[0] >= kFastEnd || length.w[0] >= kFastEnd)
    return COST_SATURATED;
  std::uint64_t end = offset.w[0] + length.w[0];
  if (end <= size_) return 0;
  if (end >= kFastEnd) return COST_SATURATED;
  return memory_cost((end + 31) / 32) - memory_cost(word_count());
}

void VMMemory::reserve(std::uint64_t n) {
  std::uint64_t cap = cap_ < 4096 ? 4096 : cap_;
  while (cap < n) cap *= 2;
  // The zeroed allocation keeps the bytes past size_ zero, which grow_to relies on.
  std::unique_ptr<std::uint8_t[]> fresh(new std::uint8_t[cap]());
  if (size_ != 0) std::memcpy(fresh.get(), buf_.get(), size_);
  buf_ = std::move(fresh);
  cap_ = cap;
}

std::string VMMemory::limit_message(const BigInt& end) const {
  return "Memory expansion to " + end.str() + " bytes exceeds limit of " +
         std::to_string(max_size_) + " bytes";
}

std::uint64_t VMMemory::_expand_to(const Word& offset, const Word& length) {
  if (length.is_zero()) return 0;
  BigInt end = region_end(offset, length);
  if (end <= size_) return 0;
  // Must precede the cast below, which would drop high bits of a larger end.
  if (end > max_size_) throw MemoryLimitError(limit_message(end));
  std::uint64_t old_words = word_count();
  grow_to(static_cast<std::uint64_t>(end));
  return word_count() - old_words;
}

Word VMMemory::load(const Word& offset) {
  _expand_to(offset, Word(32));
  return Word::from_be32(buf_.get() + offset.w[0]);
}

void VMMemory::store(const Word& offset, const Word& value) {
  _expand_to(offset, Word(32));
  value.to_be(buf_.get() + offset.w[0]);
}

void VMMemory::store8(const Word& offset, const Word& value) {
  _expand_to(offset, Word(1));
  buf_[offset.w[0]] = static_cast<std::uint8_t>(value.w[0] & 0xff);
}

utils::Bytes VMMemory::load_bytes(const Word& offset, const Word& length) {
  if (length.is_zero()) return {};
  _expand_to(offset, length);
  const std::uint8_t* p = buf_.get() + offset.w[0];
  return utils::Bytes(p, p + length.w[0]);
}

void VMMemory::store_bytes(const Word& offset, utils::ByteView data) {
  if (data.empty()) return;
  _expand_to(offset, Word(data.size()));
  std::memcpy(buf_.get() + offset.w[0], data.data(), data.size());
}

void VMMemory::copy(const Word& destination, const Word& source, const Word& length) {
  if (length.is_zero()) return;
  // Both regions grow before a pointer is taken, as growing can replace the buffer.
  _expand_to(source, length);
  _expand_to(destination, length);
  std::memmove(buf_.get() + destination.w[0], buf_.get() + source.w[0], length.w[0]);
}

std::string VMMemory::to_string() const {
  return "VMMemory(size=" + std::to_string(size()) + ", words=" + std::to_string(word_count()) +
         ")";
}

}  // namespace tessaron::vm
