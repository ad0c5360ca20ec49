// Record readers fed what a hostile peer or file may send: each throws only
// its documented std::invalid_argument.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "core/account.h"
#include "core/block.h"
#include "core/transaction.h"
#include "core/trust.h"
#include "support/refusals.h"
#include "test_helpers.h"
#include "utils/json.h"

namespace tessaron::core {
namespace {

namespace json = utils::json;

using test_support::outcome;

// Numbers beyond the double range, as integers and as a double.
const std::string kHuge = "1" + std::string(309, '0');
const struct {
  std::string text;
  bool integer;
} kNumbers[] = {
    {kHuge, true}, {"-" + kHuge, true}, {"1" + std::string(400, '0'), true}, {"1e400", false}};

json::Value with(json::Value doc, const char* key, const std::string& number) {
  doc.as_object().set(key, json::from_json(number));
  return doc;
}

TEST(HostileInput, NumbersBeyondTheDoubleRange) {
  const json::Value tx = testing::transfer().to_dict();
  const json::Value account = json::from_json(R"({"address": "00"})");
  const json::Value header = BlockHeader().to_dict();
  const struct {
    const char* name;
    const char* key;
    std::function<void(const json::Value&)> read;
    const char* refusal;  // for an integer; a double beyond the range reads as infinity
  } readers[] = {
      {"Account", "ai_reputation", [](const json::Value& v) { Account::from_dict(v); },
       "refused: Account: field \"ai_reputation\" is out of range"},
      {"Transaction", "ai_score", [](const json::Value& v) { Transaction::from_dict(v); },
       "refused: Transaction: field \"ai_score\" is out of range"},
      {"Transaction", "timestamp", [](const json::Value& v) { Transaction::from_dict(v); },
       "refused: Transaction: field \"timestamp\" is out of range"},
      {"BlockHeader", "timestamp", [](const json::Value& v) { BlockHeader::from_dict(v); },
       "refused: BlockHeader: field \"timestamp\" is out of range"},
  };
  for (const auto& r : readers) {
    const json::Value& base = std::string(r.name) == "Account"       ? account
                              : std::string(r.name) == "Transaction" ? tx
                                                                     : header;
    for (const auto& n : kNumbers) {
      SCOPED_TRACE(std::string(r.name) + "." + r.key + " = " + n.text.substr(0, 12));
      const std::string got = outcome([&] { r.read(with(base, r.key, n.text)); });
      if (n.integer) {
        EXPECT_EQ(got, r.refusal);
      } else {
        EXPECT_EQ(got, "ok");
      }
    }
  }
}

TEST(HostileInput, TrustProfileTimesBeyondTheDoubleRange) {
  const json::Value profile = json::from_json(R"({"address": ")" + std::string(40, 'a') + R"("})");
  for (const char* key : {"last_active", "created_at"}) {
    for (const auto& n : kNumbers) {
      SCOPED_TRACE(std::string(key) + " = " + n.text.substr(0, 12));
      const std::string got = outcome([&] { TrustProfile::from_dict(with(profile, key, n.text)); });
      EXPECT_EQ(got, n.integer ? "refused: TrustProfile: field \"" + std::string(key) +
                                     "\" is out of range"
                               : "ok");
    }
  }
}

// Texts and lists that would take far more memory and time to build than a
// block can hold are refused before anything is built.
TEST(HostileInput, OversizedBlocksAndTransactions) {
  const std::string header = json::to_json(BlockHeader().to_dict());
  // More text than a block may have.
  const std::string big =
      R"({"header": )" + header + R"(, "transactions": [)" + std::string(3 << 20, ' ') + "]}";
  EXPECT_EQ(
      outcome([&] { Block::from_json(big); }),
      "refused: Block too large: " + std::to_string(big.size()) + " bytes of text (limit 2097152)");
  EXPECT_EQ(outcome([&] { Transaction::from_json(big); }),
            "refused: Transaction too large: " + std::to_string(big.size()) +
                " bytes of text (limit 2097152)");

  // 200,000 tiny transactions fit the text bound but not the gas limit: the
  // refusal comes before any of them is read (each would be refused itself).
  std::string many = R"({"header": )" + header + R"(, "transactions": [{})";
  for (int i = 1; i < 200000; ++i) many += ",{}";
  many += "]}";
  ASSERT_LT(many.size(), 2u << 20);
  EXPECT_EQ(outcome([&] { Block::from_json(many); }),
            "refused: Block too large: 200000 transactions, its gas limit allows 1428");

  // The bound follows the header's gas limit, at most MAX_BLOCK_GAS_LIMIT.
  json::Value doc = json::from_json(many);
  doc.as_object()["header"].as_object().set("gas_limit", std::int64_t{1} << 62);
  EXPECT_EQ(outcome([&] { Block::from_dict(doc); }),
            "refused: Block too large: 200000 transactions, its gas limit allows 2857");
  json::Array full(1428, testing::transfer().to_dict());
  doc.as_object().set("transactions", json::Value(std::move(full)));
  doc.as_object()["header"].as_object().set("gas_limit", 30000000);
  EXPECT_EQ(outcome([&] { Block::from_dict(doc); }), "ok");

  // Transaction data beyond the bound, counted before it is decoded.
  json::Value tx = testing::transfer().to_dict();
  tx.as_object().set("data", std::string(2 * 131072, 'a'));
  EXPECT_EQ(outcome([&] { Transaction::from_dict(tx); }), "ok");
  tx.as_object().set("data", std::string(2 * 131073, 'a'));
  EXPECT_EQ(outcome([&] { Transaction::from_dict(tx); }),
            "refused: Transaction: field \"data\" is too large: 131073 bytes (limit 131072)");
  tx.as_object().set("data", json::Value(utils::Bytes(131073, 1)));
  EXPECT_EQ(outcome([&] { Transaction::from_dict(tx); }),
            "refused: Transaction: field \"data\" is too large: 131073 bytes (limit 131072)");
}

}  // namespace
}  // namespace tessaron::core
