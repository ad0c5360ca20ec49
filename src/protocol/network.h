#pragma once

// The peer-to-peer network, JSON-RPC and the faucet. Every value is part of the protocol:
// two nodes agree on blocks only when they hold the same values.

#include <cstdint>
#include <string_view>

#include "protocol/amounts.h"
#include "utils/bytes.h"

namespace tessaron::protocol {

// ---- Peer-to-peer network ----
// Default peer-to-peer port.
inline constexpr std::int64_t DEFAULT_P2P_PORT = 9000;
// Default JSON-RPC port.
inline constexpr std::int64_t DEFAULT_RPC_PORT = 8545;
// Default largest number of peers (NodeConfig).
inline constexpr std::int64_t MAX_PEERS = 125;
// Peer count below which discovery runs every 30 s.
inline constexpr std::int64_t TARGET_PEERS = 50;
// Peer count below which discovery runs every 5 s.
inline constexpr std::int64_t MIN_PEERS = 8;
// Version in every peer message.
inline constexpr std::int64_t PROTOCOL_VERSION = 1;
// Magic in every peer message; messages with another magic are refused.
inline const utils::Bytes NETWORK_MAGIC = utils::to_bytes("TESRN");
// Weight of latency in a peer's score.
inline constexpr double PEER_SCORE_LATENCY_WEIGHT = 0.2;
// Weight of reliability.
inline constexpr double PEER_SCORE_RELIABILITY_WEIGHT = 0.25;
// Weight of bandwidth.
inline constexpr double PEER_SCORE_BANDWIDTH_WEIGHT = 0.15;
// Weight of chain quality.
inline constexpr double PEER_SCORE_CHAIN_WEIGHT = 0.25;
// Weight of behaviour.
inline constexpr double PEER_SCORE_BEHAVIOR_WEIGHT = 0.15;
// Decay rate of peer scores.
inline constexpr double PEER_SCORE_DECAY_RATE = 0.99;
// Block times without a new block that suggest a partition.
inline constexpr std::int64_t PARTITION_BLOCK_TIMEOUT_MULTIPLIER = 3;
// Peer count below which a partition is suspected.
inline constexpr std::int64_t PARTITION_MIN_PEERS_THRESHOLD = 3;
// Transactions from which a block is sent in compact form.
inline constexpr std::int64_t COMPACT_BLOCK_TX_THRESHOLD = 10;

// ---- JSON-RPC and faucet ----
// Amount of one faucet gift.
inline const utils::BigInt GIFT_DEFAULT_AMOUNT = 10 * BASE_UNIT;
// Faucet gifts per day.
inline constexpr std::int64_t GIFT_MAX_DAILY = 1000;
// Seconds between two gifts to one address.
inline constexpr std::int64_t GIFT_COOLDOWN = 86400;
// Seconds between faucet requests of one client address.
inline constexpr std::int64_t RPC_FAUCET_COOLDOWN_IP = 28800;
// Faucet requests per client address per day.
inline constexpr std::int64_t RPC_FAUCET_MAX_PER_IP = 3;
// Game submissions per hour over JSON-RPC.
inline constexpr std::int64_t RPC_GAME_MAX_PER_HOUR = 10;
// JSON-RPC error code of a refused access.
inline constexpr std::int64_t RPC_ACCESS_DENIED_CODE = -32403;
// Version of the JSON-RPC interface, sent in a reply header.
inline constexpr std::string_view API_VERSION = "1.0";

}  // namespace tessaron::protocol
