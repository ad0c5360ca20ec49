// The nine commands of the `wallet` group.

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <ostream>
#include <sstream>

#include "cli/commands.h"
#include "cli/output.h"
#include "core/transaction.h"
#include "crypto/secret.h"
#include "protocol/amounts.h"
#include "protocol/network.h"
#include "protocol/wallet.h"
#include "utils/encoding.h"
#include "utils/json.h"
#include "utils/logging.h"
#include "utils/numeric.h"
#include "wallet/address_book.h"
#include "wallet/hd_wallet.h"
#include "wallet/keystore.h"
#include "wallet/tx_history.h"
#include "wallet/wallet.h"

namespace tessaron::cli {

namespace json = utils::json;
using utils::BigInt;

namespace {

// A parsed value of 0 selects each of these three defaults, so typing 0 on the command line has
// the same effect as leaving the option out.
constexpr long long kDefaultHistoryLimit = 20;
constexpr long long kDefaultDeriveCount = 5;
constexpr int kDefaultWords = 24;
// Heights before the head that `wallet history` looks at.
constexpr std::int64_t kHistoryDepth = 1000;
// Entries the history tracker keeps per address.
constexpr std::size_t kHistoryBound = 10000;

// Adds the dots even when nothing was cut: a text of 10 characters with n = 16 comes back whole,
// followed by "...".
std::string hex_prefix(const std::string& text, std::size_t n) { return text.substr(0, n) + "..."; }

std::string address_of(const crypto::KeyPair& key) { return "0x" + key.address().to_hex(); }

// Forty hex digits stand for the first 20 bytes of the key.
std::string public_key_start(const crypto::KeyPair& key) {
  return hex_prefix(utils::to_hex(key.public_key_bytes()), 40);
}

// Builds the text only; the derivation itself is done by HDWallet. Account 0 and index 3 end in
// "/0'/0/3": the account level is hardened, the level after it is fixed at 0 and the index is
// plain.
std::string hd_path(long long account, long long index) {
  return "m/44'/" + std::to_string(protocol::HD_WALLET_COIN_TYPE) + "'/" + std::to_string(account) +
         "'/0/" + std::to_string(index);
}

// Out-of-range values stay out of range for the wallet's own check.
int clamp_int(long long v) { return static_cast<int>(std::clamp<long long>(v, INT_MIN, INT_MAX)); }

// The commands end most lines with "\n", which does not flush, so the flush here pushes out what
// is still buffered.
void closing(Context& ctx) {
  separator(ctx.out);
  ctx.out.flush();
}

// Narrows the view from both ends and copies once at the end; blank text gives an empty string.
// The casts are needed because std::isspace is undefined for a negative char, which bytes above
// 127 are where char is signed.
std::string trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return std::string(s);
}

std::string upper_case(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return out;
}

// The account's balance (stake included) and nonce; 0 and 0 without one.
struct Holding {
  BigInt balance = 0;
  // Already counted in balance, so the part free to send is balance - staked.
  BigInt staked = 0;
  std::int64_t nonce = 0;
};

// An address without an account is no error: the optional is empty and the zeros of Holding stay.
Holding holding_of(OfflineChain& chain, utils::ByteView address) {
  Holding h;
  if (std::optional<core::Account> a = chain.account(address)) {
    h.balance = a->balance;
    h.staked = a->staked_amount;
    h.nonce = a->nonce;
  }
  return h;
}

// Exactly 40 hex digits of either case after one optional lower-case "0x".
bool is_recipient_text(std::string_view s) {
  // Tests the form only, not whether an account exists. The length test runs first, so 39 or 41
  // digits fail before a character is looked at.
  const std::string_view digits = utils::hex_digits(s, utils::HexPrefix::kOptional);
  return digits.size() == 40 && std::all_of(digits.begin(), digits.end(),
                                            [](char c) { return utils::hex_digit_value(c) >= 0; });
}

}  // namespace

