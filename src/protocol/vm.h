#pragma once

// The contract machine's limits and precompiled contract numbers. Every value is part of the
// protocol: two nodes agree on blocks only when they hold the same values.

#include <cstdint>

namespace tessaron::protocol {

// ---- Contract virtual machine ----
// Largest contract init code and deployed code, in bytes.
inline constexpr std::int64_t MAX_CODE_SIZE = 65536;
// Stack slots of the contract machine.
inline constexpr std::int64_t MAX_STACK_DEPTH = 1024;
// Bytes of contract memory.
inline constexpr std::int64_t MAX_MEMORY = 1048576;
// Deepest nesting of contract calls.
inline constexpr std::int64_t MAX_CALL_DEPTH = 256;
// Number of the Base64 precompiled contract.
inline constexpr std::int64_t PRECOMPILE_BASE64_ADDR = 5;
// Number of the JSON-parse precompiled contract.
inline constexpr std::int64_t PRECOMPILE_JSON_PARSE_ADDR = 6;
// Number of the batch-verify precompiled contract.
inline constexpr std::int64_t PRECOMPILE_BATCH_VERIFY_ADDR = 7;

}  // namespace tessaron::protocol
