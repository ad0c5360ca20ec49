// A plain second implementation of the executor's rules, for the property
// test and the fuzz target: the state is three ordered maps copied whole for
// every snapshot, every NVN is credited after every transaction, and the
// state root comes from a world state rebuilt from the accounts.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "chain/executor.h"
#include "chain/fees.h"
#include "chain/treasury.h"
#include "core/account.h"
#include "core/state.h"
#include "crypto/address.h"
#include "crypto/hash.h"
#include "protocol/amounts.h"
#include "protocol/chain.h"
#include "protocol/consensus.h"
#include "utils/json.h"
#include "vm/context.h"
#include "vm/gas.h"
#include "vm/vm.h"
#include "vm/world_state.h"

namespace tessaron::chain::testing {

// Whole state held by value: copying it takes a snapshot, assigning a copy back rolls everything
// back, and the defaulted comparison finds a difference in any of the three maps. Accounts refer
// to code by hash, and storage is keyed by the pair of contract address and slot.
struct PlainState {
  std::map<utils::Bytes, core::Account> accounts;
  std::map<utils::Bytes, utils::Bytes> code;
  std::map<std::pair<utils::Bytes, utils::Bytes>, utils::Bytes> storage;

  static utils::Bytes key(utils::ByteView a) { return utils::Bytes(a.begin(), a.end()); }

  // Returns a copy, and for an unknown address a new account that is not inserted. Reads therefore
  // never alter the map, and changes to the result are lost; use write() to change an account.
  core::Account get(utils::ByteView a) const {
    auto it = accounts.find(key(a));
    return it == accounts.end() ? core::Account(key(a)) : it->second;
  }
  // Inserts the account on first use. The reference survives later insertions, as std::map
  // guarantees, but must not be kept across an assignment to the whole state, which is how
  // rollbacks are done.
  core::Account& write(utils::ByteView a) {
    auto it = accounts.find(key(a));
    if (it == accounts.end()) it = accounts.emplace(key(a), core::Account(key(a))).first;
    return it->second;
  }
  // Adding zero still creates the account entry, which then counts in comparisons and is handed to
  // root().
  void add(utils::ByteView a, const utils::BigInt& v) { write(a).balance += v; }
  // The effective balance decides whether the debit is allowed, but the plain balance is what gets
  // lowered. A refusal leaves the maps untouched.
  bool sub(utils::ByteView a, const utils::BigInt& v) {
    if (get(a).effective_balance() < v) return false;
    write(a).balance -= v;
    return true;
  }
  bool move(utils::ByteView from, utils::ByteView to, const utils::BigInt& v) {
    // A negative amount would pass the check in sub() and raise the sender's balance, so it is
    // refused first.
    if (v < 0) return false;
    // A zero move succeeds before either account is touched, so it creates no recipient entry.
    if (v == 0) return true;
    if (!sub(from, v)) return false;
    add(to, v);
    return true;
  }
  // Empty when the account is missing, has no code hash, or its hash has no stored code.
  // CONTRACT_CALL takes an empty result to mean a plain transfer.
  utils::Bytes code_of(utils::ByteView a) const {
    auto it = accounts.find(key(a));
    if (it == accounts.end() || it->second.code_hash.empty()) return {};
    auto c = code.find(it->second.code_hash);
    return c == code.end() ? utils::Bytes() : c->second;
  }
  // Code is stored under its SHA-512 hash, so contracts with identical code share one entry.
  void deploy(utils::ByteView a, utils::ByteView c) {
    utils::Bytes h = crypto::sha512(c);
    code[h] = key(c);
    write(a).code_hash = h;
  }
  // Sums plain balances. Staked coins stay in the total because STAKE raises staked_amount without
  // lowering balance.
  utils::BigInt supply() const {
    utils::BigInt s = 0;
    for (const auto& [a, acct] : accounts) s += acct.balance;
    return s;
  }
  // Only accounts are loaded into the new state manager. Two states that differ in storage alone
  // give the same root, and only operator== tells them apart.
  utils::Bytes root() const {
    core::StateManager fresh;
    for (const auto& [a, acct] : accounts) fresh.set_account(a, acct);
    return fresh.compute_state_root();
  }
  bool operator==(const PlainState&) const = default;
};

// Lets the VM work directly on the executor's PlainState. Since it holds a reference to the
// pointer, it can be built before the pointer is set, as ReferenceExecutor does.
class PlainVmState final : public vm::WorldState {
 public:
  explicit PlainVmState(PlainState*& s) : s_(s) {}
  bool account_exists(utils::ByteView a) override {
    auto it = s_->accounts.find(PlainState::key(a));
    // An entry that is_empty() counts as absent, so an account created merely by write() need not
    // exist for the VM.
    return it != s_->accounts.end() && !it->second.is_empty();
  }
  // Reports the plain balance, whereas sub_balance() and transfer() are decided by the effective
  // one.
  vm::BigInt get_balance(utils::ByteView a) override { return s_->get(a).balance; }
  void add_balance(utils::ByteView a, const vm::BigInt& v) override { s_->add(a, v); }
  bool sub_balance(utils::ByteView a, const vm::BigInt& v) override { return s_->sub(a, v); }
  bool transfer(utils::ByteView f, utils::ByteView t, const vm::BigInt& v) override {
    return s_->move(f, t, v);
  }
  std::uint64_t get_nonce(utils::ByteView a) override {
    return static_cast<std::uint64_t>(s_->get(a).nonce);
  }
  void increment_nonce(utils::ByteView a) override { s_->write(a).nonce += 1; }
  utils::Bytes get_code(utils::ByteView a) override { return s_->code_of(a); }
  void deploy_contract(utils::ByteView a, utils::ByteView c) override { s_->deploy(a, c); }
  vm::Bytes32 get_storage(utils::ByteView a, const vm::Bytes32& k) override {
    auto it = s_->storage.find({PlainState::key(a), utils::Bytes(k.begin(), k.end())});
    // A slot never written reads as all zero bytes.
    vm::Bytes32 out{};
    if (it != s_->storage.end()) std::copy(it->second.begin(), it->second.end(), out.begin());
    return out;
  }
  // A zero value is stored like any other: the slot reads the same as an unset one, but its entry
  // remains and counts in operator==.
  void set_storage(utils::ByteView a, const vm::Bytes32& k, const vm::Bytes32& v) override {
    s_->storage[{PlainState::key(a), utils::Bytes(k.begin(), k.end())}] =
        utils::Bytes(v.begin(), v.end());
  }
  std::int64_t snapshot() override {
    saved_.push_back(*s_);
    // Ids start at 1, being the number of copies held after the push.
    return static_cast<std::int64_t>(saved_.size());
  }
  // Restores copy number id and drops it with all later ones. With three copies held, revert(2)
  // restores the second, keeps the first, and the next snapshot is again numbered 2. An id outside
  // the held range makes at() throw.
  void revert(std::int64_t id) override {
    *s_ = saved_.at(static_cast<std::size_t>(id - 1));
    saved_.resize(static_cast<std::size_t>(id - 1));
  }

