// Random blocks run through the executor and the plain reference side by
// side. Choices come from a byte source, so the property test (seeded) and
// the fuzz target (its input) share one generator and one set of checks.
#pragma once

#include <cstdint>
#include <functional>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "chain/executor.h"
#include "chain/fees.h"
#include "chain_test_util.h"
#include "reference_executor.h"

namespace tessaron::chain::testing {

// The sequence of draws is the whole scenario: adding, removing or reordering a draw in the
// generator changes what a given seed or input produces from there on.
class ByteSource {
 public:
  virtual ~ByteSource() = default;
  virtual std::uint32_t next() = 0;
  // 0 .. bound-1 (0 for a bound of 0).
  std::uint32_t below(std::uint32_t bound) { return bound == 0 ? 0 : next() % bound; }
  // Zero percent is never true and 100 always is. A draw of 0 counts as true for every percentage
  // above zero.
  bool chance(std::uint32_t percent) { return below(100) < percent; }
};

class SeededSource final : public ByteSource {
 public:
  // The engine keeps only the low 32 bits of the seed, so seeds that differ only above them give
  // the same run.
  explicit SeededSource(std::uint64_t seed) : rng_(seed) {}
  std::uint32_t next() override { return static_cast<std::uint32_t>(rng_()); }

 private:
  std::mt19937 rng_;
};

class DataSource final : public ByteSource {
 public:
  DataSource(const std::uint8_t* data, std::size_t size) : p_(data), end_(data + size) {}
  // Takes two bytes, high byte first: 0x01 0x02 gives 258. A single last byte counts by itself,
  // and after the end each draw is 0, so a run always ends: below gives 0, and a block then gets
  // no transactions. Draws stop at 65535, so larger bounds are never fully used with this source.
  std::uint32_t next() override {
    std::uint32_t v = 0;
    for (int i = 0; i < 2 && p_ != end_; ++i) v = (v << 8) | *p_++;
    return v;
  }
  bool exhausted() const { return p_ == end_; }

 private:
  // Points into the caller's buffer, which must stay alive and unchanged while the source is in
  // use.
  const std::uint8_t* p_;
  const std::uint8_t* end_;
};

// Contracts every run starts with.
struct Contracts {
  // These fixed addresses differ from the other fixed ones the generator uses (0x22, 0x30 to 0x33,
  // 0x77, 0xa3 and 0xa4), so a plain recipient is not a contract by accident.
  static Bytes counter() { return Bytes(20, 0xc1); }
  static Bytes reverting() { return Bytes(20, 0xc2); }
  static Bytes clock() { return Bytes(20, 0xc3); }
  static Bytes balance_reader() { return Bytes(20, 0xc4); }
  static Bytes forwarder() { return Bytes(20, 0xc5); }
  static std::vector<std::pair<Bytes, Bytes>> all() {
    return {
        {counter(), {0x60, 0x00, 0x54, 0x60, 0x01, 0x01, 0x60, 0x00, 0x55, 0x00}},
        {reverting(), {0x60, 0x01, 0x60, 0x00, 0x55, 0x60, 0x00, 0x60, 0x00, 0xfd}},
        {clock(), {0x42, 0x60, 0x00, 0x55, 0x00}},
        // BALANCE of the address in the call data, into slot 0.
        {balance_reader(), {0x60, 0x00, 0x35, 0x31, 0x60, 0x00, 0x55, 0x00}},
        // Sends 1 unit to the address in the call data.
        {forwarder(),
         {0x60, 0x00, 0x60, 0x00, 0x60, 0x00, 0x60, 0x00, 0x60, 0x01, 0x60, 0x00, 0x35, 0x61, 0xff,
          0xff, 0xf1, 0x50, 0x00}},
    };
  }
};

// Both sides and what the comparison found.
class DualRun {
 public:
  static constexpr int kKeys = 8;

  DualRun() : real_exec_(real_) {
    for (int i = 0; i < kKeys; ++i) keys_.push_back(key(static_cast<std::uint8_t>(i + 1)));
  }

  // Call once before the first block. Both sides must get the same credits and code, since block
  // compares the full states.
  void setup(ByteSource& src) {
    // Some senders hold barely a fee, so whether they may pay depends on
    // credits earned earlier in the block.
    for (const auto& k : keys_) {
      credit(k.address(), src.chance(40)
                              ? BigInt(src.below(60000))
                              : BigInt(src.below(60) + 1) * kCoin / 2 + src.below(100000));
    }
    for (const auto& [a, code] : Contracts::all()) {
      real_.deploy_contract(a, code);
      ref_.state.deploy(a, code);
    }
    // The forwarder pays 1 unit out of its own balance, so it needs funds of its own even when a
    // call brings no value.
    credit(Contracts::forwarder(), 1000);
    credit(crypto::COMMUNITY_POOL_ADDRESS, 1000 * kCoin);
  }

