// Call frame records: the message, block and transaction a frame runs in, and the
// frame itself with what it produces while running.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "protocol/chain.h"
#include "protocol/vm.h"
#include "utils/bytes.h"
#include "vm/uint256.h"

namespace tessaron::vm {

using protocol::MAX_CALL_DEPTH;

struct LogEntry {
  utils::Bytes address;              // 20 bytes
  std::vector<utils::Bytes> topics;  // 0..4 entries of 32 bytes
  utils::Bytes data;
  bool operator==(const LogEntry&) const = default;
};

struct MessageContext {
  utils::Bytes sender = utils::Bytes(20, 0);
  BigInt value = 0;
  utils::Bytes data;
  std::int64_t gas = 0;
  bool is_static = false;
};

struct BlockContext {
  std::int64_t height = 0;
  std::int64_t timestamp = 0;
  std::int64_t gas_limit = protocol::BLOCK_GAS_LIMIT;
  utils::Bytes coinbase = utils::Bytes(20, 0);
  std::int64_t chain_id = protocol::CHAIN_ID;
  std::int64_t difficulty = 0;
  std::map<std::int64_t, utils::Bytes> block_hashes;

  void set_block_hash(std::int64_t h, utils::Bytes hash) { block_hashes[h] = std::move(hash); }
  // 64 zero bytes outside heights height-256 .. height-1 and for heights without a hash.
  utils::Bytes get_block_hash(const BigInt& n) const;
};

struct TransactionContext {
  utils::Bytes origin = utils::Bytes(20, 0);
  BigInt gas_price = 0;
  utils::Bytes tx_hash = utils::Bytes(64, 0);
};

class ExecutionContext {
 public:
  using QuarantineStatusFn = std::function<std::int64_t(const Word& tx_hash)>;

  ExecutionContext(MessageContext msg, BlockContext block, TransactionContext tx,
                   utils::Bytes contract_address, utils::Bytes code = {}, int call_depth = 0,
                   ExecutionContext* parent = nullptr);
  ExecutionContext(MessageContext msg, std::shared_ptr<BlockContext> block,
                   std::shared_ptr<TransactionContext> tx, utils::Bytes contract_address,
                   utils::Bytes code = {}, int call_depth = 0, ExecutionContext* parent = nullptr);

  MessageContext msg;
  utils::Bytes contract_address;
  utils::Bytes code;
  int call_depth = 0;
  ExecutionContext* parent = nullptr;

  // Filled while running.
  std::vector<LogEntry> logs;
  utils::Bytes return_data;
  utils::Bytes last_return_data;
  bool reverted = false;
  bool stopped = false;
  std::set<utils::Bytes> selfdestruct_set;

  // Optional providers a starter may set.
  std::optional<double> _ai_score;
  QuarantineStatusFn _quarantine_status_fn;

  BlockContext& block() { return *block_; }
  const BlockContext& block() const { return *block_; }
  TransactionContext& tx() { return *tx_; }
  const TransactionContext& tx() const { return *tx_; }
  const std::shared_ptr<BlockContext>& block_ptr() const { return block_; }
  const std::shared_ptr<TransactionContext>& tx_ptr() const { return tx_; }

  const utils::Bytes& caller() const { return msg.sender; }
  const BigInt& callvalue() const { return msg.value; }
  const utils::Bytes& calldata() const { return msg.data; }
  const utils::Bytes& origin() const { return tx_->origin; }
  const BigInt& gas_price() const { return tx_->gas_price; }
  std::int64_t block_height() const { return block_->height; }
  std::int64_t timestamp() const { return block_->timestamp; }
  bool is_static() const { return msg.is_static; }

  // 32 bytes of call data from offset, zero-filled past the end.
  Word calldataload(const Word& offset) const;
  // Throws WriteInStaticCallError "Cannot emit logs in static call" in a static frame.
  void add_log(std::vector<utils::Bytes> topics, utils::Bytes data);
  // Throws VMError "Call depth limit exceeded: N > 256" past the depth limit.
  std::unique_ptr<ExecutionContext> create_sub_context(utils::Bytes sender, utils::Bytes to,
                                                       BigInt value, utils::Bytes data,
                                                       std::int64_t gas, utils::Bytes code,
                                                       bool is_static = false,
                                                       bool is_delegatecall = false);
  std::vector<LogEntry> collect_logs() const { return logs; }
  std::string to_string() const;

 private:
  std::shared_ptr<BlockContext> block_;
  std::shared_ptr<TransactionContext> tx_;
};

}  // namespace tessaron::vm
