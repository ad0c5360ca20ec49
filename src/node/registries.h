#pragma once

// The chain object's node-side registries that live in modules above or
// beside the chain: trust scores, gas sponsors, smart accounts and the node
// rank ladder, with the per-block hooks that feed them. The node hands these
// factories to the chain it builds.

#include <utility>
#include <vector>

#include "chain/components.h"

namespace tessaron::node {

// Every 648,000 blocks the rank ladder evaluates its nodes.
inline constexpr std::int64_t kNodeEvaluationInterval = 648000;

std::vector<std::pair<chain::Slot, chain::ComponentFactory>> registry_factories();

}  // namespace tessaron::node
