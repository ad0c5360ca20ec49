#pragma once

// The genesis block's time and allocations. Every value is part of the protocol:
// two nodes agree on blocks only when they hold the same values.

#include <cstdint>

#include "protocol/amounts.h"

namespace tessaron::protocol {

// ---- Genesis and allocations ----
// Timestamp of the genesis header and genesis time of the consensus clock.
inline constexpr double GENESIS_TIMESTAMP = 1750000000.0;
// Genesis balance of the AI treasury.
inline const utils::BigInt AI_TREASURY_ALLOCATION = 150000000 * BASE_UNIT;
// Genesis balance of the community pool.
inline const utils::BigInt COMMUNITY_ALLOCATION = 50000000 * BASE_UNIT;
// Genesis balance of the team allocation account; upper bound of its vesting.
inline const utils::BigInt TEAM_ALLOCATION = 50000000 * BASE_UNIT;
// Genesis balance of the security account.
inline const utils::BigInt SECURITY_ALLOCATION = 50000000 * BASE_UNIT;
// Coins set aside for block rewards (no genesis balance).
inline const utils::BigInt MINING_ALLOCATION = 500000000 * BASE_UNIT;
// Coins set aside for players (no genesis balance).
inline const utils::BigInt PLAY_MINING_ALLOCATION = 200000000 * BASE_UNIT;
// Sum of the four genesis allocations above.
inline const utils::BigInt GENESIS_SUPPLY =
    AI_TREASURY_ALLOCATION + COMMUNITY_ALLOCATION + TEAM_ALLOCATION + SECURITY_ALLOCATION;
// Months over which the team allocation vests.
inline constexpr std::int64_t TEAM_VESTING_MONTHS = 48;
// Team coins released per month.
inline const utils::BigInt TEAM_MONTHLY_RELEASE = TEAM_ALLOCATION / TEAM_VESTING_MONTHS;
// Genesis balance of the founder.
inline const utils::BigInt FOUNDER_ALLOCATION = 0;
// Initial staking rewards pool.
inline const utils::BigInt STAKING_REWARDS_POOL = 0;

}  // namespace tessaron::protocol
