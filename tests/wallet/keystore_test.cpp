/*
 * Exercises saving, loading, decoding and listing password-protected key files, including what is
 * left on disk when a save fails or is interrupted. A key file holds the private key encrypted
 * with AES-GCM under a key that PBKDF2 derives from the password, salt and iteration count stored
 * beside it. Most format tests build one cheap file from fixed inputs, edit its JSON and decode it
 * again, so that the exception type shows which stage refused it. Tests that touch the disk work
 * in a temporary folder of their own.
 */
#include "wallet/keystore.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <system_error>

#include "test_util.h"
#include "utils/json.h"
#include "wallet/files.h"

namespace tessaron::wallet {
namespace {

namespace fs = std::filesystem;
using utils::Bytes;

// The upper end is excluded: range_bytes(1, 33) is a 32-byte salt and range_bytes(0xa0, 0xac) a
// 12-byte nonce.
Bytes range_bytes(int from, int to) {
  Bytes b;
  for (int i = from; i < to; ++i) b.push_back(static_cast<std::uint8_t>(i));
  return b;
}

const std::string kPassword = "correct horse battery staple";

// The private key is the 32 bytes 0x40 to 0x5f, so every test that uses it knows which key a file
// should yield.
crypto::KeyPair fixed_key() { return crypto::KeyPair::from_bytes(range_bytes(0x40, 0x60)); }

// Key file text with a cheap iteration count, for tests that do not need the
// full work factor.
std::string cheap_file(const crypto::KeyPair& kp, const std::string& password) {
  // Salt and nonce are fixed too, which lets tests rebuild the encryption key themselves. The
  // final 2 is the iteration count.
  return KeyStore::encode_key_file(kp, password, range_bytes(1, 33), range_bytes(0xa0, 0xac), 2);
}

mode_t mode_of(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0);
  // The mask drops the file type bits but keeps set-id and sticky bits, so an unexpected one of
  // those fails the comparison with 0600 or 0700.
  return st.st_mode & 07777;
}

// Encoded with an independent AES-GCM and PBKDF2 at the full count.
TEST(KeyStore, FixedSaltAndNonceFileIsPinnedByteForByte) {
  const std::string expected = slurp(data_file("pinned_key.json"));
  // Stops here when the data file is absent or empty, instead of reporting a confusing mismatch
  // below.
  ASSERT_FALSE(expected.empty());
  EXPECT_EQ(KeyStore::encode_key_file(fixed_key(), kPassword, range_bytes(1, 33),
                                      range_bytes(0xa0, 0xac), KeyStore::ITERATIONS),
            expected);
  // The pinned file is also read back, so writer and reader cannot drift together to a new format
  // unnoticed.
  EXPECT_EQ(KeyStore::load_key(data_file("pinned_key.json"), kPassword), fixed_key());
}

TEST(KeyStore, SaveLoadRoundTripAtFullCountAndWrongPassword) {
  TempDir dir;
  const crypto::KeyPair kp;
  // Neither "keys" nor "nested" exists yet; save_key has to create both, and the mode checks below
  // show that both are private to the owner.
  const std::string path = dir.file("keys/nested/" + kp.address_hex() + ".json");
  KeyStore::save_key(kp, kPassword, path);
  EXPECT_EQ(mode_of(path), 0600u);
  EXPECT_EQ(mode_of(dir.file("keys")), 0700u);
  EXPECT_EQ(mode_of(dir.file("keys/nested")), 0700u);

  const crypto::KeyPair loaded = KeyStore::load_key(path, kPassword);
  EXPECT_EQ(loaded, kp);
  EXPECT_EQ(loaded.private_key_bytes(), kp.private_key_bytes());

  const utils::json::Value doc = utils::json::from_json(slurp(path));
  EXPECT_EQ(doc.find("address")->as_string(), kp.address_hex());
  EXPECT_EQ(doc.find("crypto")->find("iterations")->as_int64(), 100000);
  // Lengths are in hex digits, two per byte: 32 bytes of salt give 64 and 12 bytes of nonce give
  // 24. The ciphertext is the 32-byte key plus the 16-byte GCM tag, 48 bytes or 96 digits.
  EXPECT_EQ(doc.find("crypto")->find("salt")->as_string().size(), 64u);
  EXPECT_EQ(doc.find("crypto")->find("nonce")->as_string().size(), 24u);
  EXPECT_EQ(doc.find("crypto")->find("ciphertext")->as_string().size(), 96u);

  EXPECT_THROW(KeyStore::load_key(path, "wrong"), AuthenticationError);
  // Nothing but the temporary-free result is left in the folder.
  int entries = 0;
  for (const auto& e : fs::directory_iterator(dir.file("keys/nested"))) {
    (void)e;
    ++entries;
  }
  EXPECT_EQ(entries, 1);
}

// A save picks a new salt and nonce, so even the same key and password give different text.
// Reusing a nonce under one key would break AES-GCM.
TEST(KeyStore, SavingTwiceGivesDifferentFilesOfOneKey) {
  TempDir dir;
  const crypto::KeyPair kp = fixed_key();
  KeyStore::save_key(kp, "", dir.file("a.json"));
  KeyStore::save_key(kp, "", dir.file("b.json"));
  EXPECT_NE(slurp(dir.file("a.json")), slurp(dir.file("b.json")));
  EXPECT_EQ(KeyStore::load_key(dir.file("b.json"), ""), kp);  // empty password works
  // Replacing an existing file keeps one file with the new content.
  const std::string before = slurp(dir.file("a.json"));
  KeyStore::save_key(kp, "", dir.file("a.json"));
  EXPECT_NE(slurp(dir.file("a.json")), before);
  EXPECT_EQ(KeyStore::load_key(dir.file("a.json"), ""), kp);
}

TEST(KeyStore, BareFileNameGoesToCurrentDirectory) {
  TempDir dir;
  const fs::path old = fs::current_path();
  // The working directory belongs to the whole process. It is put back on the normal path and on
  // an exception, or later tests would run inside this test's folder.
  fs::current_path(dir.path());
  std::string text;
  try {
    spit("k.json", cheap_file(fixed_key(), "pw"));
    EXPECT_EQ(KeyStore::load_key("k.json", "pw"), fixed_key());
  } catch (...) {
    fs::current_path(old);
    throw;
  }
  fs::current_path(old);
  EXPECT_TRUE(fs::exists(dir.file("k.json")));
}

TEST(KeyStore, IterationCountIsTakenFromTheFileAndBounded) {
  using utils::json::Value;
  const std::string base = cheap_file(fixed_key(), "pw");
  // Another count than the default loads with that count.
  EXPECT_EQ(KeyStore::decode_key_file(base, "pw"), fixed_key());

  // Returns the cheap file with its count replaced by *v, or with the member removed when v is
  // null. The salt, nonce and ciphertext still belong to count 2.
  auto with_iterations = [&](const Value* v) {
    Value doc = utils::json::from_json(base);
    auto& crypto = doc["crypto"].as_object();
    if (v == nullptr)
      crypto.erase("iterations");
    else
      crypto.set("iterations", *v);
    return utils::json::to_json_pretty(doc);
  };
  // No member: the default count, which is not what the file was made with.
  EXPECT_THROW(KeyStore::decode_key_file(with_iterations(nullptr), "pw"), AuthenticationError);
  // The counterpart of the check above: a file really made with ITERATIONS loads after the member
  // is removed, which shows that ITERATIONS is the count used when none is given.
  const std::string at_default = KeyStore::encode_key_file(
      fixed_key(), "pw", range_bytes(1, 33), range_bytes(0xa0, 0xac), KeyStore::ITERATIONS);
  {
    Value doc = utils::json::from_json(at_default);
    doc["crypto"].as_object().erase("iterations");
    EXPECT_EQ(KeyStore::decode_key_file(utils::json::to_json_pretty(doc), "pw"), fixed_key());
  }
  // A changed count fails authentication; absurd counts are refused at once.
  const Value three(3);
  // Count 3 is acceptable in itself, but it derives a different key than count 2 did, so the tag
  // check fails.
  EXPECT_THROW(KeyStore::decode_key_file(with_iterations(&three), "pw"), AuthenticationError);
  // The type matters as well as the range: 2.0 and "2" are refused although the file was made with
  // count 2. A KeyFileError, not an AuthenticationError, shows that the value itself was rejected.
  for (const Value& bad : {Value(0), Value(-5), Value(10000001), Value(utils::BigInt(1) << 80),
                           Value(2.0), Value("2")}) {
    EXPECT_THROW(KeyStore::decode_key_file(with_iterations(&bad), "pw"), KeyFileError)
        << utils::json::to_json(bad);
  }
}

TEST(KeyStore, DamagedFilesAreRefused) {
  using utils::json::Value;
  const std::string base = cheap_file(fixed_key(), "pw");
  auto edit = [&](const std::string& key, auto&& change) {
    Value doc = utils::json::from_json(base);
    change(doc["crypto"].as_object(), key);
    return utils::json::to_json_pretty(doc);
  };
  auto flip_digit = [](utils::json::Object& c, const std::string& key) {
    std::string s = c.find(key)->as_string();
    // Changing one digit keeps the text valid hex of the same length, so the format checks pass
    // and the refusal has to come from authentication. A changed salt gets there through a
    // different derived key.
    s[3] = s[3] == '0' ? '1' : '0';
    c.set(key, s);
  };
  for (const char* key : {"ciphertext", "nonce", "salt"})
    EXPECT_THROW(KeyStore::decode_key_file(edit(key, flip_digit), "pw"), AuthenticationError)
        << key;
  // A missing member is a format error, kept apart from the wrong-password error above.
  auto drop = [](utils::json::Object& c, const std::string& key) { c.erase(key); };
  for (const char* key : {"ciphertext", "nonce", "salt"})
    EXPECT_THROW(KeyStore::decode_key_file(edit(key, drop), "pw"), KeyFileError) << key;
  auto not_hex = [](utils::json::Object& c, const std::string& key) { c.set(key, "zz"); };
  EXPECT_THROW(KeyStore::decode_key_file(edit("salt", not_hex), "pw"), std::invalid_argument);
  EXPECT_THROW(KeyStore::decode_key_file("{\"version\": 1}", "pw"), KeyFileError);
  EXPECT_THROW(KeyStore::decode_key_file("[1, 2]", "pw"), KeyFileError);
  EXPECT_THROW(KeyStore::decode_key_file("not json", "pw"), utils::json::ParseError);
  // The right password over a plaintext that is not 32 bytes.
  Bytes key16(16, 1);
  {
    const std::string short_plain = [&] {
      // Reuse the file layout, with a 16-byte secret encrypted by hand.
      Value doc = utils::json::from_json(base);
      // Repeats the derivation behind the cheap file with the same password, salt and count. The
      // tag therefore verifies, and decoding gets as far as the length of the decrypted secret.
      const Bytes k = pbkdf2_hmac_sha512(utils::as_view("pw"), range_bytes(1, 33), 2, 32);
      doc["crypto"].as_object().set(
          "ciphertext", utils::to_hex(aes256gcm_encrypt(k, range_bytes(0xa0, 0xac), key16)));
      return utils::json::to_json_pretty(doc);
    }();
    EXPECT_THROW(KeyStore::decode_key_file(short_plain, "pw"), std::invalid_argument);
  }
  // A file whose address does not match its key still loads.
  {
    Value doc = utils::json::from_json(base);
    // The address member lies outside the encrypted part and is not compared with the key on
    // loading.
    doc["address"] = Value("0x" + std::string(40, '0'));
    EXPECT_EQ(KeyStore::decode_key_file(utils::json::to_json_pretty(doc), "pw"), fixed_key());
  }
  EXPECT_THROW(KeyStore::load_key("/nonexistent/dir/key.json", "pw"), std::system_error);
}

// Both spellings look alike on screen but differ in bytes, c3 a9 against 65 cc 81. No Unicode
// normalisation takes place, so the password must arrive in the same form that encrypted the file.
TEST(KeyStore, PasswordIsUsedAsUtf8Bytes) {
  const std::string composed = "caf\xc3\xa9";     // U+00E9
  const std::string decomposed = "cafe\xcc\x81";  // e + U+0301
  const std::string text = cheap_file(fixed_key(), composed);
  EXPECT_EQ(KeyStore::decode_key_file(text, composed), fixed_key());
  EXPECT_THROW(KeyStore::decode_key_file(text, decomposed), AuthenticationError);
}

// Of six entries two are listed: a name ending in .json is needed, as is a regular file whose
// content parses to a JSON object. A missing address is reported as "unknown", and unreadable
// entries are skipped without failing the listing.
TEST(KeyStore, ListKeys) {
  TempDir dir;
  EXPECT_TRUE(KeyStore::list_keys(dir.file("missing")).empty());
  spit(dir.file("good.json"), cheap_file(fixed_key(), "pw"));
  spit(dir.file("noaddr.json"), "{\"crypto\": {}}");
  spit(dir.file("other.txt"), cheap_file(fixed_key(), "pw"));
  spit(dir.file("broken.json"), "{not json");
  spit(dir.file("array.json"), "[1]");
  fs::create_directory(dir.file("folder.json"));
  auto keys = KeyStore::list_keys(dir.path().string());
  // Directory order is unspecified, so the result is sorted before it is compared by position.
  std::sort(keys.begin(), keys.end(),
            [](const KeyFileInfo& a, const KeyFileInfo& b) { return a.file < b.file; });
  ASSERT_EQ(keys.size(), 2u);
  EXPECT_EQ(keys[0], (KeyFileInfo{"good.json", fixed_key().address_hex()}));
  EXPECT_EQ(keys[1], (KeyFileInfo{"noaddr.json", "unknown"}));
}

TEST(KeyStore, SaveFailureLeavesNoTemporaryFiles) {
  TempDir dir;
  // The rename onto a folder fails after the temporary file was written.
  fs::create_directory(dir.file("taken.json"));
  EXPECT_THROW(KeyStore::save_key(fixed_key(), "pw", dir.file("taken.json")), std::system_error);
  // A leftover temporary file would fail twice, by its name and by the count.
  int entries = 0;
  for (const auto& e : fs::directory_iterator(dir.path())) {
    EXPECT_EQ(e.path().filename(), "taken.json");
    ++entries;
  }
  EXPECT_EQ(entries, 1);
  // A folder that cannot be made (a file is in the way).
  spit(dir.file("plain"), "x");
  EXPECT_THROW(KeyStore::save_key(fixed_key(), "pw", dir.file("plain/k.json")), std::system_error);
}

// A save killed between writing and renaming leaves ".<name>.tmp.XXXXXX";
// the next open of that file removes it once it is old enough not to be a
// write in progress. Other files are left alone.
TEST(KeyStore, StaleTemporariesAreRemovedAtOpen) {
  TempDir dir;
  const std::string key = dir.file("k.json");
  KeyStore::save_key(fixed_key(), "pw", key);
  const auto hour_ago = fs::file_time_type::clock::now() - std::chrono::hours(1);
  const std::string stale = dir.file(".k.json.tmp.Ab12Cd");
  const std::string fresh = dir.file(".k.json.tmp.Ef34Gh");
  const std::string other = dir.file(".other.json.tmp.Ab12Cd");
  // Seven characters after "tmp." instead of six, so the name does not fit the temporary pattern
  // even though it begins like one.
  const std::string longer = dir.file(".k.json.tmp.Ab12Cd7");
  for (const std::string& p : {stale, fresh, other, longer}) spit(p, "partial");
  // Three files are aged and `fresh` keeps its current time. `other` and `longer` can then survive
  // only because of their names, and `fresh` only because of its age.
  for (const std::string& p : {stale, other, longer}) fs::last_write_time(p, hour_ago);

  // Loading the key is what triggers the clean-up.
  EXPECT_EQ(KeyStore::load_key(key, "pw").address_hex(), fixed_key().address_hex());
  EXPECT_FALSE(fs::exists(stale));
  EXPECT_TRUE(fs::exists(fresh));
  EXPECT_TRUE(fs::exists(other));
  EXPECT_TRUE(fs::exists(longer));

  fs::last_write_time(fresh, hour_ago);
  // Once aged, the remaining temporary goes too. The result 1 counts removed files, so `longer`
  // was passed over again.
  EXPECT_EQ(remove_stale_temporaries(key), 1u);
  EXPECT_FALSE(fs::exists(fresh));
  // A folder that does not exist counts as nothing to remove, not as an error.
  EXPECT_EQ(remove_stale_temporaries(dir.file("missing/k.json")), 0u);
}

}  // namespace
}  // namespace tessaron::wallet