// Nothing is caught here: an exception from the prompt or from creating the key leaves the command
// before a result line is printed. Of the key pair, only the address and the start of the public
// key are shown.
void cmd_wallet_create(Context& ctx, const Args& a) {
  header(ctx.out, "Create New Wallet");
  Secret password = prompt_password(ctx, true);
  wallet::Wallet w(keystore_dir(a).string(), ctx.clock);
  const crypto::KeyPair key = w.create_account(password.text());
  ctx.out << "\n";
  kv(ctx.out, "Address:", address_of(key));
  kv(ctx.out, "Public Key:", public_key_start(key));
  kv(ctx.out, "Keystore:", keystore_dir(a).string());
  ctx.out << "\n"
          << "  Your key has been encrypted and saved.\n"
          << "  [!] REMEMBER YOUR PASSWORD - it cannot be recovered.\n";
  closing(ctx);
}

// Answers from the chain that load_chain opens and sends no request to a node, so the figures are
// as recent as that data.
void cmd_wallet_balance(Context& ctx, const Args& a) {
  header(ctx.out, "Wallet Balance");
  std::unique_ptr<OfflineChain> chain = load_chain(ctx, a);
  const utils::Bytes address = utils::hex_to_bytes(a.address);
  // The balance shown includes the stake, so it can exceed what `wallet send` allows: with 100
  // held and 30 staked this prints 100, while sending stops above 70.
  const Holding h = holding_of(*chain, address);
  const std::string denom = a.denomination.empty() ? "tess" : a.denomination;
  ctx.out << "\n";
  kv(ctx.out, "Address:", a.address);
  kv(ctx.out, "Balance:", protocol::format_denomination(h.balance, denom));
  kv(ctx.out, "Balance (TQX):", protocol::format_tessaron(h.balance));
  kv(ctx.out, "Balance (raw):", utils::to_string(h.balance) + " Pixel");
  kv(ctx.out, "Nonce:", std::to_string(h.nonce));
  if (a.all_denominations) {
    ctx.out << "\n  All Denominations:\n";
    separator(ctx.out, '-', 40);
    // The rows come from the protocol's own table, so a denomination added there appears here
    // without a change.
    for (const protocol::Denomination& d : protocol::DENOMINATIONS) {
      kv(ctx.out, "    " + upper_case(d.name) + ":",
         protocol::format_denomination(h.balance, d.name));
    }
  }
  closing(ctx);
}

