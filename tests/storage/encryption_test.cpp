/*
 * Checks password encryption of database files: fixed expected bytes, a round trip of a real
 * database, and refusal of altered files. An encrypted file is 17 magic bytes, a 32-byte salt, a
 * 12-byte nonce, the body and a 16-byte tag, so the salt starts at offset 17, the nonce at 49 and
 * the body at 61; the byte positions in the tests follow from this. encrypt_file replaces a file
 * in place, while decrypt_file returns the path of a working copy with .dec added, or the file's
 * own path if it is not encrypted.
 */
#include "storage/encryption.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <iterator>
#include <map>

#include "storage/database.h"
#include "support/temp_dir.h"

namespace tessaron::storage {
namespace {

namespace fs = std::filesystem;
using test_support::TempDir;

// A file that cannot be opened also gives empty bytes, so whether a file is there is tested
// separately with fs::exists.
utils::Bytes read_whole_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return utils::Bytes(std::istreambuf_iterator<char>(in), {});
}

// Replaces any earlier content. The stream closes on return, so the bytes are written out before
// the next call reads the file.
void write_file(const fs::path& p, const utils::Bytes& b) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
}

// Gives the bytes 0, 1, 2 and so on, as a fixed salt or nonce that makes the encrypted result
// repeatable.
utils::Bytes counting(std::size_t n) {
  utils::Bytes b(n);
  for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(i);
  return b;
}

// Existing files can be opened only while derivation, layout and cipher stay the same, so a change
// that fails here would also lock users out of their data.
TEST(EncryptionTest, KeyAndBodyArePinned) {
  EXPECT_EQ(utils::to_hex(DatabaseEncryption::derive_key("correct horse", counting(32)).view()),
            "b109761b8a61d2a5d73ca33d3ed99e9fa5170e20fb0d8bb3ae45a267b819de24");
  // The two non-ASCII letters are written as their UTF-8 bytes, so the encoding of the source file
  // cannot change the password.
  EXPECT_EQ(
      utils::to_hex(DatabaseEncryption::derive_key("p\xc3\xa4ssw\xc3\xb6rd", counting(32)).view()),
      "2062fadb2b8948ac0cad44d9905c1b24dd9bb0851e2d053998deced692a7098d");
  // The length is given because the text ends in a zero byte, which a plain C string constructor
  // would drop, leaving 15 bytes.
  const std::string plain("SQLite format 3\0", 16);
  const utils::Bytes enc = DatabaseEncryption::encrypt_bytes(utils::as_view(plain), "correct horse",
                                                             counting(32), counting(12));
  // 93 bytes in all: the body is as long as the plain text, with no padding.
  ASSERT_EQ(enc.size(), 17u + 32 + 12 + 16 + 16);
  EXPECT_EQ(utils::to_string(utils::ByteView(enc).first(17)), "TESSARONDB_ENC_V1");
  EXPECT_EQ(utils::to_hex(utils::ByteView(enc).subspan(61)),
            "fbf42ace342989575f31a1ded74f150bfc33210013705a00cbbd8ee7b2a4522c");
}

