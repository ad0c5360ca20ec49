#pragma once

// Applies transactions to the world state. Every node must reach the same
// state from the same transactions, so every credit below, zero ones too, is
// part of the state root.
//
// Per transaction, in order:
//  1. Refusals that leave no trace (nothing charged, nonce kept): a system
//     transaction's value or treasury checks; otherwise a sender key that is
//     not 32 bytes ("Missing sender"), the value, gas limit and gas price
//     rules, a nonce other than the sender's ("Invalid nonce: n (expected
//     m)"), and a spendable balance below value + gas limit x gas price
//     ("Insufficient balance").
//  2. Charge gas limit x gas price and raise the nonce.
//  3. The type's effect, in a nested snapshot: a failing effect reverts alone.
//  4. Gas used between the intrinsic gas and the gas limit, refund of the
//     rest, and the fee split (producer, NVNs or treasury and burn, treasury,
//     community pool, burn). Steps 2 and 4 stand when the effect fails.
//  An error thrown anywhere reverts the transaction and takes the error path:
//  the whole gas limit is charged, split, and the nonce raised.
//
// System transactions: REWARD and GAME_REWARD credit their value; AI_TREASURY
// (signed by the founder, data {"wallet": name}, checked by the block rules)
// debits the wallet, credits the recipient and raises the founder's nonce.
// None pays gas.
//
// Contract code reads the block's header time in whole seconds, so a dry run
// and every import agree. A successful STAKE or UNSTAKE does not touch the
// validator registry: its change travels in the outcome, and block import
// applies it after the block's commit (apply_registry_changes), so dry runs
// and refused blocks leave consensus state alone.
//
// Used from one thread (the node's loop); never re-entered.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "chain/block_credits.h"
#include "chain/fees.h"
#include "core/block.h"
#include "core/state.h"
#include "core/timestamp.h"
#include "core/transaction.h"
#include "crypto/types.h"
#include "utils/bytes.h"
#include "utils/numeric.h"

namespace tessaron::consensus {
class ValidatorRegistry;
}
namespace tessaron::vm {
class TessaronVM;
}

namespace tessaron::chain {

class VmWorldState;

// What a block tells each of its transactions.
struct BlockEnvironment {
  std::int64_t height = 0;
  crypto::Hash block_hash;                     // zeros while the block is built
  std::optional<crypto::Address> validator;    // producer; absent: its share goes to nobody
  std::vector<crypto::Address> nvn_addresses;  // active NVNs in registry order
  core::Timestamp timestamp;                   // the header's
};

// A change of the validator registry that a committed transaction asks for.
struct RegistryChange {
  enum class Kind { Stake, Unstake };
  Kind kind = Kind::Stake;
  crypto::PublicKey public_key;  // the sender's
  utils::BigInt amount = 0;
};

// What a registry change did, so a reorganisation can take it back.
struct AppliedRegistryChange {
  enum class Kind { Registered, AddedStake, Withdrew };
  Kind kind = Kind::Registered;
  crypto::PublicKey public_key;
  utils::BigInt amount = 0;  // what the registry took or gave
};

struct ExecutionOutcome {
  // Index 0: block import sets the position.
  core::TransactionReceipt receipt;
  // False when the transaction was refused before the charge: the state is as
  // before it (block production leaves such a transaction out).
  bool charged = false;
  // Present for a successful STAKE or UNSTAKE.
  std::optional<RegistryChange> registry_change;
};

class TransactionExecutor;

// One block's transactions. The fee credits of the producer, the treasury,
// the community pool, the burn account and the NVNs accumulate and are
// written before any read of those accounts and at finish(). One at a time
// per executor; it must not outlive the executor.
class BlockExecution {
 public:
  BlockExecution(BlockExecution&& other) noexcept;
  BlockExecution& operator=(BlockExecution&&) = delete;
  BlockExecution(const BlockExecution&) = delete;
  // Without finish() the unwritten credits are dropped: the caller reverts
  // the state to its block snapshot anyway.
  ~BlockExecution();

  ExecutionOutcome execute(const core::Transaction& tx);
  // Writes the owed fee credits. Call before the state root; execute() is
  // refused afterwards (std::logic_error).
  void finish();
  const BlockEnvironment& environment() const { return env_; }