  // Runs one block; false (with failure() set) on the first difference.
  bool block(ByteSource& src, std::int64_t height) {
    BlockEnvironment e;
    e.height = height;
    // Only the low byte of the height goes in, so the hash repeats every 256 heights.
    e.block_hash = *crypto::Hash::from_bytes(Bytes(64, static_cast<std::uint8_t>(height)));
    // A quarter of the blocks have no validator, a quarter an outside address, and half one of the
    // keys, which may also be sending in the same block.
    const std::uint32_t v = src.below(4);
    if (v == 1) {
      e.validator = address_of(Bytes(20, 0x77));
    } else if (v > 1) {
      e.validator = keys_[src.below(kKeys)].address();
    }
    const std::uint32_t n = src.below(6);
    // Up to five draws from five candidates, with repeats possible, so both sides must also agree
    // on a list with the same address twice.
    for (std::uint32_t i = 0; i < n; ++i) e.nvn_addresses.push_back(address_of(nvn_candidate(src)));
    // Blocks are 12 seconds apart and the random part stays below one second, so time rises with
    // height.
    e.timestamp = 1750000000.0 + 12.0 * static_cast<double>(height) + src.below(1000) / 1000.0;

    const bool dry_run = src.chance(15);
    // Taken before the session starts, so a dry run can undo the whole block. The reference has no
    // snapshots and is simply copied.
    const std::int64_t real_snap = real_.snapshot();
    const PlainState ref_saved = ref_.state;
    const BigInt supply_before = ref_.state.supply();
    BigInt system_credits = 0;
    BigInt lost_producer_share = 0;
    {
      BlockExecution session = real_exec_.begin_block(e);
      const std::uint32_t count = src.below(12);
      for (std::uint32_t i = 0; i < count; ++i) {
        // The generator reads nonces from the reference state, so each transaction must run on
        // both sides before the next one is made.
        core::Transaction tx = make_tx(src, e, i);
        const PlainState before = ref_.state;
        ExecutionOutcome a = session.execute(tx);
        ExecutionOutcome b = ref_.execute(tx, e);
        if (!same(a, b)) return false;
        // A refused transaction must leave no trace. This looks at the reference only; the
        // executor's state is compared with it after the block.
        if (!a.charged && !(ref_.state == before)) return fail("a refusal changed the state");
        if (a.charged && a.receipt.status &&
            (tx.tx_type() == core::TxType::REWARD || tx.tx_type() == core::TxType::GAME_REWARD)) {
          // Successful rewards create new units, so they are added to the supply expected at the
          // end.
          system_credits += tx.value();
        }
        if (a.charged && !core::is_system_tx_type(tx.tx_type()) && !e.validator) {
          // Without a validator nobody receives the producer's quarter of the fee, and the supply
          // shrinks by it. For 21000 gas at price 2 the fee is 42000 and the lost share 10500.
          lost_producer_share += share_of(BigInt(a.receipt.gas_used) * tx.gas_price(), 0.25);
        }
        ++transactions_;
        if (a.charged) ++charged_;
        // Counts transactions that paid but whose receipt reports failure. Refused ones are the
        // difference between transactions_ and charged_. Dry runs count too.
        if (a.charged && !a.receipt.status) ++failed_;
      }
      // Must come before the comparisons below, which expect the block to be complete in the
      // executor's state.
      session.finish();
    }
    // Checks the reference against an independent sum; states_equal then carries the result over
    // to the executor. Rewards less the lost shares are the only change allowed.
    if (ref_.state.supply() != supply_before + system_credits - lost_producer_share) {
      return fail("supply moved by more than the system credits");
    }
    if (!states_equal()) return false;
    if (dry_run) {
      // After the undo the states are compared again, which shows that revert restores accounts,
      // storage and the state root, not only balances.
      real_.revert(real_snap);
      ref_.state = ref_saved;
      if (!states_equal()) return false;
    } else {
      real_.commit_snapshot(real_snap);
    }
    return true;
  }

  const std::string& failure() const { return failure_; }
  int transactions() const { return transactions_; }
  int charged() const { return charged_; }
  int failed() const { return failed_; }

 private:
  void credit(utils::ByteView a, const BigInt& v) {
    real_.add_balance(a, v);
    ref_.state.add(a, v);
  }

