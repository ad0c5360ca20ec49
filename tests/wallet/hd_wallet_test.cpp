/*
 * Checks phrase generation, seed stretching, child key derivation and the wallet built on them
 * against published BIP-39, SLIP-10 and BIP-32 values and against pinned keys. The tests climb the
 * same path the data takes: entropy to phrase, phrase to seed, seed to master key, master to
 * child, and finally wallet to address. A second, "legacy" variant runs alongside, with its own
 * word list and master key, and several tests check that the two do not mix. Wallet tests share
 * state only inside one test, through the key cache of the wallet they build.
 */
#include "wallet/hd_wallet.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "crypto/hash.h"
#include "utils/bytes.h"

namespace tessaron::wallet {
namespace {

using utils::Bytes;
using utils::to_hex;

// The expectation is non-fatal: bad hex marks the test as failed, but the function still returns
// whatever `out` holds, so a later mismatch may be a consequence of the first message.
Bytes hd_hex(std::string_view s) {
  Bytes out;
  EXPECT_TRUE(utils::try_from_hex(s, out));
  return out;
}

// Joins n copies of w, a space after each, and then `last`. So repeat("abandon", 11, "about") is a
// 12-word phrase with single spaces and none at the end.
std::string repeat(const std::string& w, int n, const std::string& last) {
  std::string out;
  for (int i = 0; i < n; ++i) out += w + " ";
  return out + last;
}

// Published BIP-39 English vectors (passphrase "TREZOR").
TEST(Bip39, PublishedVectors) {
  // Both entropy sizes follow the BIP-39 sum: 16 bytes are 128 bits plus 4 checksum bits, 132 / 11
  // = 12 words; 32 bytes are 256 plus 8, 264 / 11 = 24 words. The last word carries the checksum,
  // which is why it differs from the repeated ones.
  struct Case {
    std::string entropy, phrase, seed;
  };
  const Case cases[] = {
      {"00000000000000000000000000000000", repeat("abandon", 11, "about"),
       "c55257c360c07c72029aebc1b53c05ed0362ada38ead3e3e9efa3708e53495531f09a6987599d18264c1e1c92f"
       "2cf141630c7a3c4ab7c81b2f001698e7463b04"},
      {"7f7f7f7f7f7f7f7f7f7f7f7f7f7f7f7f",
       "legal winner thank year wave sausage worth useful legal winner thank yellow",
       "2e8905819b8723fe2c1d161860e5ee1830318dbf49a83bd451cfb8440c28bd6fa457fe1296106559a3c80937a1"
       "c1069be3a3a5bd381ee6260e8d9739fce1f607"},
      {"80808080808080808080808080808080",
       "letter advice cage absurd amount doctor acoustic avoid letter advice cage above",
       "d71de856f81a8acc65e6fc851a38d4d7ec216fd0796d0a6827a3ad6ed5511a30fa280f12eb2e47ed2ac03b5c46"
       "2a0358d18d69fe4f985ec81778c1b370b652a8"},
      {"ffffffffffffffffffffffffffffffff", repeat("zoo", 11, "wrong"),
       "ac27495480225222079d7be181583751e86f571027b0497b5b5d11218e0a8a13332572917f0f8e5a589620c6f1"
       "5b11c61dee327651a14c34e18231052e48c069"},
      {std::string(64, '0'), repeat("abandon", 23, "art"),
       "bda85446c68413707090a52022edd26a1c9462295029f2e60cd7c4f2bbd3097170af7a4d73245cafa9c3cca8d5"
       "61a7c3de6f5d4a10be8ed2a5e608d68f92fcc8"},
      {std::string(64, 'f'), repeat("zoo", 23, "vote"),
       "dd48c104698c30cfe2b6142103248622fb7bb0ff692eebb00089b32d22484e1613912f0a5b694407be899ffd31"
       "ed3992c456cdf60f5d4564b8ba3f05a69890ad"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(mnemonic_from_entropy(hd_hex(c.entropy)), c.phrase);
    // The seed is computed from the expected phrase, not from the generated one, so a fault in
    // phrase building does not also show up as a seed mismatch.
    EXPECT_EQ(to_hex(mnemonic_to_seed(c.phrase, "TREZOR")), c.seed) << c.phrase;
  }
  // 17 bytes is not a multiple of four; 12 bytes is one, but lies below the 16-byte minimum. The
  // two calls therefore cover separate length rules.
  EXPECT_THROW(mnemonic_from_entropy(Bytes(17, 0)), std::invalid_argument);
  EXPECT_THROW(mnemonic_from_entropy(Bytes(12, 0)), std::invalid_argument);
}

// The phrase goes into the seed exactly as typed, with no trimming, space folding or case folding.
// Normalising it would move the owner of an oddly typed phrase to another wallet.
TEST(Bip39, SeedUsesTextUnchanged) {
  const std::string plain = repeat("abandon", 11, "about");
  const Bytes base = mnemonic_to_seed(plain);
  EXPECT_NE(mnemonic_to_seed(plain, "x"), base);
  // "abandon " is 8 characters, so substr(8) begins at the second word. The words stay the same
  // here and only the spacing differs.
  EXPECT_NE(mnemonic_to_seed("abandon  " + plain.substr(8)), base);  // doubled space
  EXPECT_NE(mnemonic_to_seed(plain + " "), base);
  EXPECT_NE(mnemonic_to_seed("ABANDON " + plain.substr(8)), base);
}

TEST(Bip39, GeneratedPhrasesCarryAValidChecksum) {
  for (int count : {12, 15, 18, 21, 24}) {
    const std::string phrase = HDWallet::generate_mnemonic(count);
    // Re-read the words as 11-bit groups and check the checksum bits.
    std::vector<int> idx;
    std::size_t start = 0;
    // When no space is left, end becomes phrase.size() and start moves one past it, which ends the
    // loop. Using <= means a trailing space would add an empty last word, and the count check
    // below would catch it.
    while (start <= phrase.size()) {
      std::size_t end = phrase.find(' ', start);
      if (end == std::string::npos) end = phrase.size();
      idx.push_back(BIP39WordList::get_index(phrase.substr(start, end - start)));
      start = end + 1;
    }
    ASSERT_EQ(static_cast<int>(idx.size()), count);
    std::vector<int> bits;
    for (int i : idx) {
      // A negative index would mean a word outside the list; stopping here keeps it out of the bit
      // shifts.
      ASSERT_GE(i, 0);
      for (int b = 10; b >= 0; --b) bits.push_back((i >> b) & 1);
    }
    // Of every 33 phrase bits, 32 are entropy and 1 is checksum. For 12 words: 132 * 32 / 33 =
    // 128. Multiplying before dividing keeps the integer result exact.
    const std::size_t ent_bits = static_cast<std::size_t>(count) * 11 * 32 / 33;
    Bytes entropy(ent_bits / 8, 0);
    // Packs the bits most significant first, matching the order in which they were split: bit 9
    // lands in byte 1 at shift 6.
    for (std::size_t i = 0; i < ent_bits; ++i) entropy[i / 8] |= bits[i] << (7 - i % 8);
    const Bytes digest = crypto::sha256(entropy);
    // The checksum is the leading bits of the SHA-256 digest, 4 for 12 words and 8 for 24, so
    // digest[0] is enough for every count tested.
    for (std::size_t i = ent_bits; i < bits.size(); ++i)
      EXPECT_EQ(bits[i], (digest[0] >> (7 - (i - ent_bits))) & 1) << count;
  }
  // Two draws of 128 random bits agree with negligible chance, so equal phrases would point to a
  // fixed entropy source.
  EXPECT_NE(HDWallet::generate_mnemonic(12), HDWallet::generate_mnemonic(12));
  for (int bad : {0, 11, 13, 25, -12}) {
    try {
      HDWallet::generate_mnemonic(bad);
      ADD_FAILURE() << bad;
    } catch (const std::invalid_argument& e) {
      EXPECT_STREQ(e.what(), "word_count must be one of [12, 15, 18, 21, 24]");
    }
  }
  // Passing false selects the legacy word list, and the format detector has to recognise the
  // result from its words alone.
  const std::string legacy = HDWallet::generate_mnemonic(12, false);
  EXPECT_EQ(detect_mnemonic_format(legacy), "legacy");
}

// The child rule against SLIP-10 ed25519 test vector 1: m -> m/0H.
TEST(HdDerivation, Slip10Ed25519Vector1) {
  // The HMAC key is a parameter, so the derivation can be run under the SLIP-10 key and compared
  // with the published vector.
  ExtendedKey master =
      master_key_from_seed(hd_hex("009e604a6e419cd6a010ed980eea3d8a"), "ed25519 seed");
  EXPECT_EQ(to_hex(master.key.bytes()),
            "2b4be7f19ee27bbf30c667b642d5f4aa69fd169872f8fc3059c08ebae2eb19e7");
  EXPECT_EQ(to_hex(master.chain_code.bytes()),
            "90046a93de5380a72b5e45010748567d5ea02bbf6522f979e05c0d8d8ca9fffb");
  // SLIP-10 defines just hardened children for ed25519, hence the HARDENED offset on index 0.
  const ExtendedKey child = derive_child(master, HARDENED + 0);
  EXPECT_EQ(to_hex(child.key.bytes()),
            "68e0fe46dfb67e368c75379acec591dad19df3cde26e63b93a8e704f1dade7a3");
  EXPECT_EQ(to_hex(child.chain_code.bytes()),
            "8b59aa11380b624e81507a27fedda59fea6d0b779a778918a2fd3590e16e9c69");
  // The derived 32 bytes serve as the Ed25519 seed. Checking the public keys ties the derivation
  // to the key pair code as well.
  EXPECT_EQ(to_hex(crypto::KeyPair::from_seed(master.key.view()).public_key_bytes()),
            "a4b2856bfec510abab89753fac1ac0e1112364e7d250545963f135f2a33188ed");
  EXPECT_EQ(to_hex(crypto::KeyPair::from_seed(child.key.view()).public_key_bytes()),
            "8c8a13df77a28f3445213a0f432fde644acaa215fc72dcdf300d5efaa85d350c");
}

// With the seed of BIP-32 test vector 1, HMAC_KEY_STANDARD has to give that vector's master key
// and chain code.
TEST(HdDerivation, StandardMasterIsBip32Master) {
  const ExtendedKey m =
      master_key_from_seed(hd_hex("009e604a6e419cd6a010ed980eea3d8a"), HMAC_KEY_STANDARD);
  EXPECT_EQ(to_hex(m.key.bytes()),
            "e8f32e723decf4051aefac8e2c93c9c5b214313817cdb01a1494b917c8436b35");
  EXPECT_EQ(to_hex(m.chain_code.bytes()),
            "873dff81c02f525623fd1fe5167eac3a55a049de3d314bb42ee227ffed37d508");
}

// These keys are a compatibility promise: if one changes, existing phrases restore to different
// addresses. The pair (3, 7) is there because (0, 0) would not reveal account and index being
// swapped.
TEST(HDWallet, PathKeysArePinned) {
  const std::string phrase = repeat("abandon", 11, "about");
  HDWallet w = HDWallet::from_mnemonic(phrase);
  EXPECT_FALSE(w.legacy());
  EXPECT_EQ(to_hex(w.derive_address(0, 0).private_key_bytes()),
            "0a36f309a73f2948b7162bf159d6ab080891d8be4bae0f72c6d15f73b4496ef8");
  EXPECT_EQ(to_hex(w.derive_address(3, 7).private_key_bytes()),
            "46da41eeffdce172d09f81f450dcdfb2727f8a1f02aeed8c322383e2b04d22c3");
  // The third argument forces the legacy master key even though the phrase consists of BIP-39
  // words.
  HDWallet legacy = HDWallet::from_mnemonic(phrase, "", true);
  EXPECT_EQ(to_hex(legacy.derive_address(0, 0).private_key_bytes()),
            "955f8b2b25e857d8d03cf4b4ee30ecc8355c2c263537b3a909a1f33022254ad6");
  EXPECT_EQ(legacy.format(), "legacy");
  ASSERT_TRUE(w.mnemonic().has_value());
  EXPECT_EQ(*w.mnemonic(), phrase);
}

TEST(HDWallet, CacheLimitsAndRecords) {
  HDWallet w = HDWallet::from_seed(Bytes(16, 7));
  const crypto::KeyPair& a = w.derive_address(2, 5);
  // Comparing object addresses, not values, proves that the second call returns the cached key
  // pair.
  EXPECT_EQ(&a, &w.derive_address(2, 5));
  EXPECT_EQ(w.get_stats().cached_keys, 1u);
  // derive_account(7) and derive_address(7, 0) share one cache entry, so the count goes from 1 to
  // 2, not 3.
  EXPECT_EQ(w.derive_account(7), w.derive_address(7, 0));
  EXPECT_EQ(w.get_stats().cached_keys, 2u);

  struct Bad {
    int account, index;
    const char* message;
  };
  // The last case breaks both limits and expects the account message, which fixes the order of the
  // checks.
  for (const Bad& b : {Bad{-1, 0, "Account must be 0-99"}, Bad{100, 0, "Account must be 0-99"},
                       Bad{0, -1, "Index must be 0-999"}, Bad{0, 1000, "Index must be 0-999"},
                       Bad{100, 1000, "Account must be 0-99"}}) {
    try {
      w.derive_address(b.account, b.index);
      ADD_FAILURE() << b.account << "/" << b.index;
    } catch (const std::invalid_argument& e) {
      EXPECT_STREQ(e.what(), b.message);
    }
  }
  EXPECT_NO_THROW(w.derive_address(99, 999));

  // A count of zero or less gives an empty list, not an error; a bad account with a positive count
  // still throws.
  EXPECT_TRUE(w.get_all_addresses(0, 0).empty());
  EXPECT_TRUE(w.get_all_addresses(0, -3).empty());
  EXPECT_THROW(w.get_all_addresses(100, 1), std::invalid_argument);
  const auto recs = w.get_all_addresses(4, 3);
  ASSERT_EQ(recs.size(), 3u);
  EXPECT_EQ(recs[2].index, 2);
  EXPECT_EQ(recs[2].path, "m/44'/420420'/4'/0/2");
  EXPECT_EQ(recs[2].address, w.derive_address(4, 2).address_hex());
  EXPECT_EQ(recs[2].pubkey, to_hex(w.derive_address(4, 2).public_key_bytes()));
  EXPECT_EQ(utils::json::to_json_compact(recs[0].to_json()),
            "{\"index\":0,\"address\":\"" + recs[0].address + "\",\"pubkey\":\"" + recs[0].pubkey +
                "\",\"path\":\"m/44'/420420'/4'/0/0\"}");
  // Counts above the 1000-address limit are cut down to it without an error.
  EXPECT_EQ(w.get_all_addresses(1, 5000).size(), 1000u);
}

TEST(HDWallet, SeedsFormatsAndStats) {
  EXPECT_THROW(HDWallet::from_seed(Bytes(15, 1)), std::invalid_argument);
  try {
    HDWallet(Bytes(3, 1));
    ADD_FAILURE();
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "Seed must be at least 16 bytes");
  }
  HDWallet std_w = HDWallet::from_seed(Bytes(16, 1));
  HDWallet leg_w = HDWallet::from_seed(Bytes(16, 1), true);
  for (int i = 0; i < 3; ++i)
    EXPECT_NE(std_w.derive_address(0, i).address(), leg_w.derive_address(0, i).address());
  EXPECT_FALSE(std_w.mnemonic().has_value());

  // The three cached keys come from the loop above, one per index.
  EXPECT_EQ(utils::json::to_json_compact(leg_w.get_stats().to_json()),
            "{\"has_mnemonic\":false,\"cached_keys\":3,\"coin_type\":420420,\"max_accounts\":100,"
            "\"max_addresses\":1000,\"format\":\"legacy\",\"legacy\":true}");

  // The same phrase with and without a passphrase: unrelated wallets.
  const std::string phrase = repeat("zoo", 11, "wrong");
  HDWallet a = HDWallet::from_mnemonic(phrase);
  HDWallet b = HDWallet::from_mnemonic(phrase, "pass");
  EXPECT_NE(a.derive_address().address(), b.derive_address().address());

  // Unknown words restore all the same, with the standard master key.
  HDWallet odd = HDWallet::from_mnemonic("these words are on no list at all really ok yes no");
  EXPECT_FALSE(odd.legacy());
  EXPECT_TRUE(odd.get_stats().has_mnemonic);

  // A legacy phrase is recognised and restored with the legacy master key.
  HDWallet created = HDWallet::create(12, true);
  ASSERT_TRUE(created.mnemonic().has_value());
  // No legacy flag is passed: detection from the words has to choose the master key.
  HDWallet restored = HDWallet::from_mnemonic(*created.mnemonic());
  EXPECT_TRUE(restored.legacy());
  EXPECT_EQ(restored.derive_address(0, 1), created.derive_address(0, 1));

  HDWallet fresh = HDWallet::create();
  ASSERT_TRUE(fresh.mnemonic().has_value());
  EXPECT_EQ(detect_mnemonic_format(*fresh.mnemonic()), "bip39");
  EXPECT_EQ(HDWallet::from_mnemonic(*fresh.mnemonic()).derive_address(1, 2),
            fresh.derive_address(1, 2));
  EXPECT_THROW(HDWallet::create(13), std::invalid_argument);
}

}  // namespace
}  // namespace tessaron::wallet
