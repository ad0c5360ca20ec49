// The wallet commands over a chain database the chain object wrote: exact
// output per case, and the status each path ends with.

#include <gtest/gtest.h>

#include <fstream>
#include <regex>

#include "chain_fixture.h"
#include "core/transaction.h"
#include "harness.h"
#include "protocol/amounts.h"
#include "report_text.h"
#include "storage/chain_db.h"
#include "storage/database.h"
#include "support/genesis.h"
#include "support/temp_dir.h"
#include "utils/json.h"
#include "wallet/keystore.h"

namespace tessaron::cli::testing {
namespace {

namespace json = utils::json;
using utils::BigInt;
using utils::Bytes;

// One table line: "  " and each cell padded to its width (cells fit).
std::string row(const std::vector<std::string>& cells, const std::vector<std::size_t>& widths) {
  // The indent is not part of the first width. A cell shorter than its column is filled with
  // blanks: "SENT" in a column of 6 gets two.
  std::string line = "  ";
  // Indexes widths along with cells, so a caller must pass at least as many widths as cells.
  for (std::size_t i = 0; i < cells.size(); ++i) {
    // The comparison comes before the subtraction because both sizes are unsigned: a cell wider
    // than its column would otherwise ask for a gigantic string. Such a cell is left uncut and
    // pushes the rest of the line to the right.
    line +=
        cells[i] + std::string(widths[i] > cells[i].size() ? widths[i] - cells[i].size() : 0, ' ');
  }
  return line + "\n";
}

// The gaps between columns are already part of the widths, so the rule is simply their sum: {22,
// 27} gives 49 dashes behind the indent.
std::string rule(const std::vector<std::size_t>& widths) {
  std::size_t n = 0;
  for (std::size_t w : widths) n += w;
  return "  " + std::string(n, '-') + "\n";
}

// Gives 42 characters: "0x" and 40 lowercase digits. The cuts at 2, 15, 18, 22 and 41 in the tests
// below count from this form.
std::string hex_address(const crypto::KeyPair& k) { return "0x" + k.address().to_hex(); }

// A seed of 32 equal bytes makes the key the same in each run and different for each letter,
// without a key file.
crypto::KeyPair fresh_key(char c) {
  const std::string seed(32, c);
  return crypto::KeyPair::from_bytes(Bytes(seed.begin(), seed.end()));
}

// Blocks 1 and 2 of a local chain:
//   1: funded 0 -> funded 1, 5 TQX; funded 2 -> sender key, exactly 2.5 TQX
//   2: funded 1 -> funded 3, 1 TQX
class WalletCommands : public ::testing::Test {
 protected:
  // Runs once for the whole suite, so the tests share this chain and key folder and must leave
  // them as they are. Tests that write wallets or contacts use a directory of their own.
  static void SetUpTestSuite() {
    // Must come first, since data() dereferences dir_.
    dir_ = new test_support::TempDir();
    std::filesystem::create_directories(data() + "/keystore");
    ChainWriter w(data() + "/tessaron.db");
    const BigInt coin = protocol::BASE_UNIT;
    core::Block b1 = w.next({w.transfer(test_support::funded_key(0),
                                        test_support::funded_key(1).address().view(), 5 * coin),
                             w.transfer(test_support::funded_key(2), sender().address().view(),
                                        BigInt("2500000000000000000"))});
    // Two transfers and the block reward make 3; block 2 below has one transfer and a reward, so
    // 2. If a transfer were left out, the balances the tests expect would all be off, so the setup
    // stops here.
    ASSERT_EQ(b1.transactions.size(), 3u) << "the gate must accept both transfers";
    core::Block b2 = w.next({w.transfer(test_support::funded_key(1),
                                        test_support::funded_key(3).address().view(), coin)});
    ASSERT_EQ(b2.transactions.size(), 2u);
    // The writer and its founder key end with this function, so the address is kept for the
    // history test.
    founder_address_ = new std::string(hex_address(w.founder()));
    // The send command finds a key by the sender's address, so the file has to be named exactly
    // "0x" plus 40 digits plus ".json". The password "pw" is what the scripted consoles answer.
    wallet::KeyStore::save_key(sender(), "pw",
                               data() + "/keystore/" + hex_address(sender()) + ".json");
  }
  static void TearDownTestSuite() {
    delete dir_;
    delete founder_address_;
  }

  static std::string data() { return (dir_->path() / "data").string(); }
  // A local static, so the key is made at the first call and the reference stays valid for the
  // whole run.
  static const crypto::KeyPair& sender() {
    static const crypto::KeyPair k = fresh_key('s');
    return k;
  }

  // Runs the tool on the shared data directory. Tests that need no password or node leave both
  // pointers null.
  static Ran tool(std::vector<std::string> args, Console* console = nullptr,
                  RpcTransport* rpc = nullptr) {
    args.push_back("--data-dir");
    args.push_back(data());
    return run_tool(args, console, rpc);
  }

