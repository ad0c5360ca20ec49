/*
 * Keeps 256-bit words in a vector whose back is the top of the stack, so pushes and pops touch
 * only the end. Operations check depth before changing anything and throw an underflow or overflow
 * error, which leaves the items as they were. The text helpers at the end only format the contents
 * for display.
 */
#include "vm/stack.h"

#include "vm/errors.h"

namespace tessaron::vm {

const BigInt VMStack::UINT256_MAX = (BigInt(1) << 256) - 1;

VMStack::VMStack(std::size_t max_depth) : max_depth_(max_depth) {}

void VMStack::push(const Word& value) {
  // The limit is inclusive: with a maximum of 2, the second push succeeds and the third throws.
  if (items_.size() >= max_depth_)
    throw StackOverflowError("Stack overflow: depth " + std::to_string(items_.size()) +
                             " >= max " + std::to_string(max_depth_));
  items_.push_back(value);
}

Word VMStack::pop() {
  if (items_.empty()) throw StackUnderflowError("Stack underflow: cannot pop from empty stack");
  Word v = items_.back();
  items_.pop_back();
  return v;
}

std::vector<Word> VMStack::pop_n(std::size_t n) {
  if (items_.size() < n)
    throw StackUnderflowError("Stack underflow: need " + std::to_string(n) + " items, have " +
                              std::to_string(items_.size()));
  // Reverse iterators put the top first: popping 2 from a, b, c (c on top) returns c, b and leaves
  // a.
  std::vector<Word> out(items_.rbegin(), items_.rbegin() + static_cast<std::ptrdiff_t>(n));
  items_.resize(items_.size() - n);
  return out;
}

// Depth counts from 0 here, so peek(0) is the top, whereas dup counts from 1.
Word VMStack::peek(std::size_t depth) const {
  if (depth >= items_.size())
    throw StackUnderflowError("Stack underflow: peek depth " + std::to_string(depth) +
                              " >= stack size " + std::to_string(items_.size()));
  return items_[items_.size() - 1 - depth];
}

void VMStack::dup(std::size_t depth) {
  // dup(1) copies the top. Underflow is tested before overflow, so a full stack asked for too deep
  // an item reports underflow.
  if (depth < 1 || depth > items_.size())
    throw StackUnderflowError("Stack underflow: DUP" + std::to_string(depth) + " requires " +
                              std::to_string(depth) + " items, have " +
                              std::to_string(items_.size()));
  if (items_.size() >= max_depth_)
    throw StackOverflowError("Stack overflow: cannot DUP, depth " + std::to_string(items_.size()) +
                             " >= max " + std::to_string(max_depth_));
  items_.push_back(items_[items_.size() - depth]);
}

void VMStack::swap(std::size_t depth) {
  // swap(1) exchanges the top with the item just below it, hence the need for depth + 1 items.
  if (depth < 1 || depth + 1 > items_.size())
    throw StackUnderflowError("Stack underflow: SWAP" + std::to_string(depth) + " requires " +
                              std::to_string(depth + 1) + " items, have " +
                              std::to_string(items_.size()));
  std::swap(items_.back(), items_[items_.size() - 1 - depth]);
}

std::string stack_item_text(const Word& w) {
  std::string h = w.to_hex().substr(2);
  if (h.size() < 4) h.insert(0, 4 - h.size(), '0');
  return "0x" + h;
}

std::string VMStack::to_string() const {
  std::string list = "[";
  // At most five items are listed, top first, to keep the text short on a deep stack.
  std::size_t n = items_.size() < 5 ? items_.size() : 5;
  for (std::size_t i = 0; i < n; ++i) {
    if (i) list += ", ";
    list += "'" + stack_item_text(items_[items_.size() - 1 - i]) + "'";
  }
  list += "]";
  return "VMStack(depth=" + std::to_string(items_.size()) + ", top=" + list + ")";
}

}  // namespace tessaron::vm
