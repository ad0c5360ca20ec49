/*
 * Creates call frames and answers the lookups code makes while it runs in them. Frames of one call
 * tree share a single block and a single transaction record through shared pointers, while
 * message, address, code and logs belong to each frame. A child points to its parent without
 * owning it, so the parent has to outlive it. Depth and the static flag pass from parent to child.
 */
#include "vm/context.h"

#include "vm/errors.h"

namespace tessaron::vm {

utils::Bytes BlockContext::get_block_hash(const BigInt& n) const {
  utils::Bytes zero(64, 0);
  // At height 1000, hashes of 744 to 999 are looked up; 743 is 257 back and gives zeros. The range
  // test also makes the narrowing cast below lossless.
  if (n < 0 || n >= height || BigInt(height) - n > 256) return zero;
  auto it = block_hashes.find(static_cast<std::int64_t>(n));
  return it == block_hashes.end() ? zero : it->second;
}

ExecutionContext::ExecutionContext(MessageContext m, BlockContext block, TransactionContext tx,
                                   utils::Bytes address, utils::Bytes c, int depth,
                                   ExecutionContext* p)
    : ExecutionContext(std::move(m), std::make_shared<BlockContext>(std::move(block)),
                       std::make_shared<TransactionContext>(std::move(tx)), std::move(address),
                       std::move(c), depth, p) {}

ExecutionContext::ExecutionContext(MessageContext m, std::shared_ptr<BlockContext> block,
                                   std::shared_ptr<TransactionContext> tx, utils::Bytes address,
                                   utils::Bytes c, int depth, ExecutionContext* p)
    : msg(std::move(m)),
      contract_address(std::move(address)),
      code(std::move(c)),
      call_depth(depth),
      parent(p),
      block_(std::move(block)),
      tx_(std::move(tx)) {}

Word ExecutionContext::calldataload(const Word& offset) const {
  const utils::Bytes& d = msg.data;
  // An offset at or past the end reads as zero, and the test keeps the subtraction below from
  // wrapping.
  if (!offset.fits64() || offset.w[0] >= d.size()) return Word();
  std::uint8_t buf[32] = {0};
  std::size_t n = d.size() - offset.w[0];
  if (n > 32) n = 32;
  // With 40 bytes of data and offset 32, 8 bytes are copied and the other 24 stay zero.
  std::memcpy(buf, d.data() + offset.w[0], n);
  return Word::from_be32(buf);
}

void ExecutionContext::add_log(std::vector<utils::Bytes> topics, utils::Bytes data) {
  if (msg.is_static) throw WriteInStaticCallError("Cannot emit logs in static call");
  // In a delegate call contract_address is the calling contract's, so the log is recorded under
  // that address.
  logs.push_back(LogEntry{contract_address, std::move(topics), std::move(data)});
}

std::unique_ptr<ExecutionContext> ExecutionContext::create_sub_context(
    utils::Bytes sender, utils::Bytes to, BigInt value, utils::Bytes data, std::int64_t gas,
    utils::Bytes child_code, bool is_static_call, bool is_delegatecall) {
  int depth = call_depth + 1;
  if (depth > MAX_CALL_DEPTH)
    throw VMError("Call depth limit exceeded: " + std::to_string(depth) + " > " +
                  std::to_string(MAX_CALL_DEPTH));
  MessageContext m;
  m.sender = std::move(sender);
  m.value = std::move(value);
  m.data = std::move(data);
  m.gas = gas;
  // A static parent makes the child static whatever the caller passes, so no nested call can
  // regain the right to write.
  m.is_static = is_static_call || msg.is_static;
  utils::Bytes addr = is_delegatecall ? contract_address : std::move(to);
  return std::make_unique<ExecutionContext>(std::move(m), block_, tx_, std::move(addr),
                                            std::move(child_code), depth, this);
}

namespace {
std::string short_hex(const utils::Bytes& b) {
  std::string h = utils::to_hex(b);
  return "0x" + h.substr(0, 10) + "...";
}
}  // namespace

std::string ExecutionContext::to_string() const {
  return "ExecutionContext(contract=" + short_hex(contract_address) +
         ", caller=" + short_hex(msg.sender) + ", value=" + msg.value.str() +
         ", depth=" + std::to_string(call_depth) + ", data_size=" + std::to_string(msg.data.size()) +
         ", code_size=" + std::to_string(code.size()) + ")";
}

}  // namespace tessaron::vm