  static test_support::TempDir* dir_;
  static std::string* founder_address_;
};

// Static members need a definition outside the class. They stay null until SetUpTestSuite fills
// them.
test_support::TempDir* WalletCommands::dir_ = nullptr;
std::string* WalletCommands::founder_address_ = nullptr;

TEST_F(WalletCommands, BalanceForms) {
  // A valid address that appears in no block, so the balance command has to report zeros instead
  // of an error.
  const std::string nobody = "0x" + std::string(38, '0') + "ab";
  // Received 1 TQX in block 2 on top of 100,000 from genesis, hence 100001 below. Its nonce is
  // still 0 because it has sent nothing.
  const std::string funded3 = hex_address(test_support::funded_key(3));
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::string expected;
  };
  // The denominations are powers of a thousand: 100001 TQX is 100001 followed by 18 zeros in
  // Pixel, and CORE, being 10^9 Pixel, drops nine of them. The Address line repeats the input as
  // typed, with or without its prefix.
  const std::vector<Case> cases = {
      {"no account: 0 in every form",
       {"wallet", "balance", nobody},
       head("Wallet Balance") + "\n" + kv_line("Address:", nobody) + kv_line("Balance:", "0 TESS") +
           kv_line("Balance (TQX):", "0 TQX") + kv_line("Balance (raw):", "0 Pixel") +
           kv_line("Nonce:", "0") + kDash + "\n"},
      {"a denomination and all of them",
       {"wallet", "balance", funded3, "-d", "core", "-a"},
       head("Wallet Balance") + "\n" + kv_line("Address:", funded3) +
           kv_line("Balance:", "100001000000000 CORE") + kv_line("Balance (TQX):", "100001 TQX") +
           kv_line("Balance (raw):", "100001000000000000000000 Pixel") + kv_line("Nonce:", "0") +
           "\n  All Denominations:\n" + std::string(40, '-') + "\n" +
           kv_line("    UNIT:", "100001000000000000000000 UNIT") +
           kv_line("    SPARK:", "100001000000000000000 SPARK") +
           kv_line("    FLUX:", "100001000000000000 FLUX") +
           kv_line("    CORE:", "100001000000000 CORE") +
           kv_line("    NODE:", "100001000000 NODE") + kv_line("    LAYER:", "100001000 LAYER") +
           kv_line("    TESS:", "100001 TESS") + kv_line("    TQX:", "100001 TQX") + kDash + "\n"},
      {"the address as typed, read without its 0x",
       {"wallet", "balance", funded3.substr(2)},
       head("Wallet Balance") + "\n" + kv_line("Address:", funded3.substr(2)) +
           kv_line("Balance:", "100001 TESS") + kv_line("Balance (TQX):", "100001 TQX") +
           kv_line("Balance (raw):", "100001000000000000000000 Pixel") + kv_line("Nonce:", "0") +
           kDash + "\n"},
  };
  for (const Case& c : cases) {
    const Ran r = tool(c.args);
    EXPECT_EQ(r.status, 0) << c.name;
    EXPECT_EQ(r.out, c.expected) << c.name;
  }
  // Digits that are not hexadecimal make the command fail with status 1, after the title has been
  // printed.
  const Ran bad = tool({"wallet", "balance", "0xzz"});
  EXPECT_EQ(bad.status, 1);
  EXPECT_EQ(bad.out.rfind(head("Wallet Balance") + "\n[ERROR] ", 0), 0u) << bad.out;
}

TEST_F(WalletCommands, SendRefusals) {
  const std::string from = hex_address(sender());
  const std::string to = hex_address(test_support::funded_key(4));
  const std::string send_head = head("Send TQX");
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::vector<std::string> passwords;
    std::string expected;
  };
  // Still 42 characters long, so length alone would not reject it; the prefix has to be compared
  // by case.
  const std::string capital = "0X" + to.substr(2);
  // Each case breaks one condition and keeps the others valid. The two cases with a bad recipient
  // script no password. Texts that end in "Could not load wallet: " stop where the reason begins,
  // so the wording of the reason is free to change.
  const std::vector<Case> cases = {
      {"a capital 0X is no prefix",
       {"wallet", "send", from, capital, "1"},
       {},
       send_head + "[ERROR] Invalid recipient address: " + capital +
           "\n  Address must be a 40-character hex string (with optional 0x prefix)\n"},
      {"39 digits",
       {"wallet", "send", from, to.substr(0, 41), "1"},
       {},
       send_head + "[ERROR] Invalid recipient address: " + to.substr(0, 41) +
           "\n  Address must be a 40-character hex string (with optional 0x prefix)\n"},
      {"infinity",
       {"wallet", "send", from, to, "inf"},
       {"pw"},
       send_head + "[ERROR] Amount must be a finite number: inf\n"},
      {"not a number",
       {"wallet", "send", from, to, "nan"},
       {"pw"},
       send_head + "[ERROR] Amount must be a finite number: nan\n"},
      {"negative",
       {"wallet", "send", from, to, "-1"},
       {"pw"},
       send_head + "[ERROR] Amount must not be negative: -1\n"},
      {"a path is no address",
       {"wallet", "send", "../x", to, "1"},
       {"pw"},
       send_head + "[ERROR] Could not load wallet: "},
      {"no key file",
       {"wallet", "send", to, to, "1"},
       {"pw"},
       send_head + "[ERROR] Could not load wallet: "},
      {"wrong password",
       {"wallet", "send", from, to, "1"},
       {"nope"},
       send_head + "[ERROR] Could not load wallet: "},
      {"more than is available",
       {"wallet", "send", from, to, "3"},
       {"pw"},
       send_head + "[ERROR] Insufficient balance.\n" + kv_line("  Total balance:", "2.5 TQX") +
           kv_line("  Staked:", "0 TQX") + kv_line("  Available:", "2.5 TQX") +
           kv_line("  Required:", "3 TQX")},
  };
  for (const Case& c : cases) {
    ScriptedConsole console(c.passwords);
    FakeRpc rpc;
    const Ran r = tool(c.args, &console, &rpc);
    EXPECT_EQ(r.status, 1) << c.name;
    // Compares as much of the output as the case spells out, which lets the wallet cases leave the
    // reason open.
    EXPECT_EQ(r.out.substr(0, c.expected.size()), c.expected) << c.name;
    // A refused send must not have contacted the node at all.
    EXPECT_TRUE(rpc.bodies.empty()) << c.name;
  }
  // Nothing outside the key folder was looked for.
  EXPECT_FALSE(std::filesystem::exists(data() + "/keystore/../x.json"));
}

