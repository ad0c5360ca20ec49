/*
 * Tests moving from a legacy phrase to a new BIP-39 one: which phrases qualify, how the others are
 * refused, and what the result and its printed summary contain. Migration builds two wallets, one
 * from the old phrase and one from a newly generated phrase, and pairs their addresses index by
 * index. The tests rebuild both wallets from the returned phrases and compare, so the mapping is
 * checked against independent derivations. Moving the funds is left to the user, as the summary
 * text says.
 */
#include "wallet/migration.h"

#include <gtest/gtest.h>

#include <string>

#include "utils/bytes.h"
#include "wallet/text.h"

namespace tessaron::wallet {
namespace {

using utils::Bytes;

// Works back from the word count to the entropy size: 12 * 32 / 3 = 128 bits, / 8 = 16 bytes; 24
// words give 32 bytes. This is exact for the five valid counts. The fixed fill makes the phrase
// the same on each run, and false selects the legacy list.
std::string legacy_phrase(int words, std::uint8_t fill = 0x5a) {
  const std::size_t entropy = static_cast<std::size_t>(words) * 32 / 3 / 8;
  return mnemonic_from_entropy(Bytes(entropy, fill), false);
}

std::string standard_phrase() { return mnemonic_from_entropy(Bytes(16, 0x11)); }

// The default of 24 words is valid, so a refusal has to be about the phrase. The message is
// compared in full because users see it.
void expect_refusal(const std::string& phrase, const std::string& message, int words = 24) {
  try {
    WalletMigrator::migrate(phrase, "", words);
    ADD_FAILURE() << "no refusal for " << phrase;
  } catch (const std::invalid_argument& e) {
    EXPECT_EQ(e.what(), message);
  }
}

TEST(WalletMigrator, Validation) {
  const std::string legacy = legacy_phrase(12);
  EXPECT_EQ(WalletMigrator::detect_format(legacy), "legacy");
  EXPECT_TRUE(WalletMigrator::is_valid_mnemonic(legacy));
  EXPECT_TRUE(WalletMigrator::is_valid_mnemonic(legacy, "legacy"));
  // An empty format name acts like leaving the argument out: the format is detected. Other names
  // have to match exactly, so "unknown" and "LEGACY" make the phrase invalid.
  EXPECT_TRUE(WalletMigrator::is_valid_mnemonic(legacy, ""));
  EXPECT_FALSE(WalletMigrator::is_valid_mnemonic(legacy, "bip39"));
  EXPECT_FALSE(WalletMigrator::is_valid_mnemonic(legacy, "unknown"));
  EXPECT_FALSE(WalletMigrator::is_valid_mnemonic(legacy, "LEGACY"));
  // Whitespace around the phrase is tolerated here.
  EXPECT_TRUE(WalletMigrator::is_valid_mnemonic("  " + legacy + "\n"));
  EXPECT_TRUE(WalletMigrator::can_migrate(legacy));
  for (int n : {15, 18, 21, 24}) EXPECT_TRUE(WalletMigrator::can_migrate(legacy_phrase(n))) << n;

  // All 13 words are on the legacy list, so nothing but the word count can make this phrase
  // invalid.
  const std::string thirteen = legacy + " " + MnemonicWordList::get_word(5);
  EXPECT_FALSE(WalletMigrator::is_valid_mnemonic(thirteen));
  EXPECT_FALSE(WalletMigrator::can_migrate(thirteen));

  EXPECT_TRUE(WalletMigrator::is_valid_mnemonic(standard_phrase()));
  EXPECT_FALSE(WalletMigrator::can_migrate(standard_phrase()));

  // 11 legacy words and a stranger: detected legacy (>= 80 %) but not valid.
  const std::string eleven = legacy.substr(0, legacy.rfind(' ')) + " qqqq";
  EXPECT_EQ(WalletMigrator::detect_format(eleven), "legacy");
  EXPECT_FALSE(WalletMigrator::can_migrate(eleven));
}

TEST(WalletMigrator, Refusals) {
  expect_refusal(standard_phrase(),
                 "This mnemonic is already in BIP-39 format. No migration needed.");
  // No word matches, so detection itself fails, and the refusal differs from that for a recognised
  // but broken legacy phrase.
  expect_refusal("qq rr ss tt",
                 "Cannot determine mnemonic format. Words do not match any known wordlist.");
  const std::string legacy = legacy_phrase(12);
  const std::string invalid =
      "Invalid legacy mnemonic: not all words are in the Tessaron wordlist or the word count is "
      "invalid.";
  // Two separate faults lead to the same message: first a wrong word count with known words, then
  // a right count with one unknown word.
  expect_refusal(legacy + " " + MnemonicWordList::get_word(5), invalid);
  expect_refusal(legacy.substr(0, legacy.rfind(' ')) + " qqqq", invalid);
  try {
    // The phrase is fine this time and the requested size of the new phrase is not.
    WalletMigrator::migrate(legacy, "", 13);
    ADD_FAILURE();
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "word_count must be one of [12, 15, 18, 21, 24]");
  }
}

TEST(WalletMigrator, MigrateListsBothWallets) {
  const std::string legacy = legacy_phrase(12);
  const MigrationResult r = WalletMigrator::migrate(legacy, "", 12);
  EXPECT_EQ(r.legacy_format, "legacy");
  EXPECT_EQ(r.new_format, "bip39");
  EXPECT_EQ(r.legacy_mnemonic, legacy);
  EXPECT_EQ(detect_mnemonic_format(r.new_mnemonic), "bip39");
  EXPECT_TRUE(WalletMigrator::is_valid_mnemonic(r.new_mnemonic, "bip39"));
  // Five addresses is the default when no count is passed.
  ASSERT_EQ(r.address_mapping.size(), 5u);
  ASSERT_EQ(r.legacy_addresses.size(), 5u);
  ASSERT_EQ(r.new_addresses.size(), 5u);
  // The old wallet is rebuilt with the legacy flag, the new one from its phrase alone with no
  // password, which is how the owner would restore it afterwards.
  HDWallet old_wallet = HDWallet::from_mnemonic(legacy, "", true);
  HDWallet new_wallet = HDWallet::from_mnemonic(r.new_mnemonic);
  EXPECT_FALSE(new_wallet.legacy());
  for (int i = 0; i < 5; ++i) {
    const AddressMappingEntry& m = r.address_mapping[i];
    const std::string path = "m/44'/420420'/0'/0/" + std::to_string(i);
    EXPECT_EQ(m.index, i);
    // Both sides use the same derivation path. The addresses differ because the wallets have
    // different keys, not because the path changed.
    EXPECT_EQ(m.legacy_path, path);
    EXPECT_EQ(m.new_path, path);
    EXPECT_EQ(m.legacy_address, old_wallet.derive_address(0, i).address_hex());
    EXPECT_EQ(m.new_address, new_wallet.derive_address(0, i).address_hex());
    EXPECT_EQ(r.legacy_addresses[i].address, m.legacy_address);
  }

  // The password reaches the legacy wallet only; every run makes a new phrase.
  const MigrationResult with_pw = WalletMigrator::migrate(legacy, "secret", 12, 1);
  EXPECT_NE(with_pw.legacy_addresses[0].address, r.legacy_addresses[0].address);
  // Rebuilding with the password confirms that it reached the seed, which the inequality above
  // alone would not prove.
  EXPECT_EQ(with_pw.legacy_addresses[0].address,
            HDWallet::from_mnemonic(legacy, "secret", true).derive_address().address_hex());
  EXPECT_NE(with_pw.new_mnemonic, r.new_mnemonic);
  // Without a word count the new phrase has 24 words, whatever the length of the old one.
  EXPECT_EQ(split_unicode_whitespace(WalletMigrator::migrate(legacy).new_mnemonic).size(), 24u);

  // With zero addresses the lists are empty, yet a new phrase is still made. A negative count
  // behaves like zero.
  const MigrationResult none = WalletMigrator::migrate(legacy, "", 12, 0);
  EXPECT_TRUE(none.address_mapping.empty());
  EXPECT_TRUE(none.legacy_addresses.empty());
  EXPECT_FALSE(none.new_mnemonic.empty());
  EXPECT_EQ(WalletMigrator::migrate(legacy, "", 12, -4).new_addresses.size(), 0u);
}

// The result is filled in by hand so that the exact text can be pinned without random phrases.
TEST(WalletMigrator, SummaryText) {
  MigrationResult r;
  r.legacy_format = "legacy";
  r.new_format = "bip39";
  r.new_mnemonic = "abandon ability able";
  // This text must not turn up in the expected output: the summary prints the new phrase and
  // leaves the old one out.
  r.legacy_mnemonic = "not shown";
  r.address_mapping.push_back({0, "0x0123456789abcdef0123456789abcdef01234567", "m/a",
                               "0xfedcba9876543210fedcba9876543210fedcba98", "m/b"});
  // Addresses are cut to 16 characters, "0x" plus 14 digits, and "..." follows. The four-character
  // "0x22" is printed whole and still gets the dots, so a short address must not break the cut.
  r.address_mapping.push_back({1, "0x1111111111111111aaaa", "", "0x22", ""});
  EXPECT_EQ(WalletMigrator::get_migration_summary(r),
            "=== Wallet Migration Summary ===\n"
            "\n"
            "Legacy format : legacy\n"
            "New format    : bip39\n"
            "\n"
            "NEW MNEMONIC (save this securely!):\n"
            "  abandon ability able\n"
            "\n"
            "Address Mapping (transfer funds from legacy -> new):\n"
            "  [0] 0x0123456789abcd... -> 0xfedcba98765432...\n"
            "  [1] 0x11111111111111... -> 0x22...\n"
            "\n"
            "IMPORTANT: Transfer all funds before discarding the legacy mnemonic.");
  // With no mapping the heading and the closing warning stay; just the address lines disappear.
  r.address_mapping.clear();
  EXPECT_EQ(WalletMigrator::get_migration_summary(r),
            "=== Wallet Migration Summary ===\n\nLegacy format : legacy\nNew format    : bip39\n\n"
            "NEW MNEMONIC (save this securely!):\n  abandon ability able\n\n"
            "Address Mapping (transfer funds from legacy -> new):\n\n"
            "IMPORTANT: Transfer all funds before discarding the legacy mnemonic.");
}

TEST(WalletMigrator, ResultObjectForm) {
  const MigrationResult r = WalletMigrator::migrate(legacy_phrase(12), "", 12, 1);
  const utils::json::Value v = r.to_json();
  // Collects the keys in iteration order, because the order of members is part of the output
  // format and not just their presence.
  std::vector<std::string> keys;
  for (const auto& [k, _] : v.as_object()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"legacy_format", "legacy_mnemonic", "new_mnemonic",
                                            "new_format", "legacy_addresses", "new_addresses",
                                            "address_mapping"}));
  // Compact text pins the order of the inner members too; the addresses are taken from the result,
  // since the new one changes with each run.
  const auto& m = v.find("address_mapping")->as_array().at(0);
  EXPECT_EQ(utils::json::to_json_compact(m),
            "{\"index\":0,\"legacy_address\":\"" + r.address_mapping[0].legacy_address +
                "\",\"legacy_path\":\"m/44'/420420'/0'/0/0\",\"new_address\":\"" +
                r.address_mapping[0].new_address + "\",\"new_path\":\"m/44'/420420'/0'/0/0\"}");
}

}  // namespace
}  // namespace tessaron::wallet
