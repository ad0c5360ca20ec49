// Any key file text either unseals to UTF-8 text or is refused with
// KeyFileError; a text sealed here always unseals back to its key.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "rpc/admin_key.h"
#include "utils/utf8.h"

namespace rpc = tessaron::rpc;
namespace utils = tessaron::utils;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const rpc::KeyFileIdentity who{"node1", "tess"};
  try {
    const std::string key = rpc::unseal_admin_key(text, who, "/x/admin.key");
    if (!utils::is_valid_utf8(utils::as_view(key))) std::abort();
  } catch (const rpc::KeyFileError&) {
  }
  // Sealing costs 20,000 hashes: round-trip only a sixteenth of the inputs.
  if (size >= 44 && data[0] % 16 == 0 &&
      utils::is_valid_utf8(utils::ByteView(data + 44, size - 44))) {
    const std::string key(reinterpret_cast<const char*>(data) + 44, size - 44);
    const std::string sealed = rpc::seal_admin_key(key, who, "/p", utils::ByteView(data, 32),
                                                   utils::ByteView(data + 32, 12));
    if (rpc::unseal_admin_key(sealed, who, "/p") != key) std::abort();
  }
  return 0;
}
