#pragma once

// History of watched addresses, built from transactions fed block by block.
// Memory only; bounded per address.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/transaction.h"
#include "utils/bytes.h"
#include "utils/json.h"
#include "utils/numeric.h"

namespace tessaron::wallet {

struct TxHistoryEntry {
  std::string tx_hash;               // 128 lower-case hex digits
  std::string tx_type = "transfer";  // lower-case type name
  std::string direction = "sent";    // "sent", "received" or "self"
  std::string counterparty;
  utils::BigInt value = 0;
  std::int64_t gas_used = 0;  // the transaction's gas limit
  std::int64_t gas_price = 0;
  utils::BigInt fee = 0;  // gas_used x gas_price
  std::int64_t block_height = 0;
  double timestamp = 0.0;
  std::string status = "confirmed";
  double ai_score = 0.0;
  // Members in field order.
  utils::json::Value to_json() const;
  bool operator==(const TxHistoryEntry&) const = default;
};

class TxHistoryTracker {
 public:
  explicit TxHistoryTracker(std::size_t max_history_per_address = 10000);

  // Address texts: bytes become "0x" + hex; text is lower-cased and gets
  // "0x" in front when it lacks it (not trimmed, not validated).
  static std::string address_text(utils::ByteView address);
  static std::string address_text(std::string_view address);

  void watch_address(utils::ByteView address) { watch(address_text(address)); }
  void watch_address(std::string_view address) { watch(address_text(address)); }
  void unwatch_address(utils::ByteView address) { watched_.erase(address_text(address)); }
  void unwatch_address(std::string_view address) { watched_.erase(address_text(address)); }
  std::set<std::string> watched_addresses() const { return watched_; }

  // Records a "sent"/"self" entry for a watched sender and a "received" entry
  // for a watched recipient other than the sender. Never throws: a failure is
  // logged at debug level.
  void record_transaction(const core::Transaction& tx, std::int64_t block_height = 0,
                          double block_timestamp = 0.0, std::string_view status = "confirmed");

  // Newest block first (stable), filtered by direction and type when given
  // and not empty, then entries [offset, offset + limit). A negative limit
  // gives nothing and a negative offset counts as 0.
  std::vector<TxHistoryEntry> get_history(std::string_view address,
                                          std::optional<std::string_view> direction = std::nullopt,
                                          std::optional<std::string_view> tx_type = std::nullopt,
                                          std::int64_t limit = 50, std::int64_t offset = 0) const;
  // (block height, running total) per entry, oldest block first: received
  // adds value, sent subtracts value + fee, self changes nothing.
  std::vector<std::pair<std::int64_t, utils::BigInt>> get_balance_changes(
      std::string_view address) const;
  // With an address (not empty): {"total", "sent", "received"}; without:
  // {"watched_addresses", "total_entries"}.
  utils::json::Value get_stats(std::optional<std::string_view> address = std::nullopt) const;

 private:
  void watch(std::string address);
  void add_entry(const std::string& address, TxHistoryEntry entry);
  const std::deque<TxHistoryEntry>* entries_of(std::string_view address) const;

  std::size_t max_per_address_;
  std::set<std::string> watched_;
  std::map<std::string, std::deque<TxHistoryEntry>> history_;
};

}  // namespace tessaron::wallet
