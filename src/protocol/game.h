#pragma once

// The game platform and play rewards. Every value is part of the protocol:
// two nodes agree on blocks only when they hold the same values.

#include <cstdint>

#include "protocol/amounts.h"
#include "protocol/consensus.h"

namespace tessaron::protocol {

// ---- Game platform ----
// Player balance from which a player becomes a miner (the game platform defines its own constant of
// the same value).
inline const utils::BigInt MINER_THRESHOLD = 4 * BASE_UNIT;
// Player balance from which an opted-in player is staked as a node (the game platform defines its
// own constant of the same value).
inline const utils::BigInt NODE_THRESHOLD = MIN_STAKE;
// Stake of an automatic player promotion.
inline const utils::BigInt AUTO_STAKE_AMOUNT = MIN_STAKE;
// Calls of one game per rate window.
inline constexpr std::int64_t GAME_API_RATE_LIMIT = 100;
// Seconds of the game rate window.
inline constexpr std::int64_t GAME_API_RATE_WINDOW = 60;
// Highest plausible game score per minute played.
inline constexpr std::int64_t GAME_SCORE_MAX_PER_MINUTE = 10000;
// Trust lost for cheating: base × exponent ^ tier.
inline constexpr std::int64_t GAME_TRUST_DECAY_BASE = 10;
// Exponent base of the cheating trust loss.
inline constexpr std::int64_t GAME_TRUST_DECAY_EXPONENT = 2;
// Seconds between game heartbeats.
inline constexpr std::int64_t GAME_HEARTBEAT_INTERVAL = 3600;
// Seconds without a heartbeat after which a game counts as silent.
inline constexpr std::int64_t GAME_HEARTBEAT_GRACE = 7200;
// Most one player earns per day.
inline const utils::BigInt P2E_PLAYER_DAILY_CAP = 50 * BASE_UNIT;
// Global daily cap of play rewards.
inline const utils::BigInt P2E_GLOBAL_DAILY_CAP = 200 * BASE_UNIT;
// Most one game session earns.
inline const utils::BigInt P2E_SESSION_MAX_REWARD = 10 * BASE_UNIT;
// Rewarded games per player per day.
inline constexpr std::int64_t P2E_DAILY_MAX_GAMES = 20;

}  // namespace tessaron::protocol
