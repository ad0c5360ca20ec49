// Operand stack of one frame.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "protocol/vm.h"
#include "vm/uint256.h"

namespace tessaron::vm {

using protocol::MAX_STACK_DEPTH;

class VMStack {
 public:
  static const BigInt UINT256_MAX;

  explicit VMStack(std::size_t max_depth = MAX_STACK_DEPTH);

  std::size_t depth() const { return items_.size(); }
  std::size_t size() const { return items_.size(); }
  bool is_empty() const { return items_.empty(); }
  bool is_full() const { return items_.size() >= max_depth_; }

  void push(const Word& value);
  // Reduces the value modulo 2^256 first.
  void push(const BigInt& value) { push(Word::from_bigint(value)); }
  Word pop();
  std::vector<Word> pop_n(std::size_t n);  // top first
  Word peek(std::size_t depth = 0) const;
  void dup(std::size_t depth);
  void swap(std::size_t depth);
  void clear() { items_.clear(); }
  std::vector<Word> to_list() const { return items_; }  // bottom first
  std::string to_string() const;

 private:
  std::size_t max_depth_;
  std::vector<Word> items_;
};

// "0x" followed by at least four lower-case hex digits.
std::string stack_item_text(const Word& w);

}  // namespace tessaron::vm