 private:
  friend class TransactionExecutor;
  BlockExecution(TransactionExecutor& executor, BlockEnvironment env);
  TransactionExecutor* executor_;
  BlockEnvironment env_;
  bool finished_ = false;
};

// The changes a block's committed transactions ask for, in block order.
std::vector<RegistryChange> registry_changes_of(std::span<const ExecutionOutcome> outcomes);

class TransactionExecutor {
 public:
  // The state must outlive the executor.
  explicit TransactionExecutor(core::StateManager& state);
  ~TransactionExecutor();
  TransactionExecutor(const TransactionExecutor&) = delete;
  TransactionExecutor& operator=(const TransactionExecutor&) = delete;

  // One transaction as a block of its own (its fee credits are written before
  // it returns). Never throws for a transaction; std::logic_error while a
  // block is open.
  ExecutionOutcome execute(const core::Transaction& tx, const BlockEnvironment& env);

  // Starts a block; throws std::logic_error while another block is open.
  BlockExecution begin_block(BlockEnvironment env);

  // The consensus engine's registry, handed over when one exists.
  void set_validator_registry(consensus::ValidatorRegistry* registry) { registry_ = registry; }
  consensus::ValidatorRegistry* validator_registry() const { return registry_; }

  // After a block's commit, in block order: STAKE registers its key (stake =
  // the value, registered at the block time) or adds to a registered
  // validator's stake; UNSTAKE takes the value from it. A registry refusal is
  // logged ("ValidatorRegistry error during stake: %s") and skipped. Nothing
  // happens without a registry. Answers what changed.
  std::optional<AppliedRegistryChange> apply_registry_change(const RegistryChange& change,
                                                             core::Timestamp block_time);
  std::vector<AppliedRegistryChange> apply_registry_changes(
      std::span<const ExecutionOutcome> outcomes, core::Timestamp block_time);
  std::vector<AppliedRegistryChange> apply_registry_changes(std::span<const RegistryChange> changes,
                                                            core::Timestamp block_time);
  // Takes applied changes back, the last first: a registration is removed,
  // added stake withdrawn, withdrawn stake added again.
  void undo_registry_changes(std::span<const AppliedRegistryChange> applied);

  core::StateManager& state() { return state_; }

  // Tests only: called at the start of every effect; whatever it throws takes
  // the error path.
  void set_fault_injection_for_tests(std::function<void(const core::Transaction&)> hook) {
    fault_injection_ = std::move(hook);
  }

 private:
  friend class BlockExecution;
  struct Effect;

  ExecutionOutcome run(const core::Transaction& tx, const BlockEnvironment& env);
  ExecutionOutcome run_checked(const core::Transaction& tx, const BlockEnvironment& env);
  ExecutionOutcome error_path(const core::Transaction& tx, const BlockEnvironment& env,
                              const std::string& error);
  ExecutionOutcome run_system(const core::Transaction& tx, const BlockEnvironment& env);
  Effect run_effect(const core::Transaction& tx, const BlockEnvironment& env,
                    const crypto::Address& sender, std::int64_t intrinsic);
  Effect create_contract(const core::Transaction& tx, const BlockEnvironment& env,
                         const crypto::Address& sender);
  Effect call_contract(const core::Transaction& tx, const BlockEnvironment& env,
                       const crypto::Address& sender, std::int64_t intrinsic);
  void split_fee(const utils::BigInt& fee, const BlockEnvironment& env);
  vm::TessaronVM& machine();

  std::int64_t snapshot();
  void revert(std::int64_t id, std::size_t credit_mark);

  core::StateManager& state_;
  consensus::ValidatorRegistry* registry_ = nullptr;
  BlockCredits credits_;
  // The current transaction's fee credits, owed in credits_ only once the
  // transaction's snapshot is committed.
  struct PendingCredits {
    std::optional<utils::BigInt> per_nvn;
    std::vector<std::pair<const crypto::Address*, utils::BigInt>> direct;
    void clear() {
      per_nvn.reset();
      direct.clear();
    }
  };
  void own_pending_credits();
  PendingCredits pending_;
  // The last fee split and what it split.
  struct LastSplit {
    utils::BigInt fee;
    std::size_t nvns;
    FeeSplit split;
  };
  std::optional<LastSplit> last_split_;
  bool block_open_ = false;
  std::unique_ptr<VmWorldState> vm_state_;
  std::unique_ptr<vm::TessaronVM> vm_;
  std::function<void(const core::Transaction&)> fault_injection_;
};

}  // namespace tessaron::chain