std::string sent_block(const std::string& hash, const std::string& from, const std::string& to,
                       const std::string& amount, const std::string& nonce) {
  // The part of the report between the title and the node's answer. The gas price is fixed at 1,
  // the value used when the option is not given.
  return "\n" + kv_line("TX Hash:", hash) + kv_line("From:", from) + kv_line("To:", to) +
         kv_line("Amount:", amount) + kv_line("Gas Price:", "1") + kv_line("Nonce:", nonce) +
         "\n  Transaction created and signed successfully.\n";
}

TEST_F(WalletCommands, SendSignsSubmitsAndReportsTheNodesAnswer) {
  const std::string from = hex_address(sender());
  const std::string to = hex_address(test_support::funded_key(4));
  struct Case {
    const char* name;
    HttpReply reply;
    std::string tail;
    int status;
  };
  // No --rpc-url is passed in this test, so this is the tool's default address.
  const std::string url = "http://127.0.0.1:8545";
  // Once the transaction is signed, a refusal or an unreachable node still ends with status 0. A
  // 429 answer did arrive, yet it is reported like a missing connection. The one case with status
  // 1 is a reply with code 200 whose body cannot be parsed as JSON.
  const std::vector<Case> cases = {
      {"accepted",
       {true, 200, R"({"jsonrpc": "2.0", "result": "0x00", "id": 1})", ""},
       "  Transaction broadcast to node at " + url + "\n  Awaiting inclusion in a block...\n" +
           kDash + "\n",
       0},
      {"refused",
       {true, 200,
        R"({"jsonrpc": "2.0", "error": {"code": -32603, "message": "Internal error"}, "id": 1})",
        ""},
       "  [WARN] Node rejected TX: {\"code\": -32603, \"message\": \"Internal error\"}\n" + kDash +
           "\n",
       0},
      {"rate limited",
       {true, 429, "Too many requests", ""},
       "  [INFO] Could not reach node at " + url + "\n" + kDash + "\n",
       0},
      {"no connection",
       {false, 0, "", "connection refused"},
       "  [INFO] Could not reach node at " + url + "\n" + kDash + "\n",
       0},
      {"not JSON", {true, 200, "<html>", ""}, "\n[ERROR] The node's reply is not JSON: ", 1},
  };
  // The fake node writes nothing to the chain, so balance and nonce are unchanged from case to
  // case and the same 2.5 TQX can be sent again with nonce 0.
  for (const Case& c : cases) {
    ScriptedConsole console({"pw"});
    FakeRpc rpc(c.reply);
    // The whole balance: it passes although the fee is not covered.
    const Ran r = tool({"wallet", "send", from, to, "2.5"}, &console, &rpc);
    EXPECT_EQ(r.status, c.status) << c.name;
    // Fatal because the next lines index into the recorded requests.
    ASSERT_EQ(rpc.bodies.size(), 1u) << c.name;
    EXPECT_EQ(rpc.urls[0], url);
    const json::Value req = json::from_json(rpc.bodies[0]);
    const json::Object& o = req.as_object();
    EXPECT_EQ(o.at("jsonrpc").as_string(), "2.0");
    EXPECT_EQ(o.at("method").as_string(), "eth_sendRawTransaction");
    EXPECT_EQ(o.at("id").as_int64(), 1);
    ASSERT_EQ(o.at("params").as_array().size(), 1u);
    // The parameter is the signed transaction as a JSON object, not a hex string as the method's
    // name might suggest. Rebuilding it lets the test check the very transaction that was
    // submitted.
    const core::Transaction tx = core::Transaction::from_dict(o.at("params").as_array()[0]);
    // The signature must still hold after the trip through JSON, which would fail if a signed
    // field were changed on the way.
    EXPECT_TRUE(tx.verify_signature());
    EXPECT_EQ(tx.value(), BigInt("2500000000000000000"));
    EXPECT_EQ(tx.nonce(), 0);
    EXPECT_EQ(tx.gas_price(), 1);
    EXPECT_EQ(tx.gas_limit(), 21000);
    EXPECT_EQ(tx.chain_id(), 420420);
    EXPECT_EQ(tx.recipient(), test_support::funded_key(4).address().to_bytes());
    // The hash is taken from the submitted transaction, so the test also proves that the printed
    // hash belongs to what was sent.
    const std::string expected =
        head("Send TQX") + sent_block("0x" + tx.tx_hash_hex(), from, to, "2.5 TQX", "0") + c.tail;
    EXPECT_EQ(r.out.substr(0, expected.size()), expected) << c.name;
    // The password is asked for once and without a confirmation, unlike in wallet create.
    EXPECT_EQ(console.prompts, std::vector<std::string>{"Password: "});
  }
}

