// Key files and address book files as they might be found on disk.
#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>

#include "wallet/address_book.h"
#include "wallet/keystore.h"

using namespace tessaron;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  try {
    const wallet::EncryptedKeyFile f = wallet::KeyStore::parse_key_file(text);
    // Decrypt only at cheap counts; the bound itself is what keeps a real
    // load from running away.
    if (f.iterations <= 16) (void)wallet::KeyStore::decode_key_file(text, "pw");
  } catch (const std::exception&) {
  }
  try {
    for (const auto& [key, entry] : wallet::AddressBook::parse(text)) {
      (void)wallet::AddressBook::name_key(entry.name);
      (void)entry.to_json();
    }
  } catch (const std::exception&) {
  }
  return 0;
}