 private:
  PlainState*& s_;
  std::vector<PlainState> saved_;
};

class ReferenceExecutor {
 public:
  PlainState state;

  // port_ binds to the pointer itself, so setting live_ in the body is early enough as long as
  // nothing reads the state during construction.
  ReferenceExecutor() : port_(live_), vm_(port_) { live_ = &state; }

  // Runs in two stages. Until the gas is debited, every refusal leaves the state as it was; after
  // that the sender pays even if the effect fails. The order of the checks matters because the
  // first failing one determines the receipt's error.
  ExecutionOutcome execute(const core::Transaction& tx, const BlockEnvironment& env) {
    ExecutionOutcome out;
    core::TransactionReceipt& r = out.receipt;
    r.tx_hash = tx.tx_hash();
    r.block_hash = env.block_hash.to_bytes();
    r.block_height = env.height;
    const bool system = core::is_system_tx_type(tx.tx_type());
    r.ai_score = system ? 0.0 : tx.ai_score();
    auto refuse = [&](std::int64_t gas, std::string error) {
      r.status = false;
      r.gas_used = gas;
      r.error = std::move(error);
      return out;
    };
    // Worked out once but reported at different points: first of all for system transactions,
    // after the sender check for ordinary ones.
    std::string value_error =
        tx.value() < 0 ? "Negative transaction value"
        : tx.value() > protocol::TOTAL_SUPPLY
            ? "Transaction value " + utils::to_string(tx.value()) + " exceeds total supply"
            : "";
    if (system) {
      if (!value_error.empty()) return refuse(0, value_error);
      if (tx.tx_type() == core::TxType::AI_TREASURY) {
        if (tx.sender().size() != 32) return refuse(0, "Missing sender");
        // The sender supplies and advances the nonce here, while the coins come from the wallet
        // named in the data field.
        const crypto::Address founder = tx.sender_address();
        if (tx.nonce() != state.get(founder).nonce) {
          return refuse(0, "Invalid nonce: " + std::to_string(tx.nonce()) + " (expected " +
                               std::to_string(state.get(founder).nonce) + ")");
        }
        auto wallet = treasury_wallet_from_data(tx.data());
        // Null both when no wallet was given and when its name is unknown; the message below tells
        // the two apart.
        const crypto::Address* from = wallet ? treasury_wallet_address(*wallet) : nullptr;
        if (from == nullptr) {
          return refuse(
              0, wallet ? "Unknown wallet: " + *wallet : "Treasury wallet required in data field");
        }
        PlainState before = state;
        if (!state.sub(*from, tx.value())) {
          state = before;
          return refuse(0, "Insufficient balance");
        }
        state.add(tx.recipient(), tx.value());
        state.write(founder).nonce += 1;
      } else {
        // Other system transactions credit the recipient without debiting anyone, so the supply
        // grows by the value.
        state.add(tx.recipient(), tx.value());
      }
      r.status = true;
      out.charged = true;
      return out;
    }
    const std::int64_t intrinsic = tx.intrinsic_gas();
    if (tx.sender().size() != 32) return refuse(intrinsic, "Missing sender");
    if (!value_error.empty()) return refuse(intrinsic, value_error);
    if (tx.gas_limit() < intrinsic) {
      return refuse(intrinsic, "Gas limit " + std::to_string(tx.gas_limit()) +
                                   " below intrinsic gas " + std::to_string(intrinsic));
    }
    if (tx.gas_limit() > protocol::BLOCK_GAS_LIMIT) {
      return refuse(intrinsic,
                    "Gas limit " + std::to_string(tx.gas_limit()) + " exceeds block gas limit");
    }
    if (tx.gas_price() < 1) {
      return refuse(intrinsic, "Gas price " + std::to_string(tx.gas_price()) + " below minimum 1");
    }
    const utils::Bytes sender = tx.sender_address().to_bytes();
    const core::Account acct = state.get(sender);
    if (tx.nonce() != acct.nonce) {
      return refuse(intrinsic, "Invalid nonce: " + std::to_string(tx.nonce()) + " (expected " +
                                   std::to_string(acct.nonce) + ")");
    }
    // The whole gas limit is reserved up front, in BigInt so that the product cannot overflow 64
    // bits. With limit 30000, price 2 and 21000 gas used, 60000 is taken, 18000 refunded and 42000
    // split as the fee.
    const utils::BigInt gas_cost = utils::BigInt(tx.gas_limit()) * tx.gas_price();
    if (acct.effective_balance() < tx.value() + gas_cost)
      return refuse(intrinsic, "Insufficient balance");

    // The gas debit and nonce step come before the copy is taken, so a failed effect is undone
    // without returning either of them.
    state.sub(sender, gas_cost);
    state.write(sender).nonce += 1;
    PlainState before_effect = state;
    Effect e = effect(tx, env, sender, intrinsic);
    if (!e.ok) state = before_effect;
    // The effect may report more than the limit, as data_gas can, and is then charged exactly the
    // limit. std::clamp needs intrinsic <= gas_limit, which the earlier check ensures.
    const std::int64_t used = std::clamp(e.gas, intrinsic, tx.gas_limit());
    const utils::BigInt refund = utils::BigInt(tx.gas_limit() - used) * tx.gas_price();
    if (refund > 0) state.add(sender, refund);
    // Runs after any rollback, so fees are distributed for failed transactions too.
    split(utils::BigInt(used) * tx.gas_price(), env);

    out.charged = true;
    r.status = e.ok;
    r.gas_used = used;
    // Kept on failure as well, unlike the address, logs and registry change, which are reported
    // only on success.
    r.return_data = e.return_data;
    if (e.ok) {
      r.contract_address = e.address;
      for (const auto& l : e.logs) {
        utils::json::Value d(utils::json::Object{});
        d["address"] = utils::json::Value(l.address);
        utils::json::Array topics;
        for (const auto& t : l.topics) topics.emplace_back(t);
        d["topics"] = utils::json::Value(std::move(topics));
        d["data"] = utils::json::Value(l.data);
        r.logs.push_back(std::move(d));
      }
      // The change is only handed to the caller; no validator registry is updated here.
      out.registry_change = e.change;
    } else {
      r.error = e.error;
    }
    return out;
  }

