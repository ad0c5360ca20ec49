// Built-in contracts at the addresses 0x..01 to 0x..07.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "utils/bytes.h"

namespace tessaron::vm {

struct PrecompileOutput {
  utils::Bytes output;
  std::int64_t gas = 0;
};
// Input bytes -> output and gas, or PrecompileError (or another error for values that
// cannot be converted).
using PrecompileFn = PrecompileOutput (*)(utils::ByteView input);

extern const utils::Bytes PRECOMPILE_SHA512;
extern const utils::Bytes PRECOMPILE_BLAKE2B;
extern const utils::Bytes PRECOMPILE_ECVERIFY;
extern const utils::Bytes PRECOMPILE_AI_QUERY;
extern const utils::Bytes PRECOMPILE_BASE64;
extern const utils::Bytes PRECOMPILE_JSON_PARSE;
extern const utils::Bytes PRECOMPILE_BATCH_VERIFY;

PrecompileOutput precompile_sha512(utils::ByteView input);
PrecompileOutput precompile_blake2b(utils::ByteView input);
PrecompileOutput precompile_ecverify(utils::ByteView input);
PrecompileOutput precompile_ai_query(utils::ByteView input);
PrecompileOutput precompile_base64(utils::ByteView input);
PrecompileOutput precompile_json_parse(utils::ByteView input);
PrecompileOutput precompile_batch_verify(utils::ByteView input);

bool is_precompile(utils::ByteView address);
// Throws std::out_of_range for an address that is not a precompile.
PrecompileFn get_precompile(utils::ByteView address);
// Name -> address, in number order.
std::vector<std::pair<std::string, utils::Bytes>> list_precompiles();

// The gas a precompile will charge for this input, known before running it; nullopt
// when the input is refused whatever it holds (the call then fails without running it).
std::optional<std::int64_t> precompile_gas(utils::ByteView address, utils::ByteView input);

// Standard Base64 (RFC 4648, padded). decode returns false with a description on bad input.
std::string base64_encode(utils::ByteView data);
bool base64_decode(std::string_view text, utils::Bytes& out, std::string& error);

}  // namespace tessaron::vm
