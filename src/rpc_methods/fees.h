#pragma once

// Feeding a fresh gas oracle from the stored blocks, shared by eth_gasPrice
// and the fee methods: gas used 21,000 x the block's transaction count (read
// from the block rows, no transaction parsed), the block gas limit, the
// height and the count, in increasing height order.

#include <cstdint>

namespace tessaron::chain {
class Blockchain;
class GasOracle;
}  // namespace tessaron::chain

namespace tessaron::rpc_methods {

// The stored blocks from max(0, from) to `to`. A failure while feeding is
// logged as a warning starting with `failure` and the blocks fed so far
// count; without `failure` it reaches the caller.
void feed_oracle(chain::Blockchain& chain, chain::GasOracle& oracle, std::int64_t from,
                 std::int64_t to, const char* failure);

}  // namespace tessaron::rpc_methods
