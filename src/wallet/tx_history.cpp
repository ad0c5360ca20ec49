/*
 * Keeps a bounded, in-memory queue of transaction entries for each watched address and answers
 * queries from it. record_transaction turns one transaction into an entry and files it under the
 * sender, the recipient or both, so an address must be watched before its transactions are fed in.
 * Lists and watch set share one normalised address text as key, and the queries convert their
 * argument the same way. Unwatching removes the address from the set only, so its list can still
 * be queried.
 */
#include "wallet/tx_history.h"

#include <algorithm>
#include <cctype>

#include "utils/logging.h"
#include "wallet/text.h"

namespace tessaron::wallet {
namespace json = utils::json;

namespace {

utils::Logger& history_log() { return utils::get_logger("tessaron.wallet.history"); }

std::string lower_ascii(std::string_view s) {
  std::string out(s);
  // The cast to unsigned char is required: std::tolower is undefined for negative values, which a
  // plain char can hold.
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

}  // namespace

json::Value TxHistoryEntry::to_json() const {
  json::Object o;
  o.set("tx_hash", tx_hash);
  o.set("tx_type", tx_type);
  o.set("direction", direction);
  o.set("counterparty", counterparty);
  o.set("value", value);
  o.set("gas_used", static_cast<long long>(gas_used));
  o.set("gas_price", static_cast<long long>(gas_price));
  o.set("fee", fee);
  o.set("block_height", static_cast<long long>(block_height));
  o.set("timestamp", timestamp);
  o.set("status", status);
  o.set("ai_score", ai_score);
  return json::Value(std::move(o));
}

TxHistoryTracker::TxHistoryTracker(std::size_t max_history_per_address)
    : max_per_address_(max_history_per_address) {}

// Both overloads must give the same text for the same address, since the set and the map compare
// keys exactly.
std::string TxHistoryTracker::address_text(utils::ByteView address) {
  return "0x" + utils::to_hex(address);
}

// Text that is not valid UTF-8 throws std::invalid_argument, which reaches callers of
// watch_address and of the queries.
std::string TxHistoryTracker::address_text(std::string_view address) {
  return address_text_of(address);
}

void TxHistoryTracker::watch(std::string address) {
  // Must come before the insert, which moves the string away. Watching an address again keeps the
  // entries it already has.
  history_.try_emplace(address);
  watched_.insert(std::move(address));
}

void TxHistoryTracker::add_entry(const std::string& address, TxHistoryEntry entry) {
  std::deque<TxHistoryEntry>& list = history_[address];
  // Adding before trimming drops the entry recorded first, not the one with the lowest block
  // height. With a limit of 3, a fourth entry pushes out the first; with a limit of 0 nothing
  // stays.
  list.push_back(std::move(entry));
  while (list.size() > max_per_address_) list.pop_front();
}

void TxHistoryTracker::record_transaction(const core::Transaction& tx, std::int64_t block_height,
                                          double block_timestamp, std::string_view status) {
  // The shared fields are all converted before either list is touched, so a failure there leaves
  // the history as it was.
  try {
    // A transaction without a sender gets the bare text "0x", which then shows as the counterparty
    // of the recipient's entry.
    const std::string sender =
        tx.sender().empty() ? std::string("0x") : address_text(tx.sender_address());
    const std::string recipient = address_text(tx.recipient());
    TxHistoryEntry base;
    base.tx_hash = utils::to_hex(tx.tx_hash());
    // get_history compares type names exactly, so filters have to use this lower-case form.
    base.tx_type = lower_ascii(core::tx_type_name(tx.tx_type()));
    base.value = tx.value();
    base.gas_used = tx.gas_limit();
    base.gas_price = tx.gas_price();
    // Widening the first factor makes the product a BigInt. In 64 bits, 21000 x 10^15 = 2.1 x
    // 10^19 would overflow the maximum of about 9.2 x 10^18.
    base.fee = utils::BigInt(tx.gas_limit()) * tx.gas_price();
    base.block_height = block_height;
    // A block time of 0.0 counts as not given, and the transaction's own time is used.
    base.timestamp = block_timestamp != 0.0 ? block_timestamp : tx.timestamp().seconds();
    base.status = std::string(status);
    base.ai_score = tx.ai_score();

    if (watched_.count(sender) != 0) {
      // A copy, because base may still be needed for the recipient's entry below.
      TxHistoryEntry e = base;
      e.direction = recipient == sender ? "self" : "sent";
      e.counterparty = recipient;
      add_entry(sender, std::move(e));
    }
    // The second test keeps a transfer to oneself down to the single "self" entry.
    if (watched_.count(recipient) != 0 && recipient != sender) {
      TxHistoryEntry e = std::move(base);
      e.direction = "received";
      e.counterparty = sender;
      add_entry(recipient, std::move(e));
    }
  } catch (const std::exception& e) {
    history_log().debug(utils::strprintf("Failed to record transaction in history: %s", e.what()));
  }
}

// Null means the address has never been watched. Otherwise the pointer leads into history_ itself,
// so a later recording changes what it shows.
const std::deque<TxHistoryEntry>* TxHistoryTracker::entries_of(std::string_view address) const {
  auto it = history_.find(address_text(address));
  return it == history_.end() ? nullptr : &it->second;
}

std::vector<TxHistoryEntry> TxHistoryTracker::get_history(std::string_view address,
                                                          std::optional<std::string_view> direction,
                                                          std::optional<std::string_view> tx_type,
                                                          std::int64_t limit,
                                                          std::int64_t offset) const {
  std::vector<TxHistoryEntry> out;
  const auto* entries = entries_of(address);
  // The limit test also protects the unsigned cast below, where -1 would become a huge number and
  // return everything.
  if (entries == nullptr || limit <= 0) return out;
  for (const TxHistoryEntry& e : *entries) {
    if (direction && !direction->empty() && e.direction != *direction) continue;
    if (tx_type && !tx_type->empty() && e.tx_type != *tx_type) continue;
    out.push_back(e);
  }
  // Entries of the same block keep their recording order, so within a block the earliest recorded
  // comes first.
  std::stable_sort(out.begin(), out.end(), [](const TxHistoryEntry& a, const TxHistoryEntry& b) {
    return a.block_height > b.block_height;
  });
  const auto start = static_cast<std::size_t>(std::max<std::int64_t>(offset, 0));
  if (start >= out.size()) return {};
  // Comparing limit with what remains avoids overflow in start + limit. With 120 matches and limit
  // 50, offset 100 leaves 20 and end is 120, while offset 40 gives end 90.
  const std::size_t end = static_cast<std::uint64_t>(limit) >= out.size() - start
                              ? out.size()
                              : start + static_cast<std::size_t>(limit);
  return std::vector<TxHistoryEntry>(out.begin() + static_cast<std::ptrdiff_t>(start),
                                     out.begin() + static_cast<std::ptrdiff_t>(end));
}

std::vector<std::pair<std::int64_t, utils::BigInt>> TxHistoryTracker::get_balance_changes(
    std::string_view address) const {
  std::vector<std::pair<std::int64_t, utils::BigInt>> out;
  const auto* entries = entries_of(address);
  if (entries == nullptr) return out;
  // Pointers are sorted so that no entry is copied; they stay valid because nothing here changes
  // the deque.
  std::vector<const TxHistoryEntry*> sorted;
  for (const TxHistoryEntry& e : *entries) sorted.push_back(&e);
  std::stable_sort(sorted.begin(), sorted.end(),
                   [](const auto* a, const auto* b) { return a->block_height < b->block_height; });
  // The total starts from 0 and covers just the entries still kept, so it is a relative change,
  // not the account's balance. Receiving 100 and then sending 30 with a fee of 21 gives 100, then
  // 49.
  utils::BigInt total = 0;
  for (const TxHistoryEntry* e : sorted) {
    if (e->direction == "received")
      total += e->value;
    else if (e->direction == "sent")
      total -= e->value + e->fee;
    out.emplace_back(e->block_height, total);
  }
  return out;
}

json::Value TxHistoryTracker::get_stats(std::optional<std::string_view> address) const {
  json::Object o;
  if (address && !address->empty()) {
    std::size_t total = 0, sent = 0, received = 0;
    if (const auto* entries = entries_of(*address)) {
      total = entries->size();
      for (const TxHistoryEntry& e : *entries) {
        // "self" entries count in total alone, so total can exceed sent plus received.
        if (e.direction == "sent") ++sent;
        if (e.direction == "received") ++received;
      }
    }
    o.set("total", static_cast<unsigned long long>(total));
    o.set("sent", static_cast<unsigned long long>(sent));
    o.set("received", static_cast<unsigned long long>(received));
  } else {
    std::size_t entries = 0;
    // Lists of addresses no longer watched are included, unlike in watched_addresses.
    for (const auto& [addr, list] : history_) entries += list.size();
    o.set("watched_addresses", static_cast<unsigned long long>(watched_.size()));
    o.set("total_entries", static_cast<unsigned long long>(entries));
  }
  return json::Value(std::move(o));
}

}  // namespace tessaron::wallet
