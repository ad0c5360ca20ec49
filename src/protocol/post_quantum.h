#pragma once

// Post-quantum keys and hash commitments. Every value is part of the protocol:
// two nodes agree on blocks only when they hold the same values.

#include <cstdint>

#include "utils/bytes.h"
#include "utils/numeric.h"

namespace tessaron::protocol {

// ---- Post-quantum keys and hash commitments ----
// HMAC rounds of the post-quantum binding.
inline constexpr std::int64_t PQ_HMAC_ITERATIONS = 3;
// Domain tag of the post-quantum key binding.
inline const utils::Bytes PQ_BINDING_TAG = utils::to_bytes("TESSARON_PQ_V2");
// Domain tag of post-quantum signatures.
inline const utils::Bytes PQ_SIG_TAG = utils::to_bytes("PQ_SIG_V2");
// Domain tag of post-quantum verification.
inline const utils::Bytes PQ_VER_TAG = utils::to_bytes("PQ_VER_V2");
// Modulus of the hash commitments.
inline const utils::BigInt ZK_PRIME = (utils::BigInt(1) << 255) - 19;
// Bits of a range statement.
inline constexpr std::int64_t ZK_RANGE_BITS = 64;
// Depth of a membership tree.
inline constexpr std::int64_t ZK_MERKLE_DEPTH = 16;
// Domain tag of balance commitments.
inline const utils::Bytes ZK_DOMAIN_BALANCE = utils::to_bytes("ZK_BAL_V2");
// Domain tag of membership commitments.
inline const utils::Bytes ZK_DOMAIN_MEMBERSHIP = utils::to_bytes("ZK_MEM_V2");
// Domain tag of ownership commitments.
inline const utils::Bytes ZK_DOMAIN_OWNERSHIP = utils::to_bytes("ZK_OWN_V2");

}  // namespace tessaron::protocol
