#pragma once

// The DPoS engine behind the chain's consensus port.

#include "chain/consensus_engine.h"
#include "utils/clock.h"

namespace tessaron::chain {

// Builds a consensus::DPoSConsensus per genesis. The clock serves only what
// the engine reads locally (status, arrival of attestations); block state
// reads the blocks' timestamps. It must outlive every engine built.
ConsensusFactory dpos_consensus_factory(const utils::Clock& clock = utils::system_clock());

}  // namespace tessaron::chain