// Recipient and amount are checked before the password prompt, so a typing mistake costs no
// password entry. The balance check has to wait until the key is loaded, because the lookup uses
// the key's address. These checks end in Exit{1}; once the transaction is signed, a node that is
// unreachable or refuses it only changes the closing message and the command returns normally.
void cmd_wallet_send(Context& ctx, const Args& a) {
  header(ctx.out, "Send TQX");
  std::unique_ptr<OfflineChain> chain = load_chain(ctx, a);
  wallet::Wallet w(keystore_dir(a).string(), ctx.clock);

  if (!is_recipient_text(a.recipient)) {
    ctx.out << "[ERROR] Invalid recipient address: " << a.recipient << "\n"
            << "  Address must be a 40-character hex string (with optional 0x prefix)" << std::endl;
    throw Exit{1};
  }
  // The parser let only decimal numbers through; the infinities and NaN
  // have no integer value and a negative amount is no transfer.
  const double amount = std::strtod(trim(a.amount).c_str(), nullptr);
  // This test is needed beside the next one: NaN compares false with everything, so `amount < 0`
  // would let it through to the conversion into an integer.
  if (!std::isfinite(amount)) {
    ctx.out << "[ERROR] Amount must be a finite number: " << a.amount << std::endl;
    throw Exit{1};
  }
  // Zero is not stopped here.
  if (amount < 0) {
    ctx.out << "[ERROR] Amount must not be negative: " << a.amount << std::endl;
    throw Exit{1};
  }

  // Declared outside the block so that the key outlives the password: the Secret is destroyed at
  // the inner closing brace, before the balance check and the network call. The optional allows
  // the key to be filled in later.
  std::optional<crypto::KeyPair> key;
  {
    Secret password = prompt_password(ctx);
    try {
      // The wallet checks the address form before it builds a path, so
      // nothing outside the key folder is read.
      key = w.load_account(a.sender, password.text());
    } catch (const std::exception& e) {
      ctx.out << "[ERROR] Could not load wallet: " << e.what() << std::endl;
      throw Exit{1};
    }
  }

  // Looked up by the address of the loaded key and not by the typed sender, so balance and nonce
  // belong to the key that is handed to build_transfer.
  const Holding h = holding_of(*chain, key->address().view());
  // Scales to the raw unit, 10^18 to one TQX, and cuts off what remains behind the point: 1.5
  // becomes 1500000000000000000. From here on the amount is an integer, so the comparison with the
  // balance is exact.
  const BigInt value = utils::truncate_to_bigint(amount * 1e18);
  // The stake is part of the balance but cannot be sent. With a balance of 100 and 30 staked, 70
  // passes the test below and 71 is refused.
  const BigInt available = h.balance - h.staked;
  if (available < value) {
    ctx.out << "[ERROR] Insufficient balance.\n";
    kv(ctx.out, "  Total balance:", protocol::format_tessaron(h.balance));
    kv(ctx.out, "  Staked:", protocol::format_tessaron(h.staked));
    kv(ctx.out, "  Available:", protocol::format_tessaron(available));
    kv(ctx.out, "  Required:", protocol::format_tessaron(value));
    ctx.out.flush();
    throw Exit{1};
  }

  // A price of 0 counts as not given and becomes 1; the replaced value is the one used in the
  // transaction and the one printed.
  const std::int64_t gas_price = a.gas_price == 0 ? 1 : a.gas_price;
  const core::Transaction tx = w.build_transfer(utils::hex_to_bytes(a.recipient), value, h.nonce,
                                                gas_price, protocol::TX_BASE_GAS, &*key);
  ctx.out << "\n";
  kv(ctx.out, "TX Hash:", "0x" + tx.tx_hash_hex());
  kv(ctx.out, "From:", address_of(*key));
  kv(ctx.out, "To:", a.recipient);
  kv(ctx.out, "Amount:", protocol::format_tessaron(value));
  kv(ctx.out, "Gas Price:", std::to_string(gas_price));
  kv(ctx.out, "Nonce:", std::to_string(h.nonce));
  // std::endl flushes before the request goes out, so the hash is on the screen while the command
  // waits for the node.
  ctx.out << "\n  Transaction created and signed successfully." << std::endl;

  // Without a URL the request goes to a node on this machine at the protocol's default port.
  const std::string url = a.rpc_url.empty()
                              ? "http://127.0.0.1:" + std::to_string(protocol::DEFAULT_RPC_PORT)
                              : a.rpc_url;
  json::Object request;
  request.set("jsonrpc", "2.0");
  // The method name is the one known from Ethereum nodes, but the single parameter is what to_dict
  // returns, so the receiving node has to understand that form.
  request.set("method", "eth_sendRawTransaction");
  json::Array params;
  params.push_back(tx.to_dict());
  request.set("params", json::Value(std::move(params)));
  request.set("id", 1LL);
  const HttpReply reply =
      ctx.rpc.post_json(url, json::to_json_compact(json::Value(std::move(request))));
  // The reply is sorted into three outcomes, and none of them ends the command with an error
  // status.
  const SubmitOutcome outcome = read_submit_reply(reply);
  switch (outcome.kind) {
    case SubmitOutcome::Kind::kUnreachable:
      // The detail of a failed connection goes to the debug log and the user sees just the URL; a
      // refusal below prints the node's reason, since the user may be able to act on it.
      utils::get_logger("tessaron.cli.main").debug("Submission failed: " + outcome.detail);
      ctx.out << "  [INFO] Could not reach node at " << url << "\n";
      break;
    case SubmitOutcome::Kind::kRefused:
      ctx.out << "  [WARN] Node rejected TX: " << outcome.detail << "\n";
      break;
    case SubmitOutcome::Kind::kAccepted:
      ctx.out << "  Transaction broadcast to node at " << url << "\n"
              << "  Awaiting inclusion in a block...\n";
      break;
  }
  closing(ctx);
}

