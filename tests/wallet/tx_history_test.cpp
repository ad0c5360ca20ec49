/*
 * Feeds transactions to a TxHistoryTracker and checks the entries, pages, totals and balance
 * points that come back. An address must be watched before a transaction is recorded, or nothing
 * is stored for it, so the tracker tests watch first, record next and query last. Histories are
 * keyed by normalized address text, outlive the watch itself and come back by descending block
 * height. Fixed seeds supply the key pairs, and one helper builds and signs nearly all of the
 * transactions.
 */
#include "wallet/tx_history.h"

#include <gtest/gtest.h>

#include "crypto/keys.h"
#include "support/keys.h"
#include "utils/clock.h"

namespace tessaron::wallet {
namespace {

using core::Transaction;
using core::TxType;
using utils::Bytes;

// Built on the first call and kept for the rest of the run, so later calls return a reference to
// the same pair.
const crypto::KeyPair& alice() {
  static const crypto::KeyPair k = test_support::key_from_seed(1);
  return k;
}
const crypto::KeyPair& bob() {
  static const crypto::KeyPair k = test_support::key_from_seed(2);
  return k;
}

// The sender goes in as a full public key while the recipient is an address, so the tracker has to
// derive the sender's address before it can match a watched one or name a counterparty.
Transaction tx_from(const crypto::KeyPair& from, utils::ByteView to, utils::BigInt value,
                    std::int64_t nonce = 0, TxType type = TxType::TRANSFER,
                    double ts = 1750000000.5, std::int64_t gas_price = 1,
                    std::int64_t gas_limit = 21000) {
  Transaction tx(type, nonce, from.public_key_bytes(), Bytes(to.begin(), to.end()),
                 std::move(value), gas_price, gas_limit, {}, {}, core::Timestamp(ts));
  // 0.125 is exact in binary, so entries can be compared for plain equality.
  tx.set_ai_score(0.125);
  tx.sign(from);
  return tx;
}

std::string hex_of(const crypto::KeyPair& k) { return k.address_hex(); }

TEST(TxHistory, DirectionsAndEntryFields) {
  TxHistoryTracker t;
  t.watch_address(alice().address());
  t.watch_address(hex_of(bob()));

  const Transaction pay =
      tx_from(alice(), bob().address(), 100, 0, TxType::TRANSFER, 1750000000.5, 3, 25000);
  t.record_transaction(pay, 7, 1750000100.0, "pending");
  const auto sent = t.get_history(hex_of(alice()));
  const auto received = t.get_history(hex_of(bob()));
  ASSERT_EQ(sent.size(), 1u);
  ASSERT_EQ(received.size(), 1u);
  // The gas limit of 25000 is reported as gas used, and the fee is that times the price: 25000 * 3
  // = 75000. The timestamp is the block's, not the transaction's own 1750000000.5.
  const TxHistoryEntry expected_sent{utils::to_hex(pay.tx_hash()),
                                     "transfer",
                                     "sent",
                                     hex_of(bob()),
                                     100,
                                     25000,
                                     3,
                                     75000,
                                     7,
                                     1750000100.0,
                                     "pending",
                                     0.125};
  EXPECT_EQ(sent[0], expected_sent);
  TxHistoryEntry expected_received = expected_sent;
  expected_received.direction = "received";
  expected_received.counterparty = hex_of(alice());
  EXPECT_EQ(received[0], expected_received);
  // A 64-byte hash as 128 hex digits, with no "0x" in front, unlike address text.
  EXPECT_EQ(sent[0].tx_hash.size(), 128u);

  // Paying oneself: one entry, "self", counterparty itself.
  const Transaction self = tx_from(alice(), alice().address(), 5, 1, TxType::STAKE);
  // Height 8 is above the payment's 7, so this entry comes out at index 0. Leaving out the status
  // gives "confirmed".
  t.record_transaction(self, 8);
  const auto after = t.get_history(hex_of(alice()));
  ASSERT_EQ(after.size(), 2u);
  EXPECT_EQ(after[0].direction, "self");
  EXPECT_EQ(after[0].counterparty, hex_of(alice()));
  EXPECT_EQ(after[0].tx_type, "stake");
  // A zero block timestamp takes the transaction's own.
  EXPECT_EQ(after[0].timestamp, 1750000000.5);
  EXPECT_EQ(after[0].status, "confirmed");

  // Touching no watched address records nothing.
  const crypto::KeyPair carol = test_support::key_from_seed(3);
  t.record_transaction(tx_from(carol, Bytes(20, 0x33), 1), 9);
  // Alice holds two entries and Bob one. The first payment counts twice because both of its sides
  // are watched, while the self payment counts once.
  EXPECT_EQ(t.get_stats()["total_entries"].as_int64(), 3);

  // Fed twice, recorded twice.
  t.record_transaction(pay, 7);
  // Entries are not merged by hash, so a caller that replays a block has to expect duplicates.
  EXPECT_EQ(t.get_history(hex_of(bob())).size(), 2u);
}

// Normalizing lower-cases the text first and then adds "0x" unless it already starts that way. It
// neither trims nor validates, so malformed text still names a history of its own.
TEST(TxHistory, AddressForms) {
  const Bytes addr = alice().address().to_bytes();
  const std::string plain = utils::to_hex(addr);
  std::string upper = plain;
  // The cast to unsigned char is needed because std::toupper is undefined for negative values
  // other than EOF.
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_EQ(TxHistoryTracker::address_text(addr), "0x" + plain);
  EXPECT_EQ(TxHistoryTracker::address_text(upper), "0x" + plain);
  EXPECT_EQ(TxHistoryTracker::address_text("0x" + upper), "0x" + plain);
  // The leading space hides the existing prefix, so a second one is added.
  EXPECT_EQ(TxHistoryTracker::address_text(" 0x" + plain), "0x 0x" + plain);
  EXPECT_EQ(TxHistoryTracker::address_text("0X" + upper), "0x" + plain);
  EXPECT_EQ(TxHistoryTracker::address_text(std::string("0x")), "0x");
  EXPECT_EQ(TxHistoryTracker::address_text(std::string("")), "0x");
  // One prefix is enough to leave the text alone; repeated prefixes are not collapsed.
  EXPECT_EQ(TxHistoryTracker::address_text(std::string("0x0x1")), "0x0x1");

  TxHistoryTracker t;
  t.watch_address(upper);  // no "0x", upper case: the same history as the bytes
  t.watch_address(addr);
  EXPECT_EQ(t.watched_addresses().size(), 1u);
  t.record_transaction(tx_from(alice(), bob().address(), 1), 1);
  EXPECT_EQ(t.get_history("0x" + plain).size(), 1u);
  EXPECT_EQ(t.get_history(plain).size(), 1u);
  EXPECT_EQ(t.get_history("0X" + upper).size(), 1u);   // lower-cased before the prefix test
  EXPECT_EQ(t.get_history(" 0x" + plain).size(), 0u);  // spaces name another history
}

TEST(TxHistory, UnwatchKeepsHistoryAndMaximumDropsOldest) {
  TxHistoryTracker t(3);
  t.watch_address(hex_of(alice()));
  // Values 0 to 3 are recorded at heights 0 to 3. The cap of 3 pushes out value 0, leaving 3, 2, 1
  // with the highest block first.
  for (int i = 0; i < 4; ++i) t.record_transaction(tx_from(alice(), bob().address(), i, i), i);
  const auto h = t.get_history(hex_of(alice()));
  ASSERT_EQ(h.size(), 3u);
  EXPECT_EQ(h[0].value, 3);
  EXPECT_EQ(h[2].value, 1);

  // Watched as hex text and unwatched as an address object: both forms reduce to the same key.
  t.unwatch_address(alice().address());
  EXPECT_TRUE(t.watched_addresses().empty());
  t.record_transaction(tx_from(alice(), bob().address(), 9, 9), 9);
  EXPECT_EQ(t.get_history(hex_of(alice())).size(), 3u);
  // The total still counts entries of addresses that are no longer watched, so it can be 3 while
  // the watched count is 0.
  EXPECT_EQ(t.get_stats()["total_entries"].as_int64(), 3);
  EXPECT_EQ(t.get_stats()["watched_addresses"].as_int64(), 0);
  // Watching again keeps the old history.
  t.watch_address(hex_of(alice()));
  EXPECT_EQ(t.get_history(hex_of(alice())).size(), 3u);
}

TEST(TxHistory, QueriesFilterSortAndPage) {
  TxHistoryTracker t;
  const std::string a = hex_of(alice());
  t.watch_address(a);
  // Heights out of order; two entries at height 5 keep recording order.
  t.record_transaction(tx_from(alice(), bob().address(), 1, 0), 5);
  t.record_transaction(tx_from(bob(), alice().address(), 2, 0), 9);
  t.record_transaction(tx_from(alice(), alice().address(), 3, 1, TxType::STAKE), 5);
  t.record_transaction(tx_from(bob(), alice().address(), 4, 1), 1);
  t.record_transaction(tx_from(alice(), bob().address(), 5, 2, TxType::CONTRACT_CALL), 7);
  // Each value is unique here and stands in for its entry, so one list of integers shows both
  // which entries matched and their order.
  auto values = [](const std::vector<TxHistoryEntry>& es) {
    std::vector<int> out;
    for (const auto& e : es) out.push_back(static_cast<int>(e.value));
    return out;
  };
  // Heights run 9, 7, 5, 5, 1. Values 1 and 3 share height 5, so the sort must be stable to keep 1
  // ahead of 3.
  EXPECT_EQ(values(t.get_history(a)), (std::vector<int>{2, 5, 1, 3, 4}));
  // Value 3 is a self payment and appears under neither "received" nor "sent".
  EXPECT_EQ(values(t.get_history(a, "received")), (std::vector<int>{2, 4}));
  EXPECT_EQ(values(t.get_history(a, "sent")), (std::vector<int>{5, 1}));
  EXPECT_EQ(values(t.get_history(a, "", "transfer")), (std::vector<int>{2, 1, 4}));
  EXPECT_EQ(values(t.get_history(a, "sent", "contract_call")), (std::vector<int>{5}));
  // Paging comes after sorting: offset 1 skips value 2, and limit 2 then takes 5 and 1.
  EXPECT_EQ(values(t.get_history(a, std::nullopt, std::nullopt, 2, 1)), (std::vector<int>{5, 1}));
  EXPECT_EQ(values(t.get_history(a, std::nullopt, std::nullopt, 50, 4)), (std::vector<int>{4}));
  EXPECT_TRUE(t.get_history(a, std::nullopt, std::nullopt, 50, 10).empty());
  EXPECT_TRUE(t.get_history(a, std::nullopt, std::nullopt, 0, 0).empty());
  // A zero or negative limit yields nothing, whereas a negative offset still yields a full page.
  EXPECT_TRUE(t.get_history(a, std::nullopt, std::nullopt, -1, 0).empty());
  EXPECT_EQ(t.get_history(a, std::nullopt, std::nullopt, 2, -3).size(), 2u);
  EXPECT_TRUE(t.get_history(hex_of(bob())).empty());

  // The total can exceed sent plus received: the self entry makes it 5 against 2 + 2.
  EXPECT_EQ(utils::json::to_json_compact(t.get_stats(a)),
            "{\"total\":5,\"sent\":2,\"received\":2}");
  EXPECT_EQ(utils::json::to_json_compact(t.get_stats(std::string_view(""))),
            "{\"watched_addresses\":1,\"total_entries\":5}");
  EXPECT_EQ(utils::json::to_json_compact(t.get_stats(hex_of(bob()))),
            "{\"total\":0,\"sent\":0,\"received\":0}");
}

TEST(TxHistory, BalanceChanges) {
  TxHistoryTracker t;
  const std::string a = hex_of(alice());
  t.watch_address(a);
  t.record_transaction(tx_from(alice(), bob().address(), 30, 0), 2);
  t.record_transaction(tx_from(bob(), alice().address(), 100, 0), 1);
  using Change = std::pair<std::int64_t, utils::BigInt>;
  // Points are running totals in ascending height, whatever the recording order. Height 1 brings
  // +100; height 2 costs 30 plus a fee of 21000 * 1, so 100 - 21030 = -20930. The total starts at
  // zero, not at a real balance, so it may go negative.
  EXPECT_EQ(t.get_balance_changes(a), (std::vector<Change>{{1, 100}, {2, -20930}}));
  t.record_transaction(tx_from(alice(), alice().address(), 500, 1), 3);
  // A self payment adds a point but leaves the total alone: neither the 500 nor its 21000 fee is
  // subtracted.
  EXPECT_EQ(t.get_balance_changes(a).back(), (Change{3, -20930}));
  EXPECT_TRUE(t.get_balance_changes(hex_of(bob())).empty());
  // Amounts beyond 64 bits stay exact.
  const utils::BigInt huge = utils::BigInt(1) << 100;
  t.record_transaction(tx_from(bob(), alice().address(), huge, 1), 4);
  EXPECT_EQ(t.get_balance_changes(a).back().second, huge - 20930);
}

TEST(TxHistory, EmptySenderAndRecipient) {
  TxHistoryTracker t;
  t.watch_address(std::string_view("0x"));
  // This transaction is never signed and is still recorded, so recording does not depend on a
  // signature.
  Transaction system_tx(TxType::REWARD, 0, {}, {}, 10, 0, 0, {}, {}, core::Timestamp(5.0));
  t.record_transaction(system_tx, 1);
  const auto h = t.get_history("0x");
  ASSERT_EQ(h.size(), 1u);  // sender and recipient are both "0x": one self entry
  EXPECT_EQ(h[0].direction, "self");
  EXPECT_EQ(h[0].tx_type, "reward");
  EXPECT_EQ(h[0].fee, 0);
}

TEST(TxHistory, EntryObjectForm) {
  TxHistoryEntry e;
  e.tx_hash = "ab";
  e.value = utils::BigInt(1) << 70;
  // Key order is part of the expected text. The value, 2^70, is written as a bare number with all
  // its digits, and whole doubles keep their ".0".
  EXPECT_EQ(utils::json::to_json_compact(e.to_json()),
            "{\"tx_hash\":\"ab\",\"tx_type\":\"transfer\",\"direction\":\"sent\","
            "\"counterparty\":\"\",\"value\":1180591620717411303424,\"gas_used\":0,"
            "\"gas_price\":0,\"fee\":0,\"block_height\":0,\"timestamp\":0.0,"
            "\"status\":\"confirmed\",\"ai_score\":0.0}");
}

}  // namespace
}  // namespace tessaron::wallet
