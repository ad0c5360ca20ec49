#pragma once

// The registries: immune system, trust, devices, agents and the bridge. Every value is part of the
// protocol: two nodes agree on blocks only when they hold the same values.

#include <cstdint>

#include "protocol/amounts.h"

namespace tessaron::protocol {

// ---- Registries ----
// Seconds that the immune system blocks an address.
inline constexpr std::int64_t IMMUNE_BLOCK_DURATION = 86400;
// Smallest deposit of an appeal against a block.
inline const utils::BigInt IMMUNE_APPEAL_DEPOSIT = 10 * BASE_UNIT;
// Trust points an account may gain per day.
inline constexpr std::int64_t TRUST_DAILY_CAP = 50;
// Trust score needed for a sponsored (gasless) transaction.
inline constexpr std::int64_t MIN_TRUST_FOR_GASLESS = 10;
// Seconds before a guardian recovery of an identity takes effect.
inline constexpr std::int64_t RECOVERY_DELAY = 604800;
// Reward multiplier of a GPU device.
inline constexpr std::int64_t DEPIN_GPU_MULTIPLIER = 5;
// Reward multiplier of a storage device.
inline constexpr std::int64_t DEPIN_STORAGE_MULTIPLIER = 3;
// Reward multiplier of sensor devices.
inline constexpr std::int64_t DEPIN_SENSOR_MULTIPLIER = 2;
// Reward multiplier of a network device.
inline constexpr std::int64_t DEPIN_NETWORK_MULTIPLIER = 1;
// Daily reward cap of one device.
inline constexpr std::int64_t DEPIN_DAILY_DEVICE_CAP = 100;
// Weight of uptime in a device score.
inline constexpr double DEPIN_UPTIME_WEIGHT = 0.4;
// Weight of data quality.
inline constexpr double DEPIN_DATA_WEIGHT = 0.4;
// Weight of freshness.
inline constexpr double DEPIN_FRESHNESS_WEIGHT = 0.2;
// Minutes over which freshness falls from 1 to 0.
inline constexpr std::int64_t DEPIN_FRESHNESS_DECAY_MINS = 60;
// Default rate limit of an AI agent.
inline constexpr std::int64_t AGENT_DEFAULT_RATE_LIMIT = 60;
// Default most an AI agent may spend per action.
inline const utils::BigInt AGENT_MAX_SPEND_DEFAULT = 10 * BASE_UNIT;
// Default daily spending limit of an AI agent.
inline const utils::BigInt AGENT_DAILY_LIMIT_DEFAULT = 100 * BASE_UNIT;
// Trust score an active agent needs to act on its own.
inline constexpr std::int64_t AGENT_MIN_TRUST_FOR_AUTONOMOUS = 10;
// Relayer confirmations that complete a bridge transfer.
inline constexpr std::int64_t BRIDGE_QUORUM = 3;
// Fewest bridge relayers.
inline constexpr std::int64_t BRIDGE_RELAYERS_MIN = 5;
// Seconds after which a bridge lock can no longer be challenged.
inline constexpr std::int64_t BRIDGE_CHALLENGE_PERIOD = 86400;
// Smallest bridge lock.
inline const utils::BigInt BRIDGE_MIN_LOCK = 1 * BASE_UNIT;
// Bridge fee in hundredths of a per cent (amount × 30 // 10,000).
inline constexpr std::int64_t BRIDGE_FEE_BPS = 30;

}  // namespace tessaron::protocol
