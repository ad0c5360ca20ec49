// Turns revert data into one line of text and builds Error(string) data.
#pragma once

#include <cstdint>
#include <map>
#include <string>

#include "utils/bytes.h"
#include "vm/uint256.h"

namespace tessaron::vm {

class RevertDecoder {
 public:
  static const utils::Bytes ERROR_SELECTOR;
  static const utils::Bytes PANIC_SELECTOR;
  static const std::map<std::uint64_t, std::string>& PANIC_CODES();

  // Never fails.
  static std::string decode(utils::ByteView revert_data);
  static std::string _decode_error_string(utils::ByteView payload);
  static std::string _decode_panic(utils::ByteView payload);
  static utils::Bytes encode_revert(std::string_view message);
};

}  // namespace tessaron::vm
