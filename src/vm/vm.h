// The contract machine: runs call frames against the world state.
#pragma once

#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "protocol/vm.h"
#include "utils/bytes.h"
#include "vm/context.h"
#include "vm/uint256.h"
#include "vm/world_state.h"

namespace tessaron::vm {

using protocol::MAX_CODE_SIZE;

// Word constants and signed views.
const BigInt& UINT256_MAX();
const BigInt& UINT256_CEIL();
const BigInt& INT256_MAX();
const BigInt& INT256_MIN();
BigInt to_signed(const BigInt& w);
BigInt to_unsigned(const BigInt& x);

struct ExecutionResult {
  bool success = false;
  utils::Bytes return_data;
  std::int64_t gas_used = 0;
  std::int64_t gas_refund = 0;
  std::vector<LogEntry> logs;
  std::string error;
  bool reverted = false;

  std::string to_string() const;
};

class TessaronVM {
 public:
  explicit TessaronVM(WorldState& state);
  ~TessaronVM();
  TessaronVM(const TessaronVM&) = delete;
  TessaronVM& operator=(const TessaronVM&) = delete;

  WorldState& state() { return *state_; }

  // Runs one frame. Every failure inside it becomes a failed result; only a negative
  // message gas throws (std::invalid_argument "Gas limit cannot be negative").
  // final_stack, when given, receives the frame's stack at its end (bottom first).
  ExecutionResult execute(ExecutionContext& frame, std::vector<Word>* final_stack = nullptr);

  // Runs the frame on a snapshot that is always restored.
  ExecutionResult simulate(ExecutionContext& frame);

  // Builds the four records around the code and executes it on the live state.
  ExecutionResult execute_code(utils::Bytes code, utils::Bytes sender = utils::Bytes(20, 0),
                               utils::Bytes contract_address = utils::Bytes(20, 0),
                               BigInt value = 0, utils::Bytes data = {},
                               std::int64_t gas_limit = 1000000, std::int64_t block_height = 0,
                               std::int64_t block_timestamp = 0, BigInt gas_price = 1);

  // Positions of JUMPDEST bytes outside PUSH data.
  static std::set<std::uint64_t> _scan_jumpdests(utils::ByteView code);

  // Number of distinct code analyses held (bounded).
  std::size_t analysis_cache_size() const;

  struct Impl;

 private:
  WorldState* state_;
  std::unique_ptr<Impl> impl_;
};

// Contract address made by CREATE (and by a creating transaction) from the creator and its nonce.
utils::Bytes create_address(utils::ByteView creator, std::uint64_t nonce);
// Contract address made by CREATE2.
utils::Bytes create2_address(utils::ByteView creator, const Word& salt, utils::ByteView init_code);

}  // namespace tessaron::vm
