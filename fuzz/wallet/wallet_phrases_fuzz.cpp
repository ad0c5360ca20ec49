// Phrases, names and addresses typed by people or sent over RPC.
#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>

#include "wallet/address_book.h"
#include "wallet/migration.h"
#include "wallet/text.h"
#include "wallet/tx_history.h"
#include "wallet/wallet.h"

using namespace tessaron;

// The whole input goes unsplit to each reader. The first six calls stand outside any try, so an
// exception from one of them escapes and ends the run.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  (void)wallet::detect_mnemonic_format(text);
  (void)wallet::WalletMigrator::is_valid_mnemonic(text);
  (void)wallet::WalletMigrator::can_migrate(text);
  (void)wallet::is_address_text(text);
  (void)wallet::trim_unicode(text);
  (void)wallet::utf8_length(text);
  try {
    wallet::AddressBook book;
    // If add throws on the text, resolve and search are skipped for this input.
    book.add(text, text, text, {text});
    (void)book.resolve(text);
    (void)book.search(text);
  } catch (const std::exception&) {
  }
  // A separate try, so a text the address book refuses still reaches the history tracker.
  try {
    wallet::TxHistoryTracker t;
    t.watch_address(text);
    (void)t.get_history(text, text, text, 5, 0);
  } catch (const std::exception&) {
  }
  return 0;
}
