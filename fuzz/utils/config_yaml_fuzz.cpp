// Configuration files are operator input: any bytes must give a config or a
// ConfigError, never a crash.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "protocol/config.h"
#include "utils/config.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  try {
    (void)tessaron::utils::NodeConfig::from_dict(tessaron::utils::parse_yaml(text),
                                                 tessaron::protocol::config_defaults());
  } catch (const tessaron::utils::ConfigError&) {
  }
  return 0;
}
