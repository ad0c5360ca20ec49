#pragma once

// The AI validation gate, its models and their training. Every value is part of the protocol:
// two nodes agree on blocks only when they hold the same values.

#include <cstdint>

#include "protocol/amounts.h"

namespace tessaron::protocol {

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
// Seed of the deterministic scope in which the AI gate scores; also the neural engine's default
// seed of its random sources.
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

}  // namespace tessaron::protocol
