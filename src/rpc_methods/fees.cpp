/*
 * Replays per-block transaction counts into the caller's oracle, one base fee update per block.
 */
#include "rpc_methods/fees.h"

#include <algorithm>
#include <exception>
#include <string>

#include "chain/blockchain.h"
#include "chain/gas_oracle.h"
#include "protocol/chain.h"
#include "storage/chain_db.h"
#include "utils/logging.h"

namespace tessaron::rpc_methods {

void feed_oracle(chain::Blockchain& chain, chain::GasOracle& oracle, std::int64_t from,
                 std::int64_t to, const char* failure) {
  // The read and the updates share one handler, so updates made before an error stay in the
  // oracle.
  try {
    for (const auto& [height, count] :
         chain.chain_db().get_tx_counts(std::max<std::int64_t>(0, from), to)) {
      oracle.update_base_fee(protocol::TX_BASE_GAS * count, protocol::BLOCK_GAS_LIMIT, height,
                             count);
    }
  } catch (const std::exception& e) {
    // A bare throw keeps the exception's own type for the caller's handler.
    if (failure == nullptr) throw;
    utils::get_logger("tessaron.rpc.methods")
        .warning(std::string(failure) + ": " + utils::log_text(e.what()));
  }
}

}  // namespace tessaron::rpc_methods