  Bytes nvn_candidate(ByteSource& src) {
    const std::uint32_t c = src.below(5);
    // Picks key 7, 6 or 5 for a draw of 0, 1 or 2; draws 3 and 4 give the outside addresses 0xa3
    // and 0xa4.
    if (c < 3) return keys_[kKeys - 1 - c].address().to_bytes();  // NVNs that also send and receive
    return Bytes(20, static_cast<std::uint8_t>(0xa0 + c));
  }

  Bytes recipient(ByteSource& src, const BlockEnvironment& e) {
    // Draws 3 and 4 both take the default, so the shared address 0x22 is the most frequent and
    // collects credits from many transactions.
    switch (src.below(5)) {
      case 0:
        return e.nvn_addresses.empty() ? Bytes(20, 0x22) : e.nvn_addresses[0].to_bytes();
      case 1:
        return keys_[src.below(kKeys)].address().to_bytes();
      case 2:
        return Bytes(20, static_cast<std::uint8_t>(0x30 + src.below(4)));
      default:
        return Bytes(20, 0x22);
    }
  }

  // Pads a 20-byte address on the left to the 32-byte word in which contracts read it from the
  // call data.
  static Bytes address_word(utils::ByteView a) {
    Bytes w(12, 0);
    w.insert(w.end(), a.begin(), a.end());
    return w;
  }

  core::Transaction make_tx(ByteSource& src, const BlockEnvironment& e, std::uint32_t index) {
    using core::TxType;
    // Only the first transaction can be this reward. It goes to the validator, or to 0x77 when the
    // block has none.
    if (index == 0 && src.chance(40)) {
      return reward_tx(e.validator ? e.validator->to_bytes() : Bytes(20, 0x77),
                       BigInt(src.below(30)) * kCoin);
    }
    const crypto::KeyPair& k = keys_[src.below(kKeys)];
    TxSpec s;
    s.nonce = ref_.state.get(k.address()).nonce;
    // Shifts the nonce by -1, 0 or 1, so a third of these keep the right one and the others are
    // stale or too early.
    if (src.chance(8)) s.nonce += static_cast<std::int64_t>(src.below(3)) - 1;
    s.gas_price = 1 + src.below(3);
    s.recipient = recipient(src, e);
    s.timestamp = 1750000000.0 + index;
    // Out of 20 draws, 6 are transfers, 4 calls, 2 creates, 2 stake changes, 4 evidence, token or
    // NFT types, 1 a treasury payment and 1 a game reward.
    const std::uint32_t t = src.below(20);
    if (t < 6) {
      s.type = TxType::TRANSFER;
      // 100 coins is well above the roughly 30 a key can start with, so such transfers mostly test
      // a lack of funds.
      s.value = src.chance(10) ? 100 * kCoin : BigInt(src.below(1000000));
    } else if (t < 10) {
      s.type = TxType::CONTRACT_CALL;
      const auto contracts = Contracts::all();
      s.recipient = contracts[src.below(contracts.size())].first;
      s.value = src.chance(30) ? BigInt(src.below(50)) : BigInt(0);
      // Half of the calls name a listed NVN if there is one, so a contract may read or pay an
      // account that the block environment also refers to.
      s.data = address_word(src.chance(50) && !e.nvn_addresses.empty()
                                ? e.nvn_addresses[src.below(e.nvn_addresses.size())].to_bytes()
                                : recipient(src, e));
      // 21512 counts 16 gas for each of the 32 data bytes; the random part adds 0 to 59999, so
      // some calls get little or nothing for running code.
      s.gas_limit = 21000 + 16 * 32 + src.below(60000);
    } else if (t < 12) {
      s.type = TxType::CONTRACT_CREATE;
      const std::vector<Bytes> inits = {
          {},
          {0x60, 0x00, 0x60, 0x00, 0x53, 0x60, 0x01, 0x60, 0x00, 0xf3},
          {0x60, 0x64, 0x60, 0x00, 0xf3},
          {0x60, 0x00, 0x60, 0x00, 0xfd},
          {0x62, 0x01, 0x00, 0x01, 0x60, 0x00, 0xf3},
      };
      s.data = inits[src.below(inits.size())];
      s.value = src.chance(20) ? BigInt(src.below(100)) : BigInt(0);
      s.gas_limit = 53000 + src.below(80000);
    } else if (t < 14) {
      s.type = src.chance(50) ? TxType::STAKE : TxType::UNSTAKE;
      s.recipient = k.address().to_bytes();
      // Up to 39 coins, more than a key can start with, so a stake may exceed the balance.
      s.value = BigInt(src.below(40)) * kCoin;
    } else if (t < 18) {
      const TxType types[] = {TxType::EVIDENCE, TxType::TOKEN_CREATE, TxType::TOKEN_TRANSFER,
                              TxType::NFT_MINT, TxType::NFT_TRANSFER};
      s.type = types[src.below(5)];
      const std::vector<std::string> payloads = {
          "",
          R"({"decimals": 18, "name": "Tess", "symbol": "TSS", "total_supply": 1000})",
          R"({"token_id": "t", "amount": 5})",
          R"({"collection_id": "c", "token_id": 1})",
          "[1, 2]",
          "not json",
          "{}",
      };
      // The payload is drawn without regard to the type, so well-formed data also reaches types it
      // does not fit, next to empty and malformed text.
      s.data = text_bytes(payloads[src.below(payloads.size())]);
      s.gas_limit = 21000 + 32 * static_cast<std::int64_t>(s.data.size()) + src.below(2000);
    } else if (t < 19) {
      // Signed by the first key and returned at once, so the random nonce shift and the low gas
      // limit below do not apply.
      core::Transaction tx(TxType::AI_TREASURY, ref_.state.get(keys_[0].address()).nonce,
                           keys_[0].public_key_bytes(), recipient(src, e), src.below(1000), 0, 0,
                           treasury_transaction_data(src.chance(80) ? "community" : "security"), {},
                           1750000000.0);
      tx.sign(keys_[0]);
      return tx;
    } else {
      return reward_tx(recipient(src, e), src.below(1000), TxType::GAME_REWARD);
    }
    if (src.chance(5)) s.gas_limit = 20000;  // below intrinsic
    return signed_tx(k, s);
  }