TEST_F(WalletCommands, SendValueIsTheTruncatedDoubleProduct) {
  ScriptedConsole console({"pw"});
  // A node that is not reached is enough here: the request body is recorded all the same, and the
  // status stays 0.
  FakeRpc rpc({false, 0, "", "down"});
  const Ran r =
      tool({"wallet", "send", hex_address(sender()), hex_address(test_support::funded_key(4)),
            "1.1", "--gas-price", "0", "--rpc-url", "http://127.0.0.1:1/rpc"},
           &console, &rpc);
  EXPECT_EQ(r.status, 0);
  ASSERT_EQ(rpc.bodies.size(), 1u);
  EXPECT_EQ(rpc.urls[0], "http://127.0.0.1:1/rpc");
  const json::Value req = json::from_json(rpc.bodies[0]);
  const core::Transaction tx =
      core::Transaction::from_dict(req.as_object().at("params").as_array()[0]);
  // The double nearest to 1.1 is slightly larger, so the exact product with 10^18 would end in
  // about 88.8. Doubles of this size are 128 apart, and 88.8 is closer to 128 than to 0, so the
  // product rounds to 1100000000000000128. Exact decimal arithmetic would give a different value
  // and fail here.
  EXPECT_EQ(tx.value(), BigInt("1100000000000000128"));
  EXPECT_EQ(tx.gas_price(), 1);  // 0 counts as 1
  // The report shows the amount really signed, with its 18 decimals, and not the "1.1" that was
  // typed.
  EXPECT_NE(r.out.find(kv_line("Amount:", "1.100000000000000128 TQX")), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("  [INFO] Could not reach node at http://127.0.0.1:1/rpc\n"),
            std::string::npos);
}

