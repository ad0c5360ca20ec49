#pragma once

// Protocol constants. Every value here is part of the protocol: two nodes
// agree on blocks only when they hold the same table. Integers are
// std::int64_t, values written with a decimal point are doubles, amounts are
// unbounded integers of base units, byte values are their ASCII bytes.
//
// The founder seed and the expected genesis hash are network settings, not
// constants: they are configured per network and never compiled in.

#include <cstdint>
#include <string_view>
#include <utility>
#include <vector>

#include "utils/bytes.h"
#include "utils/json.h"
#include "utils/numeric.h"

namespace tessaron::core {

// Amounts are inline so that static initialisers in any translation unit that
// includes this header see them already built.

// ---- Coin and amounts ----
// Name of the coin, shown by the command-line tool.
inline constexpr std::string_view COIN_NAME = "Tessaron";
// Ticker of the coin, shown by the command-line tool.
inline constexpr std::string_view COIN_SYMBOL = "TQX";
// Decimal places of one coin.
inline constexpr std::int64_t DECIMALS = 18;
// Base units in one coin; every amount is an integer of base units.
inline const utils::BigInt BASE_UNIT = utils::BigInt("1000000000000000000");
// Total supply; the upper bound of a transaction value.
inline const utils::BigInt TOTAL_SUPPLY = 1000000000 * BASE_UNIT;
// Denomination "unit".
inline const utils::BigInt UNIT = 1;
// Denomination "spark".
inline const utils::BigInt SPARK = 1000;
// Denomination "flux".
inline const utils::BigInt FLUX = 1000000;
// Denomination "core".
inline const utils::BigInt CORE = 1000000000;
// Denomination "node".
inline const utils::BigInt NODE = utils::BigInt("1000000000000");
// Denomination "layer".
inline const utils::BigInt LAYER = utils::BigInt("1000000000000000");
// Denomination "tess", one coin.
inline const utils::BigInt TESS = BASE_UNIT;
// Denomination names (lower case) to base units; used by amount formatting.
inline const std::vector<std::pair<std::string_view, utils::BigInt>> DENOMINATIONS = {
    {"unit", UNIT}, {"spark", SPARK}, {"flux", FLUX}, {"core", CORE},
    {"node", NODE}, {"layer", LAYER}, {"tess", TESS}, {"tqx", TESS}};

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

// ---- AI validation gate ----
// Accept threshold of the float risk score: the AI gate's displayed accept threshold; the
// rule-based fallback counts scores from it on as flagged.
inline constexpr double AI_ACCEPT_THRESHOLD = 0.85;
// Quarantine threshold of the float risk score: the AI gate's displayed quarantine threshold.
inline constexpr double AI_QUARANTINE_THRESHOLD = 0.95;
// False-positive rate of the kill switch.
inline constexpr double AI_KILL_SWITCH_FP_RATE = 0.05;
// Model version of a new AI validation gate.
inline constexpr std::int64_t AI_MODEL_VERSION = 1;
// Blocks between reviews of a quarantined transaction.
inline constexpr std::int64_t QUARANTINE_REVIEW_INTERVAL = 100;
// Blocks after which a quarantined transaction expires.
inline constexpr std::int64_t MAX_QUARANTINE_TIME = 1000;
// Scale of the integer AI score.
inline constexpr std::int64_t AI_SCORE_SCALE = 10000;
// Integer scores below accept − 50 are ACCEPTED, from quarantine + 50 on REJECTED, between them
// QUARANTINED.
inline constexpr std::int64_t AI_SCORE_DEAD_ZONE = 50;
// Integer accept threshold.
inline constexpr std::int64_t AI_ACCEPT_THRESHOLD_Q = 8500;
// Integer quarantine threshold.
inline constexpr std::int64_t AI_QUARANTINE_THRESHOLD_Q = 9500;
// Weight of the anomaly score "tad" in the integer score.
inline constexpr std::int64_t AI_WEIGHT_TAD_Q = 30;
// Weight of the MEV score "msad".
inline constexpr std::int64_t AI_WEIGHT_MSAD_Q = 25;
// Weight of the contract risk score "scra".
inline constexpr std::int64_t AI_WEIGHT_SCRA_Q = 25;
// Weight of the stability score "esg".
inline constexpr std::int64_t AI_WEIGHT_ESG_Q = 20;
// Entries of the inference cache.
inline constexpr std::int64_t AI_CACHE_SIZE = 10000;
// Scoring time in milliseconds above which the gate re-evaluates its kill-switch level.
inline constexpr std::int64_t AI_MAX_LATENCY_MS = 2000;
// Value below which a transaction may take the light tier (sender reputation at least 0.9 and
// sender nonce above 10).
inline const utils::BigInt AI_TIERED_LIGHT_VALUE = 100 * BASE_UNIT;
// Sender reputation needed for the light tier.
inline constexpr double AI_TIERED_LIGHT_REPUTATION = 0.9;
// Value from which a transaction always takes the full tier.
inline const utils::BigInt AI_TIERED_MEDIUM_VALUE = 1000 * BASE_UNIT;
// False-positive rate below which the kill switch is at level 0.
inline constexpr double KS_LEVEL_0_MAX_FP = 0.03;
// False-positive rate below which it is at level 1.
inline constexpr double KS_LEVEL_1_MAX_FP = 0.05;
// False-positive rate below which it is at level 2.
inline constexpr double KS_LEVEL_2_MAX_FP = 0.08;
// Upper bound of level 3.
inline constexpr double KS_LEVEL_3_MAX_FP = 1.0;
// Float accept threshold at kill-switch level 1.
inline constexpr double KS_LEVEL_1_ACCEPT = 0.9;
// Float accept threshold at level 2.
inline constexpr double KS_LEVEL_2_ACCEPT = 0.92;
// Integer accept threshold at level 1.
inline constexpr std::int64_t KS_LEVEL_1_ACCEPT_Q = 9000;
// Integer accept threshold at level 2.
inline constexpr std::int64_t KS_LEVEL_2_ACCEPT_Q = 9200;
// Gas price above this many times the median is suspect to the rule-based fallback.
inline constexpr std::int64_t FALLBACK_GAS_SPIKE_MULTIPLIER = 10;
// Value-to-balance ratio above which the fallback flags a transaction.
inline constexpr double FALLBACK_BALANCE_RATIO_LIMIT = 0.8;
// Transactions of one sender in the burst window that the fallback flags.
inline constexpr std::int64_t FALLBACK_SENDER_BURST_LIMIT = 5;
// Burst window of the fallback, in blocks.
inline constexpr std::int64_t FALLBACK_BURST_WINDOW_BLOCKS = 10;
// Gas prices kept by the fallback.
inline constexpr std::int64_t FALLBACK_GAS_HISTORY_SIZE = 1000;
// Largest contract code for the contract risk model, in bytes.
inline constexpr std::int64_t SCRA_MAX_BYTECODE_SIZE = 49152;
// Contract risk of a delegate call.
inline constexpr double SCRA_DELEGATECALL_RISK = 0.3;
// Contract risk of a storage write after a call.
inline constexpr double SCRA_SSTORE_AFTER_CALL_RISK = 0.4;
// Contract risk of self-destruction.
inline constexpr double SCRA_SELFDESTRUCT_RISK = 0.35;
// Contract risk of a proxy pattern.
inline constexpr double SCRA_PROXY_PATTERN_RISK = 0.25;
// Gas limit of a contract call counted as a gas bomb.
inline constexpr std::int64_t SCRA_GAS_BOMB_THRESHOLD = 10000000;
// Float form of the veto threshold; the gate applies only the integer form MODEL_VETO_THRESHOLD_Q.
inline constexpr double MODEL_VETO_THRESHOLD = 0.9;
// Float form of the veto floor; the gate applies only the integer form MODEL_VETO_MIN_SCORE_Q.
inline constexpr double MODEL_VETO_MIN_SCORE = 0.85;
// Integer veto threshold of one component score.
inline constexpr std::int64_t MODEL_VETO_THRESHOLD_Q = 9000;
// Integer score that a veto raises a transaction to at least.
inline constexpr std::int64_t MODEL_VETO_MIN_SCORE_Q = 8500;
// Lowest model confidence.
inline constexpr double MODEL_CONFIDENCE_MIN = 0.3;
// Features per transaction.
inline constexpr std::int64_t AI_FEATURE_DIM = 35;
// Features per transaction of the first feature version.
inline constexpr std::int64_t AI_FEATURE_DIM_V1 = 26;
// Characters an explanation is cut to.
inline constexpr std::int64_t XAI_MAX_EXPLANATION_LEN = 500;
// Feature weight above which an explanation names the feature.
inline constexpr double XAI_ATTENTION_THRESHOLD = 0.5;

// ---- AI models and training ----
// Training samples before the neural path takes over.
inline constexpr std::int64_t AI_NEURAL_ACTIVATION_THRESHOLD = 500;
// Pre-training epochs.
inline constexpr std::int64_t AI_PRETRAINING_EPOCHS = 50;
// Training batch size.
inline constexpr std::int64_t AI_BATCH_SIZE = 64;
// Training learning rate.
inline constexpr double AI_LEARNING_RATE = 0.001;
// Blocks between federated rounds.
inline constexpr std::int64_t AI_FEDERATED_ROUND_INTERVAL = 100;
// Seed of the deterministic scope in which the AI gate scores (the neural engine's random sources
// hold the same value 42,.
inline constexpr std::int64_t AI_CONSENSUS_SEED = 42;
// Blocks between model saves.
inline constexpr std::int64_t AI_MODEL_SAVE_INTERVAL = 10000;
// Latent size of the variational autoencoder.
inline constexpr std::int64_t AI_VAE_LATENT_DIM = 8;
// Weight of the autoencoder's divergence term.
inline constexpr double AI_VAE_BETA = 1.0;
// Width of the temporal attention network.
inline constexpr std::int64_t AI_TEMPORAL_D_MODEL = 64;
// Heads of the temporal attention network.
inline constexpr std::int64_t AI_TEMPORAL_HEADS = 4;
// Longest sequence of the temporal attention network.
inline constexpr std::int64_t AI_TEMPORAL_MAX_SEQ = 50;
// Hidden size of the LSTM network.
inline constexpr std::int64_t AI_LSTM_HIDDEN = 32;
// Layers of the LSTM network.
inline constexpr std::int64_t AI_LSTM_LAYERS = 2;
// Training steps before the meta-ensemble is used.
inline constexpr std::int64_t AI_META_MIN_STEPS = 200;
// Gradient clipping norm.
inline constexpr double AI_GRADIENT_CLIP_NORM = 1.0;
// Learning-rate warm-up steps.
inline constexpr std::int64_t AI_WARMUP_STEPS = 100;
// Heads of the cross attention.
inline constexpr std::int64_t CROSS_ATTENTION_HEADS = 4;
// Width of the cross attention.
inline constexpr std::int64_t CROSS_ATTENTION_DIM = 32;
// Steps before the cross attention is used.
inline constexpr std::int64_t CROSS_ATTENTION_MIN_STEPS = 500;
// Initial gate value of the meta-ensemble.
inline constexpr double META_ENSEMBLE_GATE_INIT = 0.0;
// Training step at which the first curriculum phase ends.
inline constexpr std::int64_t CURRICULUM_PHASE1_END = 500;
// Training step at which the second phase ends.
inline constexpr std::int64_t CURRICULUM_PHASE2_END = 2000;
// In the first curriculum phase only samples scored below this or above CURRICULUM_HARD_THRESHOLD
// are trained on.
inline constexpr double CURRICULUM_EASY_THRESHOLD = 0.5;
// See CURRICULUM_EASY_THRESHOLD.
inline constexpr double CURRICULUM_HARD_THRESHOLD = 0.95;
// Losses per window of the plateau detector (three windows kept).
inline constexpr std::int64_t PLATEAU_WINDOW = 200;
// Improvement below which training is on a plateau.
inline constexpr double PLATEAU_MIN_IMPROVEMENT = 0.01;
// Learning-rate multiplier applied on a plateau.
inline constexpr double PLATEAU_LR_BOOST = 1.5;
// Largest learning-rate multiplier.
inline constexpr double PLATEAU_MAX_BOOST = 3.0;
// Capacity of the hard-negative buffer.
inline constexpr std::int64_t HARD_NEGATIVE_BUFFER_SIZE = 500;
// Lowest final score of a hard negative.
inline constexpr double HARD_NEGATIVE_MIN_SCORE = 0.8;
// Highest final score of a hard negative.
inline constexpr double HARD_NEGATIVE_MAX_SCORE = 0.9;
// Share of hard negatives in a batch (at least one).
inline constexpr double HARD_NEGATIVE_BATCH_RATIO = 0.2;
// Accounts kept by the graph attention model.
inline constexpr std::int64_t GAT_ACCOUNT_CACHE_SIZE = 5000;
// Blocks between approval and activation of a governed model.
inline constexpr std::int64_t AI_MODEL_ACTIVATION_DELAY = 1000;

// ---- Contract virtual machine ----
// Largest contract init code and deployed code, in bytes.
inline constexpr std::int64_t MAX_CODE_SIZE = 65536;
// Stack slots of the contract machine.
inline constexpr std::int64_t MAX_STACK_DEPTH = 1024;
// Bytes of contract memory.
inline constexpr std::int64_t MAX_MEMORY = 1048576;
// Deepest nesting of contract calls.
inline constexpr std::int64_t MAX_CALL_DEPTH = 256;
// Number of the Base64 precompiled contract.
inline constexpr std::int64_t PRECOMPILE_BASE64_ADDR = 5;
// Number of the JSON-parse precompiled contract.
inline constexpr std::int64_t PRECOMPILE_JSON_PARSE_ADDR = 6;
// Number of the batch-verify precompiled contract.
inline constexpr std::int64_t PRECOMPILE_BATCH_VERIFY_ADDR = 7;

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

// ---- JSON-RPC, faucet and wallets ----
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
// Wallet format version.
inline constexpr std::int64_t WALLET_VERSION = 2;
// Purpose level of HD wallet paths.
inline constexpr std::int64_t HD_WALLET_PURPOSE = 44;
// Coin type level of HD wallet paths.
inline constexpr std::int64_t HD_WALLET_COIN_TYPE = CHAIN_ID;
// HD wallet accounts 0 to 99.
inline constexpr std::int64_t HD_WALLET_MAX_ACCOUNTS = 100;
// HD wallet address indexes 0 to 999.
inline constexpr std::int64_t HD_WALLET_MAX_ADDRESSES = 1000;
// Most signers of a multi-signature wallet.
inline constexpr std::int64_t MAX_MULTISIG_SIGNERS = 20;
// Lowest threshold of a multi-signature wallet.
inline constexpr std::int64_t MIN_MULTISIG_THRESHOLD = 1;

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

// ---- Post-quantum keys and hash commitments ----
// HMAC rounds of the post-quantum binding.
inline constexpr std::int64_t PQ_HMAC_ITERATIONS = 3;
// Domain tag of the post-quantum key binding.
inline const utils::Bytes PQ_BINDING_TAG = utils::to_bytes("TESSARON_PQ_V2");
// Domain tag of post-quantum signatures.
inline const utils::Bytes PQ_SIG_TAG = utils::to_bytes("PQ_SIG_V2");
// Domain tag of post-quantum verification.
inline const utils::Bytes PQ_VER_TAG = utils::to_bytes("PQ_VER_V2");
// Modulus of the hash commitments.
inline const utils::BigInt ZK_PRIME = (utils::BigInt(1) << 255) - 19;
// Bits of a range statement.
inline constexpr std::int64_t ZK_RANGE_BITS = 64;
// Depth of a membership tree.
inline constexpr std::int64_t ZK_MERKLE_DEPTH = 16;
// Domain tag of balance commitments.
inline const utils::Bytes ZK_DOMAIN_BALANCE = utils::to_bytes("ZK_BAL_V2");
// Domain tag of membership commitments.
inline const utils::Bytes ZK_DOMAIN_MEMBERSHIP = utils::to_bytes("ZK_MEM_V2");
// Domain tag of ownership commitments.
inline const utils::Bytes ZK_DOMAIN_OWNERSHIP = utils::to_bytes("ZK_OWN_V2");

// ---- Emergency control and upgrades ----
// Seconds of timelock of a halt or pause action.
inline constexpr std::int64_t EMERGENCY_TIMELOCK_HALT = 0;
// Seconds of timelock of a resume action.
inline constexpr std::int64_t EMERGENCY_TIMELOCK_RESUME = 3600;
// Seconds of timelock of a rollback.
inline constexpr std::int64_t EMERGENCY_TIMELOCK_ROLLBACK = 21600;
// Seconds of timelock of an upgrade approval.
inline constexpr std::int64_t EMERGENCY_TIMELOCK_UPGRADE = 86400;
// Seconds of timelock of a key rotation.
inline constexpr std::int64_t EMERGENCY_TIMELOCK_KEY_ROTATION = 172800;
// Signatures an emergency action needs.
inline constexpr std::int64_t EMERGENCY_MULTISIG_REQUIRED = 3;
// Signers of emergency actions.
inline constexpr std::int64_t EMERGENCY_MULTISIG_TOTAL = 5;
// Blocks after activation during which an upgrade is watched.
inline constexpr std::int64_t UPGRADE_MONITOR_BLOCKS = 100;
// Error rate above which a rollback is recommended.
inline constexpr double UPGRADE_ROLLBACK_ERROR_THRESHOLD = 0.05;
// Fewest blocks between scheduling and activation of an upgrade.
inline constexpr std::int64_t UPGRADE_MIN_ACTIVATION_DELAY = 1000;

// ---- Shared result maps ----
// String-keyed maps with members of any kind; the operation that returns each
// one decides its members.
using TreasurySpendResult = utils::json::Object;
using TeamVestingStatus = utils::json::Object;
using WalletBalanceInfo = utils::json::Object;
using AdminTransferResult = utils::json::Object;
using TreasuryTransactionRecord = utils::json::Object;
using UnjailRequest = utils::json::Object;
using PlayerSessionRecord = utils::json::Object;
using GameSessionStats = utils::json::Object;
using EmergencyStateDict = utils::json::Object;

}  // namespace tessaron::core
