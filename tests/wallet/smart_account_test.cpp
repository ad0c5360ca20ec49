/*
 * Tests a wallet with rules attached: temporary session keys with their own limits, a daily
 * spending limit, locking, guardians who can approve a new owner, and a registry of such wallets.
 * Time comes from a manual clock in nearly all tests, so expiry and window edges can be hit
 * exactly. Limits share one pattern: zero means unlimited, negative amounts are refused, and a
 * window restarts strictly more than 86400 seconds after it began. The last part covers the JSON
 * form, which must survive a round trip and reject malformed fields with a fixed message.
 */
#include "wallet/smart_account.h"

#include <gtest/gtest.h>

#include <cctype>
#include <functional>
#include <string>
#include <vector>

#include "crypto/keys.h"
#include "support/refusals.h"
#include "utils/clock.h"
#include "utils/json.h"

namespace tessaron::wallet {
namespace {

namespace json = utils::json;
using test_support::message_of;
using utils::BigInt;
using utils::Bytes;

// The start time of the manual clock. At this size a double still resolves well under a
// microsecond, so steps such as 0.001 or 0.25 seconds are not lost.
constexpr double kT0 = 1750000000.0;

// Repeating one byte as the seed gives a reproducible key pair, so tests can refer to people by
// number; 9 is the owner in Fixture.
crypto::KeyPair key(std::uint8_t seed) { return crypto::KeyPair::from_seed(Bytes(32, seed)); }
crypto::PublicKey pub(std::uint8_t seed) {
  return *crypto::PublicKey::from_bytes(key(seed).public_key_bytes());
}
crypto::Address addr(std::uint8_t b) { return *crypto::Address::from_bytes(Bytes(20, b)); }
const Bytes kSession(32, 0x5e);

// The wallet reads the time from this clock, so advancing it changes what the wallet decides. The
// clock has to be declared first: members are constructed in order and destroyed in reverse.
struct Fixture {
  utils::ManualClock clock{kT0};
  SmartWallet wallet{addr(0xab), key(9).public_key_bytes(), kT0, clock};
};

TEST(SessionKey, ValidThroughItsLastInstant) {
  Fixture f;
  // A lifetime of 0 makes the key expire at kT0 itself. It still works at that instant, since
  // expiry is inclusive, and stops a millisecond later.
  ASSERT_NE(f.wallet.add_session_key(kSession, {"transfer"}, 0.0), nullptr);
  EXPECT_TRUE(f.wallet.is_session_key_valid(kSession));
  EXPECT_TRUE(f.wallet.use_session_key(kSession, 1));
  f.clock.advance(0.001);
  EXPECT_FALSE(f.wallet.is_session_key_valid(kSession));
  EXPECT_FALSE(f.wallet.use_session_key(kSession, 1));
  // An unknown key is simply not valid; no exception is expected.
  EXPECT_FALSE(f.wallet.is_session_key_valid(Bytes(32, 1)));
}

TEST(SessionKey, PerTransactionAndWindowLimits) {
  struct Step {
    double at;  // seconds after the session's creation
    BigInt amount;
    bool used;
  };
  // A limit of 0 switches that limit off, so each of the first three cases tests one limit alone.
  // In "window", 60 + 41 would be 101 and is refused without being counted, so 40 still fits and
  // fills the 100. In the day case the window opens at the first spend, second 10: at 86410
  // exactly a day has passed and it is still closed, at 86410.5 a new one opens, and 1 + 99 fills
  // it.
  struct Case {
    const char* name;
    BigInt max_value;
    BigInt daily_limit;
    std::vector<Step> steps;
  } cases[] = {
      {"per transaction", 100, 0, {{0, 101, false}, {0, 100, true}, {0, 100, true}}},
      {"window", 0, 100, {{0, 60, true}, {1, 41, false}, {2, 40, true}, {3, 1, false}}},
      {"window restarts strictly after a day",
       0,
       100,
       {{10, 100, true}, {86410, 1, false}, {86410.5, 1, true}, {86411, 99, true}}},
      {"negative amounts", 0, 0, {{0, -1, false}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new wallet per case keeps spending from carrying over.
    Fixture f;
    // The lifetime of 1e6 seconds outlasts the latest step at 86411, so a refusal cannot come from
    // expiry.
    f.wallet.add_session_key(kSession, {}, 1e6, c.max_value, c.daily_limit);
    for (const Step& s : c.steps) {
      f.clock.set_wall(kT0 + s.at);
      EXPECT_EQ(f.wallet.use_session_key(kSession, s.amount), s.used) << s.at << " " << s.amount;
    }
  }
}

TEST(SessionKey, RecordingStartsTheWindowAndRefusesNegativeAmounts) {
  SessionKey s;
  s.expires_at = kT0 + 1e6;
  // The window starts at the first recorded spend, not at the creation of the session.
  s.record_spend(30, kT0 + 5);
  EXPECT_EQ(s.last_daily_reset, kT0 + 5);
  EXPECT_EQ(s.daily_spent, 30);
  // More than a day later the daily sum starts again at 20, while the lifetime total goes on to
  // 50.
  s.record_spend(20, kT0 + 5 + 86401);
  EXPECT_EQ(s.last_daily_reset, kT0 + 5 + 86401);
  EXPECT_EQ(s.daily_spent, 20);
  EXPECT_EQ(s.total_spent, 50);
  // The refusal comes before anything is added, so the total below is still 50.
  EXPECT_EQ(message_of([&] { s.record_spend(-7, kT0); }), "Negative amount: -7");
  EXPECT_EQ(s.total_spent, 50);
  EXPECT_FALSE(s.can_spend(-1, kT0));
}

TEST(SessionKey, ObjectFormRoundTrips) {
  Fixture f;
  const SessionKey* s = f.wallet.add_session_key(kSession, {"transfer", "stake"}, 60, 5, 50);
  // The time is passed in because is_valid is worked out when the form is written, not stored.
  const json::Object form = s->to_dict(kT0);
  EXPECT_EQ(json::to_json_compact(form),
            "{\"key\":\"" + utils::to_hex(kSession) +
                "\",\"permissions\":[\"transfer\",\"stake\"],\"expires_at\":1750000060.0,"
                "\"max_value_per_tx\":5,\"daily_limit\":50,\"total_spent\":0,\"daily_spent\":0,"
                "\"last_daily_reset\":0.0,\"created_at\":1750000000.0,\"is_valid\":true}");
  // Whole-form equality covers the limits, times and permissions together. It needs the same time
  // as before, or is_valid could differ.
  EXPECT_EQ(SessionKey::from_dict(form).to_dict(kT0), form);
  EXPECT_EQ(s->to_dict(kT0 + 61).at("is_valid"), json::Value(false));
  // With just the key given, the other fields take defaults; the key is the one field that is
  // required, as the last check shows.
  const SessionKey sparse = SessionKey::from_dict(json::Object{{"key", "abcd"}});
  EXPECT_EQ(sparse.key, (Bytes{0xab, 0xcd}));
  EXPECT_EQ(sparse.expires_at, 0.0);
  EXPECT_EQ(message_of([] {
              SessionKey::from_dict(json::Object{{"key", "ab"}, {"daily_limit", -3}});
            }),
            "Negative amount: -3");
  EXPECT_THROW(SessionKey::from_dict(json::Object{{"permissions", json::Array{}}}),
               std::invalid_argument);
}

TEST(SmartWallet, SessionsReplaceInPlaceAndAreBounded) {
  Fixture f;
  f.wallet.add_session_key(Bytes{1}, {}, 10);
  f.wallet.add_session_key(Bytes{2}, {}, 10);
  // Gives the first session a non-zero total, so the check after the replacement can tell a new
  // session from the old one.
  f.wallet.use_session_key(Bytes{1}, 5);
  f.clock.advance(3);
  // Adding a held key puts a new session in the same position: the total goes back to 0, and the
  // expiry counts from now, 3 + 10 = 13 seconds after kT0.
  const SessionKey* replaced = f.wallet.add_session_key(Bytes{1}, {"x"}, 10);
  ASSERT_EQ(f.wallet.session_keys().size(), 2u);
  EXPECT_EQ(&f.wallet.session_keys()[0], replaced);
  EXPECT_EQ(replaced->total_spent, 0);
  EXPECT_EQ(replaced->expires_at, kT0 + 13);
  EXPECT_TRUE(f.wallet.remove_session_key(Bytes{1}));
  EXPECT_FALSE(f.wallet.remove_session_key(Bytes{1}));

  // Starting at 10 avoids the keys 1 and 2 used above, so each pass adds a session instead of
  // replacing one.
  for (std::uint8_t i = 10; f.wallet.session_keys().size() < SmartWallet::kMaxSessionKeys; ++i) {
    ASSERT_NE(f.wallet.add_session_key(Bytes{i}, {}, 10), nullptr);
  }
  // A full wallet answers with null, whereas bad arguments throw. Callers have to check the
  // pointer.
  EXPECT_EQ(f.wallet.add_session_key(Bytes{0xff}, {}, 10), nullptr);
  EXPECT_NE(f.wallet.add_session_key(Bytes{2}, {}, 10), nullptr);  // a held key is replaced

  EXPECT_EQ(message_of([&] { f.wallet.add_session_key(Bytes{2}, {}, 10, -1); }),
            "Negative amount: -1");
  EXPECT_EQ(message_of([&] { f.wallet.add_session_key(Bytes{2}, {}, 10, 0, -2); }),
            "Negative amount: -2");
  // NaN compares false with everything, so it has to be refused explicitly or the expiry test
  // would be meaningless.
  EXPECT_THROW(f.wallet.add_session_key(Bytes{2}, {}, std::nan("")), std::invalid_argument);
}

TEST(SmartWallet, SpendingWindow) {
  Fixture f;
  EXPECT_TRUE(f.wallet.can_spend(BigInt("1000000000000000000000000")));  // no limit
  f.clock.set_wall(kT0 + 100);
  f.wallet.set_spending_limit(1000);
  // Setting a limit starts the window at the current time, not at the creation of the wallet.
  EXPECT_EQ(f.wallet.last_spending_reset(), kT0 + 100);
  f.wallet.record_spending(900);
  EXPECT_TRUE(f.wallet.can_spend(100));
  EXPECT_FALSE(f.wallet.can_spend(101));
  // Exactly 86400 seconds after the start the old window still counts, so 900 + 101 is over the
  // limit. A quarter second later the full 1000 is free again.
  f.clock.set_wall(kT0 + 100 + 86400);
  EXPECT_FALSE(f.wallet.can_spend(101));
  f.clock.set_wall(kT0 + 100 + 86400.25);
  EXPECT_TRUE(f.wallet.can_spend(1000));
  // Nothing was recorded in between: the passing check above went with a restart of the window.
  EXPECT_EQ(f.wallet.daily_spent(), 0);
  EXPECT_FALSE(f.wallet.can_spend(-1));
  EXPECT_EQ(message_of([&] { f.wallet.record_spending(-4); }), "Negative amount: -4");
  EXPECT_EQ(message_of([&] { f.wallet.set_spending_limit(-5); }), "Negative amount: -5");
  // The rejected call leaves the previous limit in place.
  EXPECT_EQ(f.wallet.daily_spending_limit(), 1000);
}

TEST(SmartWallet, LockedWalletSpendsNothing) {
  Fixture f;
  f.wallet.add_session_key(kSession, {}, 3600);
  f.wallet.lock();
  // Even an amount of 0 is refused, so the lock is tested by itself and not as a limit of zero.
  EXPECT_FALSE(f.wallet.can_spend(0));
  EXPECT_FALSE(f.wallet.can_spend(1));
  EXPECT_FALSE(f.wallet.use_session_key(kSession, 0));
  // A refused use leaves no trace in the session, and after unlocking the same session works
  // again.
  EXPECT_EQ(f.wallet.session_keys()[0].total_spent, 0);
  f.wallet.unlock();
  EXPECT_TRUE(f.wallet.can_spend(1));
  EXPECT_TRUE(f.wallet.use_session_key(kSession, 1));
}

TEST(SmartWallet, Guardians) {
  Fixture f;
  EXPECT_FALSE(f.wallet.add_guardian(pub(9)));  // the owner
  EXPECT_TRUE(f.wallet.add_guardian(pub(1)));
  // Adding a guardian twice reports success but stores one entry, so one person cannot count as
  // two.
  EXPECT_TRUE(f.wallet.add_guardian(pub(1)));
  EXPECT_TRUE(f.wallet.add_guardian(pub(2)));
  EXPECT_EQ(f.wallet.recovery_guardians(), (std::vector<crypto::PublicKey>{pub(1), pub(2)}));
  EXPECT_TRUE(f.wallet.remove_guardian(pub(1)));
  EXPECT_FALSE(f.wallet.remove_guardian(pub(1)));
  // Numbers from 20 up avoid the owner, 9, and the guardian still held, 2, so each pass adds a new
  // entry.
  for (std::uint8_t i = 20; f.wallet.recovery_guardians().size() < SmartWallet::kMaxGuardians;
       ++i) {
    ASSERT_TRUE(f.wallet.add_guardian(pub(i)));
  }
  EXPECT_FALSE(f.wallet.add_guardian(pub(100)));
}

TEST(SmartWallet, RecoveryMessageAndApprovals) {
  Fixture f;
  const Bytes new_owner = key(3).public_key_bytes();
  // Guardians sign this text, so its bytes are a contract: the spacing, the member order and hex
  // without a prefix. Changing them would invalidate signatures already collected.
  const Bytes message = f.wallet.recovery_message(new_owner);
  std::string ab;
  for (int i = 0; i < 20; ++i) ab += "ab";
  EXPECT_EQ(utils::to_string(message),
            "{\"address\": \"" + ab + "\", \"owner_key\": \"" + utils::to_hex(new_owner) + "\"}");
  // 13 characters up to the address, 40 address digits, 17 up to the owner key, 64 key digits and
  // 2 to close: 136.
  EXPECT_EQ(message.size(), 136u);
  const Bytes by1 = key(1).sign(message);
  // Ed25519 signatures are deterministic, so a prefix can be pinned.
  EXPECT_EQ(utils::to_hex(by1).substr(0, 16), "86036eeb037c10fc");

  f.wallet.add_guardian(pub(1));
  f.wallet.add_guardian(pub(2));
  // Builds one approval: the guardian's public key and its signature over the recovery message for
  // the given owner key.
  const auto sig = [&](std::uint8_t seed, const Bytes& owner) {
    return std::pair<Bytes, Bytes>{key(seed).public_key_bytes(),
                                   key(seed).sign(f.wallet.recovery_message(owner))};
  };
  const Bytes other_owner = key(4).public_key_bytes();
  using Pairs = std::vector<std::pair<Bytes, Bytes>>;
  // Two different guardians suffice here and one does not. Approvals count per guardian, so a
  // repeated pair adds nothing, and an invalid pair neither spoils the check nor uses up that
  // guardian's later good one. A signature binds the new owner key, so approval for another key
  // does not count.
  struct Case {
    const char* name;
    Pairs pairs;
    bool recovers;
  } cases[] = {
      {"two distinct guardians", {sig(1, new_owner), sig(2, new_owner)}, true},
      {"one guardian twice", {sig(1, new_owner), sig(1, new_owner)}, false},
      {"a bad pair, then the guardian's good one",
       {{key(1).public_key_bytes(), Bytes(64, 0)}, sig(1, new_owner), sig(2, new_owner)},
       true},
      {"a signature for another owner key", {sig(1, new_owner), sig(2, other_owner)}, false},
      {"a key that is no guardian", {sig(1, new_owner), sig(5, new_owner)}, false},
      {"malformed pairs",
       {{Bytes(3, 1), Bytes(2, 2)}, {Bytes{}, Bytes{}}, sig(1, new_owner)},
       false},
      {"nothing", {}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(f.wallet.can_recover(new_owner, c.pairs), c.recovers);
  }
  // A pure check: the owner stays.
  EXPECT_EQ(f.wallet.owner_key(), key(9).public_key_bytes());
  EXPECT_FALSE(f.wallet.can_recover(Bytes(31, 3), {sig(1, new_owner), sig(2, new_owner)}));
}

TEST(SmartWallet, ObjectFormRoundTrips) {
  Fixture f;
  f.wallet.add_session_key(kSession, {"transfer"}, 60, 5, 50);
  // Expires at kT0, and the clock moves on by a second before the form is written. Hence two
  // sessions below but just one active.
  f.wallet.add_session_key(Bytes{7}, {}, 0);
  f.wallet.add_guardian(pub(1));
  f.wallet.set_spending_limit(1000);
  f.wallet.record_spending(300);
  f.wallet.lock();
  f.clock.advance(1);
  const json::Object form = f.wallet.to_dict();
  std::vector<std::string> keys;
  for (const auto& [k, v] : form) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{
                      "address", "owner_key", "session_keys", "session_keys_count",
                      "active_session_keys", "guardian_count", "guardians", "recovery_threshold",
                      "daily_spending_limit", "daily_spent", "is_locked", "created_at"}));
  EXPECT_EQ(form.at("session_keys_count"), json::Value(2));
  EXPECT_EQ(form.at("active_session_keys"), json::Value(1));
  EXPECT_EQ(form.at("guardians"), json::Value(json::Array{pub(1).to_hex()}));
  EXPECT_EQ(form.at("daily_spent"), json::Value(300));

  // The same clock at the same time is needed for equal forms, because the count of active
  // sessions depends on the current time.
  SmartWallet back = SmartWallet::from_dict(form, f.clock);
  EXPECT_EQ(back.to_dict(), form);
  // The window start is not in the form: the first check starts a new window.
  EXPECT_EQ(back.last_spending_reset(), 0.0);
  back.unlock();
  // 300 was restored as spent, which would leave 700 in the same window; the new window allows the
  // full 1000.
  EXPECT_TRUE(back.can_spend(1000));
  EXPECT_EQ(back.daily_spent(), 0);
}

TEST(SmartWallet, ObjectFormRefusals) {
  const std::string address(40, 'a');
  // Starts from a form with the two required members and sets one more, so the refusal can be
  // traced to that member.
  const auto with = [&](const char* key, json::Value v) {
    json::Object o{{"address", address}, {"owner_key", "01"}};
    o.set(key, std::move(v));
    return json::Value(std::move(o));
  };
  json::Object many_sessions;
  // The <= makes one entry more than the limit, the smallest number that must be refused. The
  // guardian loop below does the same.
  for (int i = 0; i <= static_cast<int>(SmartWallet::kMaxSessionKeys); ++i) {
    many_sessions.set(std::to_string(i),
                      json::Object{{"key", utils::to_hex(Bytes{static_cast<std::uint8_t>(i)})}});
  }
  json::Array many_guardians;
  for (int i = 0; i <= static_cast<int>(SmartWallet::kMaxGuardians); ++i) {
    many_guardians.emplace_back(pub(static_cast<std::uint8_t>(i + 20)).to_hex());
  }
  // The hex cases take the rules one by one: prefix, odd length, too short, too long, a non-hex
  // digit and empty. For the address, "0x" replaces two digits, so the text has the right 40
  // characters and must fail on its content, not its length.
  struct Case {
    json::Value form;
    std::string error;
  } cases[] = {
      {with("recovery_threshold", 0), "SmartWallet: field \"recovery_threshold\" is out of range"},
      {with("recovery_threshold", -2), "SmartWallet: field \"recovery_threshold\" is out of range"},
      {with("daily_spending_limit", -1), "Negative amount: -1"},
      {with("daily_spent", -2), "Negative amount: -2"},
      {with("session_keys", json::Object{{"x", json::Object{{"key", "01"}, {"total_spent", -3}}}}),
       "Negative amount: -3"},
      {with("session_keys", std::move(many_sessions)),
       "SmartWallet: field \"session_keys\" holds too many sessions"},
      {with("guardians", std::move(many_guardians)),
       "SmartWallet: field \"guardians\" holds too many keys"},
      {with("guardians", json::Array{"0x" + pub(1).to_hex()}),
       "SmartWallet: field \"guardians\" must hold 32-byte hex keys"},
      {with("guardians", json::Array{"0X" + pub(1).to_hex()}),
       "SmartWallet: field \"guardians\" must hold 32-byte hex keys"},
      {with("guardians", json::Array{pub(1).to_hex().substr(1)}),
       "SmartWallet: field \"guardians\" must hold 32-byte hex keys"},
      {with("guardians", json::Array{pub(1).to_hex().substr(2)}),
       "SmartWallet: field \"guardians\" must hold 32-byte hex keys"},
      {with("guardians", json::Array{"zz" + pub(1).to_hex().substr(2)}),
       "SmartWallet: field \"guardians\" must hold 32-byte hex keys"},
      {with("guardians", json::Array{pub(1).to_hex() + "00"}),
       "SmartWallet: field \"guardians\" must hold 32-byte hex keys"},
      {with("guardians", json::Array{""}),
       "SmartWallet: field \"guardians\" must hold 32-byte hex keys"},
      {json::Object{{"owner_key", "01"}}, "SmartWallet: field \"address\" is missing"},
      {json::Object{{"address", json::Value(Bytes(19, 0xaa))}, {"owner_key", "01"}},
       "SmartWallet: field \"address\" is not valid hex"},
      {json::Object{{"address", "ab"}, {"owner_key", "01"}},
       "SmartWallet: field \"address\" is not valid hex"},
      {json::Object{{"address", "0x" + address.substr(2)}, {"owner_key", "01"}},
       "SmartWallet: field \"address\" is not valid hex"},
      {json::Object{{"address", "0X" + address.substr(2)}, {"owner_key", "01"}},
       "SmartWallet: field \"address\" is not valid hex"},
      {json::Object{{"address", address.substr(1)}, {"owner_key", "01"}},
       "SmartWallet: field \"address\" is not valid hex"},
      {json::Object{{"address", address + "aa"}, {"owner_key", "01"}},
       "SmartWallet: field \"address\" is not valid hex"},
      {json::Object{{"address", "zz" + address.substr(2)}, {"owner_key", "01"}},
       "SmartWallet: field \"address\" is not valid hex"},
      {json::Object{{"address", ""}, {"owner_key", "01"}},
       "SmartWallet: field \"address\" is not valid hex"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error);
    EXPECT_EQ(message_of([&] { SmartWallet::from_dict(c.form); }), c.error);
  }
  // Sessions are read under their own key; the map's keys are not.
  const SmartWallet w = SmartWallet::from_dict(with(
      "session_keys", json::Object{{"first", json::Object{{"key", "01"}}},
                                   {"second", json::Object{{"key", "01"}, {"daily_limit", 9}}}}));
  // Both entries carry the key "01", so the second replaces the first, which leaves one session
  // with the limit 9.
  ASSERT_EQ(w.session_keys().size(), 1u);
  EXPECT_EQ(w.session_keys()[0].daily_limit, 9);
  // Address digits of either case, no prefix.
  EXPECT_EQ(
      SmartWallet::from_dict(json::Object{{"address", std::string(40, 'A')}, {"owner_key", "01"}})
          .address(),
      *crypto::Address::from_hex(address));
  // Key digits of either case, no prefix.
  std::string upper = pub(1).to_hex();
  // The cast to unsigned char is required by std::toupper, whose behaviour is undefined for
  // negative values.
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_EQ(SmartWallet::from_dict(with("guardians", json::Array{upper})).recovery_guardians(),
            std::vector<crypto::PublicKey>{pub(1)});
}

TEST(SmartWalletRegistry, CreateOnceAndCount) {
  utils::ManualClock clock(kT0);
  SmartWalletRegistry registry(clock);
  SmartWallet* a = registry.create(addr(1), key(1).public_key_bytes());
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(a->created_at(), kT0);
  // Creating at a taken address returns the wallet already there and ignores the new owner key, so
  // a second call cannot take a wallet over.
  EXPECT_EQ(registry.create(addr(1), key(2).public_key_bytes()), a);
  EXPECT_EQ(a->owner_key(), key(1).public_key_bytes());
  EXPECT_TRUE(registry.exists(addr(1)));
  EXPECT_FALSE(registry.exists(addr(2)));
  EXPECT_EQ(registry.get(addr(2)), nullptr);

  SmartWallet* b = registry.create(addr(2), key(2).public_key_bytes());
  // `a` is used after `b` was created: pointers handed out by the registry have to stay valid as
  // it grows.
  a->lock();
  a->add_session_key(Bytes{1}, {}, 10);
  a->add_session_key(Bytes{2}, {}, 1000);
  b->add_session_key(Bytes{3}, {}, 10);
  b->add_guardian(pub(5));
  // At 11 seconds the two 10-second sessions have expired and the 1000-second one has not.
  clock.advance(11);
  // Expired sessions count until a clean-up removes them.
  EXPECT_EQ(json::to_json(registry.get_stats()),
            "{\"locked_wallets\": 1, \"total_session_keys\": 3, \"total_wallets\": 2, "
            "\"wallets_with_guardians\": 1}");
  registry.clean_all_expired_sessions();
  EXPECT_EQ(registry.get_stats().at("total_session_keys"), json::Value(1));
  // Wallet `a` is still locked. Locking blocks the use of a session but does not make its key
  // invalid.
  EXPECT_TRUE(a->is_session_key_valid(Bytes{2}));
}

TEST(SmartWalletRegistry, Bounded) {
  SmartWalletRegistry registry;
  crypto::Address a;
  for (std::uint32_t i = 0; i < SmartWalletRegistry::kMaxWallets; ++i) {
    // Spreads i over the last three address bytes so that addresses do not repeat: i = 258 gives
    // a[18] = 1 and a[19] = 2.
    a[18] = static_cast<std::uint8_t>(i >> 8);
    a[19] = static_cast<std::uint8_t>(i);
    a[17] = static_cast<std::uint8_t>(i >> 16);
    ASSERT_NE(registry.create(a, Bytes(32, 1)), nullptr);
  }
  // An address not yet registered is refused with null once the registry is full.
  EXPECT_EQ(registry.create(addr(0xee), Bytes(32, 1)), nullptr);
  // `a` still holds the last address from the loop, so this finds an existing wallet, which works
  // even at the limit.
  EXPECT_NE(registry.create(a, Bytes(32, 1)), nullptr);
}

TEST(SmartWallet, TimesBeyondTheDoubleRange) {
  Fixture f;
  ASSERT_NE(f.wallet.add_session_key(kSession, {"transfer"}, 60.0), nullptr);
  const json::Object wallet = f.wallet.to_dict();
  const json::Object session{{"key", "abcd"}};
  // Pairs a valid form with one time field and the function that reads it, so one loop covers both
  // classes.
  const struct {
    const json::Object* base;
    const char* key;
    std::function<void(const json::Value&)> read;
  } readers[] = {
      {&session, "expires_at", [](const json::Value& v) { SessionKey::from_dict(v); }},
      {&session, "last_daily_reset", [](const json::Value& v) { SessionKey::from_dict(v); }},
      {&session, "created_at", [](const json::Value& v) { SessionKey::from_dict(v); }},
      {&wallet, "created_at", [&](const json::Value& v) { SmartWallet::from_dict(v, f.clock); }},
  };
  for (const auto& r : readers) {
    // The unchanged form must read without error; otherwise a refusal below could come from
    // something other than the replaced number.
    ASSERT_EQ(test_support::outcome([&] { r.read(json::Value(*r.base)); }), "ok") << r.key;
    for (const std::string& n : test_support::numbers_beyond_double()) {
      // Works on a copy, so one number does not remain in the form for the next.
      json::Object doc = *r.base;
      // The number goes through the JSON parser, as it would in a real document, instead of being
      // built as a double, which could not hold it.
      doc.set(r.key, json::from_json(n));
      const std::string got = test_support::outcome([&] { r.read(json::Value(doc)); });
      EXPECT_TRUE(test_support::beyond_double_handled(n, got))
          << r.key << " = " << n.substr(0, 12) << ": " << got;
    }
  }
}

}  // namespace
}  // namespace tessaron::wallet
