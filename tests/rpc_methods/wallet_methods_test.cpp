// Trust, sponsor, wallet, fee and light-client methods through the server.

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "core/sponsors.h"
#include "rpc_methods/history_reply.h"
#include "utils/encoding.h"
#include "wallet/smart_account.h"
#include "wallet/tx_history.h"
#include "world.h"

namespace tessaron::rpc_methods {
namespace {

namespace json = utils::json;
using testing::kAdmin;
using testing::result_of;
using testing::rpc_call;
using testing::World;

TEST(WalletMethodsTest, FixedAnswersAndRefusals) {
  World w;
  w.start();
  struct Case {
    std::string method;
    json::Value params;
    json::Value result;
  };
  const std::string a = "0x" + std::string(40, '4');
  // Missing parameters are answered in the method's own way: null, an empty array or an object
  // with an error text. These are all ordinary results, not JSON-RPC errors, so result_of can read
  // them.
  const Case cases[] = {
      {"tessaron_hasPQKey", json::Array{}, json::Object{{"has_key", false}}},
      {"tessaron_getTrustScore", json::Array{}, json::Value()},
      {"tessaron_getTrustProfile", json::Array{}, json::Value()},
      {"tessaron_registerPaymaster", json::Array{},
       json::Object{{"error", "Sponsor address required"}}},
      {"tessaron_createSmartWallet", json::Array{a},
       json::Object{{"error", "Address and owner key required"}}},
      {"tessaron_getMerkleProof", json::Array{}, json::Value()},
      {"tessaron_getMerkleProof", json::Array{1},
       json::Object{{"status", "available"}, {"note", "SPV light client support enabled"}}},
      {"tessaron_verifyMerkleProof", json::Array{},
       json::Object{{"valid", false}, {"error", "No proof provided"}}},
      {"tessaron_getCheckpoint", json::Array{}, json::Value()},
      {"tessaron_getAddressHistory", json::Array{}, json::Array{}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method);
    // The admin header goes with every call, so one loop can cover methods whatever access level
    // they ask for.
    EXPECT_EQ(result_of(rpc_call(w.port(), c.method, c.params, 1, kAdmin)), c.result);
  }
  // An unseen address's trust reads as a fresh profile and stores nothing.
  const json::Value score = result_of(rpc_call(w.port(), "tessaron_getTrustScore", json::Array{a}));
  EXPECT_EQ(*score.find("address"), a);
  EXPECT_EQ(*score.find("score"), 0);
  // Counting profiles after the score look-up shows that reading an unknown address did not create
  // one.
  EXPECT_EQ(*result_of(rpc_call(w.port(), "tessaron_getTrustStats", json::Array{}))
                 .find("total_profiles"),
            0);
  EXPECT_EQ(result_of(rpc_call(w.port(), "tessaron_hasPQKey", json::Array{a})),
            (json::Object{{"address", a}, {"has_pq_key", false}}));
  // A proof with fewer directions than siblings cannot be folded.
  const auto hex = [](std::uint8_t b) { return utils::to_hex(utils::Bytes(64, b)); };
  // Folding needs to know for each sibling on which side it stands. Here there are two siblings
  // and one direction, so the reply must be valid false with an error text, still delivered as a
  // result.
  const json::Value proof = json::Object{{"tx_hash", hex(1)},
                                         {"block_hash", hex(2)},
                                         {"block_height", 0},
                                         {"proof_hashes", json::Array{hex(3), hex(4)}},
                                         {"proof_directions", json::Array{true}},
                                         {"tx_index", 0},
                                         {"transactions_root", hex(5)}};
  const json::Value folded =
      result_of(rpc_call(w.port(), "tessaron_verifyMerkleProof", json::Array{proof}));
  EXPECT_EQ(*folded.find("valid"), false);
  EXPECT_TRUE(folded.find("error") != nullptr && folded.find("error")->is_string());
  // Checkpoint 0 is made with the genesis.
  EXPECT_TRUE(result_of(rpc_call(w.port(), "tessaron_getCheckpoint", json::Array{0})).is_object());
  EXPECT_TRUE(
      result_of(rpc_call(w.port(), "tessaron_getLatestCheckpoint", json::Array{})).is_object());
}

// Sponsor registration and smart-wallet creation take no credential: each
// registry stops at its cap.
TEST(WalletMethodsTest, RegistriesStopAtTheirCaps) {
  World w;
  // These references point into the chain's own components, so filling them here changes what the
  // server will answer from. It is done before start(), while no server thread exists.
  core::PaymasterRegistry& sponsors = *w.chain->component<core::PaymasterRegistry>();
  wallet::SmartWalletRegistry& wallets = *w.chain->component<wallet::SmartWalletRegistry>();
  const auto address = [](std::uint32_t i) {
    utils::Bytes b(20, 0x3c);
    // Writes i into the last four bytes, highest byte first, over a fixed 0x3c filling. For i =
    // 258 they become 00 00 01 02, so every i gives a different address.
    for (int k = 0; k < 4; ++k) b[16 + k] = static_cast<std::uint8_t>(i >> (8 * (3 - k)));
    return *crypto::Address::from_bytes(b);
  };
  // The loop ends on the registry's size and not on i, so it stops exactly when the cap is
  // reached.
  for (std::uint32_t i = 1; sponsors.size() < core::PaymasterRegistry::kMaxSponsors; ++i) {
    sponsors.register_sponsor(address(i));
  }
  for (std::uint32_t i = 1; wallets.size() < wallet::SmartWalletRegistry::kMaxWallets; ++i) {
    wallets.create(address(i), utils::Bytes(32, 1));
  }
  w.start();
  // Forty 'e' digits cannot equal an address made above, since those begin with 0x3c. Both calls
  // therefore ask for a new entry.
  const std::string fresh = "0x" + std::string(40, 'e');
  EXPECT_EQ(result_of(rpc_call(w.port(), "tessaron_registerPaymaster", json::Array{fresh})),
            (json::Object{{"error", "Paymaster limit reached"}}));
  EXPECT_EQ(result_of(rpc_call(w.port(), "tessaron_createSmartWallet",
                               json::Array{fresh, "0x" + std::string(64, 'a')})),
            (json::Object{{"error", "Smart wallet limit reached"}}));
  // A registered one is still answered unchanged.
  const std::string first = "0x" + address(1).to_hex();
  // The sponsor was registered above without a balance. Registering it again with 9 must return
  // the existing entry, still at 0, even though the registry is full.
  EXPECT_EQ(*result_of(rpc_call(w.port(), "tessaron_registerPaymaster", json::Array{first, 9}))
                 .find("balance"),
            0);
  EXPECT_EQ(sponsors.size(), core::PaymasterRegistry::kMaxSponsors);
  EXPECT_EQ(wallets.size(), wallet::SmartWalletRegistry::kMaxWallets);
}

TEST(WalletMethodsTest, HdWalletsOnTheNode) {
  World w;
  w.start();
  // Thirteen is not an accepted word count. The refusal arrives as an error field inside the
  // result, which is why result_of does not throw here.
  const json::Value bad =
      result_of(rpc_call(w.port(), "tessaron_hdCreateWallet", json::Array{13}, 1, kAdmin));
  EXPECT_TRUE(bad.find("error") != nullptr);
  const json::Value made =
      result_of(rpc_call(w.port(), "tessaron_hdCreateWallet", json::Array{12}, 1, kAdmin));
  const std::string mnemonic = made.find("mnemonic")->as_string();
  // Words are separated by single spaces, so twelve words contain eleven of them.
  EXPECT_EQ(std::count(mnemonic.begin(), mnemonic.end(), ' '), 11);
  EXPECT_EQ(*made.find("path"), "m/44'/420420'/0'/0/0");
  // Deriving at 0, 0 from the returned mnemonic must give the wallet's first address again, on the
  // same path. This shows that the words alone are enough to recover it.
  const json::Value derived = result_of(
      rpc_call(w.port(), "tessaron_hdDeriveAddress", json::Array{mnemonic, 0, 0}, 1, kAdmin));
  EXPECT_EQ(*derived.find("address"), *made.find("first_address"));
  EXPECT_EQ(*derived.find("path"), "m/44'/420420'/0'/0/0");
  // The same mnemonic with 100 as the first number is refused, again with an error inside the
  // result.
  const json::Value far = result_of(
      rpc_call(w.port(), "tessaron_hdDeriveAddress", json::Array{mnemonic, 100, 0}, 1, kAdmin));
  EXPECT_TRUE(far.find("error") != nullptr);
  // ADMIN: refused without the key.
  EXPECT_TRUE(rpc_call(w.port(), "tessaron_hdCreateWallet", json::Array{12}).find("error"));
}

TEST(WalletMethodsTest, HistoryAndFeesFromTheBlocks) {
  // A world without a genesis has no blocks, so the fee history is an empty array and not an
  // error.
  World w(false);
  w.start();
  EXPECT_EQ(result_of(rpc_call(w.port(), "tessaron_getFeeHistory", json::Array{})), json::Array{});
  // Joins the server thread before the second world is used. The destructor calls stop() again
  // later, which returns at once because the server is already gone.
  w.stop();

  World c;
  const crypto::KeyPair& to = test_support::funded_key(5);
  const core::Transaction tx = c.signed_tx(6, core::TxType::TRANSFER, to.address().to_bytes(), 777);
  const core::Block b = c.produce({tx});
  // One candidate went in and two transactions are in the block, as making a block adds one of its
  // own. The history below must show the transfer alone, since the other does not concern this
  // address.
  ASSERT_EQ(b.transactions.size(), 2u);
  c.start();
  const json::Value history = result_of(
      rpc_call(c.port(), "tessaron_getAddressHistory", json::Array{to.address().to_hex(), 5}));
  ASSERT_EQ(history.as_array().size(), 1u);
  const json::Object& entry = history.as_array()[0].as_object();
  std::vector<std::string> keys;
  for (const auto& [k, v] : entry) keys.push_back(k);
  // Compares the keys as a list, so the order of the fields in the reply is checked as well as
  // their names.
  EXPECT_EQ(keys, (std::vector<std::string>{"tx_hash", "type", "direction", "counterparty", "value",
                                            "block_height", "status"}));
  EXPECT_EQ(*entry.find("tx_hash"), utils::to_hex(tx.tx_hash()));
  EXPECT_EQ(*entry.find("type"), "transfer");
  EXPECT_EQ(*entry.find("direction"), "received");
  // Account 6 signed the transfer, so it is the counterparty seen from the recipient. The reply
  // writes it with "0x" although the query was sent without it.
  EXPECT_EQ(*entry.find("counterparty"), "0x" + test_support::funded_key(6).address().to_hex());
  EXPECT_EQ(*entry.find("value"), 777);
  EXPECT_EQ(*entry.find("block_height"), 1);
  EXPECT_EQ(*entry.find("status"), "confirmed");
  const json::Value fees = result_of(rpc_call(c.port(), "tessaron_getFeeHistory", json::Array{5}));
  // Five entries were asked for, but the chain holds just the genesis and block 1.
  EXPECT_EQ(fees.as_array().size(), 2u);
  const json::Value oracle = result_of(rpc_call(c.port(), "tessaron_getGasOracle", json::Array{}));
  EXPECT_TRUE(oracle.find("suggestion") != nullptr && oracle.find("stats") != nullptr);
}

// The history as the plain scan gives it: every transaction of the head and
// the 200 blocks before it recorded in the tracker.
json::Value scanned_history(chain::Blockchain& chain, const std::string& text, std::int64_t limit) {
  // Removes a lower-case "0x" and nothing else; text starting with "0X" goes to the tracker as it
  // stands. Both "" and "0x" end up as the empty text.
  const std::string address = text.substr(0, 2) == "0x" ? text.substr(2) : text;
  wallet::TxHistoryTracker tracker;
  // The address is watched before any block is read, because the tracker is filled by the calls to
  // record_transaction that follow.
  tracker.watch_address(std::string_view(address));
  const std::int64_t head = chain.height();
  // Both ends are included, so a long chain gives 201 blocks: with the head at 215 the scan covers
  // 15 to 215. On a chain shorter than the window the start is held at 0.
  for (std::int64_t h = std::max<std::int64_t>(0, head - 200); h <= head; ++h) {
    const std::optional<core::Block> b = chain.get_block(h);
    // The block is used without a check, so every height from the start of the window to the head
    // must be present in the chain.
    for (const core::Transaction& tx : b->transactions) {
      tracker.record_transaction(tx, h, tx.timestamp().seconds(), "confirmed");
    }
  }
  json::Array out;
  for (const wallet::TxHistoryEntry& e :
       tracker.get_history(std::string_view(address), std::nullopt, std::nullopt, limit)) {
    out.push_back(history_entry_reply(e));
  }
  return out;
}

// Random transfers among the funded accounts, a few fresh addresses and
// themselves, on a chain longer than the window (the oldest blocks fall out).
TEST(WalletMethodsTest, HistoryThroughTheIndexesEqualsThePlainScan) {
  // Fixed seeds let a failing chain be built again, and the trace names the seed in use.
  for (const std::uint32_t seed : {7u, 1234u}) {
    SCOPED_TRACE(seed);
    std::mt19937 rng(seed);
    World w;
    std::vector<utils::Bytes> recipients;
    for (int i = 0; i < 10; ++i)
      recipients.push_back(test_support::funded_key(i).address().to_bytes());
    // Three addresses that no funded account owns, made of repeated bytes 1, 2 and 3. They can
    // receive but never send, so their histories hold incoming transfers alone.
    for (std::uint8_t i = 1; i <= 3; ++i) recipients.push_back(utils::Bytes(20, i));
    std::int64_t sent = 0;
    for (int height = 1; height <= 215; ++height) {
      // Busy blocks on both sides of the window's lower edge (height 15) and
      // at its top, quiet ones between.
      const bool busy = height <= 20 || height > 195 || rng() % 8 == 0;
      std::vector<core::Transaction> txs;
      if (busy) {
        // signed_tx takes the sender's committed nonce, which does not move until the block is
        // made. Shuffling distinct accounts and keeping the first one to five prevents two
        // transactions of one block from sharing a sender and nonce.
        std::vector<int> senders{0, 1, 2, 3, 4, 5, 6, 7, 8, 9};
        std::shuffle(senders.begin(), senders.end(), rng);
        senders.resize(1 + rng() % 5);
        for (int from : senders) {
          // About one transfer in five goes back to its sender, and the random pick in the other
          // branch can also hit the sender. Such a transaction touches one address from both sides
          // and must be listed the same way by both methods.
          utils::Bytes to = rng() % 5 == 0 ? test_support::funded_key(from).address().to_bytes()
                                           : recipients[rng() % recipients.size()];
          txs.push_back(w.signed_tx(from, core::TxType::TRANSFER, std::move(to), 1 + rng() % 1000));
        }
      }
      // Counts what the blocks contain, including the transactions added by block making, and not
      // just the transfers created here.
      sent += static_cast<std::int64_t>(w.produce(std::move(txs)).transactions.size());
    }
    ASSERT_GT(sent, 300);
    w.start();
    std::vector<std::string> queries;
    for (const utils::Bytes& r : recipients) queries.push_back(utils::to_hex(r));
    // The remaining queries try other spellings: a "0x" prefix, an all upper-case text with "0X",
    // a public key in place of an address, and two texts that hold no address at all. The server
    // must treat each as the scan does.
    queries.push_back("0x" + utils::to_hex(recipients[2]));
    std::string upper = "0X" + utils::to_hex(recipients[3]);
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    queries.push_back(upper);
    queries.push_back(utils::to_hex(test_support::funded_key(4).public_key_bytes()));
    queries.push_back("");
    queries.push_back("0x");
    int full = 0;  // answers cut at their limit
    for (const std::string& q : queries) {
      for (const std::int64_t limit : {1, 3, 20, 100000}) {
        SCOPED_TRACE(q + " " + std::to_string(limit));
        const json::Value got =
            result_of(rpc_call(w.port(), "tessaron_getAddressHistory", json::Array{q, limit}));
        if (got.as_array().size() == static_cast<std::size_t>(std::min<std::int64_t>(limit, 20))) {
          ++full;
        }
        // The reply is fetched first and the scan then runs on the server's loop, so the chain is
        // not read from two threads at once. Making the call inside on_loop would block the loop
        // that has to answer it.
        EXPECT_EQ(got, w.on_loop([&] {
          // The largest query limit, 100000, is lowered to 10000 for the scan to match the bound
          // expected of the method.
          return scanned_history(*w.chain, q, std::min<std::int64_t>(limit, 10000));
        }));
      }
    }
    // Guards against an empty comparison: if most answers were short or empty, equality with the
    // scan would say little about limits and order.
    EXPECT_GT(full, 20);
  }
}

}  // namespace
}  // namespace tessaron::rpc_methods
