/*
 * Builds fixed inputs for the core tests. Equal arguments to transfer() give equal fields, so a
 * test can pin exact bytes and hashes, while nonce and timestamp are what a caller varies.
 */
#pragma once

#include "core/block.h"
#include "core/transaction.h"
#include "crypto/keys.h"
#include "support/keys.h"
#include "utils/bytes.h"
#include "utils/clock.h"

namespace tessaron::core::testing {

inline utils::Bytes fill(std::size_t n, std::uint8_t b) { return utils::Bytes(n, b); }

inline crypto::KeyPair test_key(std::uint8_t seed = 1) { return test_support::key_from_seed(seed); }

inline Transaction transfer(std::int64_t nonce = 0, Timestamp ts = 1750000000.5) {
  return Transaction(TxType::TRANSFER, nonce, fill(32, 0x11), fill(20, 0x22),
                     utils::BigInt("1000000000000000000"), 1, 21000, {}, {}, ts);
}

}  // namespace tessaron::core::testing
