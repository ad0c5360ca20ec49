// The Ethereum-style and chain status methods through the real server on
// loopback, over a real chain and mempool.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "chain/gas_oracle.h"
#include "protocol/amounts.h"
#include "rpc_methods/call_runner.h"
#include "storage/database.h"
#include "support/log_capture.h"
#include "support/readers.h"
#include "utils/encoding.h"
#include "vm/revert_decoder.h"
#include "world.h"

namespace tessaron::rpc_methods {
namespace {

using testing::error_code;
using testing::result_of;
using testing::rpc_call;
using testing::World;
using utils::BigInt;
namespace json = utils::json;

// The address of a funded test key as "0x" and its digits, the form the methods take as a
// parameter.
std::string addr_hex(int funded) {
  return utils::bytes_to_hex(test_support::funded_key(funded).address().view());
}

// Runtime code that answers the 32-byte word 42.
const std::string kAnswerRuntime = "602a60005260206000f3";
// Runtime code that jumps to itself for ever.
const std::string kLoopRuntime = "5b600056";

// Init code that copies the runtime after it into memory and returns it.
utils::Bytes init_code(const std::string& runtime_hex) {
  // The length must fit in one byte, so the runtime may have at most 255 bytes. The ten bytes of
  // kAnswerRuntime give "0a".
  const std::string len =
      utils::to_hex(utils::Bytes{static_cast<std::uint8_t>(runtime_hex.size() / 2)});
  // PUSH1 len, PUSH1 0x0c, PUSH1 0, CODECOPY, then PUSH1 len, PUSH1 0, RETURN. These take 12
  // bytes, which is why the runtime is copied from offset 0x0c; a change to this prefix must
  // change that offset too.
  return utils::hex_to_bytes("60" + len + "600c600039" + "60" + len + "6000f3" + runtime_hex);
}

// Without a genesis block the height is -1, which is served as "-0x1"; the latest block is null,
// and the gas price still has a floor of 1.
TEST(EthMethodsTest, EmptyChain) {
  World w(false);
  w.start();
  EXPECT_EQ(result_of(rpc_call(w.port(), "eth_blockNumber", json::Array{})), "-0x1");
  EXPECT_TRUE(
      result_of(rpc_call(w.port(), "eth_getBlockByNumber", json::Array{"latest"})).is_null());
  const std::string price =
      result_of(rpc_call(w.port(), "eth_gasPrice", json::Array{})).as_string();
  EXPECT_GE(read_hex_integer(price), 1);
}

TEST(EthMethodsTest, EdgeCasesAtGenesis) {
  World w;
  w.start();
  // Every accepted way of naming block 0 must give this same object.
  const json::Value genesis = w.chain->get_block(0)->to_dict();
  struct Case {
    std::string method;
    json::Value params;
    json::Value result;  // compared when error is 0
    int error = 0;
  };
  // A missing, short or unknown parameter mostly gets a default answer, while one that cannot be
  // parsed gives -32603. Block numbers are read as hex or decimal text, but the number 0 and the
  // names "earliest" and "pending" are refused. The chain id is the same in both methods: 0x66a44
  // is 420420. The lowest gas estimate is 0x5208, or 21000, and even a bad "to" falls back to it.
  const Case cases[] = {
      {"eth_getBlockByNumber", json::Array{"0x0"}, genesis},
      {"eth_getBlockByNumber", json::Array{"0"}, genesis},
      {"eth_getBlockByNumber", json::Array{"latest", true}, genesis},
      {"eth_getBlockByNumber", json::Array{"0x5"}, json::Value()},
      {"eth_getBlockByNumber", json::Array{}, json::Value()},
      {"eth_getBlockByNumber", json::Array{"earliest"}, {}, -32603},
      {"eth_getBlockByNumber", json::Array{"pending"}, {}, -32603},
      {"eth_getBlockByNumber", json::Array{0}, {}, -32603},
      {"eth_getBlockByHash", json::Array{utils::bytes_to_hex(w.chain->get_block(0)->hash())},
       genesis},
      {"eth_getBlockByHash", json::Array{"0x" + std::string(128, '0')}, json::Value()},
      {"eth_getBalance", json::Array{}, "0x0"},
      {"eth_getBalance", json::Array{"0x01"}, "0x0"},
      {"eth_getBalance", json::Array{"0xzz"}, {}, -32603},
      {"eth_getBalance", json::Array{addr_hex(0), "latest"},
       quantity(w.chain->get_balance(test_support::funded_key(0).address().view()))},
      {"eth_getTransactionCount", json::Array{addr_hex(0)}, "0x0"},
      {"eth_getTransactionCount", json::Array{"nothex"}, {}, -32603},
      {"eth_getCode", json::Array{addr_hex(0)}, "0x"},
      {"eth_getTransactionByHash", json::Array{"0x" + std::string(128, 'a')}, json::Value()},
      {"eth_getTransactionByHash", json::Array{}, json::Value()},
      {"eth_getTransactionReceipt", json::Array{"0x" + std::string(128, 'a')}, json::Value()},
      {"eth_estimateGas", json::Array{}, "0x5208"},
      {"eth_estimateGas", json::Array{json::Object{{"to", addr_hex(1)}}}, "0x5208"},
      {"eth_estimateGas", json::Array{json::Object{{"data", "0xabcd"}}}, "0xd098"},
      {"eth_estimateGas", json::Array{json::Object{{"to", "0xzz"}, {"data", "0x01"}}}, "0x5208"},
      {"eth_estimateGas", json::Array{"not an object"}, "0x5208"},
      {"eth_call", json::Array{json::Object{{"to", addr_hex(1)}}}, "0x"},
      {"eth_call", json::Array{json::Object{{"to", addr_hex(1)}, {"data", "0x"}}}, "0x"},
      {"eth_call", json::Array{}, "0x"},
      {"eth_call", json::Array{json::Object{{"to", addr_hex(1)}, {"data", "0x12"}, {"value", -1}}},
       "0x"},
      {"eth_chainId", json::Object{}, "0x66a44"},
      {"net_version", json::Array{}, "420420"},
      {"eth_blockNumber", json::Value(), "0x0"},
      {"eth_sendRawTransaction", json::Array{}, {}, -32603},
      {"eth_sendRawTransaction", json::Array{42}, {}, -32603},
      {"eth_sendRawTransaction", json::Array{"0xnot json"}, {}, -32603},
      {"tessaron_apiVersion", json::Array{},
       json::Object{{"version", "1.0"}, {"chain", "Tessaron"}}},
      {"tessaron_formatDenomination", json::Array{"5"}, "Error: requires [value, denomination]"},
      {"tessaron_formatDenomination", json::Array{"1500000000000000000", "tess"},
       protocol::format_denomination(BigInt("1500000000000000000"), "tess")},
      {"tessaron_formatDenomination", json::Array{"x", "tess"},
       "Error: " +
           [] {
             // Takes the parser's own message, so the expected text follows any change of its
             // wording.
             try {
               (void)utils::parse_bigint("x");
             } catch (const std::exception& e) {
               return std::string(e.what());
             }
             return std::string();
           }()},
      {"tessaron_getHealthReport", json::Array{},
       json::Object{
           {"status", "HEALTHY"}, {"score", 100}, {"note", "Health monitor not initialized"}}},
      {"tessaron_getRevertReason", json::Array{}, json::Object{{"error", "Revert data required"}}},
      {"tessaron_getTxLaneStats", json::Array{},
       json::Object{{"lane_ordering", w.pool.get_stats().find("lane_ordering") != nullptr
                                          ? *w.pool.get_stats().find("lane_ordering")
                                          : json::Value(false)},
                    {"lane_stats", json::Object{}},
                    {"mempool_size", 0}}},
      {"tessaron_noSuchMethod", json::Array{}, {}, -32601},
  };
  // Each case sends one request; an error code of 0 stands for a reply without an error.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + json::to_json_compact(c.params, true));
    const json::Value reply = rpc_call(w.port(), c.method, c.params);
    EXPECT_EQ(error_code(reply), c.error) << json::to_json_compact(reply, true);
    if (c.error == 0) {
      EXPECT_EQ(result_of(reply), c.result);
    }
  }
  // The exact reply form.
  rpc::test::Client client(w.port());
  // Compares the raw body, so member order, spacing and the echoed id count. It also shows that
  // "params" may be left out.
  EXPECT_EQ(client.post(R"({"jsonrpc":"2.0","id":7,"method":"eth_chainId"})").body,
            R"({"jsonrpc":"2.0","id":7,"result":"0x66a44"})");
  // Statistics maps of the chain and the relay aids.
  EXPECT_EQ(result_of(rpc_call(w.port(), "tessaron_nodeInfo", json::Array{})),
            w.on_loop([&] { return w.chain->get_stats(); }));
  EXPECT_TRUE(
      result_of(rpc_call(w.port(), "tessaron_getNetworkHealth", json::Array{})).is_object());
  EXPECT_TRUE(result_of(rpc_call(w.port(), "tessaron_getCompactBlockStats", json::Array{}))
                  .find("blocks_compacted") != nullptr);
  EXPECT_TRUE(
      result_of(rpc_call(w.port(), "tessaron_getPartitionStatus", json::Array{})).find("state") !=
      nullptr);
  // Data that cannot be decoded still gives a result: the input comes back under "raw" beside the
  // error.
  const json::Value revert =
      result_of(rpc_call(w.port(), "tessaron_getRevertReason", json::Array{"0xzz"}));
  EXPECT_EQ(*revert.find("raw"), "0xzz");
  EXPECT_TRUE(revert.find("error") != nullptr);
  // A round trip through the encoder and decoder, so the test does not fix the wording of the
  // decoded reason.
  const std::string encoded = utils::bytes_to_hex(vm::RevertDecoder::encode_revert("nope"));
  EXPECT_EQ(result_of(rpc_call(w.port(), "tessaron_getRevertReason", json::Array{encoded})),
            (json::Object{{"reason", vm::RevertDecoder::decode(utils::hex_to_bytes(encoded))},
                          {"raw", encoded}}));
}

// Reading an address that nobody has used must answer the defaults without creating an account for
// it; otherwise plain reads would grow the state.
TEST(EthMethodsTest, ReadsStoreNoAccount) {
  World w;
  w.start();
  // Takes the accounts in memory and those in the database in one task on the loop, so both belong
  // to the same moment.
  const auto counts = [&] {
    return w.on_loop([&] {
      return std::make_pair(w.chain->state().accounts().size(), w.chain->db().get_account_count());
    });
  };
  const auto before = counts();
  for (int i = 0; i < 5; ++i) {
    // 38 sevens, the round's digit and a final 1 make 40 digits; round 3 ends in "31". A new
    // address each round means that each read would add an account if reads stored them.
    const std::string unseen = "0x" + std::string(38, '7') + std::to_string(i) + "1";
    EXPECT_EQ(result_of(rpc_call(w.port(), "eth_getBalance", json::Array{unseen})), "0x0");
    EXPECT_EQ(result_of(rpc_call(w.port(), "eth_getTransactionCount", json::Array{unseen})), "0x0");
    EXPECT_EQ(result_of(rpc_call(w.port(), "eth_getCode", json::Array{unseen})), "0x");
    EXPECT_EQ(result_of(rpc_call(w.port(), "eth_call",
                                 json::Array{json::Object{{"to", unseen}, {"data", "0x01"}}})),
              "0x");
  }
  EXPECT_EQ(counts(), before);
}

// Balances the table kept at one head give way to the next head's: a
// transfer's two sides read before and after its block, in every spelling
// of the address that names the same account.
TEST(EthMethodsTest, BalancesKeptAtAHeadFollowTheNextHead) {
  World w;
  w.start();
  const utils::Bytes to = test_support::funded_key(1).address().to_bytes();
  const std::string sender = addr_hex(0);
  const std::string recipient = utils::bytes_to_hex(to);
  // The balance as a client sees it, through the server and whatever the method table has kept.
  const auto served = [&](const std::string& address) {
    return result_of(rpc_call(w.port(), "eth_getBalance", json::Array{address})).as_string();
  };
  // The balance straight from the chain in the same text form, to compare with served.
  const auto committed = [&](int funded) {
    return quantity(w.on_loop(
        [&] { return w.chain->get_balance(test_support::funded_key(funded).address().view()); }));
  };
  // These first reads also fill the table at the old head; without them the reads after the block
  // would have nothing outdated to give way.
  const std::string sender_before = served(sender);
  const std::string recipient_before = served(recipient);
  EXPECT_EQ(served(sender), sender_before);  // the kept answer
  const BigInt value = 12345;
  w.produce({w.signed_tx(0, core::TxType::TRANSFER, to, value)});
  // Makes sure the block really moved the sender's balance. If it had not, an outdated answer
  // would pass the checks below.
  EXPECT_NE(committed(0), sender_before);
  // Each address text goes with the index of the funded key it names: both sides as written, then
  // the recipient without "0x" and with upper-case digits.
  const std::vector<std::pair<std::string, int>> spellings = {
      {sender, 0},
      {recipient, 1},
      {recipient.substr(2), 1},
      {"0x" +
           [&] {
             std::string up = recipient.substr(2);
             for (char& c : up) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
             return up;
           }(),
       1},
  };
  for (const auto& [address, funded] : spellings) {
    SCOPED_TRACE(address);
    EXPECT_EQ(served(address), committed(funded));
  }
  // The recipient gains exactly the 12345 sent, which also rules out that served and committed
  // agree on a wrong value.
  EXPECT_EQ(read_hex_integer(served(recipient)), read_hex_integer(recipient_before) + value);
}

// eth_getBalance on other threads while the chain's own thread imports
// blocks paying the recipient and runs dry runs paying it more between
// them: every answer is a balance committed around the call, never the dry
// run's nor one of a block under way.
TEST(EthMethodsTest, BalancesDuringImportsAndDryRunsAreCommittedOnes) {
  World w;
  // The readers call this table directly from their own threads, with no server between that would
  // bring the calls onto one thread.
  RPCMethods table(w.sources());
  const utils::Bytes to = test_support::funded_key(1).address().to_bytes();
  const json::Value params = json::Array{utils::bytes_to_hex(to)};
  constexpr std::int64_t kBlocks = 12;
  // By height, known before the readers may meet it: each block pays h * 1000.
  std::vector<std::string> committed(kBlocks + 1);
  // committed is indexed by height, so its first entry must be the balance at height 0.
  ASSERT_EQ(w.chain->height(), 0);
  BigInt balance = w.chain->get_balance(to);
  committed[0] = quantity(balance);
  // The payments add up: at height 3 the balance is 1000 + 2000 + 3000 = 6000 above the start. As
  // each payment is positive, no two heights share a balance, and an answer points to one height.
  for (std::int64_t h = 1; h <= kBlocks; ++h) committed[h] = quantity(balance += BigInt(h) * 1000);
  // This must not match a sum of block payments, which reach 78,000 at most, or a dry run's
  // balance could pass for a committed one.
  const BigInt dry_pay = 3 * protocol::BASE_UNIT;
  std::atomic<bool> done{false};
  std::atomic<int> reads{0}, faults{0};
  std::vector<std::thread> readers;
  for (int t = 0; t < 3; ++t) {
    readers.emplace_back([&] {
      // One fault ends all the readers, so a failure does not repeat until the last block.
      while (!done.load() && faults.load() == 0) {
        // The heights read before and after the call bound the answer. The extra 1 admits a block
        // whose balance is already visible while the height still shows the one before: with 4
        // before and 5 after, heights 4 to 6 are accepted. The cap at kBlocks keeps the index
        // inside committed.
        const std::int64_t h1 = w.chain->height();
        const std::string got = table.handle("eth_getBalance", params).as_string();
        const std::int64_t h2 = std::min<std::int64_t>(w.chain->height() + 1, kBlocks);
        bool found = false;
        for (std::int64_t h = h1; h <= h2; ++h) found = found || committed[h] == got;
        // The counter rises for each wrong answer, but only the first one is reported.
        if (!found && faults++ == 0) ADD_FAILURE() << got << " at no height in " << h1 << "..";
        ++reads;
      }
    });
  }
  // An ASSERT below returns from the test early, and destroying a std::thread that is still
  // joinable ends the program. This guard is declared after done and readers, so it is destroyed
  // before them.
  const tessaron::testing::JoinReaders join{done, readers};
  // Called before each dry run, between the dry run and the import, and once at the end, so reads
  // fall in every phase. The full name is needed because the lambda hides the function of the same
  // name.
  const auto let_readers_in = [&] { tessaron::testing::let_readers_in(reads, faults); };
  for (std::int64_t h = 1; h <= kBlocks; ++h) {
    let_readers_in();
    std::vector<core::Transaction> dry = {w.signed_tx(0, core::TxType::TRANSFER, to, dry_pay)};
    // The block is built from the larger payment and never imported; only the smaller one below
    // goes into the chain.
    const core::Block made = w.chain->create_block(dry, w.founder());
    // If the payment had been left out of the built block, the dry run would not have touched the
    // recipient and the round would prove nothing.
    ASSERT_TRUE(std::any_of(made.transactions.begin(), made.transactions.end(),
                            [&](const core::Transaction& tx) { return tx.value() == dry_pay; }));
    let_readers_in();
    w.next({w.signed_tx(0, core::TxType::TRANSFER, to, BigInt(h) * 1000)});
    // Checks the precomputed table against the chain, as the readers judge by that table.
    ASSERT_EQ(quantity(w.chain->get_balance(to)), committed[h]) << h;
  }
  let_readers_in();
  EXPECT_EQ(faults.load(), 0);
}

TEST(EthMethodsTest, RawTransactionInEveryFormAdmitsOnceAndIsAnnounced) {
  World w;
  w.start();
  const core::Transaction tx =
      w.signed_tx(0, core::TxType::TRANSFER, test_support::funded_key(1).address().to_bytes(),
                  protocol::BASE_UNIT);
  const std::string hash = utils::bytes_to_hex(tx.tx_hash());
  // "0x" and 128 digits, so the hash has 64 bytes.
  ASSERT_EQ(hash.size(), 130u);
  const std::string text = json::to_json_compact(tx.to_dict(), true);
  const std::string hex = utils::to_hex(utils::as_view(text));
  // The same transaction as a JSON object, as JSON text, and as the hex of that text with and
  // without "0x".
  const json::Value forms[] = {tx.to_dict(), text, "0x" + hex, hex};
  // Each round admits the transaction, sees the repeat refused, and removes it again so that the
  // next form meets an empty pool.
  for (const auto& form : forms) {
    SCOPED_TRACE(json::to_json_compact(form, true).substr(0, 40));
    EXPECT_EQ(result_of(rpc_call(w.port(), "eth_sendRawTransaction", json::Array{form})), hash);
    EXPECT_TRUE(w.on_loop([&] { return w.pool.contains(tx.tx_hash()); }));
    // The pool refuses the duplicate.
    EXPECT_EQ(error_code(rpc_call(w.port(), "eth_sendRawTransaction", json::Array{form})), -32603);
    EXPECT_TRUE(w.on_loop([&] { return w.pool.remove(tx.tx_hash()); }));
  }
  // Four announcements for eight requests: the refused repeats are not announced.
  EXPECT_EQ(w.on_loop([&] { return w.announced; }), std::vector<std::string>(4, tx.tx_hash_hex()));
  // Only one lower-case "0x" is dropped; what is left that is not hex of
  // the JSON is read as the JSON text itself.
  const std::pair<std::string, std::string> refused[] = {
      {"0X" + hex, "Extra data (char 1)"},
      {"0x0x" + hex, "Extra data (char 1)"},
      {"0x" + hex.substr(1), "Expecting value (char 0)"},
      {"", "Expecting value (char 0)"},
      {"0x", "Expecting value (char 0)"},
      {"0x" + hex.substr(2), "Extra data (char 7)"},
  };
  for (const auto& [form, why] : refused) {
    SCOPED_TRACE(form.substr(0, 40));
    // A new capture each round, so a message from an earlier case cannot satisfy this one.
    tessaron::testing::LogCapture capture;
    const json::Value reply = rpc_call(w.port(), "eth_sendRawTransaction", json::Array{form});
    EXPECT_EQ(error_code(reply), -32603);
    // The reason is looked for in the server's log; of the reply only the code is checked.
    EXPECT_TRUE(capture.has("ERROR RPC error for method eth_sendRawTransaction: " + why))
        << capture.last();
  }
  EXPECT_EQ(tx.tx_hash_hex(), hash);

  // A bad signature and a stale nonce are refused before the pool.
  json::Value forged = tx.to_dict();
  // Changing the value after signing leaves a signature that no longer fits the contents.
  forged.as_object().set("value", "2");
  EXPECT_EQ(error_code(rpc_call(w.port(), "eth_sendRawTransaction", json::Array{forged})), -32603);
  core::Transaction late =
      w.signed_tx(0, core::TxType::TRANSFER, test_support::funded_key(2).address().to_bytes(), 1);
  // Signed again after the change, so the signature is good and only the nonce is wrong: 5 for an
  // account that has sent nothing yet.
  late.set_nonce(5);
  late.sign(test_support::funded_key(0));
  EXPECT_EQ(error_code(rpc_call(w.port(), "eth_sendRawTransaction", json::Array{late.to_dict()})),
            -32603);
  EXPECT_EQ(w.on_loop([&] { return w.pool.size(); }), 0u);

  // Admitted over JSON-RPC, packed into the next block.
  ASSERT_EQ(result_of(rpc_call(w.port(), "eth_sendRawTransaction", json::Array{text})), hash);
  std::vector<core::Transaction> pending =
      w.on_loop([&] { return w.pool.get_pending_transactions(); });
  const core::Block b = w.produce(pending);
  // The pool held one transaction; the block's second one does not come from the pool.
  EXPECT_EQ(b.transactions.size(), 2u);
  const json::Value stored =
      result_of(rpc_call(w.port(), "eth_getTransactionByHash", json::Array{hash}));
  // The stored transaction gives its hash without "0x", hence the cut.
  EXPECT_EQ(*stored.find("tx_hash"), hash.substr(2));
  const json::Value receipt =
      result_of(rpc_call(w.port(), "eth_getTransactionReceipt", json::Array{hash}));
  EXPECT_EQ(receipt, w.chain->get_receipt(tx.tx_hash())->to_dict());
  EXPECT_EQ(result_of(rpc_call(w.port(), "eth_getTransactionCount", json::Array{addr_hex(0)})),
            "0x1");
  EXPECT_EQ(result_of(rpc_call(w.port(), "eth_blockNumber", json::Array{})), "0x1");
  // The block number is accepted as hex here and as plain decimal on the next line.
  EXPECT_EQ(result_of(rpc_call(w.port(), "eth_getBlockByNumber", json::Array{"0x1"})), b.to_dict());
  EXPECT_EQ(result_of(rpc_call(w.port(), "eth_getBlockByNumber", json::Array{"1"})), b.to_dict());
}

// Deploys two contracts in one block before serving: one that answers 42 and one that never ends.
// After SetUp the chain stands at height 1, and the tests take the contracts' addresses from the
// two strings.
struct ContractWorld : ::testing::Test {
  World w;
  std::string answer;  // contract addresses
  std::string loop;