 private:
  // What a transaction did, before settlement: gas is the unclamped total including the intrinsic
  // part, and ok being false makes execute() restore its copy of the state.
  struct Effect {
    bool ok = true;
    std::int64_t gas = 0;
    std::string error;
    std::optional<utils::Bytes> address;
    utils::Bytes return_data;
    std::vector<vm::LogEntry> logs;
    std::optional<RegistryChange> change;
  };
  static Effect fail(std::int64_t gas, std::string error) {
    Effect e;
    e.ok = false;
    e.gas = gas;
    e.error = std::move(error);
    return e;
  }
  static Effect ok(std::int64_t gas) {
    Effect e;
    e.gas = gas;
    return e;
  }
  // Any parse exception becomes false, and so does valid JSON that is not an object, such as an
  // array. Callers report both as invalid JSON.
  static bool is_json_object(const utils::Bytes& data, utils::json::Value* out) {
    try {
      *out = utils::json::from_json_bytes(data);
      return out->is_object();
    } catch (...) {
      return false;
    }
  }

  // Passes the value to the code as message data but moves no coins itself: CONTRACT_CREATE moves
  // them before the run, CONTRACT_CALL after it.
  vm::ExecutionResult run_vm(const core::Transaction& tx, const BlockEnvironment& env,
                             const utils::Bytes& sender, const utils::Bytes& to, utils::Bytes code,
                             utils::Bytes data, std::int64_t gas) {
    vm::MessageContext msg;
    msg.sender = sender;
    msg.value = tx.value();
    msg.data = std::move(data);
    // A create whose limit is below CREATE_GAS would give a negative amount here, so it runs with
    // zero gas instead.
    msg.gas = std::max<std::int64_t>(0, gas);
    vm::BlockContext block;
    block.height = env.height;
    // Contracts see whole seconds, rounded down: 12.9 becomes 12.
    block.timestamp = static_cast<std::int64_t>(std::floor(env.timestamp.seconds()));
    block.coinbase = env.validator ? env.validator->to_bytes() : utils::Bytes(20, 0);
    vm::TransactionContext t;
    t.origin = sender;
    t.gas_price = tx.gas_price();
    t.tx_hash = tx.tx_hash();
    vm::ExecutionContext frame(std::move(msg), std::move(block), std::move(t), to, std::move(code));
    return vm_.execute(frame);
  }

