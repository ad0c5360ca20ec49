/*
 * Tests how RPC calls are admitted: the method's name selects a level, admin methods need the key
 * from a header, and faucet and game calls are counted against quotas. Wrong keys are counted by
 * client address and lead to lock-outs of growing length, so most results depend on earlier calls
 * and on a manual clock that the tests move forward. The second half covers where the admin key
 * comes from: given in the options, or read from a key file that is sealed to a host, a user and a
 * path, and created, migrated or replaced when it is opened.
 */
#include "rpc/access_control.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>

#include "test_support.h"
#include "utils/bytes.h"
#include "utils/files.h"

namespace tessaron::rpc {
namespace {

namespace json = utils::json;
using test::LogCapture;
using test::TempDir;

constexpr char kKey[] = "k3y";
// The host and user the key file is sealed to. The same pair is needed to open it again.
const KeyFileIdentity kWho{"node1", "tess"};

// The clock is declared before the access control that uses it, so it is built first and destroyed
// last. The key is given in the options, so no key file comes into play.
struct Fixture {
  utils::ManualClock clock;
  RPCAccessControl ac{AccessControlOptions{.admin_api_key = std::string(kKey)}, clock};

  // An empty key sends no header at all, which stands for a missing key rather than a wrong one.
  // The header name is in lower case here and in other spellings further down; the lookup ignores
  // case.
  AccessDecision admin(std::string_view key, std::string_view client = "1.2.3.4") {
    Headers h;
    if (!key.empty()) h.add("x-admin-key", std::string(key));
    return ac.check_access("tessaron_adminTransfer", json::Array{}, h, client);
  }
  AccessDecision drip(std::string recipient, std::string_view client = "1.2.3.4") {
    return ac.check_access("tessaron_faucetDrip", json::Array{std::move(recipient)}, {}, client);
  }
  // The client address is fixed, so any difference between game results comes from the player, not
  // from the address.
  AccessDecision game(const json::Value& first) {
    return ac.check_access("tessaron_submitGameResult", json::Array{first}, {}, "9.9.9.9");
  }
};

TEST(AccessControl, LevelsOfTheTable) {
  // A name found in neither table counts as PUBLIC, so an entry lost from a table would quietly
  // open its method. The exact sizes catch that, because the loops below check just the entries
  // still present. Names are compared by exact text, as the upper-case one shows.
  EXPECT_EQ(RPCAccessControl::admin_methods().size(), 26u);
  EXPECT_EQ(RPCAccessControl::authenticated_methods().size(), 18u);
  for (auto m : RPCAccessControl::admin_methods())
    EXPECT_EQ(RPCAccessControl::get_method_level(m), AccessLevel::ADMIN) << m;
  for (auto m : RPCAccessControl::authenticated_methods())
    EXPECT_EQ(RPCAccessControl::get_method_level(m), AccessLevel::AUTHENTICATED) << m;
  EXPECT_EQ(RPCAccessControl::get_method_level("eth_chainId"), AccessLevel::PUBLIC);
  EXPECT_EQ(RPCAccessControl::get_method_level("no_such_method"), AccessLevel::PUBLIC);
  EXPECT_EQ(RPCAccessControl::get_method_level("TESSARON_ADMINTRANSFER"), AccessLevel::PUBLIC);
}

// The fifth wrong key locks the address for 60 s and each further one doubles the time. Taking the
// fifth as time 0, the lock holds at 59 and has ended at 60.5. The sixth wrong key then locks
// until 180.5, so the right key is refused at 179.5 and accepted at 181.
TEST(AccessControl, WrongKeysLockOutForDoublingTimes) {
  Fixture f;
  for (int i = 0; i < 4; ++i) EXPECT_EQ(f.admin("bad").reason, "Invalid admin API key.");
  EXPECT_TRUE(f.admin(kKey).allowed);  // four wrong keys leave it open; the right one clears
  // Four more wrong keys do not lock although eight were sent in all, because the right key in
  // between set the count back to zero.
  for (int i = 0; i < 4; ++i) f.admin("bad");
  LogCapture logs;
  EXPECT_EQ(f.admin("bad").reason, "Invalid admin API key.");  // the fifth locks 60 s
  EXPECT_TRUE(logs.contains("Admin brute-force from 1.2.3.4: 5 failures, locked for 60.0s"));
  f.clock.advance(59.0);
  // While the lock lasts, even the right key is refused; otherwise guessing could go on during it.
  EXPECT_EQ(f.admin(kKey).reason, "Too many failed attempts. Try again later.");
  EXPECT_TRUE(f.admin(kKey, "5.6.7.8").allowed);  // other addresses are not affected
  f.clock.advance(1.5);
  EXPECT_EQ(f.admin("bad").reason, "Invalid admin API key.");  // the sixth: 120 s
  f.clock.advance(119.0);
  EXPECT_EQ(f.admin(kKey).reason, "Too many failed attempts. Try again later.");
  f.clock.advance(1.5);
  EXPECT_TRUE(f.admin(kKey).allowed);  // clears the count
  // Had the count stayed at six, the first of these would lock the address and the second would
  // get the other message.
  for (int i = 0; i < 4; ++i) EXPECT_EQ(f.admin("bad").reason, "Invalid admin API key.");
  EXPECT_TRUE(f.admin(kKey).allowed);
}

TEST(AccessControl, MissingKeyIsRefusedUncounted) {
  Fixture f;
  // Ten is twice the number of wrong keys that locks an address, so counting missing keys would
  // show as a lock-out.
  for (int i = 0; i < 10; ++i) {
    EXPECT_EQ(f.admin("").reason, "Admin API key required. Provide X-Admin-Key header.");
  }
  EXPECT_TRUE(f.admin(kKey).allowed);
  // An empty client address is never counted or locked.
  for (int i = 0; i < 10; ++i) f.admin("bad", "");
  EXPECT_TRUE(f.admin(kKey, "").allowed);
}

TEST(AccessControl, HugeFailureCountLocksForeverWithoutOverflow) {
  Fixture f;
  for (int i = 0; i < 1025; ++i) {
    f.admin("bad");
    f.clock.advance(1e300);  // every lock-out so far has ended
  }
  f.admin("bad");  // count 1,026 and beyond: 60 x 2^1021 overflows to infinity
  f.clock.advance(1e300);
  EXPECT_EQ(f.admin(kKey).reason, "Too many failed attempts. Try again later.");
}

TEST(AccessControl, FaucetQuotas) {
  Fixture f;
  EXPECT_TRUE(f.drip("0xabc").allowed);
  f.clock.advance(30.0);
  // 30 of 86,400 seconds have passed. The remaining 86,370 s are 23 h 59 min 30 s, and the seconds
  // are cut off.
  EXPECT_EQ(f.drip("0xabc").reason, "Faucet cooldown: try again in 23h 59m.");
  EXPECT_TRUE(f.drip("0xABC").allowed);  // another text, another recipient
  EXPECT_TRUE(f.drip("0xdef").allowed);
  // The address has used its three drips: 0xabc, 0xABC and 0xdef. The request refused for its
  // cooldown did not count, or 0xdef would already have been the fourth.
  EXPECT_EQ(f.drip("0x123").reason, "IP rate limit: max 3 faucet requests per day.");
  // The refusal above started no cooldown for 0x123, so the same recipient is served through
  // another address.
  EXPECT_TRUE(f.drip("0x123", "5.5.5.5").allowed);
  // This address has no drips left, yet a call without a usable recipient passes: it is neither
  // counted nor refused here.
  EXPECT_TRUE(f.drip("").allowed);  // left to the method
  EXPECT_TRUE(f.ac.check_access("tessaron_faucetDrip", json::Array{}, {}, "1.2.3.4").allowed);
  // The clock stands at 86,430 s, a full day after the drips made at 30 s, so the recipient and
  // the address are both free again.
  f.clock.advance(86400.0);
  EXPECT_TRUE(f.drip("0xabc").allowed);
  // Parameters given by name instead of as a list are an error, not a refusal.
  EXPECT_THROW(f.ac.check_access("tessaron_faucetDrip", json::Object{}, {}, "1.2.3.4"),
               std::invalid_argument);
}

TEST(AccessControl, GameQuota) {
  Fixture f;
  const json::Value player = json::Object{{"player", "0xp"}, {"score", 5}};
  for (int i = 0; i < 10; ++i) EXPECT_TRUE(f.game(player).allowed) << i;
  EXPECT_EQ(f.game(player).reason, "Game rate limit: max 10 submissions per hour.");
  // "address" when "player" is missing; a plain text first element; no player at all.
  EXPECT_TRUE(f.game(json::Object{{"address", "0xp"}}).reason.starts_with("Game rate limit"));
  EXPECT_TRUE(f.game("0xp").reason.starts_with("Game rate limit"));
  // Twenty calls are twice the quota. Without a player there is nothing to count them under, so
  // they pass.
  for (int i = 0; i < 20; ++i) EXPECT_TRUE(f.game(json::Object{{"score", 1}}).allowed);
  for (int i = 0; i < 20; ++i) EXPECT_TRUE(f.game(false).allowed);
  f.clock.advance(3600.5);
  EXPECT_TRUE(f.game(player).allowed);
}

TEST(AccessControl, StressTestRaisesTheQuotas) {
  utils::ManualClock clock;
  RPCAccessControl ac(AccessControlOptions{.admin_api_key = "k", .stress_test = true}, clock);
  EXPECT_EQ(ac.faucet_quota(), 100);
  EXPECT_EQ(ac.game_quota(), 1000);
  // Each call names a new recipient, so no cooldown applies and the limit of the address is what
  // the 101st call meets.
  for (int i = 0; i < 100; ++i)
    EXPECT_TRUE(
        ac.check_access("tessaron_faucetDrip", json::Array{"r" + std::to_string(i)}, {}, "c")
            .allowed);
  EXPECT_EQ(ac.check_access("tessaron_faucetDrip", json::Array{"last"}, {}, "c").reason,
            "IP rate limit: max 100 faucet requests per day.");
}

TEST(AccessControl, TablesStayAtTheirCaps) {
  utils::ManualClock clock;
  RPCAccessControl ac(AccessControlOptions{.admin_api_key = "k", .max_tracked = 1000}, clock);
  // Every round brings a new address, recipient and player, five times what a table may hold. For
  // i = 300 the address is 10.0.1.44. Without the cap, calls with made-up names could make the
  // tables grow without end.
  for (int i = 0; i < 5000; ++i) {
    const std::string who = "10.0." + std::to_string(i / 256) + "." + std::to_string(i % 256);
    Headers bad{{"X-Admin-Key", "wrong"}};
    ac.check_access("tessaron_adminTransfer", json::Array{}, bad, who);
    ac.check_access("tessaron_faucetDrip", json::Array{"0xr" + std::to_string(i)}, {}, who);
    ac.check_access("tessaron_submitGameResult", json::Array{"p" + std::to_string(i)}, {}, who);
  }
  EXPECT_EQ(ac.tracked_key_clients(), 1000u);
  EXPECT_EQ(ac.tracked_recipients(), 1000u);
  EXPECT_EQ(ac.tracked_drip_clients(), 1000u);
  EXPECT_EQ(ac.tracked_players(), 1000u);
  // A new key in a full quota table gets the quota's refusal.
  EXPECT_EQ(ac.check_access("tessaron_submitGameResult", json::Array{"new"}, {}, "x").reason,
            "Game rate limit: max 10 submissions per hour.");
  EXPECT_FALSE(ac.check_access("tessaron_faucetDrip", json::Array{"0xnew"}, {}, "y").allowed);
  // After a day the cleanup frees them.
  clock.advance(86401.0);
  // 86,401 s is past both the day of the faucet and the hour of the game quota, so the old entries
  // no longer count.
  EXPECT_TRUE(ac.check_access("tessaron_faucetDrip", json::Array{"0xnew"}, {}, "y").allowed);
  EXPECT_TRUE(ac.check_access("tessaron_submitGameResult", json::Array{"new"}, {}, "x").allowed);
  // One entry, the recipient just served: the cleanup removed the whole expired set, not just
  // enough to make room.
  EXPECT_EQ(ac.tracked_recipients(), 1u);
}

TEST(AccessControl, LockedAddressesOutlastOrdinaryOnesInAFullTable) {
  utils::ManualClock clock;
  RPCAccessControl ac(AccessControlOptions{.admin_api_key = "k", .max_tracked = 10}, clock);
  Headers bad{{"X-Admin-Key", "wrong"}};
  // Five wrong keys lock "evil". The hundred clients after it fail once each and are not locked,
  // so making room among ten places must fall on them.
  for (int i = 0; i < 5; ++i) ac.check_access("tessaron_adminTransfer", json::Array{}, bad, "evil");
  for (int i = 0; i < 100; ++i)
    ac.check_access("tessaron_adminTransfer", json::Array{}, bad, "c" + std::to_string(i));
  EXPECT_EQ(ac.tracked_key_clients(), 10u);
  Headers good{{"X-Admin-Key", "k"}};
  // The right key shows that the entry is still there: had it been pushed out, the lock would be
  // gone and the call allowed.
  EXPECT_EQ(ac.check_access("tessaron_adminTransfer", json::Array{}, good, "evil").reason,
            "Too many failed attempts. Try again later.");
}

// ---- the key file ----

TEST(AdminKeyFile, SealingVector) {
  utils::Bytes salt(32), nonce(12);
  for (int i = 0; i < 32; ++i) salt[i] = static_cast<std::uint8_t>(i);
  for (int i = 0; i < 12; ++i) nonce[i] = static_cast<std::uint8_t>(i);
  std::string key;
  for (int i = 0; i < 32; ++i) key += "ab";
  const std::string text = seal_admin_key(key, kWho, "/x/admin.key", salt, nonce);
  const json::Value doc = json::from_json(text);
  EXPECT_EQ(doc.find("ciphertext")->as_string().substr(0, 16), "dc01abae6580b340");
  // The key is 64 characters and its ciphertext has the same length in bytes, which makes 128 hex
  // digits. The tag's 64 digits are 32 bytes.
  EXPECT_EQ(doc.find("ciphertext")->as_string().size(), 128u);
  EXPECT_EQ(doc.find("tag")->as_string().substr(0, 16), "df9febc8f79cc591");
  EXPECT_EQ(doc.find("tag")->as_string().size(), 64u);
  EXPECT_TRUE(text.starts_with(
      "{\"version\": 1, \"cipher\": \"aes-256-gcm-compat\", \"salt\": \"000102030405"))
      << text;
  EXPECT_NE(text.find("\", \"nonce\": \"000102030405060708090a0b\", \"ciphertext\": \"dc01"),
            std::string::npos);
  EXPECT_EQ(text.find('\n'), std::string::npos);
  EXPECT_EQ(unseal_admin_key(text, kWho, "/x/admin.key"), key);
  struct Case {
    KeyFileIdentity who;
    std::string path;
  };
  // Each case changes one thing, the host, the user or the path, so each of the three must take
  // part in the sealing by itself.
  const Case others[] = {{{"node2", "tess"}, "/x/admin.key"},
                         {{"node1", "root"}, "/x/admin.key"},
                         {{"node1", "tess"}, "/y/admin.key"}};
  for (const auto& c : others) {
    try {
      unseal_admin_key(text, c.who, c.path);
      ADD_FAILURE() << "unsealed elsewhere";
    } catch (const KeyFileError& e) {
      EXPECT_STREQ(e.what(), "Admin key file tampered with or wrong machine");
    }
  }
}

TEST(AdminKeyFile, DamagedFilesAreRefused) {
  const std::string good =
      seal_admin_key("secret", kWho, "/p", utils::Bytes(32, 1), utils::Bytes(12, 2));
  std::string flipped = good;
  // The searched text is 15 characters long, so the offset lands on the first digit of the
  // ciphertext. Changing its lowest bit gives either another hex digit or a character that is not
  // hex; the file must be refused in both cases.
  flipped[flipped.find("\"ciphertext\": \"") + 15] ^= 1;
  // In order: an empty file, JSON that breaks off, the wrong top-level type, an unknown version, a
  // salt that is not hex, a missing salt and the altered ciphertext. All end in the same exception
  // type, so a caller needs one handler.
  const std::string cases[] = {
      "",
      "{",
      "[]",
      R"({"version": 2, "salt": "", "nonce": "", "ciphertext": "", "tag": ""})",
      R"({"version": 1, "salt": "zz", "nonce": "", "ciphertext": "", "tag": ""})",
      R"({"version": 1, "nonce": "", "ciphertext": "", "tag": ""})",
      flipped,
  };
  for (const auto& c : cases) EXPECT_THROW(unseal_admin_key(c, kWho, "/p"), KeyFileError) << c;
  // The unaltered text still opens, so the refusals above come from the damage and not from the
  // identity or path used.
  EXPECT_EQ(unseal_admin_key(good, kWho, "/p"), "secret");
}

mode_t mode_of(const std::string& path) {
  // Zero-initialised, so a failed stat gives mode 0 instead of an undefined value.
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0);
  return st.st_mode & 0777;
}

TEST(AdminKeyFile, MadeSealedReloadedAndNeverLogged) {
  TempDir dir;
  const std::string path = dir.file("admin.key");
  // The capture starts before the first key is made and stays to the end, so the search at the
  // bottom covers making, loading and replacing a key.
  LogCapture logs;
  std::string made;
  {
    utils::ManualClock clock;
    RPCAccessControl ac(AccessControlOptions{.key_file = path, .identity = kWho}, clock);
    made = ac.admin_key();
  }
  ASSERT_EQ(made.size(), 64u);
  EXPECT_EQ(made.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(mode_of(path), 0600u);
  const std::string text = utils::read_file_bounded(path, 4096);
  // The key must not stand in the file as readable text.
  EXPECT_EQ(text.find(made), std::string::npos);
  EXPECT_TRUE(logs.contains("New admin API key generated and saved to " + path + " (encrypted)"));

  utils::ManualClock clock;
  RPCAccessControl again(AccessControlOptions{.key_file = path, .identity = kWho}, clock);
  EXPECT_EQ(again.admin_key(), made);
  EXPECT_TRUE(logs.contains("Admin API key loaded from " + path + " (encrypted)"));
  // Identical text shows that loading leaves the file alone and does not seal the key anew.
  EXPECT_EQ(utils::read_file_bounded(path, 4096), text);  // not rewritten

  // Another host, user or place: a new key replaces the old one.
  RPCAccessControl other(
      AccessControlOptions{.key_file = path, .identity = KeyFileIdentity{"h2", "tess"}}, clock);
  // A file that cannot be opened under this identity does not stop the start: a new key is made,
  // and the old one is not carried over.
  EXPECT_NE(other.admin_key(), made);
  for (const auto& line : logs.lines()) {
    EXPECT_EQ(line.find(made), std::string::npos) << line;
    EXPECT_EQ(line.find(other.admin_key()), std::string::npos) << line;
  }
}

// A save killed before its rename leaves a temporary that may hold the key:
// an old one goes when the key file is opened, a young one may be a write in
// progress and stays.
TEST(AdminKeyFile, StaleTemporariesAreRemovedAtOpen) {
  TempDir dir;
  const std::string path = dir.file("admin.key");
  const std::string stale = dir.file(".admin.key.tmp.Ab12Cd");
  const std::string young = dir.file(".admin.key.tmp.Ef34Gh");
  // Each stream is a temporary that closes at the end of its statement, so the content is on file
  // before the next step. Setting the time first would be undone by the write.
  for (const std::string& f : {stale, young}) std::ofstream(f) << "half a key";
  std::filesystem::last_write_time(
      stale, std::filesystem::file_time_type::clock::now() - std::chrono::hours(1));
  utils::ManualClock clock;
  RPCAccessControl ac(AccessControlOptions{.key_file = path, .identity = kWho}, clock);
  EXPECT_EQ(ac.admin_key().size(), 64u);
  EXPECT_FALSE(std::filesystem::exists(stale));
  EXPECT_TRUE(std::filesystem::exists(young));
}

TEST(AdminKeyFile, PlainKeyIsMigratedAndStaysValid) {
  TempDir dir;
  const std::string path = dir.file("admin.key");
  // The key is written with spaces in front and a newline behind, as a hand-edited file may have.
  // Both must be trimmed, or the header sent by a client would not match.
  const std::string plain(64, 'e');
  { std::ofstream(path) << "  " << plain << "\n"; }
  utils::ManualClock clock;
  LogCapture logs;
  RPCAccessControl ac(AccessControlOptions{.key_file = path, .identity = kWho}, clock);
  EXPECT_EQ(ac.admin_key(), plain);
  EXPECT_TRUE(logs.contains("Migrating plaintext admin key to encrypted format"));
  const std::string text = utils::read_file_bounded(path, 4096);
  EXPECT_EQ(text.front(), '{');
  EXPECT_EQ(text.find(plain), std::string::npos);
  EXPECT_EQ(mode_of(path), 0600u);
  // The second opening reads the sealed form, which proves that the migration kept the key itself
  // and not just some valid key.
  RPCAccessControl again(AccessControlOptions{.key_file = path, .identity = kWho}, clock);
  EXPECT_EQ(again.admin_key(), plain);
  Headers h{{"X-ADMIN-KEY", plain}};
  EXPECT_TRUE(again.check_access("tessaron_emergencyHalt", json::Array{}, h, "c").allowed);
}

TEST(AdminKeyFile, GivenKeyWritesNothing) {
  TempDir dir;
  const std::string path = dir.file("admin.key");
  utils::ManualClock clock;
  RPCAccessControl ac(AccessControlOptions{.admin_api_key = "given", .key_file = path}, clock);
  EXPECT_EQ(ac.admin_key(), "given");
  EXPECT_FALSE(std::filesystem::exists(path));
  EXPECT_TRUE(ac.is_admin_key("given"));
  // A prefix of the key does not match, and neither does an empty text, so a blank header value
  // cannot pass as the key.
  EXPECT_FALSE(ac.is_admin_key("give"));
  EXPECT_FALSE(ac.is_admin_key(""));
}

// The directory does not exist, so saving fails. The constructor must log this and go on with the
// key in memory; as nothing was saved, a later start has no file to load it from.
TEST(AdminKeyFile, UnwritablePlaceStillServesAKey) {
  utils::ManualClock clock;
  LogCapture logs;
  RPCAccessControl ac(
      AccessControlOptions{.key_file = "/nonexistent-dir/sub/admin.key", .identity = kWho}, clock);
  EXPECT_EQ(ac.admin_key().size(), 64u);
  EXPECT_TRUE(
      logs.contains("Could not save encrypted admin key to /nonexistent-dir/sub/admin.key"));
}

}  // namespace
}  // namespace tessaron::rpc
