/*
 * Carries AI governance proposals from creation through voting, finalising and execution, keeping
 * them in one map keyed by id. Status guards each step: vote needs VOTING, finalize_proposals
 * settles a proposal once its deadline is reached, and execute_proposal takes only APPROVED ones.
 * Executing a model update just queues its hash under a height; check_pending_activations must be
 * called as the chain grows for the version to rise. Executing a treasury spend adds to a running
 * total, after which get_treasury_spend_tx_params hands out its details.
 */
#include "ai/model_governance.h"

#include <algorithm>
#include <cmath>
#include <exception>

#include "ai/exact.h"
#include "ai/validation_gate.h"
#include "protocol/ai.h"

namespace tessaron::ai {

namespace {

using utils::json::Value;

// Digits of the largest spend; any amount with more significant digits is out of range.
constexpr std::size_t kMaxSpendDigits = 26;

// Turns a JSON amount into an integer; zero and negative results pass, so the caller must still
// test the range. The double 12.9 becomes 12 and -0.5 becomes 0. Text such as "1.5", " 7" or a
// lone "+" gives nothing, because after one optional sign only digits are accepted.
std::optional<utils::BigInt> read_amount(const Value& v) {
  if (v.is_int()) return v.as_bigint();
  if (v.is_double()) {
    const double d = v.as_double();
    if (!std::isfinite(d)) return std::nullopt;
    return utils::truncate_to_bigint(d);
  }
  if (!v.is_string()) return std::nullopt;
  // Decimal-integer text: an optional sign, then digits only.
  std::string_view t = v.as_string();
  std::string_view digits = t;
  if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) digits.remove_prefix(1);
  if (digits.empty() ||
      !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return std::nullopt;
  }
  // Leading zeros are skipped before the length test, so "000250" counts as three digits and gives
  // 250, while text of zeros alone gives 0. Testing the length first also means a very long number
  // is refused without being parsed.
  const std::size_t first = digits.find_first_not_of('0');
  if (first == std::string_view::npos) return utils::BigInt(0);
  if (digits.size() - first > kMaxSpendDigits) return std::nullopt;  // beyond any valid spend
  try {
    utils::BigInt amount = utils::parse_bigint(digits.substr(first));
    return t[0] == '-' ? utils::BigInt(-amount) : amount;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// Counts voters, not stake. With 25 stakers and a share of 0.1 the bar is 2.5, so three voters are
// needed; the floor of 1.0 means a proposal nobody voted on misses quorum even when total_stakers
// is 0.
bool meets_quorum(std::size_t voters, std::int64_t total_stakers, double share) {
  return static_cast<double>(voters) >= std::max(static_cast<double>(total_stakers) * share, 1.0);
}

}  // namespace

// The switch has no default label, so a compiler can warn when a new enumerator is left out; the
// final return serves values outside the enumeration.
std::string_view proposal_type_name(ProposalType type) {
  switch (type) {
    case ProposalType::MODEL_UPDATE:
      return "MODEL_UPDATE";
    case ProposalType::WEIGHT_CHANGE:
      return "WEIGHT_CHANGE";
    case ProposalType::KILL_SWITCH:
      return "KILL_SWITCH";
    case ProposalType::THRESHOLD_CHANGE:
      return "THRESHOLD_CHANGE";
    case ProposalType::TREASURY_SPEND:
      return "TREASURY_SPEND";
  }
  return "MODEL_UPDATE";
}

std::string_view proposal_status_name(ProposalStatus status) {
  switch (status) {
    case ProposalStatus::PENDING:
      return "PENDING";
    case ProposalStatus::VOTING:
      return "VOTING";
    case ProposalStatus::APPROVED:
      return "APPROVED";
    case ProposalStatus::REJECTED:
      return "REJECTED";
    case ProposalStatus::EXECUTED:
      return "EXECUTED";
    case ProposalStatus::EXPIRED:
      return "EXPIRED";
  }
  return "PENDING";
}

// The sum stays in big integers until the one final division, so large stakes lose no precision on
// the way. With no weight cast the divisor is 1 and the ratio is 0 instead of a division by zero;
// 2 for and 1 against gives about 0.667, just above APPROVAL_THRESHOLD.
double GovernanceProposal::vote_ratio() const {
  const utils::BigInt total = votes_for + votes_against;
  return exact_quotient(votes_for, total > 1 ? total : utils::BigInt(1));
}

// Voters appear only as a count, and the ratio is worked out afresh from the totals on each call.
utils::json::Object GovernanceProposal::to_dict() const {
  utils::json::Object o;
  o.set("proposal_id", static_cast<long long>(proposal_id));
  o.set("proposal_type", proposal_type_name(proposal_type));
  o.set("proposer", utils::to_hex(proposer));
  o.set("title", title);
  o.set("description", description);
  o.set("parameters", parameters);
  o.set("created_at_block", static_cast<long long>(created_at_block));
  o.set("voting_deadline_block", static_cast<long long>(voting_deadline_block));
  o.set("votes_for", votes_for);
  o.set("votes_against", votes_against);
  o.set("voter_count", static_cast<long long>(voters.size()));
  o.set("status", proposal_status_name(status));
  o.set("vote_ratio", vote_ratio());
  return o;
}

utils::json::Object ModelActivation::to_dict() const {
  utils::json::Object o;
  o.set("model_hash", model_hash);
  o.set("activation_height", static_cast<long long>(activation_height));
  o.set("new_version", static_cast<long long>(new_version));
  o.set("activated_at_block", static_cast<long long>(activated_at_block));
  return o;
}

// Shared by execution and by the later lookup of the transfer details, so both apply the same
// rules to the stored parameters.
std::optional<TreasurySpend> read_treasury_spend(const utils::json::Object& parameters) {
  const Value* recipient = parameters.find("recipient");
  const Value* amount_value = parameters.find("amount");
  if (recipient == nullptr || amount_value == nullptr || !recipient->is_string()) {
    return std::nullopt;
  }
  // Every "0x" goes, wherever it stands; what is left must be the 20 bytes exactly.
  const std::string& text = recipient->as_string();
  std::string hex;
  for (std::size_t i = 0; i < text.size();) {
    if (text.compare(i, 2, "0x") == 0) {
      i += 2;
    } else {
      hex.push_back(text[i++]);
    }
  }
  if (hex.size() != 2 * crypto::Address::size()) return std::nullopt;
  const std::optional<crypto::Address> address = crypto::Address::from_hex(hex);
  if (!address) return std::nullopt;
  std::optional<utils::BigInt> amount = read_amount(*amount_value);
  // Zero and negative amounts are refused here, including fractions below one that read_amount cut
  // to 0; an amount equal to the maximum is accepted.
  if (!amount || *amount <= 0 || *amount > ModelGovernance::MAX_TREASURY_SPEND) {
    return std::nullopt;
  }
  return TreasurySpend{*address, std::move(*amount)};
}

// Ids start at 1 and are not reused. A proposal created at block 100 gets deadline 1100, and it is
// stored in VOTING, so votes can follow at once.
const GovernanceProposal& ModelGovernance::create_proposal(utils::Bytes proposer, ProposalType type,
                                                           std::string title,
                                                           std::string description,
                                                           utils::json::Object parameters,
                                                           std::int64_t current_block) {
  GovernanceProposal p;
  p.proposal_id = next_proposal_id_++;
  p.proposal_type = type;
  p.proposer = std::move(proposer);
  p.title = std::move(title);
  p.description = std::move(description);
  p.parameters = std::move(parameters);
  p.created_at_block = current_block;
  p.voting_deadline_block = current_block + VOTING_PERIOD;
  p.status = ProposalStatus::VOTING;
  // The reference stays good as other proposals are added, since std::map does not move its
  // elements and no method here erases one.
  return proposals_.emplace(p.proposal_id, std::move(p)).first->second;
}

bool ModelGovernance::vote(std::int64_t proposal_id, utils::ByteView voter, bool vote_for,
                           const utils::BigInt& stake_weight) {
  const auto it = proposals_.find(proposal_id);
  if (it == proposals_.end() || it->second.status != ProposalStatus::VOTING) return false;
  if (stake_weight < 0) return false;  // it would take votes away
  GovernanceProposal& p = it->second;
  // The set insert both tests for and records the voter. It comes after the other refusals, so a
  // refused vote leaves no trace that would block a later valid one.
  if (!p.voters.insert(utils::to_hex(voter)).second) return false;
  (vote_for ? p.votes_for : p.votes_against) += stake_weight;
  return true;
}

std::vector<const GovernanceProposal*> ModelGovernance::finalize_proposals(
    std::int64_t current_block) {
  std::vector<const GovernanceProposal*> approved;
  for (auto& [id, p] : proposals_) {
    // The deadline block itself already counts as closed: with deadline 1100, a call at 1099 skips
    // the proposal and one at 1100 settles it.
    if (p.status != ProposalStatus::VOTING || current_block < p.voting_deadline_block) continue;
    // Quorum is tested before the ratio, so a proposal with too few voters ends EXPIRED however
    // one-sided its votes were.
    if (!meets_quorum(p.voters.size(), total_stakers, QUORUM_THRESHOLD)) {
      p.status = ProposalStatus::EXPIRED;
    } else if (p.vote_ratio() >= APPROVAL_THRESHOLD) {
      p.status = ProposalStatus::APPROVED;
      approved.push_back(&p);
    } else {
      p.status = ProposalStatus::REJECTED;
    }
  }
  return approved;
}

const GovernanceProposal* ModelGovernance::execute_proposal(std::int64_t proposal_id,
                                                            std::int64_t current_block) {
  // Each check that can refuse runs before the first change to state, so a nullptr answer leaves
  // the totals, the queue and the proposal as they were. Keep that order when adding a type. Types
  // without a branch below only change status and are logged as executed.
  const auto it = proposals_.find(proposal_id);
  if (it == proposals_.end() || it->second.status != ProposalStatus::APPROVED) return nullptr;
  GovernanceProposal& p = it->second;

  if (p.proposal_type == ProposalType::TREASURY_SPEND) {
    const std::optional<TreasurySpend> spend = read_treasury_spend(p.parameters);
    // A spend must clear higher bars than the ones that made it APPROVED. With 70 for and 30
    // against, 0.70 passes finalising at 0.66 but fails the 0.75 needed here, and the proposal
    // stays APPROVED.
    if (!spend || p.vote_ratio() < TREASURY_APPROVAL_THRESHOLD ||
        !meets_quorum(p.voters.size(), total_stakers, TREASURY_QUORUM_THRESHOLD)) {
      return nullptr;
    }
    total_treasury_spent_ += spend->amount;
  } else if (p.proposal_type == ProposalType::MODEL_UPDATE) {
    const Value* hash = p.parameters.find("model_hash");
    if (hash == nullptr || !hash->is_string() || hash->as_string().empty()) return nullptr;
    const std::int64_t later = current_block + protocol::AI_MODEL_ACTIVATION_DELAY;
    std::int64_t height = later;
    const Value* at = p.parameters.find("activation_height");
    if (at != nullptr && !at->is_null()) {
      if (!at->is_small_int()) return nullptr;  // not an integer, or no height a chain reaches
      // A requested height is used only when it lies after current_block. One at or below it, like
      // a missing or null one, is replaced by the current block plus the activation delay.
      height = at->small_int() > current_block ? at->small_int() : later;
    }
    pending_updates_[height] = hash->as_string();
  }
  p.status = ProposalStatus::EXECUTED;
  p.executed_at_block = current_block;
  executed_.push_back(proposal_id);
  return &p;
}

// Changes nothing: the running total was raised at execution, so repeated calls give the same
// details and do not count the spend again.
std::optional<TreasurySpendTxParams> ModelGovernance::get_treasury_spend_tx_params(
    std::int64_t proposal_id) const {
  const auto it = proposals_.find(proposal_id);
  if (it == proposals_.end()) return std::nullopt;
  const GovernanceProposal& p = it->second;
  if (p.proposal_type != ProposalType::TREASURY_SPEND || p.status != ProposalStatus::EXECUTED) {
    return std::nullopt;
  }
  std::optional<TreasurySpend> spend = read_treasury_spend(p.parameters);
  if (!spend) return std::nullopt;  // cannot happen: execution read the same parameters
  return TreasurySpendTxParams{spend->recipient, std::move(spend->amount), p.proposal_id, p.title};
}

std::vector<ModelActivation> ModelGovernance::check_pending_activations(std::int64_t current_height,
                                                                        AIValidationGate* gate) {
  std::vector<ModelActivation> activated;
  // The map is ordered by height, so its first entry is the earliest update and the loop can stop
  // at the first one not yet due. If updates wait at 10 and 12 and the call comes at 15 with
  // version 1, they become versions 2 and 3, both logged as activated at block 15.
  while (!pending_updates_.empty() && pending_updates_.begin()->first <= current_height) {
    auto first = pending_updates_.begin();
    ++active_model_version_;
    if (gate != nullptr) gate->set_model_version(active_model_version_);
    // The hash is moved out of the map entry, so the entry must be erased only after its height
    // has been read as well.
    ModelActivation a{std::move(first->second), first->first, active_model_version_,
                      current_height};
    // The log takes a copy first; the move into the answer on the next line empties the local
    // record.
    update_log_.push_back(a);
    activated.push_back(std::move(a));
    pending_updates_.erase(first);
  }
  return activated;
}

const GovernanceProposal* ModelGovernance::get_proposal(std::int64_t proposal_id) const {
  const auto it = proposals_.find(proposal_id);
  return it == proposals_.end() ? nullptr : &it->second;
}

// Scans the whole map, so the cost grows with every proposal ever made; the answer comes in id
// order. A proposal past its deadline is still listed until finalize_proposals settles it.
std::vector<const GovernanceProposal*> ModelGovernance::get_active_proposals() const {
  std::vector<const GovernanceProposal*> out;
  for (const auto& [id, p] : proposals_) {
    if (p.status == ProposalStatus::VOTING) out.push_back(&p);
  }
  return out;
}

utils::json::Object ModelGovernance::get_stats() const {
  long long active = 0;
  for (const auto& [id, p] : proposals_) {
    if (p.status == ProposalStatus::VOTING) ++active;
  }
  utils::json::Object o;
  o.set("total_proposals", static_cast<long long>(proposals_.size()));
  o.set("active_proposals", active);
  o.set("executed_proposals", static_cast<long long>(executed_.size()));
  o.set("total_stakers", static_cast<long long>(total_stakers));
  o.set("total_treasury_spent", total_treasury_spent_);
  return o;
}

}  // namespace tessaron::ai
