/*
 * Decides whether transactions and blocks are acceptable against a state that it only reads,
 * answering with the first rule broken. Block validation runs the header rules first, including
 * those for system transactions, and then takes the ordinary transaction rules one transaction at
 * a time. Signature checks go through the shared cache when one is set, so a signature already
 * seen to verify is not computed again. The state must be the one before the block, since nonces
 * and balances are compared with it directly.
 */
#include "chain/validation.h"

#include <charconv>
#include <cmath>
#include <unordered_set>

#include "chain/signature_cache.h"
#include "chain/treasury.h"
#include "core/genesis.h"
#include "crypto/address.h"
#include "crypto/keys.h"
#include "protocol/amounts.h"
#include "protocol/chain.h"
#include "utils/clock.h"
#include "utils/network_time.h"

namespace tessaron::chain {

using core::Transaction;
using core::TxType;
using utils::BigInt;

namespace {

// The rules' exempt types; GAME_REWARD is not one of them.
bool is_exempt(TxType t) { return t == TxType::REWARD || t == TxType::AI_TREASURY; }

// `digits` counts hex characters, not bytes: 16 digits show the first 8 bytes. A shorter value is
// shown whole.
std::string hex_prefix(utils::ByteView b, std::size_t digits) {
  return utils::to_hex(b).substr(0, digits);
}

// Fixed decimals of the exact binary value, ties to even; no locale.
std::string fixed(double x, int decimals) {
  // The largest finite double has 309 digits before the point, so with a sign, the point and the 0
  // or 1 decimals asked for in this code the text fits and to_chars cannot run out of room.
  char buf[400];
  auto r = std::to_chars(buf, buf + sizeof buf, x, std::chars_format::fixed, decimals);
  return std::string(buf, r.ptr);
}

}  // namespace

// ---------------------------------------------------------------------------

TransactionValidator::TransactionValidator(BlockedCheck is_address_blocked,
                                           VerifiedSignatureCache* cache)
    : is_blocked_(std::move(is_address_blocked)), cache_(cache) {}

bool TransactionValidator::checks_signature(TxType type) { return !is_exempt(type); }

// The rules outside the exempt branches (chain id, value range, data size) hold for system types
// too. A pass says only that the transaction fits this state; nothing is reserved, so two
// transactions of one sender can both pass when checked separately.
ValidationResult TransactionValidator::validate(const Transaction& tx,
                                                const core::StateManager& state,
                                                std::int64_t /*height*/,
                                                bool signature_verified) const {
  const bool exempt = is_exempt(tx.tx_type());
  const bool has_sender = !tx.sender().empty();

  // The callback is tested before use because calling an empty std::function throws.
  if (!exempt && is_blocked_ && has_sender && is_blocked_(tx.sender_address())) {
    return ValidationResult::fail("Sender " + hex_prefix(tx.sender_address(), 16) +
                                  "... is blocked by immune system");
  }
  // A caller's earlier verification replaces only this step; the remaining rules still run.
  if (!exempt && !signature_verified) {
    const bool verified = cache_ != nullptr ? cache_->verify(tx) : tx.verify_signature();
    if (!verified) return ValidationResult::fail("Invalid signature");
  }
  if (tx.chain_id() != protocol::CHAIN_ID) {
    return ValidationResult::fail("Wrong chain ID: " + std::to_string(tx.chain_id()) +
                                  " (expected " + std::to_string(protocol::CHAIN_ID) + ")");
  }
  // Zero is allowed here; a treasury movement of zero is refused separately by
  // check_treasury_movement.
  if (tx.value() < 0) return ValidationResult::fail("Negative transaction value");
  if (tx.value() > protocol::TOTAL_SUPPLY) {
    return ValidationResult::fail("Transaction value " + utils::to_string(tx.value()) +
                                  " exceeds total supply");
  }
  if (!exempt) {
    // The limit must cover the intrinsic gas and still fit the block limit; both bounds are
    // inclusive, so a limit equal to either passes.
    const std::int64_t intrinsic = tx.intrinsic_gas();
    if (tx.gas_limit() < intrinsic) {
      return ValidationResult::fail("Gas limit " + std::to_string(tx.gas_limit()) +
                                    " below intrinsic gas " + std::to_string(intrinsic));
    }
    if (tx.gas_limit() > protocol::BLOCK_GAS_LIMIT) {
      return ValidationResult::fail("Gas limit " + std::to_string(tx.gas_limit()) +
                                    " exceeds block gas limit");
    }
    if (tx.gas_price() < protocol::MIN_GAS_PRICE) {
      return ValidationResult::fail("Gas price " + std::to_string(tx.gas_price()) +
                                    " below minimum " + std::to_string(protocol::MIN_GAS_PRICE));
    }
    // An address without an account counts as nonce 0 and balance 0, so its first transaction must
    // carry nonce 0.
    const core::Account* account = has_sender ? state.find_account(tx.sender_address()) : nullptr;
    const std::int64_t expected = account == nullptr ? 0 : account->nonce;
    // The match is exact: with an account nonce of 5, both 4 and 6 are refused. A later nonce is
    // not held back for its turn here.
    if (tx.nonce() != expected) {
      return ValidationResult::fail("Invalid nonce: " + std::to_string(tx.nonce()) + " (expected " +
                                    std::to_string(expected) + ")");
    }
    // The comparison uses the effective balance against the total cost rather than the plain
    // balance against the value. The staked amount is fetched only to explain a refusal.
    const BigInt spendable = account == nullptr ? BigInt(0) : account->effective_balance();
    const BigInt cost = tx.total_cost();
    if (spendable < cost) {
      const BigInt staked = account == nullptr ? BigInt(0) : account->staked_amount;
      return ValidationResult::fail("Insufficient balance: " + utils::to_string(spendable) + " < " +
                                    utils::to_string(cost) +
                                    " (staked: " + utils::to_string(staked) + ")");
    }
  }
  if (tx.data().size() > static_cast<std::size_t>(protocol::MAX_TX_DATA_SIZE)) {
    return ValidationResult::fail(
        "Transaction data too large: " + std::to_string(tx.data().size()) + " bytes");
  }
  return ValidationResult::ok();
}

// ---------------------------------------------------------------------------

BlockValidator::BlockValidator(BlockValidatorOptions options)
    : options_(std::move(options)), tx_validator_({}, options_.signature_cache) {}

// Both paths answer the same question; the cache only spares repeating a verification that
// succeeded before, for example on receipt and again at import.
bool BlockValidator::header_signed(const core::BlockHeader& h) const {
  return options_.signature_cache != nullptr ? options_.signature_cache->verify(h)
                                             : h.verify_signature();
}

double BlockValidator::now() const {
  return options_.network_time ? options_.network_time() : utils::system_clock().wall();
}

// A null parent skips the ordering rule, which is how validate_standalone can use this without
// knowing the chain.
ValidationResult BlockValidator::check_timestamp(const core::Block& block,
                                                 const core::Block* parent) const {
  const double t = block.header.timestamp().seconds();
  // This must come before the comparisons: every comparison with NaN is false, so without a parent
  // a NaN time would slip past the future bound below.
  if (!std::isfinite(t)) return ValidationResult::fail("Invalid block timestamp");
  // Strictly later is required; a time equal to the parent's is refused.
  if (parent != nullptr && !(t > parent->header.timestamp().seconds())) {
    return ValidationResult::fail("Timestamp not increasing");
  }
  // The clock is read once so that the decision and the distance in the message agree.
  const double network = now();
  if (t > network + utils::NetworkTimeSynchronizer::BLOCK_FUTURE_LIMIT) {
    return ValidationResult::fail(
        "Block timestamp " + fixed(t, 0) + " is " + fixed(t - network, 1) +
        "s in the future (limit: " + fixed(utils::NetworkTimeSynchronizer::BLOCK_FUTURE_LIMIT, 1) +
        "s)");
  }
  return ValidationResult::ok();
}

// Comparisons of plain fields come before hashing the transactions and verifying the signature, so
// a block that fails a simple rule costs little. The system transaction rules run last and are the
// only ones here that read the state.
ValidationResult BlockValidator::validate_header(const core::Block& block,
                                                 const core::Block* parent,
                                                 const core::StateManager& state,
                                                 const utils::Bytes* transactions_root) const {
  const core::BlockHeader& h = block.header;
  if (h.version() != protocol::BLOCK_HEADER_VERSION) {
    return ValidationResult::fail("Invalid block version: " + std::to_string(h.version()));
  }
  // No parent means the block is judged as genesis: its height must be 0 and its hash is compared
  // with the configured one instead of linking to a predecessor.
  if (parent == nullptr) {
    if (h.height() != 0) return ValidationResult::fail("Non-zero genesis height");
    if (!core::verify_genesis_hash(block, options_.expected_genesis_hash)) {
      return ValidationResult::fail("Genesis hash mismatch: got " + hex_prefix(block.hash(), 32) +
                                    "...");
    }
  } else {
    // Height and hash are both needed: the hash ties the block to this parent, while the height
    // keeps the count that rewards and vesting are computed from.
    if (h.height() != parent->height() + 1) {
      return ValidationResult::fail("Invalid height: " + std::to_string(h.height()) +
                                    " (expected " + std::to_string(parent->height() + 1) + ")");
    }
    if (h.previous_hash() != parent->hash()) return ValidationResult::fail("Parent hash mismatch");
  }
  if (ValidationResult r = check_timestamp(block, parent); !r) return r;
  if (h.gas_limit() > protocol::MAX_BLOCK_GAS_LIMIT) {
    return ValidationResult::fail("Gas limit " + std::to_string(h.gas_limit()) +
                                  " exceeds maximum " +
                                  std::to_string(protocol::MAX_BLOCK_GAS_LIMIT));
  }
  if (h.gas_limit() < protocol::MIN_BLOCK_GAS_LIMIT) {
    return ValidationResult::fail("Gas limit " + std::to_string(h.gas_limit()) + " below minimum " +
                                  std::to_string(protocol::MIN_BLOCK_GAS_LIMIT));
  }
  // A supplied root is compared in place of hashing the transactions again, so it must have been
  // computed from this very block's transactions and not copied from its header.
  if (transactions_root != nullptr ? h.transactions_root() != *transactions_root
                                   : h.transactions_root() != block.compute_transactions_root()) {
    return ValidationResult::fail("Transactions root mismatch");
  }
  // Genesis carries no proposer signature to check. A block with a parent has a height one above
  // it, so it cannot reach this exemption by claiming height 0.
  if (h.height() != 0 && !header_signed(h)) {
    return ValidationResult::fail("Invalid block signature");
  }
  return check_system_transactions(block, state);
}

// A pass here does not make a block valid: linkage to a parent, system transactions and ordinary
// transactions remain for validate_header and validate_transactions.
ValidationResult BlockValidator::validate_standalone(const core::Block& block) const {
  const core::BlockHeader& h = block.header;
  if (h.version() != protocol::BLOCK_HEADER_VERSION) {
    return ValidationResult::fail("Invalid block version: " + std::to_string(h.version()));
  }
  // Genesis is refused because it is recognised by its hash in validate_header, while the
  // signature check below applies to whatever gets past this line.
  if (h.height() <= 0)
    return ValidationResult::fail("Invalid height: " + std::to_string(h.height()));
  if (ValidationResult r = check_timestamp(block, nullptr); !r) return r;
  if (h.gas_limit() > protocol::MAX_BLOCK_GAS_LIMIT ||
      h.gas_limit() < protocol::MIN_BLOCK_GAS_LIMIT) {
    return ValidationResult::fail("Gas limit " + std::to_string(h.gas_limit()) + " out of bounds");
  }
  if (h.transactions_root() != block.compute_transactions_root()) {
    return ValidationResult::fail("Transactions root mismatch");
  }
  if (!header_signed(h)) return ValidationResult::fail("Invalid block signature");
  return ValidationResult::ok();
}

ValidationResult BlockValidator::check_system_transactions(const core::Block& block,
                                                           const core::StateManager& state) const {
  const std::int64_t height = block.height();
  const BigInt reward = rewards_.get_block_reward(height);
  const auto& txs = block.transactions;
  // The one place a treasury transaction may stand: index 1 after a leading REWARD, otherwise
  // index 0. For REWARD, AI_TREASURY, AI_TREASURY the second treasury transaction sits at index 2
  // and is refused.
  const std::size_t treasury_index = !txs.empty() && txs[0].tx_type() == TxType::REWARD ? 1 : 0;
  for (std::size_t i = 0; i < txs.size(); ++i) {
    const Transaction& tx = txs[i];
    // Ordinary transactions are left to validate_transactions.
    if (!core::is_system_tx_type(tx.tx_type())) continue;
    const std::string unexpected = "Unexpected system transaction at index " + std::to_string(i);
    if (tx.tx_type() == TxType::REWARD) {
      // At a height whose reward is 0, a REWARD is refused even at index 0, so a zero-value reward
      // cannot be included.
      if (i != 0 || reward == 0) return ValidationResult::fail(unexpected);
      // The recipient is derived from the public key in the header, whose signature was checked
      // earlier in validate_header, so the reward is tied to the block's signer.
      if (tx.recipient() != crypto::address_from_pubkey(block.header.validator_pubkey())) {
        return ValidationResult::fail("Block reward recipient mismatch");
      }
      if (tx.value() != reward) {
        return ValidationResult::fail("Invalid block reward: " + utils::to_string(tx.value()) +
                                      " (expected " + utils::to_string(reward) + ")");
      }
    } else if (tx.tx_type() == TxType::AI_TREASURY) {
      // Testing for the founder key here also protects check_treasury_transaction, which
      // dereferences the optional without looking.
      if (i != treasury_index || !options_.founder_pubkey)
        return ValidationResult::fail(unexpected);
      if (std::string e = check_treasury_transaction(tx, height, state); !e.empty()) {
        return ValidationResult::fail("Invalid treasury transaction: " + e);
      }
    } else {
      return ValidationResult::fail(unexpected);
    }
  }
  return ValidationResult::ok();
}

// Returns the reason for refusal, empty when accepted. It covers the signature and nonce that
// TransactionValidator skips for AI_TREASURY, so dropping a check here would leave it undone. The
// caller must have made sure that options_.founder_pubkey is set.
std::string BlockValidator::check_treasury_transaction(const Transaction& tx, std::int64_t height,
                                                       const core::StateManager& state) const {
  const crypto::PublicKey& founder = *options_.founder_pubkey;
  // With the sender equal to the founder key, the signature below and the account whose nonce is
  // compared belong to the same key.
  if (!(founder == utils::ByteView(tx.sender()))) return "Signer is not the founder";
  // The key is passed explicitly and the signing data is verified directly, because
  // verify_signature passes system types without looking.
  const bool signed_ok = options_.signature_cache != nullptr
                             ? options_.signature_cache->verify(tx.tx_hash(), founder,
                                                                tx.signature(), tx.signing_data())
                             : crypto::KeyPair::verify(founder, tx.signature(), tx.signing_data());
  if (!signed_ok) return "Invalid signature";
  const core::Account* account = state.find_account(tx.sender_address());
  const std::int64_t expected = account == nullptr ? 0 : account->nonce;
  if (tx.nonce() != expected) {
    return "Invalid nonce: " + std::to_string(tx.nonce()) + " (expected " +
           std::to_string(expected) + ")";
  }
  std::optional<std::string> wallet = treasury_wallet_from_data(tx.data());
  if (!wallet) return "Treasury wallet required in data field";
  // No queued amount is passed: a block holds at most one treasury transaction, so no earlier one
  // in it can have drawn on the wallet.
  return check_treasury_movement(*wallet, tx.value(), height, state);
}

// Transactions are judged in block order and the first failure ends the check. Each is compared
// with the state before the block, not with the effects of its predecessors, which is why one
// sender may appear only once.
ValidationResult BlockValidator::validate_transactions(
    const core::Block& block, const core::StateManager& state,
    std::span<const std::optional<ValidationResult>> verdicts) const {
  std::unordered_set<crypto::Address> senders;
  senders.reserve(block.transactions.size());
  for (std::size_t i = 0; i < block.transactions.size(); ++i) {
    const Transaction& tx = block.transactions[i];
    // A missing verdict, whether from a short span or an empty entry, falls back to checking here.
    // Given verdicts are taken as they are, so they must come from the same state and the same
    // transaction order.
    ValidationResult r = i < verdicts.size() && verdicts[i]
                             ? *verdicts[i]
                             : tx_validator_.validate(tx, state, block.height());
    // Two transactions of one sender with nonce 5 both match an account nonce of 5; the set
    // catches the second. A pair with nonces 5 and 6 already fails on the nonce. AI_TREASURY takes
    // part, so the founder cannot add an ordinary transaction beside it. REWARD and GAME_REWARD
    // are left out of the set.
    if (r && tx.tx_type() != TxType::REWARD && tx.tx_type() != TxType::GAME_REWARD &&
        !senders.insert(tx.sender_address()).second) {
      r = ValidationResult::fail("Duplicate sender " + hex_prefix(tx.sender_address(), 16) +
                                 "... in block");
    }
    if (!r) {
      return ValidationResult::fail("Invalid TX " + tx.tx_hash_hex().substr(0, 16) + ": " +
                                    r.error);
    }
  }
  return ValidationResult::ok();
}

ValidationResult BlockValidator::validate(const core::Block& block, const core::Block* parent,
                                          const core::StateManager& state) const {
  // Transaction checks start only once the header rules have passed, so a block with a bad header
  // never costs the per-transaction signature work.
  if (ValidationResult r = validate_header(block, parent, state); !r) return r;
  return validate_transactions(block, state);
}

}  // namespace tessaron::chain
