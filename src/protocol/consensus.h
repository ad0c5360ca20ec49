#pragma once

// Validators, consensus, block rewards and fee shares. Every value is part of the protocol:
// two nodes agree on blocks only when they hold the same values.

#include <cstdint>

#include "protocol/amounts.h"

namespace tessaron::protocol {

// ---- Validators and consensus ----
// Smallest validator stake.
inline const utils::BigInt MIN_STAKE = 32 * BASE_UNIT;
// Largest validator set.
inline constexpr std::int64_t MAX_VALIDATORS = 10000;
// Soft cap of the validator set.
inline constexpr std::int64_t MAX_VALIDATORS_SOFT_CAP = 10000;
// Fewest eligible validators for an election.
inline constexpr std::int64_t MIN_VALIDATORS = 1;
// Share of attestations that makes a block final.
inline constexpr double FINALITY_THRESHOLD = 0.6666666666666666;
// Validators in a slot's committee.
inline constexpr std::int64_t COMMITTEE_SIZE = 21;
// Block producers per epoch, as reported.
inline constexpr std::int64_t BLOCK_PRODUCER_COUNT = 21;
// Registrations beyond this many validators are refused.
inline constexpr std::int64_t MAX_VALIDATORS_HARD_CAP = 100000;
// Epochs over which a proposer's inclusion rate is averaged.
inline constexpr std::int64_t CENSORSHIP_WINDOW_EPOCHS = 3;
// Mean inclusion rate below which a proposer is flagged.
inline constexpr double CENSORSHIP_MIN_INCLUSION_RATE = 0.7;
// High-fee exclusions above which a proposer is flagged.
inline constexpr std::int64_t CENSORSHIP_HIGH_FEE_EXCLUSION = 5;

// ---- Rewards and fees ----
// Block reward before the first halving.
inline const utils::BigInt INITIAL_BLOCK_REWARD = 24 * BASE_UNIT;
// Blocks between halvings of the block reward.
inline constexpr std::int64_t HALVING_INTERVAL = 2628000;
// Most coins ever paid as block rewards.
inline const utils::BigInt MINING_SUPPLY_CAP = 500000000 * BASE_UNIT;
// Most coins ever paid to players.
inline const utils::BigInt PLAY_MINING_SUPPLY_CAP = 200000000 * BASE_UNIT;
// Block producer's share of a block reward.
inline constexpr double PRODUCER_REWARD_SHARE = 0.5;
// Attesters' share of a block reward.
inline constexpr double ATTESTATION_REWARD_SHARE = 0.3;
// Node operators' share of a block reward, as reported.
inline constexpr double NODE_OPERATOR_REWARD_SHARE = 0.2;
// Share of fees burnt.
inline constexpr double FEE_BURN_SHARE = 0.2;
// Producer's share of fees.
inline constexpr double FEE_PRODUCER_SHARE = 0.25;
// Attesters' share of fees.
inline constexpr double FEE_ATTESTER_SHARE = 0.25;
// Node operators' share of fees.
inline constexpr double FEE_NODE_SHARE = 0.2;
// Treasury's share of fees.
inline constexpr double FEE_TREASURY_SHARE = 0.1;
// Validator's share of fees in the attestation rewards and staking.
inline constexpr double FEE_VALIDATOR_SHARE = FEE_PRODUCER_SHARE;
// Neural validator nodes' share of fees.
inline constexpr double FEE_NVN_SHARE = FEE_ATTESTER_SHARE;

}  // namespace tessaron::protocol
