#pragma once

// The protocol's defaults of a node configuration (which lives below this
// module, in utils).

#include "protocol/chain.h"
#include "protocol/network.h"
#include "utils/config.h"

namespace tessaron::protocol {

inline utils::ConfigDefaults config_defaults() {
  return {CHAIN_ID, static_cast<int>(DEFAULT_P2P_PORT), static_cast<int>(DEFAULT_RPC_PORT),
          static_cast<int>(MAX_PEERS)};
}

}  // namespace tessaron::protocol