// Lists the key files first and needs no password for it. Balances follow only if a chain database
// exists, so the accounts are shown on a machine that has no chain data yet.
void cmd_wallet_list(Context& ctx, const Args& a) {
  header(ctx.out, "Wallet Accounts");
  const std::string dir = keystore_dir(a).string();
  const std::vector<wallet::KeyFileInfo> keys = wallet::KeyStore::list_keys(dir);
  if (keys.empty()) {
    ctx.out << "\n  No wallets found.\n"
            << "  Keystore directory: " << dir << "\n"
            << "  Run 'tessaron wallet create' to create a new wallet.\n";
    closing(ctx);
    return;
  }
  ctx.out << "\n";
  std::vector<std::vector<std::string>> rows;
  for (std::size_t i = 0; i < keys.size(); ++i) {
    // Numbering starts at 1 for the reader. Address and file name come from the key folder and not
    // from this program, so both go through visible() before they are printed.
    rows.push_back({std::to_string(i + 1), visible(keys[i].address), visible(keys[i].file)});
  }
  table(ctx.out, {"#", "Address", "File"}, rows);

  const std::filesystem::path db = db_path(a);
  if (std::filesystem::exists(db)) {
    // Balances are a bonus: any failure ends their list, not the command.
    try {
      OfflineChain chain(db);
      // Printed after the chain has opened, so a database that fails to open leaves no empty
      // heading. If a later account fails, the lines already printed stay.
      ctx.out << "\n  Balances:\n";
      separator(ctx.out, '-', 40);
      for (const wallet::KeyFileInfo& k : keys) {
        const Holding h = holding_of(chain, utils::hex_to_bytes(k.address));
        // The cut comes before visible(), so 18 counts characters of the stored address and not of
        // the converted text.
        kv(ctx.out, "    " + visible(k.address.substr(0, 18)) + "...:",
           protocol::format_tessaron(h.balance));
      }
    } catch (const std::exception& e) {
      utils::get_logger("tessaron.cli.main")
          .debug(utils::strprintf("Could not load balances: %s", e.what()));
    }
  }
  closing(ctx);
}

// Saves neither the phrase nor a key file: the phrase printed here is what the user has to keep,
// together with the passphrase if one was given.
void cmd_wallet_hd_create(Context& ctx, const Args& a) {
  header(ctx.out, "Create HD Wallet");
  const int words = a.words == 0 ? kDefaultWords : a.words;
  try {
    // The phrase is generated first and the wallet is then built from it with the passphrase, the
    // same way hd-restore and hd-derive do, so the same words and passphrase lead back to the
    // address shown. The string is a copy because the temporary wallet ends with this statement,
    // and it is not const so that it can be wiped.
    std::string mnemonic = *wallet::HDWallet::create(words).mnemonic();
    wallet::HDWallet hd = wallet::HDWallet::from_mnemonic(mnemonic, a.passphrase);
    // Derived before anything is printed, so a failure here shows the error alone and no phrase
    // that the user might write down.
    const crypto::KeyPair& first = hd.derive_address(0, 0);
    ctx.out << "\n"
            << "  [!] WRITE DOWN YOUR MNEMONIC PHRASE AND KEEP IT SAFE!\n"
            << "  [!] Anyone with this phrase can access ALL your funds!\n";
    separator(ctx.out);
    ctx.out << "\n  " << mnemonic << "\n\n";
    // Printing was the last use of the phrase, so the local copy is wiped at once; a line that
    // needs the words has to go above this one.
    crypto::secure_wipe(mnemonic);
    separator(ctx.out);
    ctx.out << "\n";
    kv(ctx.out, "Word Count:", std::to_string(words));
    kv(ctx.out, "Coin Type:", std::to_string(protocol::HD_WALLET_COIN_TYPE));
    kv(ctx.out, "First Address:", address_of(first));
    kv(ctx.out, "Derivation Path:", hd_path(0, 0));
    ctx.out << "\n"
            << "  HD wallet created successfully.\n"
            << "  Use 'tessaron wallet hd-derive' to derive more addresses.\n";
  } catch (const std::exception& e) {
    // Unlike the checks in cmd_wallet_send, a failure here is only printed and the command returns
    // normally. The other HD commands and the history do the same.
    ctx.out << "  [ERROR] Failed to create HD wallet: " << e.what() << "\n";
  }
  closing(ctx);
}

