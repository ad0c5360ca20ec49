// What the contract machine needs of the world state. The node implements it over
// its StateManager; tests use an in-memory fake.
#pragma once

#include <array>
#include <cstdint>

#include "utils/bytes.h"
#include "vm/uint256.h"

namespace tessaron::vm {

using Bytes32 = std::array<std::uint8_t, 32>;

class WorldState {
 public:
  virtual ~WorldState() = default;

  // False for an address without an account or with an empty one.
  virtual bool account_exists(utils::ByteView address) = 0;
  // Balance (stake included); 0 without an account.
  virtual BigInt get_balance(utils::ByteView address) = 0;
  virtual void add_balance(utils::ByteView address, const BigInt& amount) = 0;
  // False (and no change) when the balance less stake is below the amount.
  virtual bool sub_balance(utils::ByteView address, const BigInt& amount) = 0;
  // Amount 0 succeeds and moves nothing; false when the sender cannot cover it.
  virtual bool transfer(utils::ByteView sender, utils::ByteView recipient,
                        const BigInt& amount) = 0;
  virtual std::uint64_t get_nonce(utils::ByteView address) = 0;
  virtual void increment_nonce(utils::ByteView address) = 0;
  // Empty without code.
  virtual utils::Bytes get_code(utils::ByteView address) = 0;
  // Keeps the code under its SHA-512 and points the account at it (empty code too).
  virtual void deploy_contract(utils::ByteView address, utils::ByteView code) = 0;
  // 32 zero bytes for a slot never written.
  virtual Bytes32 get_storage(utils::ByteView address, const Bytes32& key) = 0;
  virtual void set_storage(utils::ByteView address, const Bytes32& key, const Bytes32& value) = 0;
  virtual std::int64_t snapshot() = 0;
  virtual void revert(std::int64_t snapshot_id) = 0;
};

}  // namespace tessaron::vm
