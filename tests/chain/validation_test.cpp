/*
 * Checks which transactions, blocks and treasury movements are accepted, and the exact error text
 * for those that are not. Two fixtures hold a funded state and a check() helper that returns the
 * error, empty when valid; the tests feed it tables of cases that mostly break one rule at a time.
 * Changed objects are signed again unless the signature itself is under test, since a stale
 * signature would hide the rule meant to fail. The signature cache is tested alone, across threads
 * and inside both validators. The treasury functions are also called directly, without a block
 * around them.
 */
#include "chain/validation.h"

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <cmath>
#include <limits>
#include <thread>

#include "chain/signature_cache.h"
#include "chain/treasury.h"
#include "chain_test_util.h"
#include "core/genesis.h"
#include "crypto/address.h"
#include "utils/json.h"

namespace tessaron::chain {
namespace {

using namespace testing;
using core::Block;
using core::Transaction;
using core::TxType;

// --- transaction rules -------------------------------------------------------

class TxRules : public ::testing::Test {
 protected:
  // GoogleTest builds a new fixture for each test, so balances or accounts added in one test never
  // reach another.
  core::StateManager state;
  crypto::KeyPair alice = key(1);
  void SetUp() override { state.add_balance(alice.address(), kCoin); }
  // Returns the error text and also checks that the valid flag and the text agree, so a refusal
  // without a reason fails here. The default validator has neither an immune-system predicate nor
  // a signature cache.
  std::string check(const Transaction& tx, const TransactionValidator& v = TransactionValidator()) {
    ValidationResult r = v.validate(tx, state);
    EXPECT_EQ(r.valid, r.error.empty());
    return r.error;
  }
};

TEST_F(TxRules, EachRuleAndItsText) {
  Transaction tampered = signed_tx(alice, {.value = 1});
  // Changing the value after signing leaves a signature over the old value, which is what the
  // signature case needs.
  tampered.set_value(2);
  Transaction wrong_chain = signed_tx(alice, {});
  wrong_chain.set_chain_id(1);
  // Signing again makes the signature cover the new chain ID, so the chain rule is what refuses
  // it, not the signature rule.
  wrong_chain.sign(alice);
  struct Case {
    const char* name;
    Transaction tx;
    std::string error;
  };
  // Some cases also pin the order of rules: a value above the supply exceeds alice's one coin too,
  // yet the supply error must come first. The two data bytes add 20 gas, 21000 + 20 = 21020, so a
  // limit of 21019 is one short. The cost is value + price x limit, and at the largest int64 price
  // that product needs more than 64 bits. A gas limit of 600000 covers 131072 zero bytes, which
  // leaves the size bound to decide the last two cases.
  const Case cases[] = {
      {"valid", signed_tx(alice, {}), ""},
      {"signature", tampered, "Invalid signature"},
      {"chain id", wrong_chain, "Wrong chain ID: 1 (expected 420420)"},
      {"negative value", signed_tx(alice, {.value = -1}), "Negative transaction value"},
      {"above supply", signed_tx(alice, {.value = protocol::TOTAL_SUPPLY + 1}),
       "Transaction value 1000000000000000000000000001 exceeds total supply"},
      {"below intrinsic", signed_tx(alice, {.gas_limit = 20999}),
       "Gas limit 20999 below intrinsic gas 21000"},
      {"data counts", signed_tx(alice, {.data = bytes_of({0, 1}), .gas_limit = 21019}),
       "Gas limit 21019 below intrinsic gas 21020"},
      {"above block limit", signed_tx(alice, {.gas_limit = 30000001}),
       "Gas limit 30000001 exceeds block gas limit"},
      {"gas price", signed_tx(alice, {.gas_price = 0}), "Gas price 0 below minimum 1"},
      {"nonce", signed_tx(alice, {.nonce = 1}), "Invalid nonce: 1 (expected 0)"},
      {"balance", signed_tx(alice, {.value = kCoin}),
       "Insufficient balance: 1000000000000000000 < 1000000000000021000 (staked: 0)"},
      {"gas price at the int64 limit",
       signed_tx(alice, {.gas_price = std::numeric_limits<std::int64_t>::max()}),
       "Insufficient balance: 1000000000000000000 < 193690812773950291947000 (staked: 0)"},
      {"data at the bound", signed_tx(alice, {.data = Bytes(131072, 0), .gas_limit = 600000}), ""},
      {"data past the bound", signed_tx(alice, {.data = Bytes(131073, 0), .gas_limit = 600000}),
       "Transaction data too large: 131073 bytes"},
  };
  for (const Case& c : cases) EXPECT_EQ(check(c.tx), c.error) << c.name;
}

TEST_F(TxRules, TheFirstFailingRuleWins) {
  // Both the nonce and the chain ID are wrong here, and the chain ID has to be the one reported.
  Transaction tx = signed_tx(alice, {.nonce = 5});
  tx.set_chain_id(7);
  tx.sign(alice);
  EXPECT_EQ(check(tx), "Wrong chain ID: 7 (expected 420420)");
}

TEST_F(TxRules, SpendableExcludesStake) {
  crypto::KeyPair bob = key(2);
  core::Account a(bob.address().to_bytes());
  a.balance = 100;
  a.staked_amount = 60;
  state.set_account(bob.address(), a);
  // The text shows what can be spent, 100 - 60 = 40, and not the full balance of 100.
  EXPECT_EQ(check(signed_tx(bob, {})), "Insufficient balance: 40 < 21000 (staked: 60)");
}

TEST_F(TxRules, GasPriceBeyondInt64IsRefusedByTheReader) {
  utils::json::Value form = signed_tx(alice, {}).to_dict();
  // The price is 10^60. It must be refused while the form is read, because the field holds an
  // int64 and the validator would see only what was left after a conversion.
  form["gas_price"] = utils::json::Value(utils::parse_bigint("1" + std::string(60, '0')));
  EXPECT_THROW(Transaction::from_dict(form), std::invalid_argument);
}

TEST_F(TxRules, SystemTypesSkipTheSenderRules) {
  // This reward breaks the ordinary sender rules together: nonce 77, a sender without an account,
  // gas price 0, gas limit 5 and a signature of filler bytes. It passes because REWARD skips those
  // rules; whether a block may carry it is decided by the block rules.
  Transaction reward(TxType::REWARD, 77, Bytes(32, 9), Bytes(20, 3), 24 * kCoin, 0, 5, {},
                     Bytes(64, 0xee), 1750000000.0);
  EXPECT_EQ(check(reward), "");
  reward.set_chain_id(1);
  EXPECT_EQ(check(reward), "Wrong chain ID: 1 (expected 420420)");
  // GAME_REWARD is not exempt from the gas rules.
  EXPECT_EQ(check(reward_tx(Bytes(20, 3), 1, TxType::GAME_REWARD)),
            "Gas limit 0 below intrinsic gas 21000");
}

TEST_F(TxRules, BlockedSenderAndReadsThatStoreNothing) {
  const crypto::Address blocked = alice.address();
  // The predicate receives the sender's 20-byte address, not the public key the transaction
  // carries as its sender.
  TransactionValidator immune([&](const crypto::Address& a) { return a == blocked; });
  EXPECT_EQ(check(signed_tx(alice, {}), immune),
            "Sender " + utils::to_hex(blocked).substr(0, 16) + "... is blocked by immune system");
  EXPECT_EQ(check(signed_tx(alice, {})), "");  // no immune system, no blacklist rule
  // The count and root are taken before an unknown sender is validated. Its balance must read as 0
  // without an account being created, or merely checking a transaction would change the state
  // root.
  const std::size_t accounts = state.accounts().size();
  const Bytes root = state.compute_state_root();
  EXPECT_EQ(check(signed_tx(key(3), {})), "Insufficient balance: 0 < 21000 (staked: 0)");
  EXPECT_EQ(state.accounts().size(), accounts);
  EXPECT_EQ(state.compute_state_root(), root);
}

TEST_F(TxRules, CachedSignaturesVerifyOnce) {
  VerifiedSignatureCache cache(64);
  TransactionValidator v({}, &cache);
  Transaction tx = signed_tx(alice, {});
  EXPECT_EQ(check(tx, v), "");
  EXPECT_EQ(check(tx, v), "");
  EXPECT_EQ(cache.misses(), 1u);
  EXPECT_EQ(cache.hits(), 1u);
  // The forged copy keeps the hash and sender of the remembered transaction, so the cache has to
  // match on the signature as well.
  Transaction forged = tx;
  forged.set_signature(Bytes(64, 1));
  EXPECT_EQ(check(forged, v), "Invalid signature");
  EXPECT_EQ(cache.size(), 1u);  // failures are not kept
}

TEST(SignatureCache, BoundedOldestFirst) {
  VerifiedSignatureCache cache(32);
  for (int i = 0; i < 1000; ++i) {
    Bytes h(64, 0);
    // The index is spread over two bytes because 1000 does not fit in one: 0 and 256 differ in
    // h[1], so the 1000 hashes are distinct.
    h[0] = static_cast<std::uint8_t>(i);
    h[1] = static_cast<std::uint8_t>(i >> 8);
    cache.insert(h, Bytes(32, 1), Bytes(64, 2));
  }
  // The bound is loose: up to 16 entries above the requested 32 are accepted.
  EXPECT_LE(cache.size(), 32u + 16u);
  cache.insert(Bytes(63, 0), Bytes(32, 1), Bytes(64, 2));  // wrong length: ignored
  EXPECT_FALSE(cache.contains(Bytes(63, 0), Bytes(32, 1), Bytes(64, 2)));
  cache.clear();
  EXPECT_EQ(cache.size(), 0u);
}

TEST(SignatureCache, SharedByVerifyThreads) {
  std::vector<Transaction> txs;
  for (int i = 0; i < 64; ++i) txs.push_back(signed_tx(key(static_cast<std::uint8_t>(i + 1)), {}));
  // Records are read by one thread at a time: the threads share plain bytes.
  std::vector<std::array<Bytes, 4>> items;
  // The order is the argument order of verify(): hash, public key, signature, signed bytes.
  for (const auto& tx : txs)
    items.push_back({tx.tx_hash(), tx.sender(), tx.signature(), tx.signing_data()});
  VerifiedSignatureCache cache(1024);
  std::atomic<int> ok{0};
  std::vector<std::thread> workers;
  for (int w = 0; w < 4; ++w) {
    workers.emplace_back([&] {
      for (int round = 0; round < 3; ++round) {
        for (const auto& it : items) ok += cache.verify(it[0], it[1], it[2], it[3]);
      }
    });
  }
  // Joining comes first, so the totals below are read after the last worker has finished.
  for (auto& t : workers) t.join();
  EXPECT_EQ(ok.load(), 4 * 3 * 64);
  EXPECT_EQ(cache.size(), 64u);
  EXPECT_EQ(cache.hits() + cache.misses(), 4u * 3 * 64);
  // A thread can miss an item only in its first round, since by the second it has stored the
  // result itself and 1024 entries leave room for 64. That allows at most 4 x 64 = 256 misses out
  // of 768 calls, so at least 512 are hits.
  EXPECT_GE(cache.hits(), 4u * 3 * 64 - 4 * 64);
}

// --- block rules -------------------------------------------------------------

class BlockRules : public ::testing::Test {
 protected:
  crypto::KeyPair founder = key(40);
  crypto::KeyPair proposer = key(41);
  crypto::KeyPair alice = key(1);
  core::StateManager state;
  // Member order matters from here on: genesis needs founder, and the validator's options read
  // genesis and founder, so those must be declared, and thus built, first.
  Block genesis = core::create_genesis_block(founder);
  // The validator reads this through the captured this pointer at each clock call, so the tests
  // see a fixed time and not the machine's clock.
  double network_now = 1750000100.0;
  BlockValidator validator{BlockValidatorOptions{
      genesis.hash(), crypto::PublicKey::from_bytes(founder.public_key_bytes()),
      [this] { return network_now; }, nullptr}};

