/*
 * Builds deterministic keys, addresses and transactions from small numbers, so that tests can name
 * distinct parties by an integer and override just the transaction fields they care about.
 */
#pragma once

#include <cstdint>

#include "core/transaction.h"
#include "crypto/types.h"
#include "utils/bytes.h"
#include "utils/numeric.h"

namespace tessaron::ai::testing {

// Writes n big-endian into the last four bytes, so keys of the default length sort by n: 258 ends
// in 01 02. The first byte is set last and keeps the key non-zero for n = 0; len must be at least
// 1.
inline utils::Bytes key(std::uint32_t n, std::size_t len = 32) {
  utils::Bytes b(len, 0);
  for (std::size_t i = 0; i < 4 && i < len; ++i)
    b[len - 1 - i] = static_cast<std::uint8_t>(n >> (8 * i));
  b[0] = 0xAB;
  return b;
}
inline utils::Bytes addr(std::uint32_t n) { return key(n, 20); }
// The same bytes as addr(n): ordered by n.
inline crypto::Address address(std::uint32_t n) { return *crypto::Address::from_bytes(addr(n)); }

inline core::Transaction make_tx(const utils::Bytes& sender, const utils::Bytes& recipient,
                                 utils::BigInt value = 1, std::int64_t gas_price = 1,
                                 core::TxType type = core::TxType::TRANSFER,
                                 std::int64_t gas_limit = 21000, utils::Bytes data = {},
                                 double timestamp = 1750000000.0, std::int64_t nonce = 0) {
  return core::Transaction(type, nonce, sender, recipient, std::move(value), gas_price, gas_limit,
                           std::move(data), {}, core::Timestamp(timestamp));
}

}  // namespace tessaron::ai::testing
