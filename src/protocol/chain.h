#pragma once

// The chain: identity, blocks, gas, the gas oracle and the mempool lanes. Every value is part of
// the protocol: two nodes agree on blocks only when they hold the same values.

#include <cstdint>
#include <string_view>

namespace tessaron::protocol {

// ---- Chain, blocks and gas ----
// Chain identifier in transactions and headers; also the coin type of HD wallet paths.
inline constexpr std::int64_t CHAIN_ID = 420420;
// Seconds per slot and between block production passes.
inline constexpr std::int64_t BLOCK_TIME = 12;
// Slots in one epoch.
inline constexpr std::int64_t SLOTS_PER_EPOCH = 32;
// Seconds in one epoch.
inline constexpr std::int64_t EPOCH_DURATION = BLOCK_TIME * SLOTS_PER_EPOCH;
// Largest block, in bytes.
inline constexpr std::int64_t MAX_BLOCK_SIZE = 2097152;
// Largest "data" of one transaction, in bytes; also where readers stop.
inline constexpr std::int64_t MAX_TX_DATA_SIZE = 131072;
// Default block gas limit; largest gas limit of one transaction.
inline constexpr std::int64_t BLOCK_GAS_LIMIT = 30000000;
// Lowest gas price of a user transaction, base units per gas.
inline constexpr std::int64_t MIN_GAS_PRICE = 1;
// The only header version that block import accepts.
inline constexpr std::int64_t BLOCK_HEADER_VERSION = 1;
// Name of the main hash.
inline constexpr std::string_view HASH_ALGORITHM = "sha512";
// Bytes of a hash or root.
inline constexpr std::int64_t HASH_SIZE = 64;
// Bytes of an address.
inline constexpr std::int64_t ADDRESS_SIZE = 20;
// Lowest block gas limit.
inline constexpr std::int64_t MIN_BLOCK_GAS_LIMIT = 15000000;
// Highest block gas limit.
inline constexpr std::int64_t MAX_BLOCK_GAS_LIMIT = 60000000;
// The block gas limit moves by the parent's limit divided by this, rounded down.
inline constexpr std::int64_t GAS_LIMIT_ADJUSTMENT_FACTOR = 1024;
// When the parent used more than this fraction of its gas limit, the next limit rises by the
// parent's limit divided by GAS_LIMIT_ADJUSTMENT_FACTOR, otherwise it falls by as much.
inline constexpr double TARGET_GAS_UTILIZATION = 0.5;
// Blocks between state checkpoints.
inline constexpr std::int64_t CHECKPOINT_INTERVAL = 10000;
// Blocks between state snapshots.
inline constexpr std::int64_t SNAPSHOT_INTERVAL = 100000;
// Intrinsic gas of a transaction; default gas limit of wallet transfers.
inline constexpr std::int64_t TX_BASE_GAS = 21000;
// Intrinsic gas of a contract creation, in place of TX_BASE_GAS.
inline constexpr std::int64_t CREATE_GAS = 53000;
// Gas of a game reward transaction.
inline constexpr std::int64_t GAME_REWARD_GAS = 0;

// ---- Gas oracle and mempool lanes ----
// Lowest base fee of the gas oracle.
inline constexpr std::int64_t GAS_BASE_FEE_FLOOR = 1;
// Highest base fee of the gas oracle.
inline constexpr std::int64_t GAS_BASE_FEE_CEILING = 1000;
// The base fee moves by its value times the excess (or deficit) divided by this, at least 1.
inline constexpr std::int64_t GAS_BASE_FEE_CHANGE_DENOM = 8;
// Fee history entries kept by the gas oracle.
inline constexpr std::int64_t GAS_FEE_HISTORY_SIZE = 256;
// Largest gas limit of a FAST-lane transaction (which also has no data).
inline constexpr std::int64_t TX_LANE_FAST_MAX_GAS = 42000;
// Smallest gas limit of a HEAVY-lane transaction.
inline constexpr std::int64_t TX_LANE_HEAVY_MIN_GAS = 500000;
// Worker threads of the parallel pre-validator.
inline constexpr std::int64_t TX_VALIDATION_WORKERS = 4;
// Batch size of the parallel pre-validator.
inline constexpr std::int64_t TX_BATCH_SIZE = 50;

}  // namespace tessaron::protocol
