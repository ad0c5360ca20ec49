#pragma once

// The contract machine's port to the world state. Account reads and writes
// first bring the block's deferred fee credits of the address up to date, so
// a contract sees the same balances as with per-transaction crediting.

#include <cstdint>
#include <map>

#include "chain/block_credits.h"
#include "core/state.h"
#include "vm/world_state.h"

namespace tessaron::chain {

class VmWorldState final : public vm::WorldState {
 public:
  // Both must outlive the adapter; credits may be null.
  explicit VmWorldState(core::StateManager& state, BlockCredits* credits = nullptr)
      : state_(state), credits_(credits) {}

  void set_credits(BlockCredits* credits) { credits_ = credits; }

  bool account_exists(utils::ByteView address) override;
  vm::BigInt get_balance(utils::ByteView address) override;
  void add_balance(utils::ByteView address, const vm::BigInt& amount) override;
  bool sub_balance(utils::ByteView address, const vm::BigInt& amount) override;
  bool transfer(utils::ByteView sender, utils::ByteView recipient,
                const vm::BigInt& amount) override;
  std::uint64_t get_nonce(utils::ByteView address) override;
  void increment_nonce(utils::ByteView address) override;
  utils::Bytes get_code(utils::ByteView address) override;
  void deploy_contract(utils::ByteView address, utils::ByteView code) override;
  // The state keeps storage under 20-byte contract addresses only: a read
  // at another address finds a zero word, a write there is refused
  // (std::invalid_argument).
  vm::Bytes32 get_storage(utils::ByteView address, const vm::Bytes32& key) override;
  void set_storage(utils::ByteView address, const vm::Bytes32& key,
                   const vm::Bytes32& value) override;
  std::int64_t snapshot() override;
  void revert(std::int64_t snapshot_id) override;

 private:
  void touch(utils::ByteView address) {
    if (credits_ != nullptr) credits_->settle(state_, address);
  }

  core::StateManager& state_;
  BlockCredits* credits_;
  std::map<std::int64_t, std::size_t> marks_;  // snapshot id -> credit journal mark
};

}  // namespace tessaron::chain
