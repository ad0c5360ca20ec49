// HD wallets made and derived on the node, and an address's recent
// transaction history. Mnemonics, params and replies are never logged or
// stored.

#include <algorithm>
#include <stdexcept>
#include <string>

#include "chain/blockchain.h"
#include "crypto/keys.h"
#include "rpc_methods/families.h"
#include "rpc_methods/history_reply.h"
#include "rpc_methods/methods.h"
#include "storage/chain_db.h"
#include "utils/bytes.h"
#include "utils/logging.h"
#include "wallet/hd_wallet.h"
#include "wallet/tx_history.h"

namespace tessaron::rpc_methods {

namespace json = utils::json;

namespace {

utils::Logger& wallet_log() { return utils::get_logger("tessaron.rpc.methods"); }

constexpr std::int64_t kHistoryBlocks = 200;  // the head and the 200 before it

// The whole body is inside the try, so unreadable params and failed creation alike return an
// object with "error" and never reach the caller as an exception.
json::Value hd_create(const Params& p) {
  try {
    const std::int64_t words = p.int64(0, 24);
    // Bounds the value before it is narrowed to int below. It is only a coarse limit: a count such
    // as 13 passes here, and whether it suits a mnemonic is left to HDWallet::create.
    if (words < 0 || words > 1000) throw std::invalid_argument("Invalid word count");
    wallet_log().warning(
        "HD wallet created via RPC \xe2\x80\x94 mnemonic transmitted over network. Use "
        "client-side SDK for production wallet generation.");
    wallet::HDWallet w = wallet::HDWallet::create(static_cast<int>(words));
    // Account 0 and index 0 must agree with the fixed path in the reply; change one and the other
    // has to follow.
    const std::string first = "0x" + w.derive_address(0, 0).address().to_hex();
    json::Object out{{"mnemonic", *w.mnemonic()},
                     {"first_address", first},
                     {"word_count", words},
                     {"path", "m/44'/420420'/0'/0/0"},
                     {"_warning",
                      "Store mnemonic offline. Never share it. Prefer client-side SDK generation "
                      "for production."}};
    return out;
  } catch (const std::exception& e) {
    wallet_log().error("hd_create_wallet failed: " + utils::log_text(e.what()));
    return json::Object{{"error", e.what()}};
  }
}

// Account and index both default to 0, which gives the same path as the first address of
// hd_create. A missing mnemonic has its own reply; later failures go through the catch and return
// the exception's text.
json::Value hd_derive(const Params& p) {
  if (!p.has(0)) return json::Object{{"error", "Mnemonic required"}};
  try {
    const std::string& mnemonic = p.text(0);
    const std::int64_t account = p.int64(1, 0);
    const std::int64_t index = p.int64(2, 0);
    // Both ranges are checked before the wallet is built, and they also make the narrowing to int
    // below lossless.
    if (account < 0 || account > 99) throw std::invalid_argument("Account must be 0 to 99");
    if (index < 0 || index > 999) throw std::invalid_argument("Index must be 0 to 999");
    wallet::HDWallet w = wallet::HDWallet::from_mnemonic(mnemonic);
    const crypto::KeyPair& k = w.derive_address(static_cast<int>(account), static_cast<int>(index));
    // Account 2 and index 5 give m/44'/420420'/2'/0/5: the account level is hardened, the index is
    // not. The address carries "0x" but the public key does not, so clients must not expect the
    // same form for both.
    json::Object out{
        {"address", "0x" + k.address().to_hex()},
        {"public_key", utils::to_hex(k.public_key_bytes())},
        {"path", "m/44'/420420'/" + std::to_string(account) + "'/0/" + std::to_string(index)}};
    return out;
  } catch (const std::exception& e) {
    wallet_log().error("hd_derive_address failed: " + utils::log_text(e.what()));
    return json::Object{{"error", e.what()}};
  }
}

// The tracker over the last 201 blocks, fed only the transactions that touch
// the address, found through the sender and recipient indexes: the same
// entries as recording every transaction of those blocks.
json::Value address_history(RPCMethods& t, const Params& p) {
  // A missing address gives an empty list, and so does a failure inside the try below, so an empty
  // reply does not prove that the address has no transactions. The cause of a failure is found
  // only in the log.
  if (!p.has(0)) return json::Array{};
  try {
    const std::string& text = p.text(0);
    const std::string address(utils::hex_digits(text, utils::HexPrefix::kOptional));
    // The cap holds down large requests, and the same limit goes to both the database query and
    // the tracker.
    const std::int64_t limit = std::min(p.int64(1, 20), kMaxListing);
    // The tracker lives for this one call: nothing is kept between requests, and the history is
    // rebuilt from the database each time.
    wallet::TxHistoryTracker tracker;
    tracker.watch_address(std::string_view(address));
    // The tracker matches "0x" + the lower-case hex the columns hold.
    const std::string key(
        utils::hex_digits(wallet::TxHistoryTracker::address_text(std::string_view(address)),
                          utils::HexPrefix::kOptional));
    chain::Blockchain& chain = t.chain();
    const std::int64_t head = chain.height();
    // With the head at 1000 the range starts at 800; with the head at 50 it is held at 0, since 50
    // - 200 would be negative.
    const std::int64_t from = std::max<std::int64_t>(0, head - kHistoryBlocks);
    for (const auto& [h, tx] : chain.chain_db().transactions_touching(key, from, head, limit)) {
      tracker.record_transaction(tx, h, tx.timestamp().seconds(), "confirmed");
    }
    json::Array out;
    for (const wallet::TxHistoryEntry& e :
         tracker.get_history(std::string_view(address), std::nullopt, std::nullopt, limit)) {
      out.push_back(history_entry_reply(e));
    }
    return out;
  } catch (const std::exception& e) {
    wallet_log().warning("get_address_history failed: " + utils::log_text(e.what()));
    return json::Array{};
  }
}

}  // namespace

// Defined outside the unnamed namespace, so code in other files can produce the same reply shape.
// The keys are what clients see: tx_type, for one, is sent as "type".
json::Value history_entry_reply(const wallet::TxHistoryEntry& e) {
  return json::Object{{"tx_hash", e.tx_hash},     {"type", e.tx_type},
                      {"direction", e.direction}, {"counterparty", e.counterparty},
                      {"value", e.value},         {"block_height", e.block_height},
                      {"status", e.status}};
}

// The two HD methods need nothing from the table and work without a chain; only the history
// captures t.
void add_wallet_methods(RPCMethods& t) {
  t.add("tessaron_hdCreateWallet", hd_create);
  t.add("tessaron_hdDeriveAddress", hd_derive);
  t.add("tessaron_getAddressHistory", [&t](const Params& p) { return address_history(t, p); });
}

}  // namespace tessaron::rpc_methods