// Recomputes the first addresses of account 0 from the phrase and shows them; it writes no key
// file.
void cmd_wallet_hd_restore(Context& ctx, const Args& a) {
  header(ctx.out, "Restore HD Wallet");
  try {
    wallet::HDWallet hd = wallet::HDWallet::from_mnemonic(a.mnemonic, a.passphrase);
    // A count of 0 becomes 5, a count above the protocol's maximum is lowered to it without a
    // message, and a negative one skips the loop and leaves the table empty.
    const long long count = std::min<long long>(a.count == 0 ? kDefaultDeriveCount : a.count,
                                                protocol::HD_WALLET_MAX_ADDRESSES);
    std::vector<std::vector<std::string>> rows;
    for (long long i = 0; i < count; ++i) {
      const crypto::KeyPair& key = hd.derive_address(0, static_cast<int>(i));
      // Rows are collected and printed after the loop, so a failure halfway shows the error and no
      // partial table.
      rows.push_back({hd_path(0, i), hex_prefix(address_of(key), 22)});
    }
    // Extraction with >> skips any run of white space, so doubled blanks between the words do not
    // raise the count.
    std::size_t words = 0;
    std::istringstream split(a.mnemonic);
    for (std::string w; split >> w;) ++words;
    ctx.out << "\n";
    kv(ctx.out, "Mnemonic Words:", std::to_string(words));
    kv(ctx.out, "Coin Type:", std::to_string(protocol::HD_WALLET_COIN_TYPE));
    ctx.out << "\n  --- Derived Addresses ---\n";
    separator(ctx.out, '-', 50);
    table(ctx.out, {"Path", "Address"}, rows);
    ctx.out << "\n  HD wallet restored successfully.\n";
  } catch (const std::exception& e) {
    ctx.out << "  [ERROR] Failed to restore HD wallet: " << e.what() << "\n";
  }
  closing(ctx);
}

void cmd_wallet_hd_derive(Context& ctx, const Args& a) {
  header(ctx.out, "Derive HD Address");
  try {
    wallet::HDWallet hd = wallet::HDWallet::from_mnemonic(a.mnemonic, a.passphrase);
    // A plain cast would wrap 4294967296 to 0, a valid index; clamp_int gives 2147483647 instead.
    const crypto::KeyPair& key = hd.derive_address(clamp_int(a.account), clamp_int(a.index));
    ctx.out << "\n";
    kv(ctx.out, "Derivation Path:", hd_path(a.account, a.index));
    kv(ctx.out, "Address:", address_of(key));
    kv(ctx.out, "Public Key:", public_key_start(key));
    ctx.out << "\n  Address derived successfully.\n";
  } catch (const std::exception& e) {
    ctx.out << "  [ERROR] Failed to derive address: " << e.what() << "\n";
  }
  closing(ctx);
}

// Builds the history afresh on each run: stored transactions near the head that touch the address
// are fed to a new tracker, which then turns them into the entries for the table.
void cmd_wallet_history(Context& ctx, const Args& a) {
  header(ctx.out, "Transaction History");
  const long long limit = a.limit == 0 ? kDefaultHistoryLimit : a.limit;
  wallet::TxHistoryTracker tracker(kHistoryBound);
  // The address is registered before the first transaction is recorded, so that the tracker has
  // something to match.
  tracker.watch_address(std::string_view(a.address));
  std::unique_ptr<OfflineChain> chain = load_chain(ctx, a);
  try {
    const std::int64_t last = chain->height();
    // At height 5000 the scan starts at 4000; at height 300 it starts at 0 instead of a negative
    // height.
    const std::int64_t first = std::max<std::int64_t>(0, last - kHistoryDepth);
    // The tracker matches lower-case "0x" hex; text that is no hex matches
    // no stored transaction.
    const std::string watched = wallet::TxHistoryTracker::address_text(std::string_view(a.address));
    utils::Bytes address;
    // Drops the two characters of "0x" before decoding. If the rest is no hex, the scan is
    // skipped, the tracker stays empty and the command reports that it found no transactions.
    if (utils::try_from_hex(std::string_view(watched).substr(2), address)) {
      // Each transaction gives the one watched address one entry, so the
      // newest `limit` transactions give the tracker's newest entries (it
      // keeps at most its bound of them).
      const std::int64_t wanted = std::min<long long>(limit, static_cast<long long>(kHistoryBound));
      // A limit of 50 asks the chain for 50 transactions, while a limit of 20000 asks for 10000,
      // as the tracker would not keep more.
      for (const OfflineChain::Placed& p :
           chain->transactions_touching(address, first, last, wanted)) {
        // A transaction read from the stored chain is already in a block, hence the fixed status.
        tracker.record_transaction(p.tx, p.height, p.tx.timestamp().seconds(), "confirmed");
      }
    }
    const std::vector<wallet::TxHistoryEntry> entries =
        tracker.get_history(a.address, std::nullopt, std::nullopt, limit);
    if (entries.empty()) {
      ctx.out << "\n  No transactions found for " << a.address << "\n"
              << "  (Scanned blocks " << first << " to " << last << ")\n";
      // The early return skips the closing call at the end of the function, so it needs its own.
      closing(ctx);
      return;
    }
    ctx.out << "\n";
    kv(ctx.out, "Address:", a.address);
    kv(ctx.out, "Transactions Found:", std::to_string(entries.size()));
    ctx.out << "\n";
    std::vector<std::vector<std::string>> rows;
    for (const wallet::TxHistoryEntry& e : entries) {
      // Empty fields get a placeholder so that the row keeps its five cells. A counterparty is cut
      // to 16 characters, which with the dots makes 19 and stays within the 20 passed for that
      // column.
      rows.push_back({e.direction.empty() ? "?" : upper_case(e.direction),
                      e.tx_type.empty() ? "transfer" : e.tx_type,
                      e.value == 0 ? "0" : protocol::format_tessaron(e.value),
                      e.counterparty.empty() ? "N/A" : hex_prefix(e.counterparty, 16),
                      std::to_string(e.block_height)});
    }
    table(ctx.out, {"Dir", "Type", "Value", "Counterparty", "Block"}, rows,
          std::vector<std::size_t>{6, 14, 18, 20, 8});
  } catch (const std::exception& e) {
    ctx.out << "  [ERROR] Failed to get history: " << e.what() << "\n";
  }
  closing(ctx);
}

