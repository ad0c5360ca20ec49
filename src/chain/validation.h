#pragma once

// Rule checks of transactions and blocks against a given world state, before
// anything executes. Both answer a ValidationResult and never throw for a
// well-formed record; reads store no account.

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>

#include "chain/rewards.h"
#include "core/block.h"
#include "core/state.h"
#include "core/transaction.h"
#include "crypto/types.h"
#include "utils/bytes.h"

namespace tessaron::chain {

class VerifiedSignatureCache;

// The rule checks' answer (the AI gate has another record of this name).
struct [[nodiscard]] ValidationResult {
  bool valid = true;
  std::string error;  // empty when valid

  static ValidationResult ok() { return {}; }
  static ValidationResult fail(std::string error) { return {false, std::move(error)}; }
  explicit operator bool() const { return valid; }
};

// The immune system's block list (NeuralImmuneSystem::is_address_blocked):
// true while the address is blocked.
using BlockedCheck = std::function<bool(const crypto::Address& address)>;
// Network time in Unix seconds (the node's synchronised clock).
using TimeSource = std::function<double()>;

// The transaction rules, first failure answers:
//  1 sender blocked by the immune system, 2 signature, 3 chain id, 4 value,
//  5 gas limit, 6 gas price, 7 nonce, 8 spendable balance, 9 data size.
// REWARD and AI_TREASURY skip rules 1, 2 and 5-8 (the block rules check the
// founder's signature and nonce of a treasury transaction).
class TransactionValidator {
 public:
  // Without a blocked check rule 1 never applies; without a cache every
  // signature is verified. The cache must outlive the validator.
  explicit TransactionValidator(BlockedCheck is_address_blocked = {},
                                VerifiedSignatureCache* cache = nullptr);

  void set_blocked_check(BlockedCheck is_address_blocked) {
    is_blocked_ = std::move(is_address_blocked);
  }
  void set_signature_cache(VerifiedSignatureCache* cache) { cache_ = cache; }

  // `height` plays no part in the rules. `signature_verified`: the caller
  // saw this very signature verify, so rule 2 holds without a look.
  ValidationResult validate(const core::Transaction& tx, const core::StateManager& state,
                            std::int64_t height = 0, bool signature_verified = false) const;
  // Whether the rules look at a transaction's signature (rule 2's types).
  static bool checks_signature(core::TxType type);

 private:
  BlockedCheck is_blocked_;
  VerifiedSignatureCache* cache_;
};

struct BlockValidatorOptions {
  // The network's genesis hash; absent lets any genesis pass (a "local"
  // network started without one).
  std::optional<utils::Bytes> expected_genesis_hash;
  // network.founder_pubkey: the only signer of treasury transactions. Absent:
  // a block with one is refused.
  std::optional<crypto::PublicKey> founder_pubkey;
  // Network time for the future bound; the system clock when empty.
  TimeSource network_time;
  VerifiedSignatureCache* signature_cache = nullptr;  // must outlive the validator
};

// The block rules, first failure answers:
//  1 version, 2 height, 3 parent hash (the expected genesis hash without a
//  parent), 4 time (finite, increasing, at most
//  NetworkTimeSynchronizer::BLOCK_FUTURE_LIMIT past network time),
//  5 gas limit bounds, 6 transactions root, 7 header signature (not at
//  height 0), 8 system transactions (a REWARD of the height's reward to the
//  proposer at position 0, then at most one founder-signed treasury
//  transaction; nothing else), 9 every transaction through the transaction
//  rules against the state before the block, and at most one per sender.
class BlockValidator {
 public:
  explicit BlockValidator(BlockValidatorOptions options = {});

  ValidationResult validate(const core::Block& block, const core::Block* parent,
                            const core::StateManager& state) const;

  // The same rules in the parts block import runs apart, cheap first.
  ValidationResult check_timestamp(const core::Block& block, const core::Block* parent) const;
  // Rules 1 to 8 (rule 4 included). `transactions_root`, when given, is the
  // block's computed one (hashed elsewhere already).
  ValidationResult validate_header(const core::Block& block, const core::Block* parent,
                                   const core::StateManager& state,
                                   const utils::Bytes* transactions_root = nullptr) const;
  // The rules that need no parent nor state, for a block above height 0:
  // version, time (finite, future bound), gas limit bounds, transactions
  // root, header signature.
  ValidationResult validate_standalone(const core::Block& block) const;
  // Rule 9. `verdicts`, when not empty, holds one entry per transaction:
  // where present, that transaction's own rules (transaction_validator()'s
  // answer against `state`) worked out already; the others are checked here.
  ValidationResult validate_transactions(
      const core::Block& block, const core::StateManager& state,
      std::span<const std::optional<ValidationResult>> verdicts = {}) const;

  const TransactionValidator& transaction_validator() const { return tx_validator_; }
  const RewardCalculator& reward_calculator() const { return rewards_; }

 private:
  ValidationResult check_system_transactions(const core::Block& block,
                                             const core::StateManager& state) const;
  std::string check_treasury_transaction(const core::Transaction& tx, std::int64_t height,
                                         const core::StateManager& state) const;
  double now() const;
  bool header_signed(const core::BlockHeader& h) const;

  BlockValidatorOptions options_;
  TransactionValidator tx_validator_;
  RewardCalculator rewards_;
};

}  // namespace tessaron::chain
