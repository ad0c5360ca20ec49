/*
 * Runs transactions through TransactionExecutor and checks the receipt, the balances and nonces,
 * and the state root they leave. Three endings recur: a refusal, which leaves the root as it was;
 * a failed effect, which still costs gas and a nonce; and a success. run() executes one
 * transaction by itself, while begin_block() holds NVN shares back until finish(). Registry
 * changes travel inside the outcome and reach the ValidatorRegistry only through the apply calls.
 * Many expected amounts derive from a plain transfer's 21,000 gas at price 1, split between
 * producer, NVNs, treasury, community pool and burn address.
 */
#include "chain/executor.h"

#include <gtest/gtest.h>

#include <stdexcept>

#include "chain/fees.h"
#include "chain/treasury.h"
#include "chain_test_util.h"
#include "consensus/validator.h"
#include "crypto/address.h"
#include "utils/clock.h"
#include "utils/json.h"
#include "vm/vm.h"

namespace tessaron::chain {
namespace {

using namespace testing;
using core::TxType;

// The producer in the default env(). Fee tests look for the producer's quarter here, and the
// reward test checks that no account appears here.
const Bytes kValidator(20, 0x77);
// Where signed_tx() sends when a spec names no recipient.
const Bytes kRecipient(20, 0x22);

// Each test gets a fresh state in which alice owns nothing, so a test that needs her to pay must
// fund her first. No validator registry is attached unless the test attaches one.
class ExecutorTest : public ::testing::Test {
 protected:
  core::StateManager state;
  // Must stay below state: members are built in declaration order, and the executor is constructed
  // from it. The same holds for alice_addr, which needs alice.
  TransactionExecutor executor{state};
  crypto::KeyPair alice = key(1);
  crypto::Address alice_addr = alice.address();