  Effect effect(const core::Transaction& tx, const BlockEnvironment& env,
                const utils::Bytes& sender, std::int64_t intrinsic) {
    // Adds 16 gas per data byte, so 100 bytes cost 1600 more. Only the data-carrying types use it,
    // and only when they succeed; their failures cost the intrinsic gas.
    const std::int64_t data_gas = intrinsic + 16 * static_cast<std::int64_t>(tx.data().size());
    utils::json::Value j;
    switch (tx.tx_type()) {
      case core::TxType::TRANSFER:
        if (tx.value() > 0 && !state.move(sender, tx.recipient(), tx.value())) {
          return fail(intrinsic, "Transfer failed: insufficient balance");
        }
        return ok(intrinsic);
      case core::TxType::CONTRACT_CREATE: {
        utils::Bytes addr =
            vm::create_address(sender, static_cast<std::uint64_t>(state.get(sender).nonce));
        // The value arrives before the init code runs, so that code can already see and spend it.
        // Later failures need no undo here because execute() restores the state.
        if (tx.value() > 0 && !state.move(sender, addr, tx.value())) {
          return fail(protocol::CREATE_GAS, "Insufficient balance for deployment");
        }
        // A create without data succeeds and reports an address, but stores no code there.
        if (tx.data().empty()) {
          Effect e = ok(protocol::CREATE_GAS);
          e.address = addr;
          return e;
        }
        if (tx.data().size() > vm::MAX_CODE_SIZE) {
          return fail(protocol::CREATE_GAS,
                      "Contract code too large: " + std::to_string(tx.data().size()) + " bytes");
        }
        vm::ExecutionResult res =
            run_vm(tx, env, sender, addr, tx.data(), {}, tx.gas_limit() - protocol::CREATE_GAS);
        if (!res.success) {
          return fail(protocol::CREATE_GAS + res.gas_used,
                      res.error.empty() ? "Init code reverted" : res.error);
        }
        // Init code that returns nothing leaves the transaction data itself as the contract's
        // code. The size limit is therefore checked again on whatever is about to be stored.
        utils::Bytes runtime = res.return_data.empty() ? tx.data() : res.return_data;
        if (runtime.size() > vm::MAX_CODE_SIZE) {
          return fail(protocol::CREATE_GAS + res.gas_used,
                      "Contract code too large: " + std::to_string(runtime.size()) + " bytes");
        }
        std::int64_t gas = protocol::CREATE_GAS + res.gas_used +
                           vm::CREATE_DATA_GAS * static_cast<std::int64_t>(runtime.size());
        // When the per-byte deposit does not fit, the whole gas limit is charged and nothing is
        // deployed.
        if (gas > tx.gas_limit()) return fail(tx.gas_limit(), "Insufficient gas for code deposit");
        state.deploy(addr, runtime);
        Effect e = ok(gas);
        e.address = addr;
        e.logs = res.logs;
        return e;
      }
      case core::TxType::CONTRACT_CALL: {
        utils::Bytes code = state.code_of(tx.recipient());
        if (code.empty()) {
          if (tx.value() > 0 && !state.move(sender, tx.recipient(), tx.value())) {
            return fail(intrinsic, "Insufficient balance for call");
          }
          return ok(intrinsic);
        }
        // Checked before the run so that a call the sender cannot fund executes no code.
        if (tx.value() > 0 && state.get(sender).effective_balance() < tx.value()) {
          return fail(intrinsic, "Insufficient balance for call");
        }
        vm::ExecutionResult res =
            run_vm(tx, env, sender, tx.recipient(), code, tx.data(), tx.gas_limit() - intrinsic);
        Effect e;
        e.ok = res.success;
        e.gas = intrinsic + res.gas_used;
        e.error = res.error;
        e.return_data = res.return_data;
        e.logs = res.logs;
        // The value moves only after a successful run. The run may have changed the sender's
        // balance, so the move can still fail, and that turns the call into a failure whose state
        // changes are all rolled back.
        if (e.ok && tx.value() > 0 && !state.move(sender, tx.recipient(), tx.value())) {
          e.ok = false;
          e.error = "Insufficient balance for call";
        }
        return e;
      }
      case core::TxType::STAKE: {
        // The minimum applies to each STAKE, including one that tops up an existing stake.
        if (tx.value() < protocol::MIN_STAKE) {
          return fail(intrinsic, "Minimum stake is " + utils::to_string(protocol::MIN_STAKE));
        }
        if (state.get(sender).effective_balance() < tx.value()) {
          return fail(intrinsic, "Insufficient balance for staking");
        }
        core::Account& a = state.write(sender);
        a.staked_amount += tx.value();
        a.is_validator = true;
        Effect e = ok(intrinsic);
        e.change = RegistryChange{RegistryChange::Kind::Stake,
                                  *crypto::PublicKey::from_bytes(tx.sender()), tx.value()};
        return e;
      }
      case core::TxType::UNSTAKE: {
        if (tx.value() < 0 || state.get(sender).staked_amount < tx.value()) {
          return fail(intrinsic, "Insufficient staked amount");
        }
        core::Account& a = state.write(sender);
        a.staked_amount -= tx.value();
        // A partial withdrawal is allowed to leave less than the minimum: the rest stays staked
        // but the account stops being a validator. Staking exactly MIN_STAKE and taking back one
        // unit does this.
        if (a.staked_amount < protocol::MIN_STAKE) a.is_validator = false;
        Effect e = ok(intrinsic);
        e.change = RegistryChange{RegistryChange::Kind::Unstake,
                                  *crypto::PublicKey::from_bytes(tx.sender()), tx.value()};
        return e;
      }
      case core::TxType::EVIDENCE:
        if (tx.data().empty())
          return fail(intrinsic, "Evidence payload required (data field empty)");
        return ok(data_gas);
      case core::TxType::TOKEN_CREATE:
        if (tx.data().empty()) return fail(intrinsic, "Token parameters required in data field");
        if (!is_json_object(tx.data(), &j)) return fail(intrinsic, "Invalid JSON in data field");
        // Only the presence of the fields is checked, not their values, and no token is recorded
        // in the state.
        for (const char* k : {"name", "symbol", "decimals", "total_supply"}) {
          if (j.find(k) == nullptr) {
            return fail(intrinsic,
                        "Missing fields; required: ('name', 'symbol', 'decimals', 'total_supply')");
          }
        }
        return ok(data_gas);
      case core::TxType::TOKEN_TRANSFER:
        if (tx.data().empty())
          return fail(intrinsic, "Token transfer params required in data field");
        if (!is_json_object(tx.data(), &j)) return fail(intrinsic, "Invalid JSON in data field");
        if (j.find("token_id") == nullptr || j.find("amount") == nullptr) {
          return fail(intrinsic, "Missing token_id or amount");
        }
        return ok(data_gas);
      case core::TxType::NFT_MINT:
        if (tx.data().empty()) return fail(intrinsic, "NFT mint params required in data field");
        if (!is_json_object(tx.data(), &j)) return fail(intrinsic, "Invalid JSON in data field");
        return ok(data_gas);
      case core::TxType::NFT_TRANSFER:
        if (tx.data().empty()) return fail(intrinsic, "NFT transfer params required in data field");
        if (!is_json_object(tx.data(), &j)) return fail(intrinsic, "Invalid JSON in data field");
        if (j.find("collection_id") == nullptr || j.find("token_id") == nullptr) {
          return fail(intrinsic, "Missing collection_id or token_id");
        }
        return ok(data_gas);
      // Remaining types pay the intrinsic gas and change nothing else; their value is not moved.
      default:
        return ok(intrinsic);
    }
  }

