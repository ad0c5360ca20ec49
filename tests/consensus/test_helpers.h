#pragma once

#include <string>

#include "consensus/validator.h"
#include "crypto/hash.h"
#include "utils/bytes.h"
#include "utils/numeric.h"

namespace tessaron::consensus::testing {

inline utils::BigInt coins(long long n) {
  return utils::BigInt(n) * utils::BigInt("1000000000000000000");
}

// Stand-in public key i: SHA-256 of "validator-<i>".
inline utils::Bytes test_pubkey(int i) {
  return crypto::sha256(utils::as_view("validator-" + std::to_string(i)));
}

}  // namespace tessaron::consensus::testing
