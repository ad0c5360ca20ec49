#pragma once

// Moving a holder of a legacy-list phrase to a fresh standard wallet: lists
// both wallets' first addresses side by side. Moves no funds, stores nothing.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "utils/json.h"
#include "wallet/hd_wallet.h"

namespace tessaron::wallet {

struct AddressMappingEntry {
  int index = 0;
  std::string legacy_address;
  std::string legacy_path;
  std::string new_address;
  std::string new_path;
  utils::json::Value to_json() const;
};

struct MigrationResult {
  std::string legacy_format;  // "legacy"
  std::string legacy_mnemonic;
  std::string new_mnemonic;
  std::string new_format;  // "bip39"
  std::vector<HDAddressRecord> legacy_addresses;
  std::vector<HDAddressRecord> new_addresses;
  std::vector<AddressMappingEntry> address_mapping;
  // Members in the order above.
  utils::json::Value to_json() const;

  MigrationResult() = default;
  MigrationResult(const MigrationResult&) = default;
  MigrationResult(MigrationResult&&) = default;
  MigrationResult& operator=(const MigrationResult&) = default;
  MigrationResult& operator=(MigrationResult&&) = default;
  ~MigrationResult();  // wipes both phrases
};

class WalletMigrator {
 public:
  static std::string detect_format(std::string_view mnemonic);
  // Word count 12/15/18/21/24 and every word on the list of the format
  // (expected_format when given and not empty, else detected). No checksum.
  static bool is_valid_mnemonic(std::string_view mnemonic,
                                std::optional<std::string_view> expected_format = std::nullopt);
  static bool can_migrate(std::string_view legacy_mnemonic);
  // Throws std::invalid_argument with the refusal texts; every success makes
  // a different new phrase.
  static MigrationResult migrate(std::string_view legacy_mnemonic, std::string_view password = "",
                                 int new_word_count = 24, int num_addresses = 5);
  static std::string get_migration_summary(const MigrationResult& result);
};

}  // namespace tessaron::wallet