  // Divides the fee so that the parts add up exactly: burn is whatever the other shares leave, so
  // it absorbs their rounding. A fee of 1000 gives 250 to the producer, 250 to the attesters, 100
  // to the treasury, 200 to the community pool and 200 to burn.
  void split(const utils::BigInt& fee, const BlockEnvironment& env) {
    if (fee <= 0) return;
    const utils::BigInt producer = share_of(fee, 0.25);
    const utils::BigInt attester = share_of(fee, 0.25);
    utils::BigInt treasury = share_of(fee, 0.1);
    const utils::BigInt node = share_of(fee, 0.2);
    utils::BigInt burn = fee - producer - attester - treasury - node;
    if (env.validator) state.add(*env.validator, producer);
    if (!env.nvn_addresses.empty()) {
      const utils::BigInt n(env.nvn_addresses.size());
      // Integer division leaves a remainder, which goes to the treasury: 250 among three addresses
      // is 83 each and 1 left over. An address listed twice is paid twice.
      const utils::BigInt each = attester / n;
      for (const auto& a : env.nvn_addresses) state.add(a, each);
      if (attester - each * n > 0) state.add(crypto::TREASURY_ADDRESS, attester - each * n);
    } else {
      // With no NVN addresses the attester share is halved between treasury and burn, and burn
      // gets the odd unit: 251 becomes 125 and 126.
      treasury += attester / 2;
      burn += attester - attester / 2;
    }
    state.add(crypto::TREASURY_ADDRESS, treasury);
    if (node > 0) state.add(crypto::COMMUNITY_POOL_ADDRESS, node);
    state.add(crypto::BURN_ADDRESS, burn);
  }

  // Members are initialised in declaration order, so live_ must stay before port_, and port_
  // before vm_, which is built on it.
  PlainState* live_ = nullptr;
  PlainVmState port_;
  vm::TessaronVM vm_;
};

}  // namespace tessaron::chain::testing