  void SetUp() override {
    // The two creations have different senders, so neither depends on the other's nonce.
    core::Transaction a =
        w.signed_tx(3, core::TxType::CONTRACT_CREATE, {}, 0, init_code(kAnswerRuntime), 1000000);
    core::Transaction l =
        w.signed_tx(4, core::TxType::CONTRACT_CREATE, {}, 0, init_code(kLoopRuntime), 1000000);
    std::vector<core::Transaction> txs{a, l};
    w.produce(txs);
    ASSERT_TRUE(w.chain->get_receipt(a.tx_hash()) && w.chain->get_receipt(l.tx_hash()));
    ASSERT_TRUE(w.chain->get_receipt(a.tx_hash())->contract_address);
    // The address comes from the receipt, as it is only known once the creation has run in the
    // block.
    answer = utils::bytes_to_hex(*w.chain->get_receipt(a.tx_hash())->contract_address);
    loop = utils::bytes_to_hex(*w.chain->get_receipt(l.tx_hash())->contract_address);
    w.start();
  }
};

TEST_F(ContractWorld, CallAnswersTheReturnDataAndLeavesTheStateAlone) {
  EXPECT_EQ(result_of(rpc_call(w.port(), "eth_getCode", json::Array{answer})),
            "0x" + kAnswerRuntime);
  // The state root before the calls; comparing it at the end shows that neither eth_call nor
  // eth_estimateGas left a change.
  const utils::Bytes root = w.on_loop([&] { return w.chain->state().compute_state_root(); });
  const json::Value call = json::Object{{"to", answer}, {"data", "0x01"}};
  // One 32-byte word: 62 zeros and 2a, which is 42.
  EXPECT_EQ(result_of(rpc_call(w.port(), "eth_call", json::Array{call, "latest"})),
            "0x" + std::string(62, '0') + "2a");
  const std::string estimate =
      result_of(rpc_call(w.port(), "eth_estimateGas", json::Array{call})).as_string();
  EXPECT_EQ(estimate, "0x5208");  // 1.2 x a few gas is below a transfer's
  EXPECT_EQ(w.on_loop([&] { return w.chain->state().compute_state_root(); }), root);
}

TEST_F(ContractWorld, EndlessLoopRunsOutAtTheBlockGasLimit) {
  const json::Value call =
      json::Object{{"to", loop}, {"data", "0x01"}, {"gas", "0xde0b6b3a7640000"}};  // 10^18
  // The requested 10^18 gas is cut to the block limit, so the loop ends; running out of gas is
  // answered as empty data, not as an error.
  EXPECT_EQ(result_of(rpc_call(w.port(), "eth_call", json::Array{call})), "0x");
  // 1.2 x 30,000,000.
  EXPECT_EQ(result_of(rpc_call(w.port(), "eth_estimateGas", json::Array{call})), "0x2255100");
  // A limit below the block's is kept: the loop uses all 100,000, and 1.2 times that is 120,000.
  // The gas may be a JSON number as well as hex text.
  const json::Value small = json::Object{{"to", loop}, {"data", "0x01"}, {"gas", 100000}};
  EXPECT_EQ(result_of(rpc_call(w.port(), "eth_estimateGas", json::Array{small})),
            quantity(std::int64_t{120000}));
}

// Occupies every runner thread until released.
struct RunnerBlock {
  std::promise<void> release;
  // Shared, so that one release frees all waiting jobs. It is made from the promise and must stay
  // declared after it.
  std::shared_future<void> gate = release.get_future().share();
  std::atomic<int> started{0};