TEST_F(WalletCommands, HdWallets) {
  // hd-create with a passphrase and hd-derive of its phrase agree.
  const Ran created = run_tool({"wallet", "hd-create", "--words", "12", "--passphrase", "extra"});
  ASSERT_EQ(created.status, 0);
  std::smatch m;
  ASSERT_TRUE(std::regex_search(created.out, m, std::regex(kDash + "\n\n  ([a-z ]+)\n\n" + kDash)))
      << created.out;
  // Copied into a string at once, because the next search overwrites m.
  const std::string mnemonic = m[1];
  // Twelve words are separated by eleven blanks.
  EXPECT_EQ(std::count(mnemonic.begin(), mnemonic.end(), ' '), 11);
  ASSERT_TRUE(std::regex_search(created.out, m, std::regex("First Address: +(0x[0-9a-f]{40})\n")));
  const std::string first = m[1];
  const std::string tail = "\n" + kv_line("Word Count:", "12") + kv_line("Coin Type:", "420420") +
                           kv_line("First Address:", first) +
                           kv_line("Derivation Path:", "m/44'/420420'/0'/0/0") +
                           "\n  HD wallet created successfully.\n"
                           "  Use 'tessaron wallet hd-derive' to derive more addresses.\n" +
                           kDash + "\n";
  // With phrase and address filled in, the whole output is compared, so nothing else may be
  // printed, in particular no passphrase or private key.
  EXPECT_EQ(created.out, head("Create HD Wallet") +
                             "\n  [!] WRITE DOWN YOUR MNEMONIC PHRASE AND KEEP IT SAFE!\n"
                             "  [!] Anyone with this phrase can access ALL your funds!\n" +
                             kDash + "\n\n  " + mnemonic + "\n\n" + kDash + "\n" + tail);

  // No account or index is given, so both default to 0 and the address must be the first one
  // hd-create showed.
  const Ran derived = run_tool({"wallet", "hd-derive", mnemonic, "--passphrase", "extra"});
  EXPECT_EQ(derived.status, 0);
  ASSERT_TRUE(
      std::regex_search(derived.out, m, std::regex("Public Key: +([0-9a-f]{40})\\.\\.\\.\n")));
  // The public key is taken from this same output, so its form is checked here but not its value.
  // The address is the independent part of the comparison.
  EXPECT_EQ(derived.out,
            head("Derive HD Address") + "\n" + kv_line("Derivation Path:", "m/44'/420420'/0'/0/0") +
                kv_line("Address:", first) + kv_line("Public Key:", m[1].str() + "...") +
                "\n  Address derived successfully.\n" + kDash + "\n");
  // The passphrase goes into the derivation, so leaving it out is no error; it silently leads to a
  // different address.
  const Ran other = run_tool({"wallet", "hd-derive", mnemonic});  // no passphrase: another key
  EXPECT_EQ(other.out.find(first), std::string::npos);

  const Ran restored =
      run_tool({"wallet", "hd-restore", mnemonic, "--passphrase", "extra", "--count", "3"});
  EXPECT_EQ(restored.status, 0);
  // The path has 20 characters and the shortened address 25, and two blanks after each give the
  // widths 22 and 27.
  EXPECT_NE(restored.out.find(kv_line("Mnemonic Words:", "12") + kv_line("Coin Type:", "420420") +
                              "\n  --- Derived Addresses ---\n" + std::string(50, '-') + "\n" +
                              row({"Path", "Address"}, {22, 27}) + rule({22, 27}) +
                              row({"m/44'/420420'/0'/0/0", first.substr(0, 22) + "..."}, {22, 27}) +
                              "  m/44'/420420'/0'/0/1  "),
            std::string::npos)
      << restored.out;
  // A count of 3 means the indexes 0, 1 and 2, so index 2 must be there and index 3 must not.
  EXPECT_NE(restored.out.find("  m/44'/420420'/0'/0/2  "), std::string::npos);
  EXPECT_EQ(restored.out.find("  m/44'/420420'/0'/0/3  "), std::string::npos);
  EXPECT_NE(restored.out.find("\n  HD wallet restored successfully.\n" + kDash + "\n"),
            std::string::npos);
  const Ran defaults = run_tool({"wallet", "hd-restore", mnemonic, "--count", "0"});
  EXPECT_NE(defaults.out.find("/0/4  "), std::string::npos);  // 0 means 5
  EXPECT_EQ(defaults.out.find("/0/5  "), std::string::npos);
  // The phrase "a b" shows that restoring does not insist on a real mnemonic. The count is cut to
  // the limit without an error, so the last index is 999.
  const Ran many = run_tool({"wallet", "hd-restore", "a b", "--count", "5000"});
  EXPECT_NE(many.out.find("/0/999  "), std::string::npos);  // at most 1,000
  EXPECT_EQ(many.out.find("/0/1000  "), std::string::npos);

  struct Refusal {
    std::vector<std::string> args;
    std::string line;
  };
  // 100 and 1000 are the first values beyond each range. 99999999999 does not fit into 32 bits and
  // must get the same refusal as any other account that is too large.
  for (const Refusal& c :
       std::vector<Refusal>{{{"wallet", "hd-derive", mnemonic, "--account", "100"},
                             "  [ERROR] Failed to derive address: Account must be 0-99\n"},
                            {{"wallet", "hd-derive", mnemonic, "--index", "1000"},
                             "  [ERROR] Failed to derive address: Index must be 0-999\n"},
                            {{"wallet", "hd-derive", mnemonic, "--account", "99999999999"},
                             "  [ERROR] Failed to derive address: Account must be 0-99\n"}}) {
    const Ran r = run_tool(c.args);
    // These refusals are lines within a complete report, closing rule included, and the status
    // stays 0.
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, head("Derive HD Address") + c.line + kDash + "\n");
  }
}