// Dispatches on the action word. Whatever is not add, remove or search reaches the last branch and
// lists the contacts, and a missing option is reported without ending in an error status.
void cmd_wallet_address_book(Context& ctx, const Args& a) {
  header(ctx.out, "Address Book");
  const std::string action = a.action.empty() ? "list" : a.action;
  // Shared by search and list so that both print the same table. The texts come out of the address
  // book, hence visible() on each cell.
  auto contacts = [&](const std::vector<wallet::AddressBookEntry>& list) {
    std::vector<std::vector<std::string>> rows;
    for (const wallet::AddressBookEntry& e : list) {
      rows.push_back({visible(e.name), visible(hex_prefix(e.address, 22)), visible(e.label)});
    }
    table(ctx.out, {"Name", "Address", "Label"}, rows);
  };
  try {
    wallet::AddressBook book((data_dir(a) / "address_book.json").string(), ctx.clock);
    if (action == "add") {
      if (a.name.empty() || a.addr.empty()) {
        ctx.out << "  [ERROR] --name and --addr are required for 'add'\n";
      } else {
        // Done for add alone and before the contact is added, so the other actions do not make
        // this call for a data folder that does not exist yet.
        std::filesystem::create_directories(data_dir(a));
        book.add(a.name, a.addr, a.label);
        ctx.out << "  Added: " << a.name << " -> " << a.addr << "\n";
      }
    } else if (action == "remove") {
      if (a.name.empty()) {
        ctx.out << "  [ERROR] --name is required for 'remove'\n";
      } else if (book.remove(a.name)) {
        ctx.out << "  Removed: " << a.name << "\n";
      } else {
        ctx.out << "  Not found: " << a.name << "\n";
      }
    } else if (action == "search") {
      if (a.query.empty()) {
        ctx.out << "  [ERROR] --query is required for 'search'\n";
      } else {
        const std::vector<wallet::AddressBookEntry> found = book.search(a.query);
        if (found.empty()) {
          ctx.out << "  No matches for '" << a.query << "'\n";
        } else {
          contacts(found);
        }
      }
    } else {
      const std::vector<wallet::AddressBookEntry> all = book.list_all();
      if (all.empty()) {
        ctx.out << "  Address book is empty.\n"
                << "  Use 'tessaron wallet address-book add --name NAME --addr ADDRESS'\n";
      } else {
        ctx.out << "\n";
        contacts(all);
      }
    }
  } catch (const std::exception& e) {
    ctx.out << "  [ERROR] " << e.what() << "\n";
  }
  closing(ctx);
}

}  // namespace tessaron::cli
