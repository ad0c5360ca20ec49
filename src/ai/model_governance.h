#pragma once
// AI model governance: proposals voted by stake weight for a fixed number of blocks, finalised
// against a quorum and an approval ratio, and executed. An executed model update is scheduled
// for an activation height; at that height the active model version rises by one and the gate
// follows. Governance moves no coins: an executed treasury spend only yields its parameters,
// which the chain carries as a transaction in a block.

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "crypto/types.h"
#include "utils/bytes.h"
#include "utils/json.h"
#include "utils/numeric.h"

namespace tessaron::ai {

class AIValidationGate;

enum class ProposalType : int {
  MODEL_UPDATE = 0,
  WEIGHT_CHANGE = 1,
  KILL_SWITCH = 2,
  THRESHOLD_CHANGE = 3,
  TREASURY_SPEND = 4,
};
std::string_view proposal_type_name(ProposalType type);

enum class ProposalStatus : int {
  PENDING = 0,
  VOTING = 1,
  APPROVED = 2,
  REJECTED = 3,
  EXECUTED = 4,
  EXPIRED = 5,
};
std::string_view proposal_status_name(ProposalStatus status);

struct GovernanceProposal {
  std::int64_t proposal_id = 0;
  ProposalType proposal_type = ProposalType::MODEL_UPDATE;
  utils::Bytes proposer;
  std::string title;
  std::string description;
  utils::json::Object parameters;
  std::int64_t created_at_block = 0;
  std::int64_t voting_deadline_block = 0;
  utils::BigInt votes_for = 0;      // sum of stake weights, base units
  utils::BigInt votes_against = 0;  // sum of stake weights, base units
  std::set<std::string> voters;     // lower-case hex of each voter
  ProposalStatus status = ProposalStatus::PENDING;
  std::int64_t executed_at_block = 0;

  // votes_for / max(votes_for + votes_against, 1) as the double nearest the exact quotient.
  double vote_ratio() const;
  utils::json::Object to_dict() const;
};

// A treasury spend's recipient and amount as read from a proposal's parameters.
struct TreasurySpend {
  crypto::Address recipient;
  utils::BigInt amount;
};

// The recipient is text that, with every "0x" removed, is exactly 40 hex digits; the amount an
// integer, a finite double (cut toward zero) or decimal-integer text, with
// 0 < amount <= MAX_TREASURY_SPEND. Anything else is absent; never throws.
std::optional<TreasurySpend> read_treasury_spend(const utils::json::Object& parameters);

// What the chain needs to build the transfer of an executed treasury spend.
struct TreasurySpendTxParams {
  crypto::Address recipient;
  utils::BigInt amount;
  std::int64_t proposal_id = 0;
  std::string title;
};

// One activated model update, as logged.
struct ModelActivation {
  std::string model_hash;
  std::int64_t activation_height = 0;
  std::int64_t new_version = 0;
  std::int64_t activated_at_block = 0;

  utils::json::Object to_dict() const;
};

class ModelGovernance {
 public:
  static constexpr std::int64_t VOTING_PERIOD = 1000;
  static constexpr double APPROVAL_THRESHOLD = 0.66;
  static constexpr double QUORUM_THRESHOLD = 0.1;
  static inline const utils::BigInt MAX_TREASURY_SPEND =
      utils::BigInt("10000000000000000000000000");  // 10,000,000 coins
  static constexpr double TREASURY_APPROVAL_THRESHOLD = 0.75;
  static constexpr double TREASURY_QUORUM_THRESHOLD = 0.2;

  // Stakers against which quorums are measured; nothing here changes it.
  std::int64_t total_stakers = 1;

  // Stored in VOTING with a deadline VOTING_PERIOD blocks on; the arguments are not tested.
  const GovernanceProposal& create_proposal(utils::Bytes proposer, ProposalType type,
                                            std::string title, std::string description,
                                            utils::json::Object parameters,
                                            std::int64_t current_block);
  // Refused for an unknown id, a proposal not in VOTING, a second vote of the voter, or a
  // negative weight.
  bool vote(std::int64_t proposal_id, utils::ByteView voter, bool vote_for,
            const utils::BigInt& stake_weight = 1);
  // Moves every proposal in VOTING whose deadline has come to EXPIRED, APPROVED or REJECTED;
  // answers those approved now.
  std::vector<const GovernanceProposal*> finalize_proposals(std::int64_t current_block);
  // Marks an APPROVED proposal EXECUTED and answers it; absent (the proposal unchanged) for an
  // unknown id, another status, a treasury spend that fails its checks, or a model update
  // without a text "model_hash" or with a non-integer "activation_height".
  const GovernanceProposal* execute_proposal(std::int64_t proposal_id, std::int64_t current_block);
  // Only for an EXECUTED treasury spend.
  std::optional<TreasurySpendTxParams> get_treasury_spend_tx_params(std::int64_t proposal_id) const;
  // Activates every scheduled update due at current_height, lowest height first, raising the
  // version by one each and setting the gate's; O(1) when nothing is due.
  std::vector<ModelActivation> check_pending_activations(std::int64_t current_height,
                                                         AIValidationGate* gate = nullptr);

  const GovernanceProposal* get_proposal(std::int64_t proposal_id) const;
  std::map<std::int64_t, std::string> get_pending_updates() const { return pending_updates_; }
  const std::vector<ModelActivation>& get_model_update_log() const { return update_log_; }
  std::vector<const GovernanceProposal*> get_active_proposals() const;
  std::int64_t active_model_version() const { return active_model_version_; }
  const std::vector<std::int64_t>& executed_proposals() const { return executed_; }
  utils::json::Object get_stats() const;

 private:
  std::map<std::int64_t, GovernanceProposal> proposals_;  // ids rise in creation order
  std::int64_t next_proposal_id_ = 1;
  std::vector<std::int64_t> executed_;
  std::map<std::int64_t, std::string> pending_updates_;  // activation height -> model hash
  std::int64_t active_model_version_ = 1;
  std::vector<ModelActivation> update_log_;
  utils::BigInt total_treasury_spent_ = 0;
};

}  // namespace tessaron::ai