TEST_F(WalletCommands, HistoryListsBothDirections) {
  const std::string f0 = hex_address(test_support::funded_key(0));
  const std::string f1 = hex_address(test_support::funded_key(1));
  const std::string f3 = hex_address(test_support::funded_key(3));
  // Each width includes a gap of two. That leaves 18 characters for a counterparty, so 15 of the
  // address and three dots, and 4 for the direction, which is why a received transfer shows as
  // "R...".
  const std::vector<std::size_t> w = {6, 14, 18, 20, 8};
  // Column titles and rule, shared by the rows expected below.
  const std::string columns = row({"Dir", "Type", "Value", "Counterparty", "Block"}, w) + rule(w);
  const Ran r = tool({"wallet", "history", f1});
  EXPECT_EQ(r.status, 0);
  // A counterparty of 16 characters and "..." is cut again by its column.
  EXPECT_EQ(r.out, head("Transaction History") + "\n" + kv_line("Address:", f1) +
                       kv_line("Transactions Found:", "2") + "\n" + columns +
                       row({"SENT", "transfer", "1 TQX", f3.substr(0, 15) + "...", "2"}, w) +
                       row({"R...", "transfer", "5 TQX", f0.substr(0, 15) + "...", "1"}, w) +
                       kDash + "\n");
  // The count in the report is the number of rows shown, not the number that exist: with a limit
  // of 1 it says 1 although the address has two.
  const Ran limited = tool({"wallet", "history", f1, "--limit", "1"});
  EXPECT_NE(limited.out.find(kv_line("Transactions Found:", "1")), std::string::npos);
  // The founder is paid by the rewards of every block.
  const Ran rewards = tool({"wallet", "history", *founder_address_});
  EXPECT_NE(rewards.out.find("  R...  reward        24 TQX            0x"), std::string::npos)
      << rewards.out;
  // When nothing is found the report names the heights it searched. This chain ends at 2, so the
  // scan covers it from genesis on.
  const Ran none = tool({"wallet", "history", "0x" + std::string(40, '9')});
  EXPECT_EQ(none.out, head("Transaction History") + "\n  No transactions found for 0x" +
                          std::string(40, '9') + "\n  (Scanned blocks 0 to 2)\n" + kDash + "\n");
}

// A file of 1,003 blocks written by the stores alone: the watched address
// sends or receives at heights 1, 2, 500 (three times) and 1002.
std::filesystem::path long_chain(const std::filesystem::path& dir, const crypto::KeyPair& watched,
                                 const crypto::KeyPair& other) {
  const std::filesystem::path file = dir / "tessaron.db";
  storage::Database db(file.string());
  storage::ChainDB chain(db);
  // One transaction spans all the blocks, so they reach the file together at the commit below.
  storage::WriteTransaction txn(db);
  // Shared by all senders and raised with each transaction, so no two are equal. The stores are
  // filled directly, so account nonces and balances need not add up.
  std::int64_t nonce = 0;
  auto tx = [&](const crypto::KeyPair& from, const crypto::KeyPair& to, std::int64_t coins) {
    core::Transaction t(core::TxType::TRANSFER, nonce++, from.public_key_bytes(),
                        to.address().to_bytes(), BigInt(coins) * protocol::BASE_UNIT, 1, 21000,
                        Bytes{}, Bytes{}, core::Timestamp(protocol::GENESIS_TIMESTAMP));
    t.sign(from);
    return t;
  };
  // Sends in each block without involving the watched address, so the scan has to skip foreign
  // transactions even at the heights that match.
  const crypto::KeyPair bystander = fresh_key('z');
  for (std::int64_t h = 0; h <= 1002; ++h) {
    std::vector<core::Transaction> list{tx(bystander, other, 1)};
    // Lies just below the scanned range: with the head at 1002 the 1,001 heights start at 2. This
    // 11 TQX must not appear in any result.
    if (h == 1) list.push_back(tx(other, watched, 11));
    if (h == 2) list.push_back(tx(watched, other, 12));
    // Three transactions in one block, one for each direction, to fix their order within a height
    // and to let a limit cut through the middle of a block.
    if (h == 500) {
      list.push_back(tx(watched, other, 50));
      list.push_back(tx(other, watched, 51));
      list.push_back(tx(watched, watched, 52));
    }
    if (h == 1002) list.push_back(tx(other, watched, 99));
    core::BlockHeader header;
    header.set_height(h);
    // Twelve seconds per height, matching the chain's block time.
    header.set_timestamp(protocol::GENESIS_TIMESTAMP + 12.0 * static_cast<double>(h));
    chain.put_block(core::Block(std::move(header), std::move(list)), false);
  }
  // Has to come before the function returns, because the transaction and the database end there
  // and the caller reads the file anew.
  txn.commit();
  return file;
}

