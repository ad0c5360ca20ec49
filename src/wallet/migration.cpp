/*
 * Checks that a phrase belongs to the legacy word list, opens the wallet it stands for, creates a
 * new BIP-39 wallet and pairs the addresses of the two by position. The result carries both
 * phrases and both address lists, and can be turned into JSON or into a text for the user. The new
 * wallet is random and has no link to the old one, so the result must reach the user before it is
 * destroyed, which wipes the phrases.
 */
#include "wallet/migration.h"

#include <algorithm>
#include <stdexcept>

#include "wallet/text.h"

namespace tessaron::wallet {
namespace json = utils::json;

json::Value AddressMappingEntry::to_json() const {
  json::Object o;
  o.set("index", index);
  o.set("legacy_address", legacy_address);
  o.set("legacy_path", legacy_path);
  o.set("new_address", new_address);
  o.set("new_path", new_path);
  return json::Value(std::move(o));
}

// The output holds both phrases in clear, so it needs the same care as the phrases themselves. The
// destructor wipes the strings of this object, not the copies placed in the JSON.
json::Value MigrationResult::to_json() const {
  json::Array legacy, fresh, mapping;
  for (const auto& r : legacy_addresses) legacy.push_back(r.to_json());
  for (const auto& r : new_addresses) fresh.push_back(r.to_json());
  for (const auto& m : address_mapping) mapping.push_back(m.to_json());
  json::Object o;
  o.set("legacy_format", legacy_format);
  o.set("legacy_mnemonic", legacy_mnemonic);
  o.set("new_mnemonic", new_mnemonic);
  o.set("new_format", new_format);
  o.set("legacy_addresses", std::move(legacy));
  o.set("new_addresses", std::move(fresh));
  o.set("address_mapping", std::move(mapping));
  return json::Value(std::move(o));
}

// Each copy of a result wipes its own strings when it goes, so copying one does not shorten the
// life of another's phrases.
MigrationResult::~MigrationResult() {
  secure_wipe(legacy_mnemonic);
  secure_wipe(new_mnemonic);
}

std::string WalletMigrator::detect_format(std::string_view mnemonic) {
  return detect_mnemonic_format(mnemonic);
}

bool WalletMigrator::is_valid_mnemonic(std::string_view mnemonic,
                                       std::optional<std::string_view> expected_format) {
  // The words are views into the caller's mnemonic, which must stay alive while they are used.
  // Trimming and splitting go by Unicode whitespace, so extra blanks between words do not change
  // the count.
  const std::vector<std::string_view> words = split_unicode_whitespace(trim_unicode(mnemonic));
  const std::size_t n = words.size();
  // The count is tested before any lookup: 13 words are refused even when each is on the list.
  if (n != 12 && n != 15 && n != 18 && n != 21 && n != 24) return false;
  // An empty expected format counts as none given, and detection then decides. A format that is
  // neither of the two known ones falls through to false below.
  const std::string format = expected_format && !expected_format->empty()
                                 ? std::string(*expected_format)
                                 : detect_mnemonic_format(mnemonic);
  if (format == FORMAT_BIP39)
    return std::all_of(words.begin(), words.end(),
                       [](std::string_view w) { return BIP39WordList::get_index(w) >= 0; });
  if (format == FORMAT_LEGACY)
    return std::all_of(words.begin(), words.end(),
                       [](std::string_view w) { return MnemonicWordList::get_index(w) >= 0; });
  return false;
}

// Detection names the list, validation then checks the count and each word. Passing the format on
// keeps the second step from detecting again. migrate makes the same two checks but reports each
// refusal with its own text.
bool WalletMigrator::can_migrate(std::string_view legacy_mnemonic) {
  return detect_format(legacy_mnemonic) == FORMAT_LEGACY &&
         is_valid_mnemonic(legacy_mnemonic, FORMAT_LEGACY);
}

MigrationResult WalletMigrator::migrate(std::string_view legacy_mnemonic, std::string_view password,
                                        int new_word_count, int num_addresses) {
  // All refusals come before a wallet is opened or created, so a rejected phrase leaves nothing
  // behind.
  const std::string format = detect_format(legacy_mnemonic);
  if (format == FORMAT_BIP39)
    throw std::invalid_argument("This mnemonic is already in BIP-39 format. No migration needed.");
  if (format == FORMAT_UNKNOWN)
    throw std::invalid_argument(
        "Cannot determine mnemonic format. Words do not match any known wordlist.");
  if (!is_valid_mnemonic(legacy_mnemonic, FORMAT_LEGACY))
    throw std::invalid_argument(
        "Invalid legacy mnemonic: not all words are in the Tessaron wordlist or the word count is "
        "invalid.");

  HDWallet legacy = HDWallet::from_mnemonic(legacy_mnemonic, password, true);
  MigrationResult result;
  // Both lists start at 0 with the same count, which is what lets the entries be paired by
  // position below.
  result.legacy_addresses = legacy.get_all_addresses(0, num_addresses);
  HDWallet fresh = HDWallet::create(new_word_count, false);
  result.new_addresses = fresh.get_all_addresses(0, num_addresses);

  result.legacy_format = std::string(FORMAT_LEGACY);
  result.legacy_mnemonic = std::string(legacy_mnemonic);
  result.new_mnemonic = *fresh.mnemonic();
  result.new_format = std::string(FORMAT_BIP39);
  // The shorter list sets the number of pairs, so neither index can run past its end.
  const std::size_t pairs = std::min(result.legacy_addresses.size(), result.new_addresses.size());
  for (std::size_t i = 0; i < pairs; ++i) {
    const HDAddressRecord& l = result.legacy_addresses[i];
    const HDAddressRecord& n = result.new_addresses[i];
    // Filled by position in the declared order of AddressMappingEntry. Four of the five fields are
    // strings, so reordering them there would swap values here without a compile error.
    result.address_mapping.push_back({l.index, l.address, l.path, n.address, n.path});
  }
  return result;
}

// Shows the new phrase in full, so the returned text is as secret as the phrase, while the legacy
// phrase is left out.
std::string WalletMigrator::get_migration_summary(const MigrationResult& result) {
  // Cuts an address to its first 16 characters for display; a shorter one is taken whole. The full
  // addresses remain in the result.
  auto head = [](const std::string& address) { return address.substr(0, 16); };
  std::string out = "=== Wallet Migration Summary ===\n\n";
  out += "Legacy format : " + result.legacy_format + "\n";
  out += "New format    : " + result.new_format + "\n\n";
  out += "NEW MNEMONIC (save this securely!):\n";
  out += "  " + result.new_mnemonic + "\n\n";
  out += "Address Mapping (transfer funds from legacy -> new):\n";
  for (const AddressMappingEntry& m : result.address_mapping)
    out += "  [" + std::to_string(m.index) + "] " + head(m.legacy_address) + "... -> " +
           head(m.new_address) + "...\n";
  out += "\nIMPORTANT: Transfer all funds before discarding the legacy mnemonic.";
  return out;
}

}  // namespace tessaron::wallet