  bool fail(std::string why) {
    failure_ = std::move(why);
    return false;
  }

  bool same(const ExecutionOutcome& a, const ExecutionOutcome& b) {
    const std::string ra = utils::json::to_json(a.receipt.to_dict());
    const std::string rb = utils::json::to_json(b.receipt.to_dict());
    if (ra != rb) return fail("receipts differ:\n  executor  " + ra + "\n  reference " + rb);
    if (a.charged != b.charged) return fail("charged differs for " + ra);
    // Presence is compared first, so the next test can read both values after checking only one.
    if (a.registry_change.has_value() != b.registry_change.has_value()) {
      return fail("registry change differs for " + ra);
    }
    if (a.registry_change && (a.registry_change->kind != b.registry_change->kind ||
                              a.registry_change->public_key != b.registry_change->public_key ||
                              a.registry_change->amount != b.registry_change->amount)) {
      return fail("registry change differs for " + ra);
    }
    return true;
  }

  bool states_equal() {
    // With equal counts, finding each reference account in the executor's state is enough: an
    // extra account there would have changed the count.
    if (real_.accounts().size() != ref_.state.accounts.size()) {
      return fail("account counts differ: " + std::to_string(real_.accounts().size()) + " vs " +
                  std::to_string(ref_.state.accounts.size()));
    }
    for (const auto& [a, acct] : ref_.state.accounts) {
      const core::Account* mine = std::as_const(real_).find_account(a);
      if (mine == nullptr || !(*mine == acct)) {
        return fail("account " + utils::to_hex(a) + " differs: " +
                    (mine ? mine->to_string() : std::string("absent")) + " vs " + acct.to_string());
      }
    }
    std::size_t slots = 0;
    for (const auto& [contract, map] : real_.contract_storage()) {
      for (const auto& [k, v] : map) {
        ++slots;
        // Storage works the other way round: each executor slot must exist in the reference with
        // the same value, and the equal totals below rule out extra reference slots.
        auto it = ref_.state.storage.find({contract.to_bytes(), k.to_bytes()});
        if (it == ref_.state.storage.end() || it->second != v.to_bytes()) {
          return fail("storage differs");
        }
      }
    }
    std::size_t ref_slots = 0;
    ref_slots = ref_.state.storage.size();
    if (slots != ref_slots) return fail("slot counts differ");
    // Comes last because a root says only that something differs, while the checks above name the
    // account or the kind of data.
    if (real_.compute_state_root() != ref_.state.root()) return fail("state roots differ");
    return true;
  }

  // Must stay declared before real_exec_, which is constructed from it; members are initialized in
  // the order of declaration.
  core::StateManager real_;
  TransactionExecutor real_exec_;
  ReferenceExecutor ref_;
  std::vector<crypto::KeyPair> keys_;
  std::string failure_;
  int transactions_ = 0;
  int charged_ = 0;
  int failed_ = 0;
};

}  // namespace tessaron::chain::testing