TEST(WalletHistory, ScansTheLast1001HeightsByIndexAsThePlainScanWould) {
  test_support::TempDir dir;
  // The keys come from fixed seeds, so both files hold the same addresses and one expected text
  // serves for both.
  const crypto::KeyPair watched = fresh_key('w');
  const crypto::KeyPair other = fresh_key('o');
  const std::filesystem::path indexed = dir.path() / "indexed";
  const std::filesystem::path plain = dir.path() / "plain";
  std::filesystem::create_directories(indexed);
  std::filesystem::create_directories(plain);
  long_chain(indexed, watched, other);
  {
    // The same file as a node before the sender's address had a column.
    long_chain(plain, watched, other);
    storage::Database db((plain / "tessaron.db").string());
    // The index goes before the column it covers; SQLite, for one, refuses to drop a column that
    // an index still uses.
    db.execute("DROP INDEX idx_tx_sender_address");
    db.execute("ALTER TABLE transactions DROP COLUMN sender_address");
    db.commit();
  }
  const std::string w = hex_address(watched);
  const std::string o = hex_address(other).substr(0, 15) + "...";
  const std::vector<std::size_t> widths = {6, 14, 18, 20, 8};
  // Heights run from new to old, but the three transactions of block 500 keep their order inside
  // the block: sent 50, received 51, self 52.
  const std::vector<std::string> all = {
      row({"R...", "transfer", "99 TQX", o, "1002"}, widths),
      row({"SENT", "transfer", "50 TQX", o, "500"}, widths),
      row({"R...", "transfer", "51 TQX", o, "500"}, widths),
      row({"SELF", "transfer", "52 TQX", w.substr(0, 15) + "...", "500"}, widths),
      row({"SENT", "transfer", "12 TQX", o, "2"}, widths),  // height 2 is the first scanned
  };
  // Limits 2 and 3 end inside block 500, after its first and its second row. 20 is more than the
  // five matches, so the minimum below gives 5 rows.
  for (const long long limit : {1LL, 2LL, 3LL, 4LL, 20LL}) {
    std::string expected =
        head("Transaction History") + "\n" + kv_line("Address:", w) +
        kv_line("Transactions Found:", std::to_string(std::min<long long>(limit, 5))) + "\n" +
        row({"Dir", "Type", "Value", "Counterparty", "Block"}, widths) + rule(widths);
    for (long long i = 0; i < std::min<long long>(limit, 5); ++i)
      expected += all[static_cast<std::size_t>(i)];
    expected += kDash + "\n";
    // Both files must give the same text, so the path without the sender column may be slower but
    // must not differ in rows, order or limit.
    for (const auto& d : {indexed, plain}) {
      const Ran r = run_tool(
          {"wallet", "history", w, "--limit", std::to_string(limit), "--data-dir", d.string()});
      EXPECT_EQ(r.status, 0);
      EXPECT_EQ(r.out, expected) << d << " limit " << limit;
    }
  }
  for (const auto& d : {indexed, plain}) {
    // An address without matches makes the tool print its range: 2 to 1002 is 1,001 heights.
    const Ran none =
        run_tool({"wallet", "history", "0x" + std::string(40, 'e'), "--data-dir", d.string()});
    EXPECT_NE(none.out.find("  (Scanned blocks 2 to 1002)\n"), std::string::npos) << none.out;
    // A negative limit gives an empty result and not an unlimited one, although this address has
    // matches.
    const Ran negative =
        run_tool({"wallet", "history", w, "--limit", "-3", "--data-dir", d.string()});
    EXPECT_NE(negative.out.find("  No transactions found for " + w), std::string::npos);
  }
}

TEST_F(WalletCommands, AddressBookActions) {
  test_support::TempDir own;
  // The folder does not exist yet, so the first step also covers listing a book that was never
  // written.
  const std::string d = (own.path() / "book").string();
  // Puts the two command words in front and the private data directory behind, so a step lists
  // just its own arguments.
  auto book = [&](std::vector<std::string> args) {
    args.insert(args.begin(), {"wallet", "address-book"});
    args.push_back("--data-dir");
    args.push_back(d);
    return run_tool(args);
  };
  const std::string h = head("Address Book");
  // Mixed case on purpose: the answer to add repeats the address as typed, while the list shows it
  // in lowercase.
  const std::string alice = "0xABCDEF0123456789abcdef0123456789ABCDEF01";
  const std::string bob = "0x" + std::string(40, 'b');
  struct Step {
    std::vector<std::string> args;
    std::string out;
  };
  // The steps share one book and depend on their order. Column widths are the longest cell plus
  // two: in the list "alice" makes the first 7 wide, in the search "Name" is longer than "Bob" and
  // makes it 6. The query " FRI " finds the label "friend", so blanks around it and case do not
  // count, and neither does case when ALICE removes alice.
  const std::vector<Step> steps = {
      {{},
       h +
           "  Address book is empty.\n  Use 'tessaron wallet address-book add --name NAME "
           "--addr ADDRESS'\n" +
           kDash + "\n"},
      {{"add", "--name", "alice"},
       h + "  [ERROR] --name and --addr are required for 'add'\n" + kDash + "\n"},
      {{"add", "--name", "  ", "--addr", bob},
       h + "  [ERROR] Name cannot be empty\n" + kDash + "\n"},
      {{"add", "--name", "alice", "--addr", alice, "--label", "old"},
       h + "  Added: alice -> " + alice + "\n" + kDash + "\n"},
      {{"add", "--name", "Bob", "--addr", bob, "--label", "friend"},
       h + "  Added: Bob -> " + bob + "\n" + kDash + "\n"},
      // The same name replaces the contact.
      {{"add", "--name", "alice", "--addr", alice, "--label", "work"},
       h + "  Added: alice -> " + alice + "\n" + kDash + "\n"},
      {{"list"},
       h + "\n" + row({"Name", "Address", "Label"}, {7, 27, 8}) + rule({7, 27, 8}) +
           row({"alice", "0xabcdef0123456789abcd...", "work"}, {7, 27, 8}) +
           row({"Bob", "0xbbbbbbbbbbbbbbbbbbbb...", "friend"}, {7, 27, 8}) + kDash + "\n"},
      {{"search"}, h + "  [ERROR] --query is required for 'search'\n" + kDash + "\n"},
      {{"search", "--query", " FRI "},
       h + row({"Name", "Address", "Label"}, {6, 27, 8}) + rule({6, 27, 8}) +
           row({"Bob", "0xbbbbbbbbbbbbbbbbbbbb...", "friend"}, {6, 27, 8}) + kDash + "\n"},
      {{"search", "--query", "zzz"}, h + "  No matches for 'zzz'\n" + kDash + "\n"},
      {{"remove"}, h + "  [ERROR] --name is required for 'remove'\n" + kDash + "\n"},
      {{"remove", "--name", "ALICE"}, h + "  Removed: ALICE\n" + kDash + "\n"},
      {{"remove", "--name", "ALICE"}, h + "  Not found: ALICE\n" + kDash + "\n"},
  };
  // Wrong or missing options are reported in the text and leave the status at 0.
  for (const Step& s : steps) {
    const Ran r = book(s.args);
    // Joins the arguments of the step so that a failure shows which one it was.
    std::string line;
    for (const auto& a : s.args) line += a + " ";
    EXPECT_EQ(r.status, 0) << line;
    EXPECT_EQ(r.out, s.out) << line;
  }
}

