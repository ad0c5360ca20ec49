/*
 * Checks transactions and accounts through the bytes that are hashed, the values derived from them
 * and their JSON form. Expected bytes come either from pinned text or from a JSON object built
 * beside the direct writer, so the two ways of writing must agree to the byte. Several tests ask
 * for a hash or address before changing a field, because a stale memo can only show once it has
 * been filled. The from_dict tests then cover defaults, round trips and the errors for malformed
 * members.
 */
#include "core/transaction.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <random>

#include "core/account.h"
#include "crypto/address.h"
#include "crypto/hash.h"
#include "protocol/chain.h"
#include "test_helpers.h"
#include "utils/json.h"

namespace tessaron::core {
namespace {

namespace json = utils::json;
using testing::fill;
using testing::test_key;
using testing::transfer;

// Pins the format that the hash rests on: keys in sorted order, a space after each colon and
// comma, byte fields as hex without 0x, and big integers as bare numbers. Signature, status and AI
// fields are absent. The timestamp 1750000000.5 is exact in binary, so its text has no rounding
// tail.
TEST(Transaction, SigningBytesExampleByteForByte) {
  Transaction tx = transfer();
  const std::string expected =
      "{\"chain_id\": 420420, \"data\": \"\", \"gas_limit\": 21000, \"gas_price\": 1, \"nonce\": "
      "0, "
      "\"recipient\": \"2222222222222222222222222222222222222222\", \"sender\": "
      "\"1111111111111111111111111111111111111111111111111111111111111111\", \"timestamp\": "
      "1750000000.5, \"type\": 0, \"value\": 1000000000000000000}";
  EXPECT_EQ(utils::to_string(tx.signing_data()), expected);
  EXPECT_EQ(utils::to_hex(tx.tx_hash()),
            "616dfe1569e376e12b4a71baf18a4e26e3c396cc0c7031cfd77bcfbd7e80a9658a7d33e3a777711fa2f3a"
            "daee75ea3a0ddd6d1a9eb29c0ee00563496b50a3b71");
  EXPECT_EQ(tx.tx_hash_hex(), "0x" + utils::to_hex(tx.tx_hash()));
}

// The signing bytes are written without the object; they must be the
// canonical bytes of the signed members' object form to the byte, whatever
// the fields hold (peers' transactions carry any of these).
TEST(Transaction, SigningBytesAreThoseOfTheObjectForm) {
  // Builds the expected bytes the slow way, from the transaction's own getters. It must name
  // exactly the signed members, so a change to the signed set has to be made here as well.
  const auto object_form = [](const Transaction& t) {
    json::Object o;
    o.set("chain_id", static_cast<long long>(t.chain_id()));
    o.set("data", utils::to_hex(t.data()));
    o.set("gas_limit", static_cast<long long>(t.gas_limit()));
    o.set("gas_price", static_cast<long long>(t.gas_price()));
    o.set("nonce", static_cast<long long>(t.nonce()));
    o.set("recipient", utils::to_hex(t.recipient()));
    o.set("sender", utils::to_hex(t.sender()));
    o.set("timestamp", t.timestamp().to_json());
    o.set("type", static_cast<int>(t.tx_type()));
    o.set("value", t.value());
    return json::to_json_bytes(json::Value(std::move(o)));
  };
  constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  const double inf = std::numeric_limits<double>::infinity();
  // Covers both timestamp kinds and the awkward doubles: 0.1 + 0.2 needs 17 significant digits,
  // -0.0 has to keep its sign, 5e-324 is the smallest positive double, and NaN and the infinities
  // have no standard JSON form.
  const Timestamp stamps[] = {Timestamp(1750000000.5),
                              Timestamp::from_integer(1750000000),
                              Timestamp::from_integer(kMin),
                              Timestamp(0.1 + 0.2),
                              Timestamp(-0.0),
                              Timestamp(1e300),
                              Timestamp(5e-324),
                              Timestamp(std::nan("")),
                              Timestamp(inf),
                              Timestamp(-inf)};
  // The values straddle the 64-bit limits: kMax + 1 is 2^63, the first that no longer fits a
  // signed 64-bit integer, and the long negative one is -(2^128 + 1), just past 128 bits.
  const utils::BigInt values[] = {0,
                                  -1,
                                  kMin,
                                  kMax,
                                  utils::BigInt(kMax) + 1,
                                  utils::BigInt("-340282366920938463463374607431768211457"),
                                  utils::BigInt("123456789012345678901234567890123456789012")};
  // A fixed seed makes the generator's sequence repeatable. The order in which constructor
  // arguments draw from it is up to the compiler, which does no harm, since the expected bytes are
  // read back from the finished transaction.
  std::mt19937_64 rng(17);
  for (const Timestamp& at : stamps) {
    for (const utils::BigInt& value : values) {
      utils::Bytes data(rng() % 3 == 0 ? 0 : rng() % 300);
      for (auto& b : data) b = static_cast<std::uint8_t>(rng());
      const std::int64_t ints[] = {0, 1, -7, kMin, kMax, static_cast<std::int64_t>(rng())};
      // Field lengths run from 0 to 39 bytes, so most senders and recipients have the wrong size.
      // Writing the signing bytes must not depend on the fields being valid.
      Transaction t(static_cast<TxType>(rng() % 8), ints[rng() % 6], fill(rng() % 40, 0x11),
                    fill(rng() % 40, 0xa2), value, ints[rng() % 6], ints[rng() % 6], data, {}, at,
                    ints[rng() % 6]);
      // Comparing bytes rather than numbers lets the NaN timestamp pass, as NaN never equals
      // itself. The object form is printed on a mismatch to show which fields led to it.
      ASSERT_EQ(t.signing_data(), object_form(t)) << utils::to_string(object_form(t));
    }
  }
}

// Zero stands for "not given", whether it comes as the double 0.0 or as the integer 0, and the
// injected clock fills it in. The manual clock reads 1760000000.25 for the first transaction and,
// after advancing by 1.0, 1760000001.25 for the second.
TEST(Transaction, ZeroTimestampTakesClockTime) {
  utils::ManualClock clock(1760000000.25);
  Transaction a(TxType::TRANSFER, 0, fill(32, 1), fill(20, 2), 5, 1, 21000, {}, {}, 0.0,
                protocol::CHAIN_ID, 0.0, 0, TxStatus::PENDING, clock);
  EXPECT_EQ(a.timestamp().seconds(), 1760000000.25);
  EXPECT_FALSE(a.timestamp().is_integer());
  clock.advance(1.0);
  Transaction b(TxType::TRANSFER, 0, fill(32, 1), fill(20, 2), 5, 1, 21000, {}, {},
                Timestamp::from_integer(0), protocol::CHAIN_ID, 0.0, 0, TxStatus::PENDING, clock);
  EXPECT_EQ(b.timestamp().seconds(), 1760000001.25);
  EXPECT_NE(a.tx_hash(), b.tx_hash());

  // A dictionary without a timestamp takes the same path: from_dict accepts it and reads the clock
  // passed in, which still stands at 1760000001.25.
  json::Object o = transfer().to_dict().as_object();
  o.erase("timestamp");
  Transaction c = Transaction::from_dict(json::Value(o), clock);
  EXPECT_EQ(c.timestamp().seconds(), 1760000001.25);
}

// The same instant has two texts, 1750000000 and 1750000000.0, and so two hashes. The kind must
// therefore survive a trip through JSON text, or a transaction would change its hash on being read
// back.
TEST(Transaction, IntegerAndDoubleTimestampsHashApartAndStable) {
  Transaction as_int = transfer(0, Timestamp::from_integer(1750000000));
  Transaction as_double = transfer(0, 1750000000.0);
  EXPECT_NE(as_int.tx_hash(), as_double.tx_hash());
  EXPECT_NE(utils::to_string(as_int.signing_data()).find("\"timestamp\": 1750000000,"),
            std::string::npos);
  EXPECT_NE(utils::to_string(as_double.signing_data()).find("\"timestamp\": 1750000000.0,"),
            std::string::npos);
  for (const Transaction* tx : {&as_int, &as_double}) {
    std::string text = json::to_json(tx->to_dict());
    Transaction back = Transaction::from_dict(json::from_json(text));
    EXPECT_EQ(back.tx_hash(), tx->tx_hash());
    EXPECT_EQ(back.timestamp().is_integer(), tx->timestamp().is_integer());
  }
}

TEST(Transaction, HashMemoFollowsHashedFieldsOnly) {
  Transaction tx = transfer();
  // Asking for the hash and the address here fills both memos, so the checks below compare against
  // values that were really held before the changes.
  const utils::Bytes h0 = tx.tx_hash();
  const crypto::Address addr0 = tx.sender_address();
  tx.set_ai_score(0.9);
  tx.set_status(TxStatus::ACCEPTED);
  tx.set_ai_model_version(7);
  tx.set_signature(fill(64, 9));
  EXPECT_EQ(tx.tx_hash(), h0);

  auto key = test_key(3);
  // Signing also sets the sender to the key's public key. As the sender is hashed, both the hash
  // and the derived address must move, whereas the setters above touched only unhashed fields.
  tx.sign(key);
  EXPECT_EQ(tx.sender(), key.public_key_bytes());
  EXPECT_NE(tx.tx_hash(), h0);
  EXPECT_EQ(tx.tx_hash(), crypto::sha512(tx.signing_data()));
  EXPECT_EQ(tx.sender_address(), key.address());
  EXPECT_NE(tx.sender_address(), addr0);

  // Every hashed setter drops the memo.
  const std::vector<std::function<void(Transaction&)>> changes = {
      [](Transaction& t) { t.set_tx_type(TxType::STAKE); },
      [](Transaction& t) { t.set_nonce(5); },
      [](Transaction& t) { t.set_sender(fill(32, 0x44)); },
      [](Transaction& t) { t.set_recipient(fill(20, 0x45)); },
      [](Transaction& t) { t.set_value(utils::BigInt(3)); },
      [](Transaction& t) { t.set_gas_price(2); },
      [](Transaction& t) { t.set_gas_limit(30000); },
      [](Transaction& t) {
        t.set_data({1, 2});
      },
      [](Transaction& t) { t.set_timestamp(1.5); },
      [](Transaction& t) { t.set_chain_id(1); },
  };
  for (const auto& change : changes) {
    Transaction t = transfer();
    const utils::Bytes before = t.tx_hash();
    change(t);
    EXPECT_NE(t.tx_hash(), before);
    // A changed hash alone could still be a wrong one, so it is also compared with a SHA-512 taken
    // afresh over the current signing bytes.
    EXPECT_EQ(t.tx_hash(), crypto::sha512(t.signing_data()));
  }
  Transaction t = transfer();
  (void)t.sender_address();
  // The address has its own memo, filled just above. Without dropping it here, the transaction
  // would go on reporting the address of the old sender.
  t.set_sender(fill(32, 0x55));
  EXPECT_EQ(t.sender_address(), crypto::address_from_pubkey(fill(32, 0x55)));
}

TEST(Transaction, VerifySignature) {
  auto key = test_key();
  Transaction tx = transfer();
  EXPECT_FALSE(tx.verify_signature());  // unsigned
  tx.sign(key);
  EXPECT_TRUE(tx.verify_signature());

  // Nonce 1 instead of 0 gives other signing bytes, so this signature is genuine for the same key
  // but belongs to a different transaction.
  Transaction other = transfer(1);
  other.sign(key);
  Transaction forged = tx;
  forged.set_signature(other.signature());  // signature over other bytes
  EXPECT_FALSE(forged.verify_signature());
  forged.set_signature(fill(63, 1));  // malformed
  EXPECT_FALSE(forged.verify_signature());
  forged = tx;
  // A sender of 31 bytes cannot be a public key here. The answer is false rather than an
  // exception, as with the 63-byte signature above.
  forged.set_sender(fill(31, 1));
  EXPECT_FALSE(forged.verify_signature());

  // A reward passes with no signature at all, the one type this test shows to be exempt.
  Transaction reward(TxType::REWARD, 0, fill(32, 0), fill(20, 1), 10, 0, 0);
  EXPECT_TRUE(reward.verify_signature());
}

// The figures are a base plus a charge per data byte, 16 for a nonzero byte and 4 for a zero one.
// Creation gives 53000 + 16 + 4 = 53020, and the call gives 21000 + 4 * 4 + 4 * 16 = 21080. Total
// cost is value plus gas limit times price, so 21000 * 1 is added to 10^18.
TEST(Transaction, IntrinsicGasAndCost) {
  Transaction create(TxType::CONTRACT_CREATE, 0, fill(32, 1), {}, 0, 1, 100000, {0x60, 0x00});
  EXPECT_EQ(create.intrinsic_gas(), 53020);
  create.set_data({});
  EXPECT_EQ(create.intrinsic_gas(), 53000);
  Transaction call(TxType::CONTRACT_CALL, 0, fill(32, 1), fill(20, 2), 0, 1, 100000,
                   {0, 0, 0, 0, 1, 2, 3, 4});
  EXPECT_EQ(call.intrinsic_gas(), 21080);
  EXPECT_EQ(transfer().intrinsic_gas(), 21000);
  EXPECT_EQ(transfer().total_cost(), utils::BigInt("1000000000000021000"));
}

TEST(Transaction, ObjectFormOrderAndTextForm) {
  Transaction tx = transfer();
  json::Value d = tx.to_dict();
  std::vector<std::string> keys;
  for (const auto& [k, v] : d.as_object()) keys.push_back(k);
  // Members keep this insertion order in the object form, unlike the sorted keys of the signing
  // bytes. The hash is stored as bare hex, without the 0x that tx_hash_hex() puts in front.
  EXPECT_EQ(keys, (std::vector<std::string>{"tx_type", "nonce", "sender", "recipient", "value",
                                            "gas_price", "gas_limit", "data", "signature",
                                            "timestamp", "chain_id", "ai_score", "ai_model_version",
                                            "status", "tx_hash"}));
  EXPECT_EQ(d.find("tx_hash")->as_string(), utils::to_hex(tx.tx_hash()));
  tx.set_ai_score(0.8567);
  // The 18 characters kept are 0x and the first 16 hex digits. The score is rounded to three
  // decimals, so 0.8567 prints as 0.857.
  EXPECT_EQ(tx.to_string(), "Transaction(type=TRANSFER, hash=" + tx.tx_hash_hex().substr(0, 18) +
                                "..., value=1000000000000000000, ai_score=0.857)");
}

TEST(Transaction, FromDictIgnoresFalseHashAndAcceptsUpperCaseHex) {
  Transaction tx = transfer();
  json::Value d = tx.to_dict();
  // The claimed hash is 128 hex digits, the right length for SHA-512, but wrong. Reading must not
  // adopt it: the hash comes from the fields, so the result has to equal that of the transaction
  // built directly.
  d["tx_hash"] = std::string(128, 'f');
  d["sender"] = std::string(64, '1');
  d["recipient"] = "2222222222222222222222222222222222222222";
  d["data"] = "ABCD";
  tx.set_data({0xab, 0xcd});
  Transaction back = Transaction::from_dict(d);
  EXPECT_EQ(back.tx_hash(), tx.tx_hash());
  d["status"] = 2;
  d["ai_score"] = 1;  // an integer score reads as a double
  back = Transaction::from_dict(d);
  EXPECT_EQ(back.status(), TxStatus::QUARANTINED);
  EXPECT_EQ(back.ai_score(), 1.0);
  d["value"] = -5;  // readable; the rule checks refuse it later
  EXPECT_EQ(Transaction::from_dict(d).value(), -5);
}

struct BadField {
  const char* key;
  json::Value value;  // null means: remove the member
  // Only a part of the error text is matched, so the wording around it may change freely.
  const char* message_part;
};

// Types are read strictly: 1.0 is not an integer although it is whole, true is not 1, and 10^20 is
// refused for the nonce because it exceeds the 64-bit maximum of about 9.2 * 10^18.
TEST(Transaction, FromDictRefusesMalformedInput) {
  const std::vector<BadField> cases = {
      {"tx_type", json::Value(), "\"tx_type\" is missing"},
      {"nonce", json::Value(), "\"nonce\" is missing"},
      {"sender", json::Value(), "\"sender\" is missing"},
      {"recipient", json::Value(), "\"recipient\" is missing"},
      {"value", json::Value(), "\"value\" is missing"},
      {"gas_price", json::Value(), "\"gas_price\" is missing"},
      {"gas_limit", json::Value(), "\"gas_limit\" is missing"},
      {"tx_type", json::Value(13), "not a known transaction type"},
      {"tx_type", json::Value(-1), "not a known transaction type"},
      {"tx_type", json::Value("0"), "must be an integer"},
      {"status", json::Value(6), "not a known transaction status"},
      {"nonce", json::Value(1.0), "must be an integer"},
      {"nonce", json::Value(utils::BigInt("100000000000000000000")), "out of range"},
      {"value", json::Value(1.5), "must be an integer"},
      {"gas_limit", json::Value(true), "must be an integer"},
      {"sender", json::Value("0x1111"), "not valid hex"},
      {"sender", json::Value("abc"), "not valid hex"},
      {"recipient", json::Value(42), "must be hex text"},
      {"data", json::Value("zz"), "not valid hex"},
      {"signature", json::Value(json::Array{}), "must be hex text"},
      {"timestamp", json::Value("now"), "must be a number"},
      {"ai_score", json::Value("high"), "must be a number"},
  };
  for (const auto& c : cases) {
    // Each case starts from a fresh valid dictionary, so the one member changed is the only
    // possible cause of the error.
    json::Value d = transfer().to_dict();
    if (c.value.is_null()) {
      d.as_object().erase(c.key);
    } else {
      d[c.key] = c.value;
    }
    try {
      // An exception of another type is not caught here and fails the test, which holds from_dict
      // to std::invalid_argument.
      Transaction::from_dict(d);
      ADD_FAILURE() << "accepted bad " << c.key;
    } catch (const std::invalid_argument& e) {
      EXPECT_NE(std::string(e.what()).find(c.message_part), std::string::npos)
          << c.key << ": " << e.what();
    }
  }
  EXPECT_THROW(Transaction::from_dict(json::Value(json::Array{})), std::invalid_argument);
  EXPECT_THROW(Transaction::from_dict(json::Value("tx")), std::invalid_argument);
}

// The address is the only member given, so the others must take the defaults of a newly built
// account.
TEST(Account, DefaultsDerivedValuesAndCanonicalBytes) {
  Account a =
      Account::from_dict(json::from_json("{\"address\": \"" + std::string(40, '2') + "\"}"));
  EXPECT_EQ(a, Account(fill(20, 0x22)));
  EXPECT_EQ(a.ai_reputation, 1.0);
  EXPECT_EQ(utils::to_string(json::to_json_bytes(a.to_dict())),
            "{\"address\": \"2222222222222222222222222222222222222222\", \"ai_reputation\": 1.0, "
            "\"balance\": 0, \"code_hash\": \"\", \"delegated_to\": \"\", \"is_nvn\": false, "
            "\"is_validator\": false, \"nonce\": 0, \"quarantine_count\": 0, \"staked_amount\": 0, "
            "\"storage_root\": \"\", \"trust_level\": 0, \"trust_score\": 0}");
  EXPECT_TRUE(a.is_empty());
  EXPECT_FALSE(a.is_contract());
  EXPECT_EQ(a.address_hex(), "0x" + std::string(40, '2'));

  // A code hash of 64 zero bytes does not make a contract, yet the account no longer counts as
  // empty, so the two questions are not opposites.
  a.code_hash = fill(64, 0);
  EXPECT_FALSE(a.is_contract());
  EXPECT_FALSE(a.is_empty());
  a.code_hash = fill(64, 7);
  EXPECT_TRUE(a.is_contract());

  a.balance = 10;
  a.staked_amount = 15;
  // The effective balance is balance minus stake, 10 - 15 = -5, and is not held at zero.
  EXPECT_EQ(a.effective_balance(), -5);
}

TEST(Account, RoundTripAndRefusals) {
  Account a(fill(20, 0xab));
  a.nonce = 3;
  a.balance = utils::BigInt("1000000000000000000000000000000");
  a.staked_amount = 7;
  a.delegated_to = fill(20, 1);
  a.is_validator = true;
  a.ai_reputation = 0.25;
  a.trust_score = 40;
  Account back = Account::from_dict(json::from_json(json::to_json(a.to_dict())));
  EXPECT_EQ(back, a);
  // The refusals are a missing address, a 0x prefix, a double where an integer belongs, and a
  // number where a boolean belongs.
  EXPECT_THROW(Account::from_dict(json::from_json("{}")), std::invalid_argument);
  EXPECT_THROW(Account::from_dict(json::from_json("{\"address\": \"0xab\"}")),
               std::invalid_argument);
  EXPECT_THROW(Account::from_dict(json::from_json("{\"address\": \"ab\", \"nonce\": 1.0}")),
               std::invalid_argument);
  EXPECT_THROW(Account::from_dict(json::from_json("{\"address\": \"ab\", \"is_nvn\": 1}")),
               std::invalid_argument);
  std::string text = a.to_string();
  // Searching backwards from position 0 can match only at the start, so this is a prefix test. The
  // address is cut to its first four bytes.
  EXPECT_EQ(text.rfind("Account(addr=0xabababab..., balance=", 0), 0u) << text;
  EXPECT_NE(text.find(", nonce=3)"), std::string::npos);
}

// Returns what append_canonical adds to a buffer that already holds one byte. If the call cleared
// the buffer first, dropping the first byte here would cut into the real output and the comparison
// would fail.
utils::Bytes canonical(const Account& a) {
  utils::Bytes out{0xAA};  // appends after what is there
  a.append_canonical(out);
  return utils::Bytes(out.begin() + 1, out.end());
}

// The trie's leaf value is written without the object; it must be the
// canonical bytes of the object form to the byte, whatever the fields hold.
TEST(Account, CanonicalBytesAreThoseOfTheObjectForm) {
  std::vector<Account> cases;
  cases.emplace_back(utils::Bytes(20, 0xab));
  Account full(utils::Bytes(20, 0x01));
  full.nonce = 42;
  full.balance = utils::BigInt("123456789012345678901234567890");
  full.code_hash = utils::Bytes(64, 0xcd);
  full.storage_root = utils::Bytes(64, 0x02);
  full.staked_amount = utils::BigInt("1000000000000000000000");
  full.delegated_to = utils::Bytes(20, 0xee);
  full.is_validator = true;
  full.is_nvn = true;
  full.ai_reputation = 0.8500000000000001;
  full.quarantine_count = 3;
  full.trust_score = -17;
  full.trust_level = 4;
  cases.push_back(full);
  Account edges(utils::Bytes{});  // the empty system address
  edges.nonce = std::numeric_limits<std::int64_t>::min();
  edges.balance = -utils::BigInt("340282366920938463463374607431768211457");  // past 128 bits
  edges.staked_amount = utils::BigInt(std::numeric_limits<std::int64_t>::max()) + 1;
  edges.ai_reputation = -0.0;
  edges.quarantine_count = std::numeric_limits<std::int64_t>::max();
  cases.push_back(edges);
  // These doubles test the number's text form: not finite, small or large enough that an exponent
  // may be used, and whole, where 123.0 must stay distinct from an integer.
  for (double d : {std::nan(""), std::numeric_limits<double>::infinity(),
                   -std::numeric_limits<double>::infinity(), 1e-7, 1e16, 123.0}) {
    Account a(utils::Bytes(5, 0x30));
    a.ai_reputation = d;
    a.balance = std::numeric_limits<std::int64_t>::min();
    cases.push_back(a);
  }
  std::mt19937_64 rng(3);
  for (int i = 0; i < 200; ++i) {
    Account a(utils::Bytes(rng() % 40, static_cast<std::uint8_t>(rng())));
    a.nonce = static_cast<std::int64_t>(rng());
    // A 64-bit number shifted left by up to 199 bits reaches 263 bits, so balances range from one
    // machine word to well beyond 128 bits.
    a.balance = utils::BigInt(rng()) << (rng() % 200);
    if (rng() % 5 == 0) a.balance = -a.balance;
    a.staked_amount = utils::BigInt(rng() % 1000);
    a.code_hash = utils::Bytes(rng() % 2 * 64, 0x11);
    // Dividing an integer below 100000 by a power of two is exact, and yields fractions whose
    // decimal texts vary widely in length.
    a.ai_reputation = std::ldexp(static_cast<double>(rng() % 100000), -(int)(rng() % 40));
    a.trust_score = static_cast<std::int64_t>(rng() % 2001) - 1000;
    cases.push_back(a);
  }
  for (const Account& a : cases) {
    ASSERT_EQ(canonical(a), utils::json::to_json_bytes(a.to_dict())) << a.to_string();
  }
}

}  // namespace
}  // namespace tessaron::core