  void SetUp() override {
    state.add_balance(alice.address(), kCoin);
    state.add_balance(crypto::TEAM_ADDRESS, protocol::TEAM_ALLOCATION);
    // The community pool holds exactly 1000 coins, which makes 1001 the amount that overdraws it.
    state.add_balance(crypto::COMMUNITY_POOL_ADDRESS, 1000 * kCoin);
  }

  // Builds a block that fits its parent and is finalized by the proposer. The default time lies
  // after genesis and 88 s before network_now, so neither time rule interferes. Height and parent
  // hash come from the parent passed in, which lets a test edit a copy of genesis to reach a
  // distant height.
  Block child(const Block& parent, std::vector<Transaction> txs, double t = 1750000012.0) {
    core::BlockHeader h;
    h.set_height(parent.height() + 1);
    h.set_timestamp(t);
    h.set_previous_hash(parent.hash());
    Block b(std::move(h), std::move(txs));
    b.finalize(proposer);
    return b;
  }
  // The exact reward for the height plus an offset, so a case can miss the right amount by a
  // single unit.
  Transaction reward(std::int64_t height, BigInt extra = 0) {
    return reward_tx(proposer.address(), RewardCalculator().get_block_reward(height) + extra);
  }
  // The wallet to draw from is named in the data field, while the sender is the signer's key.
  // Passing another signer, wallet or nonce therefore breaks one rule and leaves the signature
  // valid.
  Transaction treasury(const crypto::KeyPair& signer, std::int64_t nonce, std::string_view wallet,
                       BigInt value) {
    Transaction tx(TxType::AI_TREASURY, nonce, signer.public_key_bytes(), Bytes(20, 0x99),
                   std::move(value), 0, 0, treasury_transaction_data(wallet), {}, 1750000001.0);
    tx.sign(signer);
    return tx;
  }
  std::string check(const Block& b, const Block* parent) {
    ValidationResult r = validator.validate(b, parent, state);
    EXPECT_EQ(r.valid, r.error.empty());
    return r.error;
  }
};

TEST_F(BlockRules, Genesis) {
  EXPECT_EQ(check(genesis, nullptr), "");
  // Another founder key gives another genesis block, so its hash cannot match the expected one.
  Block other = core::create_genesis_block(key(43));
  EXPECT_EQ(check(other, nullptr),
            "Genesis hash mismatch: got " + utils::to_hex(other.hash()).substr(0, 32) + "...");
  Block high = genesis;
  // With no parent the block is judged as a genesis block, and its height is then refused before
  // its hash is compared.
  high.header.set_height(3);
  EXPECT_EQ(check(high, nullptr), "Non-zero genesis height");
  // Without an expected hash any genesis passes.
  BlockValidator open_network;
  EXPECT_TRUE(open_network.validate(other, nullptr, state));
}

TEST_F(BlockRules, HeaderRulesInOrder) {
  const Block good = child(genesis, {reward(1)});
  EXPECT_EQ(check(good, &genesis), "");

  // Signs again after the change, so the edited field is what fails and not the signature.
  // finalize() is not repeated, so a changed transactions root stays wrong.
  auto with = [&](auto change) {
    Block b = child(genesis, {reward(1)});
    change(b.header);
    b.header.sign(proposer);
    return b;
  };
  struct Case {
    const char* name;
    Block block;
    std::string error;
  };
  const double inf = std::numeric_limits<double>::infinity();
  // The non-finite times need a rule of their own: NaN compares false with everything and could
  // slip through a range test, and -inf must not be reported as merely not increasing. Both limits
  // are inclusive: 1750000100 + 15.0 s passes, as do gas limits of exactly 15000000 and 60000000.
  // The time in the error text is cut to whole seconds, so 1750000115.1 prints as 1750000115.
  const Case cases[] = {
      {"version", with([](core::BlockHeader& h) { h.set_version(2); }), "Invalid block version: 2"},
      {"height", with([](core::BlockHeader& h) { h.set_height(2); }),
       "Invalid height: 2 (expected 1)"},
      {"parent", with([](core::BlockHeader& h) { h.set_previous_hash(Bytes(64, 1)); }),
       "Parent hash mismatch"},
      {"same time",
       with([&](core::BlockHeader& h) { h.set_timestamp(genesis.header.timestamp()); }),
       "Timestamp not increasing"},
      {"+inf", with([&](core::BlockHeader& h) { h.set_timestamp(inf); }),
       "Invalid block timestamp"},
      {"-inf", with([&](core::BlockHeader& h) { h.set_timestamp(-inf); }),
       "Invalid block timestamp"},
      {"NaN", with([&](core::BlockHeader& h) { h.set_timestamp(std::nan("")); }),
       "Invalid block timestamp"},
      {"15.0 s ahead", with([](core::BlockHeader& h) { h.set_timestamp(1750000115.0); }), ""},
      {"15.1 s ahead", with([](core::BlockHeader& h) { h.set_timestamp(1750000115.1); }),
       "Block timestamp 1750000115 is 15.1s in the future (limit: 15.0s)"},
      {"gas limit at the minimum", with([](core::BlockHeader& h) { h.set_gas_limit(15000000); }),
       ""},
      {"gas limit at the maximum", with([](core::BlockHeader& h) { h.set_gas_limit(60000000); }),
       ""},
      {"gas limit below", with([](core::BlockHeader& h) { h.set_gas_limit(14999999); }),
       "Gas limit 14999999 below minimum 15000000"},
      {"gas limit above", with([](core::BlockHeader& h) { h.set_gas_limit(60000001); }),
       "Gas limit 60000001 exceeds maximum 60000000"},
      {"transactions root",
       with([](core::BlockHeader& h) { h.set_transactions_root(Bytes(64, 0)); }),
       "Transactions root mismatch"},
  };
  for (const Case& c : cases) EXPECT_EQ(check(c.block, &genesis), c.error) << c.name;

  Block forged = good;
  Bytes sig = forged.header.validator_signature();
  // One flipped bit is enough, and the header is not signed again, so the rest of the block stays
  // valid.
  sig[5] ^= 1;
  forged.header.set_validator_signature(sig);
  EXPECT_EQ(check(forged, &genesis), "Invalid block signature");
  Block unsigned_block = good;
  unsigned_block.header.set_validator_signature({});
  EXPECT_EQ(check(unsigned_block, &genesis), "Invalid block signature");
}

TEST_F(BlockRules, HeaderSignatureVerifiedOnceThroughTheCache) {
  VerifiedSignatureCache cache(64);
  BlockValidator cached{BlockValidatorOptions{
      genesis.hash(), crypto::PublicKey::from_bytes(founder.public_key_bytes()),
      [this] { return network_now; }, &cache}};
  const Block good = child(genesis, {reward(1)});
  // Checked on receipt, then by the import: one verification.
  EXPECT_TRUE(cache.verify(good.header));
  // The validator shares the cache, so this is the one hit; the miss came from the check on
  // receipt.
  EXPECT_EQ(cached.validate(good, &genesis, state).error, "");
  EXPECT_EQ(cache.misses(), 1u);
  EXPECT_EQ(cache.hits(), 1u);

  // A remembered signature vouches for those bytes only.
  auto changed = [&](auto change) {
    Block b = good;
    change(b.header);
    return b;
  };
  struct Case {
    const char* name;
    Block block;
  };
  // The cases alter in turn the signature, the signed content and the key. If the cache left one
  // of them out of its lookup, that case would wrongly be accepted as already verified.
  const Case cases[] = {
      {"flipped signature byte", changed([](core::BlockHeader& h) {
         Bytes sig = h.validator_signature();
         sig[5] ^= 1;
         h.set_validator_signature(sig);
       })},
      {"field changed after signing",
       changed([](core::BlockHeader& h) { h.set_gas_limit(h.gas_limit() + 1); })},
      {"other proposer key",
       changed([&](core::BlockHeader& h) { h.set_validator_pubkey(alice.public_key_bytes()); })},
      {"short signature", changed([](core::BlockHeader& h) {
         h.set_validator_signature({1, 2});
       })},
  };
  for (const Case& c : cases) {
    EXPECT_FALSE(cache.verify(c.block.header)) << c.name;
    EXPECT_EQ(cached.validate(c.block, &genesis, state).error, "Invalid block signature") << c.name;
  }
  EXPECT_EQ(cache.size(), 1u);  // failures are not kept
}

TEST_F(BlockRules, SystemTransactions) {
  // The amount is right for height 1, so the recipient is the only thing wrong.
  Transaction other_recipient = reward_tx(Bytes(20, 5), RewardCalculator().get_block_reward(1));
  struct Case {
    const char* name;
    std::vector<Transaction> txs;
    std::string error;
  };
  // A reward is optional, but if present it must stand at index 0, pay the proposer and match the
  // schedule to the unit. The last case puts the treasury transaction where one is allowed, at
  // index 1, so it is refused for its signer and not its position.
  const Case cases[] = {
      {"no reward at all", {signed_tx(alice, {})}, ""},
      {"reward then transfer", {reward(1), signed_tx(alice, {})}, ""},
      {"one unit more",
       {reward(1, 1)},
       "Invalid block reward: 24000000000000000001 (expected 24000000000000000000)"},
      {"another recipient", {other_recipient}, "Block reward recipient mismatch"},
      {"second reward", {reward(1), reward(1)}, "Unexpected system transaction at index 1"},
      {"reward not first",
       {signed_tx(alice, {}), reward(1)},
       "Unexpected system transaction at index 1"},
      {"game reward",
       {reward_tx(proposer.address(), 1, TxType::GAME_REWARD)},
       "Unexpected system transaction at index 0"},
      {"unsigned treasury",
       {reward(1), reward_tx(Bytes(20, 9), 5, TxType::AI_TREASURY)},
       "Invalid treasury transaction: Signer is not the founder"},
  };
  for (const Case& c : cases) EXPECT_EQ(check(child(genesis, c.txs), &genesis), c.error) << c.name;

  // From 64 halvings on a block carries no reward at all.
  Block late_parent = genesis;
  // The child's height is 168192000 = 64 x 2628000, where the reward ends. A reward transaction is
  // refused there even with value 0, while an empty block is valid.
  late_parent.header.set_height(168191999);
  EXPECT_EQ(check(child(late_parent, {reward_tx(proposer.address(), 0)}), &late_parent),
            "Unexpected system transaction at index 0");
  EXPECT_EQ(check(child(late_parent, {}), &late_parent), "");
}

TEST_F(BlockRules, FounderSignedTreasuryTransactions) {
  struct Case {
    const char* name;
    std::int64_t parent_height;
    std::vector<Transaction> txs;
    std::string error;
  };
  const BigInt month = protocol::TEAM_MONTHLY_RELEASE;
  // A block may hold one treasury transaction, at index 0 or directly after the reward. The
  // vesting cases depend on the block's own height, one above the parent: 215999 unlocks nothing,
  // 216000 the first month. A correctly signed second one is refused by position alone.
  const Case cases[] = {
      {"after the reward", 0, {reward(1), treasury(founder, 0, "community", kCoin)}, ""},
      {"first without a reward", 0, {treasury(founder, 0, "community", kCoin)}, ""},
      {"another signer",
       0,
       {reward(1), treasury(key(44), 0, "community", kCoin)},
       "Invalid treasury transaction: Signer is not the founder"},
      {"replayed nonce",
       0,
       {reward(1), treasury(founder, 1, "community", kCoin)},
       "Invalid treasury transaction: Invalid nonce: 1 (expected 0)"},
      {"unknown wallet",
       0,
       {reward(1), treasury(founder, 0, "vault", kCoin)},
       "Invalid treasury transaction: Unknown wallet: vault"},
      {"over the balance",
       0,
       {reward(1), treasury(founder, 0, "community", 1001 * kCoin)},
       "Invalid treasury transaction: Insufficient balance"},
      {"zero",
       0,
       {reward(1), treasury(founder, 0, "community", 0)},
       "Invalid treasury transaction: Amount must be positive"},
      {"team before vesting",
       215998,
       {treasury(founder, 0, "team", 1)},
       "Invalid treasury transaction: Vesting limit: only 0 available"},
      {"team, one month", 215999, {treasury(founder, 0, "team", month)}, ""},
      {"team, one unit more",
       215999,
       {treasury(founder, 0, "team", month + 1)},
       "Invalid treasury transaction: Vesting limit: only 1041666666666666666666666 available"},
      {"two in a block",
       0,
       {reward(1), treasury(founder, 0, "community", 1), treasury(founder, 1, "community", 1)},
       "Unexpected system transaction at index 2"},
      {"not next to the reward",
       0,
       {reward(1), signed_tx(alice, {}), treasury(founder, 0, "community", 1)},
       "Unexpected system transaction at index 2"},
  };
  for (const Case& c : cases) {
    Block parent = genesis;
    parent.header.set_height(c.parent_height);
    std::vector<Transaction> txs = c.txs;
    // The reward depends on the height, so it is added here for the cases at a distant height.
    // Cases on genesis are left as written, since one of them tests a treasury transaction
    // standing first. The list is copied because the case is const.
    if (c.parent_height > 0 && txs[0].tx_type() != TxType::REWARD) {
      txs.insert(txs.begin(), reward(c.parent_height + 1));
    }
    EXPECT_EQ(check(child(parent, txs), &parent), c.error) << c.name;
  }
  // A node without the founder key setting accepts no treasury transaction.
  BlockValidator no_founder{BlockValidatorOptions{genesis.hash(), std::nullopt, {}, nullptr}};
  // Without a founder key the transaction is refused as an unexpected type, before its signer or
  // amount matters.
  ValidationResult r = no_founder.validate(
      child(genesis, {reward(1), treasury(founder, 0, "community", 1)}), &genesis, state);
  EXPECT_EQ(r.error, "Unexpected system transaction at index 1");
}

TEST_F(BlockRules, TransactionsAgainstThePreBlockState) {
  Transaction first = signed_tx(alice, {});
  // Nonce 1 would be right once the first transaction had run, but validation does not advance the
  // state between transactions, so the nonce expected is still 0.
  Transaction next = signed_tx(alice, {.nonce = 1});
  // Nonce 0 fits the state before the block, so this one passes the transaction rules and is
  // caught as a second use of the sender.
  Transaction same_nonce = signed_tx(alice, {.value = 1});
  const std::string id = next.tx_hash_hex().substr(0, 16);
  // The 16 characters include the 0x prefix, which leaves 14 hex digits of the hash in the error
  // text.
  ASSERT_EQ(id.size(), 16u);
  EXPECT_EQ(id.substr(0, 2), "0x");
  EXPECT_EQ(check(child(genesis, {reward(1), first, next}), &genesis),
            "Invalid TX " + id + ": Invalid nonce: 1 (expected 0)");
  EXPECT_EQ(check(child(genesis, {reward(1), first, same_nonce}), &genesis),
            "Invalid TX " + same_nonce.tx_hash_hex().substr(0, 16) + ": Duplicate sender " +
                utils::to_hex(alice.address()).substr(0, 16) + "... in block");
  // A founder transfer beside the founder's treasury transaction is a second use of its nonce.
  state.add_balance(founder.address(), kCoin);
  // The founder was given a coin so that this transfer can pay its gas; otherwise the balance
  // error could hide the duplicate.
  Transaction founder_transfer = signed_tx(founder, {});
  EXPECT_EQ(
      check(child(genesis, {reward(1), treasury(founder, 0, "community", 1), founder_transfer}),
            &genesis),
      "Invalid TX " + founder_transfer.tx_hash_hex().substr(0, 16) + ": Duplicate sender " +
          utils::to_hex(founder.address()).substr(0, 16) + "... in block");
}

// --- treasury rules ------------------------------------------------------------

TEST(Treasury, TeamVesting) {
  struct Case {
    std::int64_t height;
    const char* unlocked;
  };
  // A month is 216000 blocks and the count stops at 48, reached at height 10368000. The total is
  // 48 times the monthly amount, which is itself rounded down, so it ends in 68 and not in a round
  // number. The int64 maximum shows that the cap holds for any later height.
  const Case cases[] = {{0, "0"},
                        {215999, "0"},
                        {216000, "1041666666666666666666666"},
                        {10368000, "49999999999999999999999968"},
                        {std::numeric_limits<std::int64_t>::max(), "49999999999999999999999968"}};
  for (const Case& c : cases) EXPECT_EQ(team_vesting_unlocked(c.height), BigInt(c.unlocked));
  const BigInt month = protocol::TEAM_MONTHLY_RELEASE;
  EXPECT_EQ(team_vesting_available(216000, protocol::TEAM_ALLOCATION), month);
  // What has already left the wallet counts against the unlocked sum: 5 units gone leave month -
  // 5.
  EXPECT_EQ(team_vesting_available(216000, protocol::TEAM_ALLOCATION - 5), month - 5);
  // More has gone than was unlocked, so the result is held at 0 instead of going to -5.
  EXPECT_EQ(team_vesting_available(216000, protocol::TEAM_ALLOCATION - month - 5), 0);
}

TEST(Treasury, MovementChecksInOrder) {
  core::StateManager state;
  state.add_balance(crypto::TEAM_ADDRESS, protocol::TEAM_ALLOCATION);
  const BigInt month = protocol::TEAM_MONTHLY_RELEASE;
  EXPECT_EQ(check_treasury_movement("x", 1, 216000, state), "Unknown wallet: x");
  EXPECT_EQ(check_treasury_movement("team", month + 1, 216000, state),
            "Vesting limit: only 1041666666666666666666666 available");
  EXPECT_EQ(check_treasury_movement("team", month, 216000, state), "");
  // The last argument is taken off what is available: with a full month there, even one more unit
  // is over the limit.
  EXPECT_EQ(check_treasury_movement("team", 1, 216000, state, month),
            "Vesting limit: only 0 available");
  EXPECT_EQ(check_treasury_movement("security", 1, 0, state), "Insufficient balance");
  EXPECT_EQ(check_treasury_movement("team", 0, 216000, state), "Amount must be positive");
  // A negative amount lies below any upper limit, so without its own rule it would pass the
  // vesting and balance comparisons.
  EXPECT_EQ(check_treasury_movement("team", -5, 216000, state), "Amount must be positive");
  EXPECT_EQ(treasury_wallet_from_data(treasury_transaction_data("team")), "team");
  // The exact bytes matter, including the space after the colon, because the data is part of what
  // gets signed.
  EXPECT_EQ(utils::to_hex(treasury_transaction_data("team")),
            utils::to_hex(text_bytes(R"({"wallet": "team"})")));
  EXPECT_FALSE(treasury_wallet_from_data(text_bytes("{\"wallet\": 3}")));
  // A wallet that is not a string and bytes that are not JSON both give an empty result instead of
  // an exception.
  EXPECT_FALSE(treasury_wallet_from_data(bytes_of({0xff})));
}

}  // namespace
}  // namespace tessaron::chain