TEST_F(WalletCommands, CreateAndList) {
  test_support::TempDir own;
  const std::string d = (own.path() / "w").string();
  // The two answers go to the password and its confirmation. When they differ, nothing may be
  // written, not even the data folder.
  ScriptedConsole differ({"one", "two"});
  const Ran mismatch = run_tool({"wallet", "create", "--data-dir", d}, &differ);
  EXPECT_EQ(mismatch.status, 1);
  EXPECT_EQ(mismatch.out, head("Create New Wallet") + "[ERROR] Passwords do not match.\n");
  EXPECT_FALSE(std::filesystem::exists(d));

  const Ran empty = run_tool({"wallet", "list", "--data-dir", d});
  EXPECT_EQ(empty.out, head("Wallet Accounts") +
                           "\n  No wallets found.\n  Keystore directory: " + d +
                           "/keystore\n  Run 'tessaron wallet create' to create a new wallet.\n" +
                           kDash + "\n");
  EXPECT_FALSE(std::filesystem::exists(d));  // listing made no folder

  ScriptedConsole same({"secret", "secret"});
  const Ran made = run_tool({"wallet", "create", "--data-dir", d}, &same);
  EXPECT_EQ(made.status, 0);
  // The order of the prompts matters, since the scripted answers are handed out in the order they
  // are asked for.
  EXPECT_EQ(same.prompts, (std::vector<std::string>{"Password: ", "Confirm password: "}));
  std::smatch m;
  ASSERT_TRUE(std::regex_search(made.out, m, std::regex("Address: +(0x[0-9a-f]{40})\n")));
  const std::string address = m[1];
  // Loading the key back proves that the file is named after the printed address and that the
  // password just entered opens it.
  const crypto::KeyPair key =
      wallet::KeyStore::load_key(d + "/keystore/" + address + ".json", "secret");
  EXPECT_EQ(made.out, head("Create New Wallet") + "\n" + kv_line("Address:", address) +
                          kv_line("Public Key:",
                                  utils::to_hex(key.public_key_bytes()).substr(0, 40) + "...") +
                          kv_line("Keystore:", d + "/keystore") +
                          "\n  Your key has been encrypted and saved.\n"
                          "  [!] REMEMBER YOUR PASSWORD - it cannot be recovered.\n" +
                          kDash + "\n");

  const Ran listed = run_tool({"wallet", "list", "--data-dir", d});
  const std::string file = address + ".json";
  // Content plus two again: the number 1 + 2, the address 42 + 2, and the file name 42 + 5 for
  // ".json" + 2.
  const std::vector<std::size_t> w = {3, 44, 49};
  EXPECT_EQ(listed.out, head("Wallet Accounts") + "\n" + row({"#", "Address", "File"}, w) +
                            rule(w) + row({"1", address, file}, w) + kDash + "\n");

  // With a chain database beside the key folder the balances follow.
  const Ran funded = tool({"wallet", "list"});
  // The key of the balance line fills its column exactly: 4 blanks, 18 characters of the address
  // and "...:" make 26, so a single blank separates it from the amount.
  EXPECT_NE(
      funded.out.find("\n  Balances:\n" + std::string(40, '-') + "\n" +
                      kv_line("    " + hex_address(sender()).substr(0, 18) + "...:", "2.5 TQX") +
                      kDash + "\n"),
      std::string::npos)
      << funded.out;
}

}  // namespace
}  // namespace tessaron::cli::testing
