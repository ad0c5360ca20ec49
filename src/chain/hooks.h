#pragma once

// What the chain object calls in the components it owns. The chain declares
// these; modules above it implement them and hand them over with their
// component (chain/components.h), so the chain never names their types.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/block.h"
#include "core/timestamp.h"
#include "core/transaction.h"
#include "utils/bytes.h"
#include "utils/numeric.h"

namespace tessaron::chain {

// The per-block hooks, in the order block import runs them after the commit.
enum class BlockHook : int {
  ConsensusRecord = 1,   // the engine takes the block for finality
  CensorshipRecord = 2,  // included and available transfers of the proposer
  EpochChange = 3,       // a new epoch and its censorship reports
  Training = 4,          // the AI trainer learns from the transfers
  Compliance = 5,        // activity of every transfer's sender and recipient
  ProposerRank = 6,      // node rank and trust of the proposer
  AIRanks = 7,           // AI validator ranks of the NVNs
  HighRisk = 8,          // immune and trust reports of transfers scored 0.7+
  NodeEvaluation = 9,    // every 648,000 blocks
  GameCredits = 10,      // every 100 blocks: pending game rewards, promotions
  ThreatCleanup = 11,    // every 1000 blocks
  SessionCleanup = 12,   // every 100 blocks
  ModelActivations = 13,
  QuarantineReview = 14,  // every 100 blocks
};

inline constexpr int kBlockHookCount = 14;

// What a hook sees of the committed block. `now` is the header's timestamp:
// hooks change state every node must agree on, so they read no clock.
struct BlockHookContext {
  const core::Block& block;
  std::int64_t height;
  const utils::Bytes& validator;                           // proposer address; empty without a key
  const std::vector<const core::Transaction*>& transfers;  // the TRANSFERs, block order
  core::Timestamp now;
};

using BlockHookFn = std::function<void(const BlockHookContext&)>;

// A component's answer to a block candidate (block production's compliance
// filter): empty to pass, else the reason it is left out.
using CandidateFilterFn = std::function<std::string(const core::Transaction&)>;

// Rewards a component owes accounts (games): read, credited, then cleared.
struct PendingRewards {
  std::function<std::vector<std::pair<utils::Bytes, utils::BigInt>>()> get;
  std::function<void()> clear;
};

// A treasury spend the model governance executed: execute_proposal at the
// given height, then the spend's parameters; absent when either refuses.
struct TreasurySpend {
  std::int64_t proposal_id = 0;
  utils::Bytes recipient;  // 20 bytes
  utils::BigInt amount = 0;
  std::string title;
};
using TreasurySpendFn =
    std::function<std::optional<TreasurySpend>(std::int64_t proposal_id, std::int64_t height)>;

}  // namespace tessaron::chain