  BigInt balance(utils::ByteView a) const { return state.get_balance(a); }
  // Executes without begin_block(), so NVN shares can be read from the state as soon as it
  // returns. Tests that care about pending credits must open a block themselves.
  ExecutionOutcome run(const core::Transaction& tx, const BlockEnvironment& e = env()) {
    return executor.execute(tx, e);
  }
};

// Alice starts with 10 coins, sends 5 and pays 21,000 gas at price 1, so she ends with 5 coins
// less 21,000. The four fee shares add up to the same 21,000.
TEST_F(ExecutorTest, TransferPaysGasAndSplitsTheFee) {
  struct Case {
    std::int64_t gas_limit;
  };
  // The second limit leaves 9,000 gas unused. Both cases expect the same balances, so the final
  // charge must follow the gas used and not the limit.
  for (Case c : {Case{21000}, Case{30000}}) {
    core::StateManager s;
    TransactionExecutor ex(s);
    s.add_balance(alice_addr, 10 * kCoin);
    ExecutionOutcome out =
        ex.execute(signed_tx(alice, {.value = 5 * kCoin, .gas_limit = c.gas_limit}), env());
    EXPECT_TRUE(out.receipt.status) << out.receipt.error;
    EXPECT_TRUE(out.charged);
    EXPECT_EQ(out.receipt.gas_used, 21000);
    EXPECT_EQ(s.get_balance(alice_addr), 5 * kCoin - 21000) << c.gas_limit;  // refund of the rest
    EXPECT_EQ(s.get_nonce(alice_addr), 1);
    EXPECT_EQ(s.get_balance(kRecipient), 5 * kCoin);
    // A quarter of 21,000 is 5,250. With no NVNs their own 5,250 is halved: 2,625 joins the
    // treasury's 2,100 to make 4,725, and 2,625 joins the 4,200 burned to make 6,825. The
    // community pool holds the node share.
    EXPECT_EQ(s.get_balance(kValidator), 5250);
    EXPECT_EQ(s.get_balance(crypto::TREASURY_ADDRESS), 4725);
    EXPECT_EQ(s.get_balance(crypto::COMMUNITY_POOL_ADDRESS), 4200);
    EXPECT_EQ(s.get_balance(crypto::BURN_ADDRESS), 6825);
    // Height, hash and index come from the block environment, not from the transaction.
    EXPECT_EQ(out.receipt.block_height, 5);
    EXPECT_EQ(out.receipt.block_hash, Bytes(64, 0xab));
    EXPECT_EQ(out.receipt.tx_index, 0);
  }
}

// Pins the split to the last unit. The shares become balances and balances enter the state root,
// so two nodes that round differently would disagree on the root.
TEST(FeeSplit, Table) {
  struct Case {
    const char* fee;
    // With 0 the NVN quarter is halved between treasury and burn. Otherwise it is divided evenly
    // and the remainder is reported as rest: 5250 over 4 gives 1312 each and 2 left.
    std::size_t nvns;
    const char *producer, *per_nvn, *rest, *treasury, *node, *burn;
  };
  // The large fees pin double rounding, not exact division. 9007199254740995 is not representable
  // as a double and rounds to ...996, whose quarter is 2251799813685249, although the exact
  // quarter ends in 248.75. Replacing this with pure integer arithmetic would change the expected
  // shares.
  const Case cases[] = {
      {"21000", 0, "5250", "0", "0", "4725", "4200", "6825"},
      {"21000", 3, "5250", "1750", "0", "2100", "4200", "4200"},
      {"21000", 4, "5250", "1312", "2", "2100", "4200", "4200"},
      {"1", 0, "0", "0", "0", "0", "0", "1"},
      {"1000000000000000007", 0, "250000000000000000", "0", "0", "225000000000000000",
       "200000000000000000", "325000000000000007"},
      {"9007199254740995", 0, "2251799813685249", "0", "0", "2026619832316723", "1801439850948199",
       "2927339757790824"},
      {"123456789012345678901", 0, "30864197253086420992", "0", "0", "27777777527777779712",
       "24691357802469138432", "40123456429012339765"},
  };
  for (const Case& c : cases) {
    FeeSplit s = split_fee(BigInt(c.fee), c.nvns);
    EXPECT_EQ(s.producer, BigInt(c.producer)) << c.fee;
    EXPECT_EQ(s.per_nvn, BigInt(c.per_nvn)) << c.fee;
    EXPECT_EQ(s.attester_rest, BigInt(c.rest)) << c.fee;
    EXPECT_EQ(s.treasury, BigInt(c.treasury)) << c.fee;
    EXPECT_EQ(s.node, BigInt(c.node)) << c.fee;
    EXPECT_EQ(s.burn, BigInt(c.burn)) << c.fee;
    // Nothing may be created or lost. Burn takes what rounding leaves over: for a fee of 1 the
    // other shares come to 0 and burn is the whole 1. per_nvn is a single NVN's share, hence the
    // multiplication.
    EXPECT_EQ(s.producer + s.per_nvn * c.nvns + s.attester_rest + s.treasury + s.node + s.burn,
              BigInt(c.fee));
  }
}

// Four NVNs share 5,250 at 1,312 each. The 2 that do not divide go to the treasury on top of its
// 2,100, so burn stays at 4,200.
TEST_F(ExecutorTest, NvnSharesAndTheTreasuryRemainder) {
  std::vector<Bytes> nvns = {Bytes(20, 0xa1), Bytes(20, 0xa2), Bytes(20, 0xa3), Bytes(20, 0xa4)};
  state.add_balance(alice_addr, kCoin);
  ExecutionOutcome out = run(signed_tx(alice, {}), env(5, kValidator, nvns));
  ASSERT_TRUE(out.receipt.status);
  for (const Bytes& n : nvns) EXPECT_EQ(balance(n), 1312);
  EXPECT_EQ(balance(crypto::TREASURY_ADDRESS), 2102);
  EXPECT_EQ(balance(crypto::BURN_ADDRESS), 4200);
}

TEST_F(ExecutorTest, ZeroCreditsStillCreateAccounts) {
  // 21000 x 0.25 over 6000 NVNs is 0 each: every one of them is still credited.
  std::vector<Bytes> nvns;
  // The index goes into the first two bytes, high byte first, which keeps all 6,000 addresses
  // distinct. A repeated address would weaken the check that each one received an account.
  for (int i = 0; i < 6000; ++i) {
    Bytes a(20, 0x50);
    a[0] = static_cast<std::uint8_t>(i >> 8);
    a[1] = static_cast<std::uint8_t>(i);
    nvns.push_back(a);
  }
  state.add_balance(alice_addr, kCoin);
  ASSERT_TRUE(run(signed_tx(alice, {}), env(5, Bytes(), nvns)).receipt.status);
  // The existence of an account is part of the state, so skipping a credit of 0 as a shortcut
  // would change the state root.
  for (const Bytes& n : nvns) ASSERT_NE(state.find_account(n), nullptr);
  // The 5,250 here is the undivided NVN quarter, returned as remainder because 5,250 over 6,000 is
  // 0 each. It is not the absent producer's share, which happens to be the same size.
  EXPECT_EQ(balance(crypto::TREASURY_ADDRESS), 2100 + 5250);
  EXPECT_EQ(state.find_account(kValidator), nullptr);  // no producer: its share goes to nobody
}

// Within a block NVN shares are owed first and written at finish(). A sender who is also an NVN
// must still be able to spend what it is owed, or block execution would give other results than
// one-by-one execution.
TEST_F(ExecutorTest, BlockCreditsNvnsOnceYetReadsSeeThem) {
  const crypto::KeyPair nvn_key = key(9);
  const Bytes nvn = nvn_key.address().to_bytes();
  std::vector<Bytes> nvns = {nvn, Bytes(20, 0xa2), Bytes(20, 0xa3)};
  state.add_balance(alice_addr, kCoin);
  // The NVN can pay its own transfer only with the 1,750 it earns from the first one.
  state.add_balance(nvn, 21000 - 1750);
  BlockExecution block = executor.begin_block(env(5, kValidator, nvns));
  ASSERT_TRUE(block.execute(signed_tx(alice, {})).receipt.status);
  // This reads the state directly, so it sees only what has been written. The block's own
  // execute() below also counts the owed share.
  EXPECT_EQ(balance(Bytes(20, 0xa2)), 0);  // owed, not yet written
  // The NVN holds 19,250 and is owed 1,750, exactly the 21,000 this transfer needs. If the pending
  // share were ignored, the transfer would be refused.
  ExecutionOutcome second = block.execute(signed_tx(nvn_key, {.recipient = Bytes(20, 0x33)}));
  EXPECT_TRUE(second.receipt.status) << second.receipt.error;
  block.finish();
  // The first share was spent on gas, so only the share of its own transfer's fee remains. The
  // other two NVNs keep both shares, 2 x 1,750.
  EXPECT_EQ(balance(nvn), 1750);
  EXPECT_EQ(balance(Bytes(20, 0xa2)), 3500);
  EXPECT_EQ(balance(Bytes(20, 0xa3)), 3500);
  // A finished block has written its pending shares, so a further transaction is a caller's error
  // and throws instead of returning a refused receipt.
  EXPECT_THROW(block.execute(signed_tx(alice, {.nonce = 1})), std::logic_error);
}

// A refusal happens before any charge: no fee, no nonce step, no new account. Comparing the root
// covers accounts that the test does not look at one by one.
TEST_F(ExecutorTest, RefusalsLeaveNoTrace) {
  // Covers a plain transfer's 21,000 gas but not 10,000 of value on top, since 31,000 exceeds
  // 30,000.
  state.add_balance(alice_addr, 30000);
  struct Case {
    const char* name;
    TxSpec spec;
    std::string error;
  };
  // Some specs break the balance rule as well: a limit of 30000001 costs far more than 30,000. The
  // expected messages therefore also fix the order of the checks, with limits and value range
  // tested before the balance.
  const Case cases[] = {
      {"over the spendable balance", {.value = 10000}, "Insufficient balance"},
      {"nonce ahead", {.nonce = 1}, "Invalid nonce: 1 (expected 0)"},
      {"gas limit below intrinsic",
       {.gas_limit = 20999},
       "Gas limit 20999 below intrinsic gas 21000"},
      {"gas limit above the block's",
       {.gas_limit = 30000001},
       "Gas limit 30000001 exceeds block gas limit"},
      {"gas price 0", {.gas_price = 0}, "Gas price 0 below minimum 1"},
      {"value above supply",
       {.value = protocol::TOTAL_SUPPLY + 1},
       "Transaction value 1000000000000000000000000001 exceeds total supply"},
      {"negative value", {.value = -1}, "Negative transaction value"},
  };
  const Bytes root = state.compute_state_root();
  for (const Case& c : cases) {
    ExecutionOutcome out = run(signed_tx(alice, c.spec));
    EXPECT_FALSE(out.receipt.status) << c.name;
    EXPECT_FALSE(out.charged) << c.name;
    EXPECT_EQ(out.receipt.error, c.error) << c.name;
    EXPECT_EQ(state.compute_state_root(), root) << c.name;
    EXPECT_EQ(state.get_nonce(alice_addr), 0) << c.name;
  }
  // A refused receipt still reports the intrinsic gas. Callers must read charged, not gas_used, to
  // learn whether anything was paid.
  EXPECT_EQ(run(signed_tx(alice, {.value = 10000})).receipt.gas_used, 21000);
  // Built by hand with an empty sender key, which signed_tx() has no way to leave out here.
  core::Transaction no_sender(TxType::TRANSFER, 0, {}, kRecipient, 0, 1, 21000);
  EXPECT_EQ(run(no_sender).receipt.error, "Missing sender");
  EXPECT_EQ(state.compute_state_root(), root);
}

// The nonce prevents a replay: the first run raises it to 1, so the same transaction with nonce 0
// is refused and the recipient keeps a single 1,000.
TEST_F(ExecutorTest, ATransactionRunsOnce) {
  state.add_balance(alice_addr, kCoin);
  core::Transaction tx = signed_tx(alice, {.value = 1000});
  ASSERT_TRUE(run(tx).receipt.status);
  ExecutionOutcome again = run(tx);
  EXPECT_FALSE(again.receipt.status);
  EXPECT_EQ(again.receipt.error, "Invalid nonce: 0 (expected 1)");
  EXPECT_EQ(balance(kRecipient), 1000);
}

// The stake is affordable, so it passes the checks and is charged; only then does its effect fail.
// The fee and the nonce step stay, which is why the root changes, but no stake and no registry
// change result.
TEST_F(ExecutorTest, FailedEffectPaysAndKeepsTheNonce) {
  state.add_balance(alice_addr, 40 * kCoin);
  const Bytes root = state.compute_state_root();
  ExecutionOutcome out = run(signed_tx(
      alice, {.type = TxType::STAKE, .recipient = alice_addr.to_bytes(), .value = 31 * kCoin}));
  EXPECT_FALSE(out.receipt.status);
  EXPECT_TRUE(out.charged);
  EXPECT_EQ(out.receipt.error, "Minimum stake is 32000000000000000000");
  EXPECT_EQ(out.receipt.gas_used, 21000);
  EXPECT_EQ(balance(alice_addr), 40 * kCoin - 21000);
  EXPECT_EQ(state.get_nonce(alice_addr), 1);
  EXPECT_EQ(state.get_account(alice_addr).staked_amount, 0);
  EXPECT_NE(state.compute_state_root(), root);
  EXPECT_FALSE(out.registry_change);
}

TEST_F(ExecutorTest, StakeTravelsWithTheOutcome) {
  utils::ManualClock clock;
  // The registry uses the clock, so the clock is declared before it and destroyed after it.
  consensus::ValidatorRegistry registry(clock);
  executor.set_validator_registry(&registry);
  // The balance test counts an UNSTAKE's value too, so keep enough spendable.
  state.add_balance(alice_addr, 200 * kCoin);
  // Runs one STAKE to alice's own address. The caller passes the nonce because each charged
  // transaction raises it by one.
  auto stake = [&](std::int64_t nonce, BigInt value) {
    return run(signed_tx(alice, {.type = TxType::STAKE,
                                 .nonce = nonce,
                                 .recipient = alice_addr.to_bytes(),
                                 .value = std::move(value)}));
  };
  ExecutionOutcome first = stake(0, 32 * kCoin);
  ASSERT_TRUE(first.receipt.status) << first.receipt.error;
  core::Account acct = state.get_account(alice_addr);
  EXPECT_EQ(acct.staked_amount, 32 * kCoin);
  // Staking does not reduce the balance; only the fee leaves it. The 32 coins stay inside the 200
  // and are tracked by staked_amount, so what can be spent is the balance less the stake.
  EXPECT_EQ(acct.balance, 200 * kCoin - 21000);
  EXPECT_TRUE(acct.is_validator);
  // The trie entry carries the flag: the root equals a state rebuilt from the records.
  core::StateManager rebuilt;
  for (const auto& [a, account] : state.accounts()) rebuilt.set_account(a, account);
  EXPECT_EQ(rebuilt.compute_state_root(), state.compute_state_root());
  // Executing registers nothing: that waits for the block's commit.
  EXPECT_EQ(registry.size(), 0u);
  ASSERT_TRUE(first.registry_change);
  EXPECT_EQ(first.registry_change->kind, RegistryChange::Kind::Stake);
  EXPECT_EQ(first.registry_change->public_key, alice.public_key_bytes());
  // The time passed here becomes registered_at. Applying is a separate step so that a block which
  // is executed but not committed leaves the registry alone.
  executor.apply_registry_changes(std::span(&first, 1), 1750000060.0);
  ASSERT_EQ(registry.size(), 1u);
  EXPECT_EQ(registry.get(alice_addr)->stake, 32 * kCoin);
  EXPECT_EQ(registry.get(alice_addr)->registered_at, 1750000060.0);

  ExecutionOutcome second = stake(1, 32 * kCoin);
  ASSERT_TRUE(second.receipt.status);
  executor.apply_registry_changes(std::span(&second, 1), 1750000072.0);
  EXPECT_EQ(registry.size(), 1u);  // not registered again
  EXPECT_EQ(registry.get(alice_addr)->stake, 64 * kCoin);

  // Withdraws 54 of the 64 staked coins. The remaining 10 are below the minimum of 32, so the
  // validator flag is dropped.
  ExecutionOutcome unstake = run(signed_tx(alice, {.type = TxType::UNSTAKE,
                                                   .nonce = 2,
                                                   .recipient = alice_addr.to_bytes(),
                                                   .value = 54 * kCoin}));
  ASSERT_TRUE(unstake.receipt.status) << unstake.receipt.error;
  EXPECT_EQ(state.get_account(alice_addr).staked_amount, 10 * kCoin);
  EXPECT_FALSE(state.get_account(alice_addr).is_validator);
  executor.apply_registry_changes(std::span(&unstake, 1), 1750000084.0);
  // The entry stays in the registry with its reduced stake and merely stops being eligible. Code
  // that looks up a validator must not take presence for eligibility.
  EXPECT_EQ(registry.get(alice_addr)->stake, 10 * kCoin);
  EXPECT_FALSE(registry.get(alice_addr)->is_eligible());

  // One coin more than the 10 still staked. The spendable balance is ample, so the failure comes
  // from the stake check and not the balance check.
  ExecutionOutcome too_much = run(signed_tx(alice, {.type = TxType::UNSTAKE,
                                                    .nonce = 3,
                                                    .recipient = alice_addr.to_bytes(),
                                                    .value = 11 * kCoin}));
  EXPECT_EQ(too_much.receipt.error, "Insufficient staked amount");
  EXPECT_FALSE(too_much.registry_change);
}

// Each applied change taken back returns the registry to what it was
// before it; an unstake is given back what it took, not what it asked.
TEST_F(ExecutorTest, AppliedRegistryChangesAreTakenBackExactly) {
  utils::ManualClock clock;
  consensus::ValidatorRegistry registry(clock);
  executor.set_validator_registry(&registry);
  const crypto::PublicKey pk = *crypto::PublicKey::from_bytes(alice.public_key_bytes());
  using Kind = AppliedRegistryChange::Kind;
  // Dereferences the lookup, so call it only while alice is registered.
  auto stake_of = [&] { return registry.get(alice_addr)->stake; };

  // The first stake of an unknown key registers it, and a later one adds to the entry. The kind
  // records which happened, because one is undone by removing the entry and the other by
  // subtracting the amount.
  auto reg = executor.apply_registry_change({RegistryChange::Kind::Stake, pk, 40 * kCoin}, 10.0);
  ASSERT_TRUE(reg);
  EXPECT_EQ(reg->kind, Kind::Registered);
  auto add = executor.apply_registry_change({RegistryChange::Kind::Stake, pk, 32 * kCoin}, 20.0);
  ASSERT_TRUE(add);
  EXPECT_EQ(add->kind, Kind::AddedStake);
  auto took =
      executor.apply_registry_change({RegistryChange::Kind::Unstake, pk, 500 * kCoin}, 30.0);
  ASSERT_TRUE(took);
  EXPECT_EQ(took->kind, Kind::Withdrew);
  EXPECT_EQ(took->amount, 72 * kCoin);  // all it had
  EXPECT_EQ(stake_of(), 0);

  // Undone newest first: the withdrawal gives back 72, the addition takes off 32 to leave 40, and
  // the registration removes the entry. Giving back the 500 that was asked for would invent stake.
  executor.undo_registry_changes(std::span(&*took, 1));
  EXPECT_EQ(stake_of(), 72 * kCoin);
  executor.undo_registry_changes(std::span(&*add, 1));
  EXPECT_EQ(stake_of(), 40 * kCoin);
  executor.undo_registry_changes(std::span(&*reg, 1));
  EXPECT_FALSE(registry.contains(alice_addr));
  EXPECT_EQ(registry.size(), 0u);

  // A refused change (below the minimum) applies nothing and leaves nothing
  // to take back; so does an unstake of a key the registry does not hold.
  EXPECT_FALSE(executor.apply_registry_change({RegistryChange::Kind::Stake, pk, kCoin}, 40.0));
  EXPECT_FALSE(executor.apply_registry_change({RegistryChange::Kind::Unstake, pk, kCoin}, 40.0));
  EXPECT_EQ(registry.size(), 0u);
}

// The stake equals the whole balance, which leaves nothing for the 21,000 gas.
TEST_F(ExecutorTest, StakeBeyondTheSpendablePart) {
  state.add_balance(alice_addr, 40 * kCoin);
  ExecutionOutcome out = run(signed_tx(
      alice, {.type = TxType::STAKE, .recipient = alice_addr.to_bytes(), .value = 40 * kCoin}));
  // The balance test counts value + gas, so it refuses before the charge.
  EXPECT_EQ(out.receipt.error, "Insufficient balance");
  EXPECT_FALSE(out.charged);
}

// Runs one sender through the payload rules of each data-carrying type. A bad payload is a failed
// effect and not a refusal, so each case is charged and uses up a nonce.
TEST_F(ExecutorTest, DataTypes) {
  const std::string token =
      R"({"decimals": 18, "name": "Tess", "symbol": "TSS", "total_supply": 1000})";
  struct Case {
    TxType type;
    Bytes data;
    std::int64_t gas_limit;
    bool ok;
    std::string error;
    // Expected gas, or 0 where the case does not check it.
    std::int64_t gas;
  };
  // Valid evidence and token creation pay for their data twice, at 16 gas a byte: once as
  // intrinsic gas and once for the effect. The 71-byte token gives 21000 + 1136 + 1136 = 23272.
  // The two bytes of invalid JSON pay once, 32. For 500 bytes the sum would be 37,000, so the
  // limit of 30,000 caps it.
  const Case cases[] = {
      {TxType::EVIDENCE, {}, 30000, false, "Evidence payload required (data field empty)", 21000},
      {TxType::EVIDENCE, text_bytes("proof"), 30000, true, "", 21000 + 80 + 80},
      {TxType::EVIDENCE, Bytes(500, 1), 30000, true, "", 30000},  // capped at the limit
      {TxType::TOKEN_CREATE, text_bytes(token), 30000, true, "", 23272},
      {TxType::TOKEN_CREATE, {}, 30000, false, "Token parameters required in data field", 21000},
      {TxType::TOKEN_CREATE, bytes_of({0xff, 0xfe}), 30000, false, "Invalid JSON in data field",
       21000 + 32},
      {TxType::TOKEN_CREATE, text_bytes(R"(["name", "symbol", "decimals", "total_supply"])"), 30000,
       false, "Invalid JSON in data field", 0},
      {TxType::TOKEN_CREATE, text_bytes(R"({"name": "T", "symbol": "T", "total_supply": 1})"),
       30000, false, "Missing fields; required: ('name', 'symbol', 'decimals', 'total_supply')", 0},
      {TxType::TOKEN_TRANSFER, text_bytes(R"({"token_id": "a", "amount": 1})"), 30000, true, "", 0},
      {TxType::TOKEN_TRANSFER, text_bytes(R"({"token_id": "a"})"), 30000, false,
       "Missing token_id or amount", 0},
      {TxType::TOKEN_TRANSFER, {}, 30000, false, "Token transfer params required in data field", 0},
      {TxType::NFT_MINT, text_bytes("{}"), 30000, true, "", 0},
      {TxType::NFT_MINT, text_bytes("12"), 30000, false, "Invalid JSON in data field", 0},
      {TxType::NFT_MINT, {}, 30000, false, "NFT mint params required in data field", 0},
      {TxType::NFT_TRANSFER, text_bytes(R"({"collection_id": 1, "token_id": 2})"), 30000, true, "",
       0},
      {TxType::NFT_TRANSFER, text_bytes(R"({"token_id": 2})"), 30000, false,
       "Missing collection_id or token_id", 0},
      {TxType::NFT_TRANSFER, {}, 30000, false, "NFT transfer params required in data field", 0},
  };
  state.add_balance(alice_addr, kCoin);
  std::int64_t nonce = 0;
  for (const Case& c : cases) {
    ExecutionOutcome out = run(signed_tx(
        alice, {.type = c.type, .nonce = nonce++, .data = c.data, .gas_limit = c.gas_limit}));
    EXPECT_EQ(out.receipt.status, c.ok) << c.error;
    EXPECT_EQ(out.receipt.error, c.error);
    EXPECT_TRUE(out.charged);
    if (c.gas != 0) {
      EXPECT_EQ(out.receipt.gas_used, c.gas) << c.error;
    }
  }
  // Each case has raised the nonce by one, failed ones included. Otherwise the case after a
  // failure would have been refused with an invalid nonce.
  EXPECT_EQ(state.get_nonce(alice_addr), nonce);
}

TEST_F(ExecutorTest, SystemTransactions) {
  // A REWARD credits its value whatever its other fields say; nothing is charged.
  core::Transaction reward(TxType::REWARD, 99, Bytes(32, 5), kRecipient, 24 * kCoin, 7, 100000,
                           text_bytes("x"), Bytes(64, 1), 1750000000.0);
  // The reward carries nonce 99 and gas price 7, which an ordinary transaction from a new account
  // could not use. Both are ignored here.
  ExecutionOutcome out = run(reward);
  EXPECT_TRUE(out.receipt.status);
  EXPECT_EQ(out.receipt.gas_used, 0);
  EXPECT_EQ(out.receipt.ai_score, 0.0);
  EXPECT_EQ(balance(kRecipient), 24 * kCoin);
  EXPECT_EQ(state.find_account(kValidator), nullptr);  // no fee
  EXPECT_TRUE(run(reward_tx(kRecipient, 5, TxType::GAME_REWARD)).receipt.status);
  EXPECT_EQ(balance(kRecipient), 24 * kCoin + 5);
  // The sign of the value is still checked, since crediting a negative amount would take coins
  // from the recipient.
  ExecutionOutcome negative = run(reward_tx(kRecipient, -5));
  EXPECT_EQ(negative.receipt.error, "Negative transaction value");
  EXPECT_FALSE(negative.charged);
}

TEST_F(ExecutorTest, TreasuryTransactionDebitsThenCredits) {
  // The founder is never funded. Treasury transactions carry gas price 0 and limit 0, so the
  // signer needs no balance.
  const crypto::KeyPair founder = key(42);
  state.add_balance(crypto::COMMUNITY_POOL_ADDRESS, 1000 * kCoin);
  // The wallet name in the data field selects the account to debit. The signer provides only the
  // signature and the nonce.
  auto treasury = [&](std::int64_t nonce, std::string_view wallet, BigInt value) {
    core::Transaction tx(TxType::AI_TREASURY, nonce, founder.public_key_bytes(), kRecipient,
                         std::move(value), 0, 0, treasury_transaction_data(wallet), {},
                         1750000000.0);
    tx.sign(founder);
    return tx;
  };
  ExecutionOutcome out = run(treasury(0, "community", 10 * kCoin));
  ASSERT_TRUE(out.receipt.status) << out.receipt.error;
  EXPECT_EQ(balance(crypto::COMMUNITY_POOL_ADDRESS), 990 * kCoin);
  EXPECT_EQ(balance(kRecipient), 10 * kCoin);
  // The nonce that advances is the signer's, not the wallet's, so the same signed payout cannot
  // run twice.
  EXPECT_EQ(state.get_nonce(founder.address()), 1);
  EXPECT_EQ(out.receipt.gas_used, 0);

  const Bytes root = state.compute_state_root();
  struct Case {
    std::int64_t nonce;
    const char* wallet;
    BigInt value;
    const char* error;
  };
  // Refusals do not use up the nonce, so the later cases can all use 1. The security wallet was
  // never funded, and 991 coins is one more than the community pool still holds.
  const Case cases[] = {
      {0, "community", 1, "Invalid nonce: 0 (expected 1)"},
      {1, "vault", 1, "Unknown wallet: vault"},
      {1, "security", 1, "Insufficient balance"},
      {1, "community", 991 * kCoin, "Insufficient balance"},
  };
  for (const Case& c : cases) {
    ExecutionOutcome r = run(treasury(c.nonce, c.wallet, c.value));
    EXPECT_EQ(r.receipt.error, c.error);
    EXPECT_FALSE(r.charged);
  }
  // The data is valid JSON but an array, so it cannot name a wallet.
  core::Transaction bad_data(TxType::AI_TREASURY, 1, founder.public_key_bytes(), kRecipient, 1, 0,
                             0, text_bytes("[]"), {}, 1750000000.0);
  EXPECT_EQ(run(bad_data).receipt.error, "Treasury wallet required in data field");
  EXPECT_EQ(state.compute_state_root(), root);
}

// An exception during execution must not escape execute(). Its text becomes the receipt's error,
// the value transfer is undone, and the sender pays the full limit of 40,000 because no measured
// gas figure is used.
TEST_F(ExecutorTest, ErrorPathChargesTheWholeLimitAndRaisesTheNonce) {
  state.add_balance(alice_addr, kCoin);
  executor.set_fault_injection_for_tests(
      [](const core::Transaction&) { throw std::runtime_error("boom"); });
  ExecutionOutcome out = run(signed_tx(alice, {.value = 1000, .gas_limit = 40000}));
  EXPECT_FALSE(out.receipt.status);
  EXPECT_TRUE(out.charged);
  EXPECT_EQ(out.receipt.error, "boom");
  EXPECT_EQ(out.receipt.gas_used, 40000);
  EXPECT_EQ(balance(alice_addr), kCoin - 40000);
  EXPECT_EQ(state.get_nonce(alice_addr), 1);
  EXPECT_EQ(state.find_account(kRecipient), nullptr);
  // The fee split applies to the full charge: a quarter of 40,000.
  EXPECT_EQ(balance(kValidator), 10000);
  // No snapshot may remain open after the error path, or later changes would still sit on top of
  // an unfinished one.
  EXPECT_EQ(state.snapshot_count(), 0u);
}

// --- contracts -------------------------------------------------------------

Bytes word(std::uint64_t v) {
  Bytes w(32, 0);
  // Big-endian, as contract storage holds numbers: the lowest byte goes to w[31] and the next to
  // w[30]. The upper 24 bytes stay zero.
  for (int i = 0; i < 8; ++i) w[31 - i] = static_cast<std::uint8_t>(v >> (8 * i));
  return w;
}

TEST(ContractAddress, FromCreatorAndNonce) {
  // A fixed expected value: changing the derivation would move the addresses of newly created
  // contracts, so it must fail here first.
  EXPECT_EQ(utils::to_hex(vm::create_address(Bytes(20, 0x11), 1)),
            "b8b6112344f93c6cbaa99324d55386f04e5fe877");
}

TEST_F(ExecutorTest, CreateDeploysTheReturnedCode) {
  state.add_balance(alice_addr, kCoin);
  ExecutionOutcome out = run(signed_tx(
      alice, {.type = TxType::CONTRACT_CREATE,
              .data = bytes_of({0x60, 0x00, 0x60, 0x00, 0x53, 0x60, 0x01, 0x60, 0x00, 0xf3}),
              .gas_limit = 100000}));
  ASSERT_TRUE(out.receipt.status) << out.receipt.error;
  // 53,000 for the creation, 18 for running the init code and 200 for storing one byte of code.
  EXPECT_EQ(out.receipt.gas_used, 53218);
  // The transaction's nonce is 0, but the address uses the sender's nonce after it was raised, so
  // 1 is passed.
  const Bytes expected = vm::create_address(alice_addr, 1);
  ASSERT_TRUE(out.receipt.contract_address);
  EXPECT_EQ(*out.receipt.contract_address, expected);
  EXPECT_EQ(state.get_code(expected), bytes_of({0x00}));
  EXPECT_EQ(balance(alice_addr), kCoin - 53218);
}

// Covers the limits on both init code and returned code, and the charge for storing the result at
// 200 gas a byte.
TEST_F(ExecutorTest, CreateFollowsTheCreateInstructionRules) {
  state.add_balance(alice_addr, kCoin);
  struct Case {
    const char* name;
    Bytes init;
    std::int64_t gas_limit;
    bool ok;
    std::string error;
    std::int64_t gas;
  };
  const Bytes hundred = bytes_of({0x60, 0x64, 0x60, 0x00, 0xf3});  // returns 100 zero bytes
  // Storing 100 bytes costs 20,000, so the first case needs 73,018 in all. A limit of 60,000
  // covers the run but not the storage, and the whole limit is then charged. The size cases sit
  // one byte above 65,536.
  const Case cases[] = {
      {"deposit within the limit", hundred, 80000, true, "", 53000 + 18 + 20000},
      {"deposit beyond the limit", hundred, 60000, false, "Insufficient gas for code deposit",
       60000},
      {"runtime over 64 KiB", bytes_of({0x62, 0x01, 0x00, 0x01, 0x60, 0x00, 0xf3}), 1000000, false,
       "Contract code too large: 65537 bytes", 0},
      {"init over 64 KiB", Bytes(65537, 0x5b), 30000000, false,
       "Contract code too large: 65537 bytes", 0},
      {"init reverts", bytes_of({0x60, 0x00, 0x60, 0x00, 0xfd}), 100000, false,
       "Init code reverted", 0},
      {"empty init", {}, 100000, true, "", 53000},
  };
  std::int64_t nonce = 0;
  for (const Case& c : cases) {
    ExecutionOutcome out = run(signed_tx(alice, {.type = TxType::CONTRACT_CREATE,
                                                 .nonce = nonce++,
                                                 .data = c.init,
                                                 .gas_limit = c.gas_limit}));
    EXPECT_EQ(out.receipt.status, c.ok) << c.name;
    EXPECT_EQ(out.receipt.error, c.error) << c.name;
    if (c.gas != 0) {
      EXPECT_EQ(out.receipt.gas_used, c.gas) << c.name;
    }
    // nonce was already incremented when the spec was built, so it now equals the sender's raised
    // nonce, which is the one the address derives from.
    const Bytes address = vm::create_address(alice_addr, static_cast<std::uint64_t>(nonce));
    // A receipt names a contract address only when the creation succeeded, and a failed one must
    // leave no code there either.
    EXPECT_EQ(out.receipt.contract_address.has_value(), c.ok) << c.name;
    if (!c.ok) {
      EXPECT_TRUE(state.get_code(address).empty()) << c.name;
    }
  }
}

TEST_F(ExecutorTest, CallsRunTheCode) {
  state.add_balance(alice_addr, kCoin);
  // One contract stores 1 in slot 0, one reverts, and one stores the block's time in slot 0.
  const Bytes counter(20, 0xc1), reverting(20, 0xc2), clock(20, 0xc3);
  state.deploy_contract(counter, bytes_of({0x60, 0x01, 0x60, 0x00, 0x55}));
  state.deploy_contract(reverting,
                        bytes_of({0x60, 0x01, 0x60, 0x00, 0x55, 0x60, 0x00, 0x60, 0x00, 0xfd}));
  state.deploy_contract(clock, bytes_of({0x42, 0x60, 0x00, 0x55}));

  ExecutionOutcome ok = run(
      signed_tx(alice, {.type = TxType::CONTRACT_CALL, .recipient = counter, .gas_limit = 100000}));
  ASSERT_TRUE(ok.receipt.status) << ok.receipt.error;
  EXPECT_EQ(ok.receipt.gas_used, 41006);
  EXPECT_EQ(state.get_storage(counter, Bytes(32, 0)), word(1));

  const BigInt before = balance(alice_addr);
  ExecutionOutcome reverted = run(signed_tx(alice, {.type = TxType::CONTRACT_CALL,
                                                    .nonce = 1,
                                                    .recipient = reverting,
                                                    .value = 5,
                                                    .gas_limit = 100000}));
  EXPECT_FALSE(reverted.receipt.status);
  EXPECT_TRUE(reverted.charged);
  // A revert pays for the gas actually used, 41,012 of the 100,000 allowed, unlike the error path,
  // which takes the whole limit.
  EXPECT_EQ(reverted.receipt.gas_used, 41012);
  // The 5 sent along returns to alice, so only gas is missing. The slot the contract touched is
  // zero again, while the nonce step stays.
  EXPECT_EQ(balance(alice_addr), before - 41012);
  EXPECT_EQ(balance(reverting), 0);
  EXPECT_EQ(state.get_storage(reverting, Bytes(32, 0)), Bytes(32, 0));
  EXPECT_EQ(state.get_nonce(alice_addr), 2);

  ExecutionOutcome timed =
      run(signed_tx(
              alice,
              {.type = TxType::CONTRACT_CALL, .nonce = 2, .recipient = clock, .gas_limit = 100000}),
          env(5, kValidator, {}, 1750000123.9));
  ASSERT_TRUE(timed.receipt.status);
  // The block time 1750000123.9 is cut to whole seconds and not rounded up to 124.
  EXPECT_EQ(state.get_storage(clock, Bytes(32, 0)), word(1750000123));

  // An address without code takes the value like a transfer.
  ExecutionOutcome plain = run(signed_tx(
      alice, {.type = TxType::CONTRACT_CALL, .nonce = 3, .recipient = kRecipient, .value = 9}));
  EXPECT_TRUE(plain.receipt.status);
  EXPECT_EQ(plain.receipt.gas_used, 21000);
  EXPECT_EQ(balance(kRecipient), 9);
}

// Follows a log from the contract into the receipt: one data byte, one topic padded to 32 bytes,
// and the emitting address.
TEST_F(ExecutorTest, LogsReachTheReceipt) {
  state.add_balance(alice_addr, kCoin);
  const Bytes emitter(20, 0xc4);
  // PUSH1 0xaa PUSH1 0 MSTORE8  PUSH1 0x07 PUSH1 1 PUSH1 0 LOG1
  state.deploy_contract(
      emitter, bytes_of({0x60, 0xaa, 0x60, 0x00, 0x53, 0x60, 0x07, 0x60, 0x01, 0x60, 0x00, 0xa1}));
  ExecutionOutcome out = run(
      signed_tx(alice, {.type = TxType::CONTRACT_CALL, .recipient = emitter, .gas_limit = 100000}));
  ASSERT_TRUE(out.receipt.status) << out.receipt.error;
  ASSERT_EQ(out.receipt.logs.size(), 1u);
  // Compares the exact text, so key order, spacing and hex without a prefix are all fixed.
  EXPECT_EQ(utils::json::to_json(out.receipt.logs[0]), "{\"address\": \"" + utils::to_hex(emitter) +
                                                           "\", \"data\": \"aa\", \"topics\": [\"" +
                                                           utils::to_hex(word(7)) + "\"]}");
}

}  // namespace
}  // namespace tessaron::chain