TEST(EncryptionTest, RoundTripOfADatabaseWithFreshSaltsAndOwnerOnlyFiles) {
  TempDir dir;
  const fs::path db = dir.file("chain.db");
  {
    Database d(db.string());
    d.execute("INSERT INTO treasury (block_height, amount) VALUES (?, ?)",
              {std::int64_t{7}, std::int64_t{9}});
    d.commit();
    d.close();
  }
  // Taken after close, when SQLite has moved the log into the main file, so these bytes are the
  // complete database.
  const utils::Bytes plain = read_whole_file(db);
  DatabaseEncryption::encrypt_file(db, "pw");
  ASSERT_TRUE(DatabaseEncryption::is_encrypted(db));
  struct stat st {};
  ASSERT_EQ(::stat(db.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_FALSE(fs::exists(db.string() + "-wal"));
  const utils::Bytes first = read_whole_file(db);

  const fs::path dec = DatabaseEncryption::decrypt_file(db, "pw");
  EXPECT_EQ(dec, fs::path(db.string() + ".dec"));
  EXPECT_EQ(read_whole_file(dec), plain);
  ASSERT_EQ(::stat(dec.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // Encrypting the plain bytes again draws another salt and nonce.
  fs::copy_file(dec, db, fs::copy_options::overwrite_existing);
  fs::remove(dec);
  DatabaseEncryption::encrypt_file(db, "pw");
  // File content and password are the same as before, so only a new salt or nonce can make the
  // result differ.
  EXPECT_NE(read_whole_file(db), first);

  // Missing, empty and already encrypted files are left alone.
  const utils::Bytes again = read_whole_file(db);
  DatabaseEncryption::encrypt_file(db, "pw");
  EXPECT_EQ(read_whole_file(db), again);
  DatabaseEncryption::encrypt_file(dir.file("missing.db"), "pw");
  EXPECT_FALSE(fs::exists(dir.file("missing.db")));
  write_file(dir.file("empty.db"), {});
  DatabaseEncryption::encrypt_file(dir.file("empty.db"), "pw");
  EXPECT_TRUE(read_whole_file(dir.file("empty.db")).empty());
  // A plain file decrypts to itself.
  write_file(dir.file("plain.db"), plain);
  EXPECT_EQ(DatabaseEncryption::decrypt_file(dir.file("plain.db"), "pw"),
            fs::path(dir.file("plain.db")));
}

TEST(EncryptionTest, EveryAlteredByteAndAWrongPasswordAreRefusedWithoutAWorkingCopy) {
  TempDir dir;
  const fs::path f = dir.file("x.db");
  // Three bytes keep the file at 80, with the body at 61 to 63 and the tag at 64 to 79.
  const std::string plain = "SQL";
  write_file(f, DatabaseEncryption::encrypt_bytes(utils::as_view(plain), "pw", counting(32),
                                                  counting(12)));
  const utils::Bytes good = read_whole_file(f);
  EXPECT_THROW(DatabaseEncryption::decrypt_file(f, "wrong"), DecryptionError);
  EXPECT_FALSE(fs::exists(f.string() + ".dec"));
  // A changed magic byte makes it a plain file (which SQLite then refuses);
  // every other flipped byte must fail authentication.
  for (std::size_t i = 0; i < 17; ++i) {
    utils::Bytes bad = good;
    bad[i] ^= 0x01;
    write_file(f, bad);
    EXPECT_FALSE(DatabaseEncryption::is_encrypted(f));
    EXPECT_EQ(DatabaseEncryption::decrypt_file(f, "pw"), f);
  }
  // First and last bytes of salt and nonce, every body byte, both ends of the
  // tag (each try costs a key derivation).
  for (std::size_t i : {17, 48, 49, 60, 61, 62, 63, 64, 79}) {
    utils::Bytes bad = good;
    bad[i] ^= 0x01;
    write_file(f, bad);
    try {
      DatabaseEncryption::decrypt_file(f, "pw");
      ADD_FAILURE() << "byte " << i << " accepted";
    } catch (const DecryptionError& e) {
      // The same message for each position, so a caller cannot tell a wrong password from damage.
      EXPECT_STREQ(e.what(), "Database decryption failed: invalid password or corrupted file");
    }
    // A leftover copy would also spoil the next tries, since decrypt_file keeps one that exists.
    ASSERT_FALSE(fs::exists(f.string() + ".dec")) << i;
    ASSERT_FALSE(fs::exists(f.string() + ".dec.tmp")) << i;
  }
  // A truncated file too.
  write_file(f, utils::Bytes(good.begin(), good.begin() + 70));
  // Of the 19 bytes of body and tag, 9 remain, fewer than a tag alone needs.
  EXPECT_THROW(DatabaseEncryption::decrypt_file(f, "pw"), DecryptionError);
}

TEST(EncryptionTest, EveryFlippedByteAfterTheMagicIsRefused) {
  TempDir dir;
  const fs::path f = dir.file("x.db");
  const std::string plain("SQLite format 3\0", 16);
  const utils::Bytes good =
      DatabaseEncryption::encrypt_bytes(utils::as_view(plain), "pw", counting(32), counting(12));
  // The password's key per salt, derived once for each salt seen.
  std::map<utils::Bytes, crypto::SecretBytes> keys;
  // Handing decrypt_file a key lookup instead of a password lets the loop reuse keys. The 88 tries
  // on nonce, body and tag share the key of the unchanged salt; with one more for each of the 32
  // altered salts, that makes 33 derivations.
  const DatabaseEncryption::KeyForSalt key_for = [&](utils::ByteView salt) {
    const utils::Bytes s(salt.begin(), salt.end());
    auto it = keys.find(s);
    if (it == keys.end()) it = keys.emplace(s, DatabaseEncryption::derive_key("pw", salt)).first;
    return it->second;
  };
  write_file(f, good);
  // The unaltered file must open through key_for first, or the refusals below would prove nothing.
  ASSERT_EQ(DatabaseEncryption::decrypt_file(f, key_for), fs::path(f.string() + ".dec"));
  ASSERT_EQ(utils::to_string(read_whole_file(f.string() + ".dec")), plain);
  fs::remove(f.string() + ".dec");
  for (std::size_t i = 17; i < good.size(); ++i) {
    const bool salt = i < 17 + 32;  // each salt costs a derivation: one bit there
    for (std::uint8_t bit : {0x01, 0x80}) {
      if (salt && bit == 0x80) continue;
      utils::Bytes bad = good;
      bad[i] ^= bit;
      write_file(f, bad);
      EXPECT_THROW(DatabaseEncryption::decrypt_file(f, key_for), DecryptionError) << i;
      ASSERT_FALSE(fs::exists(f.string() + ".dec")) << i;
    }
  }
}

// A .dec file beside the encrypted one may hold rows written after the last encryption, so it is
// returned as it is and not overwritten. The encrypted file still serves to check the password,
// and a wrong one is refused even though the copy exists.
TEST(EncryptionTest, ACrashsWorkingCopyIsKeptAfterThePasswordIsChecked) {
  TempDir dir;
  const fs::path f = dir.file("x.db");
  write_file(f, DatabaseEncryption::encrypt_bytes(utils::as_view(std::string("old rows")), "pw",
                                                  counting(32), counting(12)));
  write_file(f.string() + ".dec", utils::to_bytes("newer rows"));
  EXPECT_THROW(DatabaseEncryption::decrypt_file(f, "wrong"), DecryptionError);
  EXPECT_EQ(DatabaseEncryption::decrypt_file(f, "pw"), fs::path(f.string() + ".dec"));
  EXPECT_EQ(utils::to_string(read_whole_file(f.string() + ".dec")), "newer rows");
}

// A log with content may hold commits that the main file lacks. Encrypting the main file alone
// would lose them, so the call throws and leaves both files as they were.
TEST(EncryptionTest, ANonEmptyWriteAheadLogIsNeverDroppedByEncryption) {
  TempDir dir;
  const fs::path f = dir.file("x.db");
  write_file(f, utils::to_bytes("SQLite format 3"));
  write_file(f.string() + "-wal", utils::to_bytes("committed rows"));
  EXPECT_THROW(DatabaseEncryption::encrypt_file(f, "pw"), std::runtime_error);
  EXPECT_FALSE(DatabaseEncryption::is_encrypted(f));
  EXPECT_EQ(utils::to_string(read_whole_file(f.string() + "-wal")), "committed rows");
}

}  // namespace
}  // namespace tessaron::storage
