/*
 * Runs transactions against the ledger state and produces their receipts, fee shares and pending
 * validator registry changes. A block session opens with begin_block, executes its transactions in
 * order and must be finished, since fee shares are gathered as credits beside the state and
 * written late. Each transaction runs under a snapshot: checks come first, then the gas charge,
 * then the effect of its type, then refund and fee split. A refusal leaves no trace, a failed
 * effect still pays, and an exception rolls everything back and charges the full gas limit.
 * Registry changes are only recorded here; separate calls apply or undo them.
 */
#include "chain/executor.h"

#include <algorithm>
#include <cmath>
#include <exception>
#include <limits>
#include <stdexcept>
#include <utility>

#include "chain/fees.h"
#include "chain/treasury.h"
#include "chain/vm_state.h"
#include "consensus/validator.h"
#include "crypto/address.h"
#include "protocol/amounts.h"
#include "protocol/chain.h"
#include "protocol/consensus.h"
#include "utils/json.h"
#include "utils/logging.h"
#include "vm/context.h"
#include "vm/gas.h"
#include "vm/vm.h"

namespace tessaron::chain {

namespace json = utils::json;
using core::Transaction;
using core::TxType;
using utils::BigInt;
using utils::Bytes;

namespace {

constexpr std::size_t kPublicKeySize = 32;

utils::Logger& log() { return utils::get_logger("chain.executor"); }

// The first 16 hex digits, that is 8 bytes of the address, enough to recognise a sender in a log
// line.
std::string hex16(utils::ByteView address) { return utils::to_hex(address).substr(0, 16); }

// The sender key of a transaction that passed the sender check (32 bytes).
crypto::PublicKey public_key(const Transaction& tx) {
  return crypto::PublicKey::from_bytes(tx.sender()).value_or(crypto::PublicKey());
}

// Whole seconds of the header time for the contract machine; 0 for a time no
// header may carry (the block rules refuse those).
std::int64_t whole_seconds(double t) {
  // Converting a NaN, an infinity or an out-of-range double to an integer is undefined in C++, so
  // those are dealt with before the cast. Flooring rounds toward the past: 12.9 gives 12 and -0.5
  // gives -1.
  if (!std::isfinite(t)) return 0;
  const double f = std::floor(t);
  if (f <= static_cast<double>(std::numeric_limits<std::int64_t>::min())) {
    return std::numeric_limits<std::int64_t>::min();
  }
  // The largest int64 has no exact double and rounds up to 2^63, which no longer fits; hence the
  // comparison must be >= and not >.
  if (f >= static_cast<double>(std::numeric_limits<std::int64_t>::max())) {
    return std::numeric_limits<std::int64_t>::max();
  }
  return static_cast<std::int64_t>(f);
}

json::Value log_to_dict(const vm::LogEntry& entry) {
  json::Value out(json::Object{});
  out["address"] = json::Value(entry.address);
  json::Value& topics = out["topics"];
  topics = json::Value(json::Array{});
  for (const Bytes& t : entry.topics) topics.as_array().emplace_back(t);
  out["data"] = json::Value(entry.data);
  return out;
}

// The rules a transaction must meet before anything is charged (the rule
// validation's value, gas limit and gas price rules, which reorganisation
// cannot rely on having run). Empty when they hold.
std::string value_rule(const Transaction& tx) {
  if (tx.value() < 0) return "Negative transaction value";
  if (tx.value() > protocol::TOTAL_SUPPLY) {
    return "Transaction value " + utils::to_string(tx.value()) + " exceeds total supply";
  }
  return {};
}

// The lower bound also serves run_checked later: its clamp of the gas used needs intrinsic gas to
// be no greater than the gas limit.
std::string gas_rules(const Transaction& tx, std::int64_t intrinsic) {
  if (tx.gas_limit() < intrinsic) {
    return "Gas limit " + std::to_string(tx.gas_limit()) + " below intrinsic gas " +
           std::to_string(intrinsic);
  }
  if (tx.gas_limit() > protocol::BLOCK_GAS_LIMIT) {
    return "Gas limit " + std::to_string(tx.gas_limit()) + " exceeds block gas limit";
  }
  if (tx.gas_price() < protocol::MIN_GAS_PRICE) {
    return "Gas price " + std::to_string(tx.gas_price()) + " below minimum " +
           std::to_string(protocol::MIN_GAS_PRICE);
  }
  return {};
}

// Parsed JSON data of the token and NFT types; an object only.
std::optional<json::Object> json_data(const Bytes& data) {
  // A parse error is caught here so that a bad payload becomes a failed effect costing intrinsic
  // gas. Were it to escape, the transaction would take the error path and pay for its whole gas
  // limit.
  try {
    json::Value v = json::from_json_bytes(data);
    if (!v.is_object()) return std::nullopt;
    return std::move(v.as_object());
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// Text for log lines: an absent value gives an empty string, a string comes without quotes, and
// anything else is written as JSON, so a supply of 1000 reads the same as a number or as a string.
std::string text_of(const json::Value* v) {
  if (v == nullptr) return {};
  if (v->is_string()) return v->as_string();
  return json::to_json(*v);
}

core::TransactionReceipt base_receipt(const Transaction& tx, const BlockEnvironment& env) {
  core::TransactionReceipt r;
  r.tx_hash = tx.tx_hash();
  r.block_hash = env.block_hash.to_bytes();
  r.block_height = env.height;
  r.tx_index = 0;
  r.ai_score = core::is_system_tx_type(tx.tx_type()) ? 0.0 : tx.ai_score();
  return r;
}

// The gas figure is informative only. With charged false, run reverts the snapshot, so nobody pays
// it and the nonce stays as it was.
ExecutionOutcome refused(const Transaction& tx, const BlockEnvironment& env, std::int64_t gas,
                         std::string error) {
  ExecutionOutcome out;
  out.receipt = base_receipt(tx, env);
  out.receipt.status = false;
  out.receipt.gas_used = gas;
  out.receipt.error = std::move(error);
  out.charged = false;
  return out;
}

}  // namespace

// What the type-specific part of a transaction reports to run_checked. A failure is a normal
// result that keeps the charge in place, unlike an exception, which undoes it. Gas counts from
// zero and includes the intrinsic part; run_checked bounds it afterwards.
struct TransactionExecutor::Effect {
  bool success = true;
  std::int64_t gas_used = 0;
  std::string error;
  std::optional<Bytes> contract_address;
  Bytes return_data;
  std::vector<vm::LogEntry> logs;
  std::optional<RegistryChange> registry_change;

  static Effect ok(std::int64_t gas) {
    Effect e;
    e.gas_used = gas;
    return e;
  }
  static Effect fail(std::int64_t gas, std::string error) {
    Effect e;
    e.success = false;
    e.gas_used = gas;
    e.error = std::move(error);
    return e;
  }
};

// ---------------------------------------------------------------------------
// Block sessions

BlockExecution::BlockExecution(TransactionExecutor& executor, BlockEnvironment env)
    : executor_(&executor), env_(std::move(env)) {
  // The credits start anew with this block's NVN addresses, because a per-NVN share is later added
  // as a single amount without naming its receivers.
  executor_->credits_.reset(env_.nvn_addresses);
  executor_->block_open_ = true;
}

BlockExecution::BlockExecution(BlockExecution&& other) noexcept
    : executor_(std::exchange(other.executor_, nullptr)),
      env_(std::move(other.env_)),
      finished_(other.finished_) {}

BlockExecution::~BlockExecution() {
  if (executor_ == nullptr) return;
  // A session dropped without finish loses the credits still owed, which suits a block that is
  // being abandoned. The open flag is cleared only here, so even a finished session blocks the
  // next begin_block until it is destroyed.
  executor_->credits_.clear();
  executor_->block_open_ = false;
}

ExecutionOutcome BlockExecution::execute(const Transaction& tx) {
  if (executor_ == nullptr || finished_) {
    throw std::logic_error("Block execution already finished");
  }
  return executor_->run(tx, env_);
}

void BlockExecution::finish() {
  if (executor_ == nullptr || finished_) return;
  // Writes what is still owed to the state; accounts that were read during the block have been
  // settled earlier. If this throws, finished_ stays false and the caller sees the error. Calling
  // finish again after success does nothing.
  executor_->credits_.settle_all(executor_->state_);
  executor_->credits_.clear();
  finished_ = true;
}

// ---------------------------------------------------------------------------

TransactionExecutor::TransactionExecutor(core::StateManager& state) : state_(state) {}

TransactionExecutor::~TransactionExecutor() = default;

BlockExecution TransactionExecutor::begin_block(BlockEnvironment env) {
  if (block_open_) throw std::logic_error("A block is already being executed");
  return BlockExecution(*this, std::move(env));
}

// Treats one transaction as a block of its own, with the same session, credits and settlement. It
// cannot run inside an open session, since opening a second one would reset the credits the first
// still owes.
ExecutionOutcome TransactionExecutor::execute(const Transaction& tx, const BlockEnvironment& env) {
  if (block_open_) throw std::logic_error("A block is already being executed");
  BlockExecution block = begin_block(env);
  ExecutionOutcome out = block.execute(tx);
  try {
    block.finish();
  } catch (const std::exception& e) {
    log().error(utils::strprintf("nvn_credit_failed: %s", e.what()));
  }
  return out;
}

std::int64_t TransactionExecutor::snapshot() { return state_.snapshot(); }

// State and credits have to go back together. Settling moves an amount from the credits into the
// state, so reverting only one side would lose that amount or pay it twice.
void TransactionExecutor::revert(std::int64_t id, std::size_t credit_mark) {
  state_.revert(id);
  credits_.rollback(credit_mark);
}

// The machine is built at the first contract that needs it and kept for later ones. Its world
// state is created first because the machine refers to it, and it shares the block's credits with
// this executor. If construction throws, vm_ stays null and the next contract tries again.
vm::TessaronVM& TransactionExecutor::machine() {
  if (!vm_) {
    try {
      vm_state_ = std::make_unique<VmWorldState>(state_, &credits_);
      vm_ = std::make_unique<vm::TessaronVM>(*vm_state_);
    } catch (const std::exception&) {
      // No fallback to plain transfers or stored init code: the transaction
      // takes the error path, as every node without a machine would.
      log().warning("TessaronVM not available; contract execution disabled");
      throw;
    }
  }
  return *vm_;
}

// The outer frame of every transaction. Three endings are possible: charged, where the snapshot is
// committed even if the effect failed; refused, where it is reverted and the state is as before;
// and thrown, where it is reverted and error_path charges the sender separately.
ExecutionOutcome TransactionExecutor::run(const Transaction& tx, const BlockEnvironment& env) {
  std::int64_t snap = 0;
  // The mark is taken before any settling, so a rollback to it restores the credits that this
  // transaction's checks moved into the state.
  std::size_t mark = credits_.mark();
  try {
    snap = snapshot();
  } catch (const std::exception& e) {
    return refused(tx, env, 0, e.what());
  }
  try {
    pending_.clear();
    ExecutionOutcome out = run_checked(tx, env);
    if (out.charged) {
      // Fee shares wait in pending_ until the transaction is certain to stand; only then do they
      // become credits of the block. The refused branch drops them together with the state
      // changes.
      state_.commit_snapshot(snap);
      own_pending_credits();
    } else {
      revert(snap, mark);
    }
    pending_.clear();
    credits_.seal();
    return out;
  } catch (const std::exception& e) {
    try {
      revert(snap, mark);
    } catch (const std::exception& inner) {
      log().error(utils::strprintf("tx_revert_failed: %s", inner.what()));
    }
    log().warning(utils::strprintf("tx_execution_failed: %s", e.what()));
    return error_path(tx, env, e.what());
  }
}

// Charges for a transaction whose execution threw, after run has rolled its work back. It pays for
// the whole gas limit, with no refund: a limit of 50,000 at price 3 costs 150,000. The receipt
// shows the full limit as gas used even when nothing could be collected, so charged is the field
// that tells whether the sender paid.
ExecutionOutcome TransactionExecutor::error_path(const Transaction& tx, const BlockEnvironment& env,
                                                 const std::string& error) {
  ExecutionOutcome out;
  out.receipt = base_receipt(tx, env);
  out.receipt.status = false;
  out.receipt.gas_used = tx.gas_limit();
  out.receipt.error = error;
  const bool has_sender = tx.sender().size() == kPublicKeySize;
  // No charge is attempted without a sender key or for system transactions, which carry no fee.
  // Negative limits or prices are excluded too, because this path can be reached without the gas
  // rules having passed and the fee is computed from both.
  if (!has_sender || core::is_system_tx_type(tx.tx_type()) || tx.gas_limit() < 0 ||
      tx.gas_price() < 0) {
    return out;
  }
  std::int64_t snap = 0;
  const std::size_t mark = credits_.mark();
  try {
    pending_.clear();
    snap = snapshot();
    const crypto::Address& sender = tx.sender_address();
    credits_.settle(state_, sender);
    const BigInt fee = BigInt(tx.gas_limit()) * tx.gas_price();
    // The nonce rises and the fee is split only if the balance covers the whole fee. Otherwise the
    // transaction stays uncharged, though the settled credits remain written.
    if (state_.sub_balance(sender, fee)) {
      state_.increment_nonce(sender);
      split_fee(fee, env);
      out.charged = true;
    }
    state_.commit_snapshot(snap);
    own_pending_credits();
    pending_.clear();
    credits_.seal();
  } catch (const std::exception& e) {
    log().error(utils::strprintf("tx_error_charge_failed: %s", e.what()));
    pending_.clear();
    try {
      revert(snap, mark);
    } catch (const std::exception&) {
    }
    out.charged = false;
  }
  return out;
}

// System transactions pay no gas and produce no fee split. The treasury type moves value out of a
// named wallet and uses up one nonce of its sender; the others credit the recipient without
// debiting any account. A refusal after a settle is harmless to the ledger because run reverts
// uncharged outcomes.
ExecutionOutcome TransactionExecutor::run_system(const Transaction& tx,
                                                 const BlockEnvironment& env) {
  if (std::string e = value_rule(tx); !e.empty()) return refused(tx, env, 0, std::move(e));
  ExecutionOutcome out;
  out.receipt = base_receipt(tx, env);
  out.receipt.gas_used = 0;
  if (tx.tx_type() == TxType::AI_TREASURY) {
    if (tx.sender().size() != kPublicKeySize) return refused(tx, env, 0, "Missing sender");
    const crypto::Address& founder = tx.sender_address();
    credits_.settle(state_, founder);
    const std::int64_t expected = state_.get_nonce(founder);
    if (tx.nonce() != expected) {
      return refused(tx, env, 0,
                     "Invalid nonce: " + std::to_string(tx.nonce()) + " (expected " +
                         std::to_string(expected) + ")");
    }
    std::optional<std::string> wallet = treasury_wallet_from_data(tx.data());
    // Two different failures end in a null address: data that names no wallet, and a name that
    // matches none. The message below tells them apart.
    const crypto::Address* from = wallet ? treasury_wallet_address(*wallet) : nullptr;
    if (from == nullptr) {
      return refused(
          tx, env, 0,
          wallet ? "Unknown wallet: " + *wallet : "Treasury wallet required in data field");
    }
    // Both sides are settled before the transfer, so the wallet can spend fee shares it earned
    // earlier in this same block.
    credits_.settle(state_, *from);
    credits_.settle(state_, tx.recipient());
    if (!state_.sub_balance(*from, tx.value())) return refused(tx, env, 0, "Insufficient balance");
    state_.add_balance(tx.recipient(), tx.value());
    state_.increment_nonce(founder);
  } else {
    credits_.settle(state_, tx.recipient());
    state_.add_balance(tx.recipient(), tx.value());
  }
  out.receipt.status = true;
  out.charged = true;
  return out;
}

// The order matters: everything that can refuse comes before the charge, so a refused transaction
// costs nothing. After the charge only the effect may fail, and the sender still pays for it.
ExecutionOutcome TransactionExecutor::run_checked(const Transaction& tx,
                                                  const BlockEnvironment& env) {
  if (core::is_system_tx_type(tx.tx_type())) return run_system(tx, env);

  const std::int64_t intrinsic = tx.intrinsic_gas();
  if (tx.sender().size() != kPublicKeySize) return refused(tx, env, intrinsic, "Missing sender");
  if (std::string e = value_rule(tx); !e.empty()) return refused(tx, env, intrinsic, std::move(e));
  if (std::string e = gas_rules(tx, intrinsic); !e.empty()) {
    return refused(tx, env, intrinsic, std::move(e));
  }
  const crypto::Address& sender = tx.sender_address();
  // Fee shares owed from earlier transactions are written first, otherwise the balance check would
  // miss them. Both settles also precede the lookup, so the account pointer is read after those
  // writes and is not used again once the charge is made.
  credits_.settle(state_, sender);
  credits_.settle(state_, tx.recipient());
  const core::Account* account = std::as_const(state_).find_account(sender);
  // A sender without an account counts as having nonce 0 and balance 0, so its first transaction
  // must carry nonce 0 and fails on balance, not on a missing account.
  const std::int64_t expected = account == nullptr ? 0 : account->nonce;
  if (tx.nonce() != expected) {
    return refused(tx, env, intrinsic,
                   "Invalid nonce: " + std::to_string(tx.nonce()) + " (expected " +
                       std::to_string(expected) + ")");
  }
  // Widened before multiplying, since the product of limit and price may not fit in 64 bits.
  const BigInt gas_cost = BigInt(tx.gas_limit()) * tx.gas_price();
  const BigInt spendable = account == nullptr ? BigInt(0) : account->effective_balance();
  // The sender must be able to cover the full gas limit, not just the gas finally used. With value
  // 100, limit 50,000 and price 2 it needs 100,100, even if part of the gas comes back later.
  if (spendable < tx.value() + gas_cost) {
    return refused(tx, env, intrinsic, "Insufficient balance");
  }

  // Charged from here on: the charge, nonce, refund and split stand even when
  // the effect fails.
  state_.charge(sender, gas_cost);

  // Only contract code can fail after writing; the other effects refuse
  // before their first write, so they need no snapshot of their own.
  const bool nested =
      tx.tx_type() == TxType::CONTRACT_CREATE || tx.tx_type() == TxType::CONTRACT_CALL;
  const std::size_t mark = credits_.mark();
  // This inner snapshot is taken after the charge. Reverting to it removes a contract's writes and
  // leaves the gas payment and the raised nonce in place. For other types the 0 is a placeholder
  // that is never used.
  const std::int64_t effect_snap = nested ? snapshot() : 0;
  Effect effect;
  try {
    effect = run_effect(tx, env, sender, intrinsic);
  } catch (...) {
    // The inner snapshot is undone before the exception reaches run, which then reverts the outer
    // one. That takes the charge back as well, and error_path collects its own.
    if (nested) revert(effect_snap, mark);
    throw;
  }
  if (nested) {
    if (effect.success) {
      state_.commit_snapshot(effect_snap);
    } else {
      revert(effect_snap, mark);
    }
  }

  // The contract machine or the data gas may report more than the limit; the sender never pays
  // beyond what was charged, and never less than intrinsic gas. The upper bound also keeps the
  // refund from going negative.
  const std::int64_t gas_used = std::clamp(effect.gas_used, intrinsic, tx.gas_limit());
  // Charge equals refund plus fee. With a limit of 50,000, price 3 and 30,000 gas used, 150,000
  // was charged, 60,000 returns to the sender and 90,000 is split.
  const BigInt refund = BigInt(tx.gas_limit() - gas_used) * tx.gas_price();
  if (refund > 0) state_.add_balance(sender, refund);
  split_fee(BigInt(gas_used) * tx.gas_price(), env);

  ExecutionOutcome out;
  out.charged = true;
  out.receipt = base_receipt(tx, env);
  out.receipt.status = effect.success;
  out.receipt.gas_used = gas_used;
  out.receipt.error = effect.success ? std::string() : std::move(effect.error);
  out.receipt.return_data = std::move(effect.return_data);
  // A failed effect has been rolled back, so its logs, contract address and registry change must
  // not be reported. The return data is kept in both cases, so a caller can read what a reverting
  // contract returned.
  if (effect.success) {
    out.receipt.contract_address = std::move(effect.contract_address);
    for (const vm::LogEntry& l : effect.logs) out.receipt.logs.push_back(log_to_dict(l));
    out.registry_change = std::move(effect.registry_change);
  }
  return out;
}

TransactionExecutor::Effect TransactionExecutor::run_effect(const Transaction& tx,
                                                            const BlockEnvironment& env,
                                                            const crypto::Address& sender,
                                                            std::int64_t intrinsic) {
  // The hook runs after the charge and before any effect, so an exception from it exercises the
  // full rollback and the error path.
  if (fault_injection_) fault_injection_(tx);
  // Types that carry a payload pay 16 gas per byte on top of the intrinsic gas: 100 bytes add
  // 1,600. It is charged only when the payload is accepted; the failures below cost intrinsic gas
  // alone.
  const std::int64_t data_gas = intrinsic + 16 * static_cast<std::int64_t>(tx.data().size());
  switch (tx.tx_type()) {
    case TxType::TRANSFER:
      // A transfer of zero never touches the balances and still succeeds, paying its fee and
      // raising the nonce.
      if (tx.value() > 0 && !state_.transfer(sender, tx.recipient(), tx.value())) {
        return Effect::fail(intrinsic, "Transfer failed: insufficient balance");
      }
      return Effect::ok(intrinsic);

    case TxType::CONTRACT_CREATE:
      return create_contract(tx, env, sender);

    case TxType::CONTRACT_CALL:
      return call_contract(tx, env, sender, intrinsic);

    case TxType::STAKE: {
      // The minimum applies to the amount of this transaction, not to the total staked, so a small
      // top-up by an existing validator fails too.
      if (tx.value() < protocol::MIN_STAKE) {
        return Effect::fail(intrinsic, "Minimum stake is " + utils::to_string(protocol::MIN_STAKE));
      }
      if (!state_.stake(sender, tx.value())) {
        return Effect::fail(intrinsic, "Insufficient balance for staking");
      }
      // The account must be read after stake has changed it. The whole record is written back, so
      // an earlier copy would restore the old balance and stake.
      core::Account account = state_.get_account(sender);
      account.is_validator = true;
      state_.set_account(sender, std::move(account));
      Effect e = Effect::ok(intrinsic);
      // The validator registry is left alone here, because the block may yet be dropped. The
      // change travels in the outcome and is applied after the commit.
      e.registry_change = RegistryChange{RegistryChange::Kind::Stake, public_key(tx), tx.value()};
      return e;
    }

    case TxType::UNSTAKE: {
      if (!state_.unstake(sender, tx.value())) {
        return Effect::fail(intrinsic, "Insufficient staked amount");
      }
      core::Account account = state_.get_account(sender);
      // The flag depends on what remains staked. With a minimum of 100 and 150 staked, taking out
      // 40 leaves 110 and the flag stays; taking out 60 leaves 90 and clears it.
      if (account.staked_amount < protocol::MIN_STAKE) {
        account.is_validator = false;
        state_.set_account(sender, std::move(account));
      }
      Effect e = Effect::ok(intrinsic);
      e.registry_change = RegistryChange{RegistryChange::Kind::Unstake, public_key(tx), tx.value()};
      return e;
    }

    case TxType::EVIDENCE:
      if (tx.data().empty()) {
        return Effect::fail(intrinsic, "Evidence payload required (data field empty)");
      }
      log().info(utils::strprintf("evidence_recorded: sender=%s payload_size=%zu",
                                  hex16(sender).c_str(), tx.data().size()));
      return Effect::ok(data_gas);

    // The token and NFT types only have the shape of their payload checked here, and nothing is
    // written to the state. Fields are tested for presence, not for type or range, so code that
    // reads them later must check the values itself.
    case TxType::TOKEN_CREATE: {
      if (tx.data().empty())
        return Effect::fail(intrinsic, "Token parameters required in data field");
      auto params = json_data(tx.data());
      if (!params) return Effect::fail(intrinsic, "Invalid JSON in data field");
      for (const char* key : {"name", "symbol", "decimals", "total_supply"}) {
        if (!params->contains(key)) {
          return Effect::fail(intrinsic,
                              "Missing fields; required: ('name', 'symbol', 'decimals', "
                              "'total_supply')");
        }
      }
      log().info(utils::strprintf("token_create: sender=%s symbol=%s supply=%s",
                                  hex16(sender).c_str(), text_of(params->find("symbol")).c_str(),
                                  text_of(params->find("total_supply")).c_str()));
      return Effect::ok(data_gas);
    }

    case TxType::TOKEN_TRANSFER: {
      if (tx.data().empty()) {
        return Effect::fail(intrinsic, "Token transfer params required in data field");
      }
      auto params = json_data(tx.data());
      if (!params) return Effect::fail(intrinsic, "Invalid JSON in data field");
      if (!params->contains("token_id") || !params->contains("amount")) {
        return Effect::fail(intrinsic, "Missing token_id or amount");
      }
      return Effect::ok(data_gas);
    }

    case TxType::NFT_MINT: {
      if (tx.data().empty())
        return Effect::fail(intrinsic, "NFT mint params required in data field");
      if (!json_data(tx.data())) return Effect::fail(intrinsic, "Invalid JSON in data field");
      log().info(utils::strprintf("nft_mint: sender=%s", hex16(sender).c_str()));
      return Effect::ok(data_gas);
    }

    case TxType::NFT_TRANSFER: {
      if (tx.data().empty()) {
        return Effect::fail(intrinsic, "NFT transfer params required in data field");
      }
      auto params = json_data(tx.data());
      if (!params) return Effect::fail(intrinsic, "Invalid JSON in data field");
      if (!params->contains("collection_id") || !params->contains("token_id")) {
        return Effect::fail(intrinsic, "Missing collection_id or token_id");
      }
      return Effect::ok(data_gas);
    }

    case TxType::REWARD:
    case TxType::AI_TREASURY:
    case TxType::GAME_REWARD:
      break;
  }
  return Effect::ok(intrinsic);
}

namespace {

vm::BlockContext block_context(const BlockEnvironment& env) {
  vm::BlockContext b;
  b.height = env.height;
  b.timestamp = whole_seconds(env.timestamp.seconds());
  // A block without a named validator shows contracts a coinbase of 20 zero bytes, so the field
  // has the length of an address either way.
  b.coinbase = env.validator ? env.validator->to_bytes() : Bytes(20, 0);
  return b;
}

vm::TransactionContext tx_context(const Transaction& tx, const crypto::Address& sender) {
  vm::TransactionContext t;
  t.origin = sender.to_bytes();
  t.gas_price = tx.gas_price();
  t.tx_hash = tx.tx_hash();
  return t;
}

}  // namespace

// Deploys a contract: derive its address, move the value, run the data as init code and store what
// it returns. Steps that have already written can still be followed by a failure, so this relies
// on run_checked reverting its inner snapshot.
TransactionExecutor::Effect TransactionExecutor::create_contract(const Transaction& tx,
                                                                 const BlockEnvironment& env,
                                                                 const crypto::Address& sender) {
  const std::int64_t nonce = state_.get_nonce(sender);  // raised by the charge already
  // The address follows from sender and nonce, so each deployment by one sender gets its own, and
  // changing when the nonce is raised would change every new address.
  Bytes address = vm::create_address(sender, static_cast<std::uint64_t>(nonce));
  // The value moves before the init code runs, so the new address already holds it during
  // construction. A later failure returns it through the revert.
  if (tx.value() > 0 && !state_.transfer(sender, address, tx.value())) {
    return Effect::fail(protocol::CREATE_GAS, "Insufficient balance for deployment");
  }
  // Without init code the address is only funded and reported; no code is stored and the machine
  // is not started.
  if (tx.data().empty()) {
    Effect e = Effect::ok(protocol::CREATE_GAS);
    e.contract_address = std::move(address);
    return e;
  }
  // The rules of the CREATE instruction hold for a creating transaction too.
  if (tx.data().size() > vm::MAX_CODE_SIZE) {
    return Effect::fail(protocol::CREATE_GAS,
                        "Contract code too large: " + std::to_string(tx.data().size()) + " bytes");
  }
  vm::MessageContext msg;
  msg.sender = sender.to_bytes();
  msg.value = tx.value();
  // The flat creation cost is taken off before the init code gets its allowance, and the floor of
  // 0 keeps the machine from receiving a negative amount.
  msg.gas = std::max<std::int64_t>(0, tx.gas_limit() - protocol::CREATE_GAS);
  vm::ExecutionContext frame(std::move(msg), block_context(env), tx_context(tx, sender), address,
                             tx.data());
  vm::ExecutionResult result = machine().execute(frame);
  if (!result.success) {
    return Effect::fail(protocol::CREATE_GAS + result.gas_used,
                        result.error.empty() ? "Init code reverted" : result.error);
  }
  // Init code that returns nothing causes the transaction's data itself to be stored as the
  // contract's code.
  const Bytes& runtime = result.return_data.empty() ? tx.data() : result.return_data;
  if (runtime.size() > vm::MAX_CODE_SIZE) {
    return Effect::fail(protocol::CREATE_GAS + result.gas_used,
                        "Contract code too large: " + std::to_string(runtime.size()) + " bytes");
  }
  // Three parts add up: the flat creation cost, the gas the init code used, and a price per byte
  // of stored code. The last is known only after the run, so the total can pass the limit although
  // the run itself stayed within it.
  const std::int64_t gas = protocol::CREATE_GAS + result.gas_used +
                           vm::CREATE_DATA_GAS * static_cast<std::int64_t>(runtime.size());
  // Nothing is stored when the deposit cannot be paid; the sender loses the whole limit and gets
  // no refund.
  if (gas > tx.gas_limit())
    return Effect::fail(tx.gas_limit(), "Insufficient gas for code deposit");
  state_.deploy_contract(address, runtime);
  Effect e = Effect::ok(gas);
  e.contract_address = std::move(address);
  e.logs = std::move(result.logs);
  return e;
}

// Calls the recipient's code with the gas left after the intrinsic part. A recipient without code
// is treated as a plain transfer, which costs intrinsic gas and ignores the data.
TransactionExecutor::Effect TransactionExecutor::call_contract(const Transaction& tx,
                                                               const BlockEnvironment& env,
                                                               const crypto::Address& sender,
                                                               std::int64_t intrinsic) {
  Bytes code = state_.get_code(tx.recipient());
  if (code.empty()) {
    if (tx.value() > 0 && !state_.transfer(sender, tx.recipient(), tx.value())) {
      return Effect::fail(intrinsic, "Insufficient balance for call");
    }
    return Effect::ok(intrinsic);
  }
  const core::Account* account = std::as_const(state_).find_account(sender);
  // The gas charge has already left the balance at this point, so the value is compared with what
  // remains. Failing here avoids running code for a call that cannot be paid.
  if (tx.value() > 0 && (account == nullptr || account->effective_balance() < tx.value())) {
    return Effect::fail(intrinsic, "Insufficient balance for call");
  }
  vm::MessageContext msg;
  msg.sender = sender.to_bytes();
  msg.value = tx.value();
  msg.data = tx.data();
  msg.gas = std::max<std::int64_t>(0, tx.gas_limit() - intrinsic);
  vm::ExecutionContext frame(std::move(msg), block_context(env), tx_context(tx, sender),
                             tx.recipient(), std::move(code));
  vm::ExecutionResult result = machine().execute(frame);
  Effect e;
  e.success = result.success;
  e.gas_used = intrinsic + result.gas_used;
  e.error = std::move(result.error);
  e.return_data = std::move(result.return_data);
  e.logs = std::move(result.logs);
  // The earlier check does not settle the matter, since the code may have lowered the sender's
  // balance while running. A transfer that fails now turns the call into a failed effect, and
  // run_checked then undoes what the code wrote.
  if (e.success && tx.value() > 0 && !state_.transfer(sender, tx.recipient(), tx.value())) {
    e.success = false;
    e.error = "Insufficient balance for call";
    e.logs.clear();
  }
  return e;
}

// Computes who receives the fee and notes it in pending_, without touching balances. Writing the
// shares at once would change the same few accounts for each transaction; as credits they add up
// and are written when an account is needed or the block ends.
void TransactionExecutor::split_fee(const BigInt& fee, const BlockEnvironment& env) {
  if (fee <= 0) return;
  // A block's transactions mostly pay the same fee: its split is kept.
  const std::size_t nvns = env.nvn_addresses.size();
  // The kept split is valid only for the same fee and the same number of NVNs, the two inputs of
  // the calculation. Anything new that influences the split must join this comparison.
  if (!last_split_ || last_split_->fee != fee || last_split_->nvns != nvns) {
    last_split_.reset();
    last_split_ = LastSplit{fee, nvns, chain::split_fee(fee, nvns)};
  }
  const FeeSplit& s = last_split_->split;
  // Every share, zero ones too, is a credit of the state: owed to the block's
  // credits, written before anything reads these accounts.
  if (env.validator) pending_.direct.emplace_back(&*env.validator, s.producer);
  if (!env.nvn_addresses.empty()) {
    pending_.per_nvn = s.per_nvn;
    if (s.attester_rest > 0)
      pending_.direct.emplace_back(&crypto::TREASURY_ADDRESS, s.attester_rest);
  }
  pending_.direct.emplace_back(&crypto::TREASURY_ADDRESS, s.treasury);
  if (s.node > 0) pending_.direct.emplace_back(&crypto::COMMUNITY_POOL_ADDRESS, s.node);
  pending_.direct.emplace_back(&crypto::BURN_ADDRESS, s.burn);
}

// Called once the transaction's snapshot is committed. The per-NVN share is handed over as one
// amount for the whole group given when the session opened, so its cost does not grow with the
// number of shares listed here.
void TransactionExecutor::own_pending_credits() {
  if (pending_.per_nvn) credits_.add_per_nvn(*pending_.per_nvn);
  for (auto& [address, amount] : pending_.direct) credits_.add(*address, amount);
}

// ---------------------------------------------------------------------------
// Registry changes, applied after a block's commit

std::optional<AppliedRegistryChange> TransactionExecutor::apply_registry_change(
    const RegistryChange& change, core::Timestamp block_time) {
  if (registry_ == nullptr) return std::nullopt;
  using Kind = AppliedRegistryChange::Kind;
  try {
    if (change.kind == RegistryChange::Kind::Stake) {
      consensus::ValidatorPtr v = registry_->get_by_pubkey(change.public_key);
      // A stake from a known key adds to its entry, and an unknown key is registered. The two are
      // reported as different kinds because undoing the first takes stake back while undoing the
      // second removes the validator.
      if (v) {
        registry_->add_stake(v->address, change.amount);
        return AppliedRegistryChange{Kind::AddedStake, change.public_key, change.amount};
      }
      registry_->register_validator(change.public_key, change.amount, 0.05, false, {},
                                    block_time.seconds());
      return AppliedRegistryChange{Kind::Registered, change.public_key, change.amount};
    }
    const crypto::Address address = crypto::address_from_pubkey(change.public_key);
    if (!registry_->contains(address)) return std::nullopt;
    // The amount recorded is the one withdraw_stake returned, not the one requested, so an undo
    // puts back exactly what left the registry.
    return AppliedRegistryChange{Kind::Withdrew, change.public_key,
                                 registry_->withdraw_stake(address, change.amount)};
  } catch (const std::exception& e) {
    // An error drops this change alone: it yields no applied entry, the caller continues with the
    // next change, and an undo will not try to reverse it.
    log().warning(utils::strprintf("ValidatorRegistry error during stake: %s", e.what()));
  }
  return std::nullopt;
}

std::vector<RegistryChange> registry_changes_of(std::span<const ExecutionOutcome> outcomes) {
  std::vector<RegistryChange> changes;
  for (const ExecutionOutcome& o : outcomes) {
    if (o.registry_change) changes.push_back(*o.registry_change);
  }
  return changes;
}

std::vector<AppliedRegistryChange> TransactionExecutor::apply_registry_changes(
    std::span<const ExecutionOutcome> outcomes, core::Timestamp block_time) {
  return apply_registry_changes(registry_changes_of(outcomes), block_time);
}

// Applies the changes in transaction order and lists only those that took effect. Keep that list:
// it is what undo_registry_changes needs to take the block's changes back.
std::vector<AppliedRegistryChange> TransactionExecutor::apply_registry_changes(
    std::span<const RegistryChange> changes, core::Timestamp block_time) {
  std::vector<AppliedRegistryChange> applied;
  for (const RegistryChange& c : changes) {
    if (auto a = apply_registry_change(c, block_time)) applied.push_back(*a);
  }
  return applied;
}

void TransactionExecutor::undo_registry_changes(std::span<const AppliedRegistryChange> applied) {
  if (registry_ == nullptr) return;
  // Walks backwards, because later changes build on earlier ones. After a registration with 1,000
  // and a top-up of 500, the undo withdraws 500 and then removes the validator; going forward it
  // would remove the entry first and have nothing to withdraw from.
  for (auto it = applied.rbegin(); it != applied.rend(); ++it) {
    const crypto::Address address = crypto::address_from_pubkey(it->public_key);
    try {
      switch (it->kind) {
        case AppliedRegistryChange::Kind::Registered:
          registry_->remove(address);
          break;
        case AppliedRegistryChange::Kind::AddedStake:
          registry_->withdraw_stake(address, it->amount);
          break;
        case AppliedRegistryChange::Kind::Withdrew:
          registry_->add_stake(address, it->amount);
          break;
      }
    } catch (const std::exception& e) {
      log().warning(utils::strprintf("ValidatorRegistry error during stake undo: %s", e.what()));
    }
  }
}

}  // namespace tessaron::chain