  // Each job is running before the next is queued.
  void occupy(CallRunner& runner, int jobs) {
    for (int i = 0; i < jobs; ++i) {
      const int before = started.load();
      ASSERT_TRUE(runner.submit([this] {
        // Counted before the wait, so started tells how many jobs hold a thread. The job keeps a
        // pointer to this object, which must therefore outlive it.
        ++started;
        gate.wait();
      }));
      // Waiting here keeps the jobs out of the queue: a second job submitted too early could be
      // refused when the queue is short.
      wait_started(before + 1);
    }
  }
  // For a job that should stay in the queue. It does not raise started, and nothing waits for it,
  // since no thread is free to run it.
  void queue(CallRunner& runner) {
    ASSERT_TRUE(runner.submit([this] { gate.wait(); }));
  }
  void wait_started(int n) {
    while (started.load() < n) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
};

TEST_F(ContractWorld, OtherClientsAreAnsweredWhileACallRuns) {
  RunnerBlock block;
  // Two jobs take both runner threads, so the eth_call below has to wait in the queue.
  block.occupy(w.methods->calls(), 2);
  block.wait_started(2);
  const json::Value call = json::Object{{"to", answer}, {"data", "0x01"}};
  // rpc_call blocks until its answer arrives, so the waiting call needs a thread of its own.
  auto pending = std::async(std::launch::async,
                            [&] { return rpc_call(w.port(), "eth_call", json::Array{call}); });
  // The loop is free: another client is answered while the call waits.
  EXPECT_EQ(result_of(rpc_call(w.port(), "eth_chainId", json::Array{})), "0x66a44");
  EXPECT_EQ(result_of(rpc_call(w.port(), "eth_blockNumber", json::Array{})), "0x1");
  // Still unanswered after 50 ms, which shows that the two quick replies above really overtook it.
  EXPECT_EQ(pending.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
  block.release.set_value();
  EXPECT_EQ(result_of(pending.get()), "0x" + std::string(62, '0') + "2a");
  // A batch with a call between two plain methods keeps its order.
  rpc::test::Client c(w.port());
  // The call in the middle is answered by a runner thread, yet its result must stay in second
  // place.
  const json::Value batch =
      c.post(json::to_json_compact(
                 json::Array{
                     json::Object{{"id", 1}, {"method", "net_version"}},
                     json::Object{{"id", 2}, {"method", "eth_call"}, {"params", json::Array{call}}},
                     json::Object{{"id", 3}, {"method", "eth_chainId"}},
                 },
                 true))
          .json();
  ASSERT_EQ(batch.as_array().size(), 3u);
  EXPECT_EQ(*batch.as_array()[0].find("result"), "420420");
  EXPECT_EQ(*batch.as_array()[1].find("result"), "0x" + std::string(62, '0') + "2a");
  EXPECT_EQ(*batch.as_array()[2].find("id"), 3);
}

TEST(EthMethodsTest, CallsBeyondTheQueueTakeTheFallBack) {
  World w;
  // Must be set before start, so that the runner is made with room for a single waiting call.
  w.call_queue = 1;
  w.start();
  RunnerBlock block;
  block.occupy(w.methods->calls(), 2);
  block.wait_started(2);
  block.queue(w.methods->calls());  // the queue is full now
  const json::Value call = json::Object{{"to", addr_hex(1)}, {"data", "0x01"}, {"gas", 100000}};
  // With the threads taken and the queue full the call is not run: eth_call answers empty data and
  // the estimate its lowest value, 0x5208, without waiting for the release.
  EXPECT_EQ(result_of(rpc_call(w.port(), "eth_call", json::Array{call})), "0x");
  EXPECT_EQ(result_of(rpc_call(w.port(), "eth_estimateGas", json::Array{call})), "0x5208");
  block.release.set_value();
  // Room again: the call runs (no code at the address: nothing returned, no gas used).
  while (w.methods->calls().queued() > 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  // Run for real, the estimate is the same, as 1.2 times no gas still lies below the lowest value
  // of 21000.
  EXPECT_EQ(result_of(rpc_call(w.port(), "eth_estimateGas", json::Array{call})), "0x5208");
}

TEST_F(ContractWorld, GasPriceFollowsTheStoredBlocks) {
  // Adds to the block made in SetUp, so that the six heights read below, from head - 5 to head,
  // all exist.
  for (int i = 0; i < 7; ++i) w.produce();
  const std::string price =
      result_of(rpc_call(w.port(), "eth_gasPrice", json::Array{})).as_string();
  // Rebuilds the expected price in a separate oracle on the same clock, fed with the last six
  // stored blocks in rising order.
  chain::GasOracle oracle(w.clock);
  const std::int64_t head = w.chain->height();
  for (std::int64_t h = head - 5; h <= head; ++h) {
    const std::int64_t n = static_cast<std::int64_t>(w.chain->get_block(h)->transactions.size());
    // Gas used is taken as 21000 for each transaction in the block, whatever it really used; two
    // transactions count as 42,000.
    oracle.update_base_fee(21000 * n, protocol::BLOCK_GAS_LIMIT, h, n);
  }
  const chain::FeeSuggestion s = oracle.get_fee_suggestion();
  // The served price is the base fee plus the medium tip, and never below 1.
  EXPECT_EQ(price, quantity(std::max<std::int64_t>(1, s.base_fee + s.priority_fee_medium)));
}

}  // namespace
}  // namespace tessaron::rpc_methods
