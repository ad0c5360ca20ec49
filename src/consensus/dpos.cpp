/*
 * Runs the delegated proof-of-stake engine: it elects proposers by epoch, records blocks and
 * attestations against slots, and hands fees, penalties and finality to the parts that keep them.
 * The slot clock turns a time into a slot, and the stored election result of that slot's epoch
 * names its proposer. Election, staking, finality and slashing are all built over the one registry
 * of validators. An imported block is first recorded for its slot, then counted for censorship,
 * and last may move the engine into a new epoch. Until an epoch has a stored result, its slots
 * have no proposer and its blocks are not recorded.
 */
#include "consensus/dpos.h"

#include <stdexcept>

#include "consensus/dict_util.h"
#include "crypto/address.h"
#include "protocol/consensus.h"

namespace tessaron::consensus {

namespace json = utils::json;
using utils::BigInt;
using utils::ByteView;

// ---- ConsensusState ----

json::Value ConsensusState::to_dict() const {
  json::Object o;
  o.set("current_epoch", json::Value(static_cast<long long>(current_epoch)));
  o.set("current_slot", json::Value(static_cast<long long>(current_slot)));
  o.set("last_finalized", json::Value(static_cast<long long>(last_finalized)));
  o.set("last_block_hash", json::Value(last_block_hash.to_hex()));
  // A missing election is written as null, which from_dict reads back as no election.
  o.set("election", election ? election->to_dict() : json::Value());
  o.set("epoch_blocks", json::Value(static_cast<long long>(epoch_blocks)));
  o.set("total_blocks", json::Value(static_cast<long long>(total_blocks)));
  return json::Value(std::move(o));
}

// Each member may be absent and then keeps the struct's default; one that is present but malformed
// throws.
ConsensusState ConsensusState::from_dict(const json::Value& obj) {
  ConsensusState s;
  if (auto* m = detail::find_member(obj, "current_epoch")) s.current_epoch = m->as_int64();
  if (auto* m = detail::find_member(obj, "current_slot")) s.current_slot = m->as_int64();
  if (auto* m = detail::find_member(obj, "last_finalized")) s.last_finalized = m->as_int64();
  if (auto* m = detail::find_member(obj, "last_block_hash")) {
    const utils::Bytes b = detail::hex_member(*m);
    auto h = crypto::Hash::from_bytes(b);
    if (!h) throw std::invalid_argument("last_block_hash is not 64 bytes");
    s.last_block_hash = *h;
  }
  if (auto* m = detail::find_member(obj, "election"); m != nullptr && !m->is_null()) {
    s.election = ElectionResult::from_dict(*m);
  }
  if (auto* m = detail::find_member(obj, "epoch_blocks")) s.epoch_blocks = m->as_int64();
  if (auto* m = detail::find_member(obj, "total_blocks")) s.total_blocks = m->as_int64();
  return s;
}

// ---- Engine ----

DPoSConsensus::DPoSConsensus(double genesis_time, const utils::Clock& clock)
    : wall_(&clock),
      slot_clock_(genesis_time, clock),
      registry_(clock),
      election_(registry_),
      staking_(registry_),
      finality_(registry_, clock),
      slashing_(registry_) {}

std::unique_ptr<DPoSConsensus> DPoSConsensus::for_founder(const crypto::PublicKey& founder,
                                                          double genesis_time,
                                                          const utils::Clock& clock) {
  auto engine = std::make_unique<DPoSConsensus>(genesis_time, clock);
  // The founder's genesis balance is 0, so its stake is the minimum.
  const GenesisValidator v{founder, protocol::MIN_STAKE, 0.05, false};
  engine->initialize(std::span<const GenesisValidator>(&v, 1));
  return engine;
}

// Creates the validators and elects for epoch 0. If a step throws, the validators this call added
// are taken out of the registry again and the exception passes on; the state is written only after
// the election has succeeded.
const ElectionResult& DPoSConsensus::initialize(std::span<const GenesisValidator> validators) {
  std::vector<crypto::Address> added;
  try {
    for (const GenesisValidator& g : validators) {
      ValidatorPtr v = staking_.create_validator(g.pubkey, g.stake, g.commission_rate, g.is_nvn, {},
                                                 slot_clock_.genesis_time());
      // Noted only after creation succeeds, so the cleanup never removes a validator whose
      // creation was refused, such as one that was registered before this call.
      added.push_back(*crypto::Address::from_bytes(v->address));
    }
    const ElectionResult& result = election_.run_election(0, ValidatorElection::genesis_seed());
    state_.current_epoch = 0;
    state_.current_slot = 0;
    state_.election = result;
    return result;
  } catch (...) {
    for (const auto& a : added) registry_.remove(a);
    throw;
  }
}

// Works in two phases: first it counts who could be elected, changing nothing, then it releases,
// elects, closes the censorship epoch and updates the state. Releases are judged by the time
// passed in, not by the wall clock; process_block passes the block's timestamp, so importing the
// same block later judges them the same way.
const ElectionResult& DPoSConsensus::on_epoch_boundary(std::int64_t new_epoch,
                                                       const crypto::Hash& last_block_hash,
                                                       double at) {
  const utils::Bytes seed = ValidatorElection::derive_epoch_seed(last_block_hash, new_epoch);

  // Decide before changing anything whether the election can succeed once
  // the due releases are made, so a refusal leaves every status alone.
  std::vector<ValidatorPtr> releases;
  // Due releases with enough stake are counted first, and the scan below only fills the gap. With
  // a minimum of 4 and 2 such releases, it stops after finding 2 more.
  std::size_t eligible = 0;
  for (const ValidatorPtr& v : registry_.jailed_validators()) {
    if (!(at >= v->jailed_until)) continue;  // a NaN time never releases
    releases.push_back(v);
    if (v->total_stake() >= protocol::MIN_STAKE) ++eligible;
  }
  // The others are counted only up to the minimum: a refusal then has
  // counted them all, and a pass over 100,000 records is spared.
  const auto& all = registry_.all_validators();
  for (auto it = all.begin();
       it != all.end() && eligible < static_cast<std::size_t>(protocol::MIN_VALIDATORS); ++it) {
    if ((*it)->is_eligible()) ++eligible;
  }
  // Last point at which a refusal leaves the engine as it was.
  ValidatorElection::require_eligible(eligible);

  // Must come before the election, so that validators released now can be chosen for the new
  // epoch.
  for (const ValidatorPtr& v : releases) registry_.unjail(v->address, at);
  const ElectionResult& result = election_.run_election(new_epoch, seed);
  // Closed only after the election has returned, so a throw there keeps the open epoch's inclusion
  // counts.
  std::vector<crypto::Address> flagged = censorship_.on_epoch_end(new_epoch);

  // Older results keep only what answers still read (seed, proposer order,
  // total stake); their active sets would grow the history by ~1 MB an epoch.
  election_.compact_before(new_epoch - 1);
  state_.current_epoch = new_epoch;
  state_.election = result;
  state_.epoch_blocks = 0;
  state_.last_block_hash = last_block_hash;
  finality_.new_epoch();
  last_flagged_censors_ = std::move(flagged);
  return result;
}

// An explicit slot wins over the time. The lookup uses the slot's own epoch rather than the
// current one, so slots of other epochs are answered too while a result is stored for them. Empty
// means that the epoch has no result or that its order lacks this position.
std::optional<crypto::Address> DPoSConsensus::get_proposer(std::optional<std::int64_t> slot,
                                                           std::optional<double> ts) const {
  const std::int64_t s = slot ? *slot : slot_clock_.slot_at_time(ts);
  const ElectionResult* r = election_.get_result(SlotClock::slot_to_epoch(s));
  if (r == nullptr) return std::nullopt;
  auto it = r->proposer_order.find(SlotClock::slot_in_epoch(s));
  if (it == r->proposer_order.end()) return std::nullopt;
  return crypto::Address::from_bytes(it->second);
}

bool DPoSConsensus::is_my_slot(const crypto::Address& my_address, std::optional<std::int64_t> slot,
                               std::optional<double> ts) const {
  auto p = get_proposer(slot, ts);
  return p && *p == my_address;
}

// Null has two causes: the slot has no proposer, or the elected one is no longer in the registry.
ValidatorPtr DPoSConsensus::get_proposer_validator(std::optional<std::int64_t> slot,
                                                   std::optional<double> ts) const {
  auto p = get_proposer(slot, ts);
  return p ? registry_.get(*p) : nullptr;
}

// The key is reduced to its address and compared with the elected one; for a slot without a
// proposer the answer is false whatever the key.
bool DPoSConsensus::validate_block_proposer(std::int64_t slot, ByteView proposer_pubkey) const {
  auto p = get_proposer(slot);
  return p && *p == crypto::address_from_pubkey(proposer_pubkey);
}

// Does nothing when the epoch already has a result, so a later call with a different head hash
// can't replace it. It only elects: jailed validators, censorship counts and the current epoch are
// left for on_epoch_boundary.
void DPoSConsensus::ensure_epoch_election(std::int64_t slot, const crypto::Hash& head_hash) {
  const std::int64_t epoch = SlotClock::slot_to_epoch(slot);
  if (election_.get_result(epoch) != nullptr) return;
  election_.run_election(epoch, ValidatorElection::derive_epoch_seed(head_hash, epoch));
}

// The checks all come before the first change, so false means that nothing was recorded.
bool DPoSConsensus::on_block_proposed(std::int64_t slot, const crypto::Address& proposer_address,
                                      const crypto::Hash& block_hash, double timestamp) {
  auto expected = get_proposer(slot);
  if (!expected || *expected != proposer_address) return false;
  if (!slot_clock_.is_within_slot_window(slot, timestamp)) return false;
  // Needed besides the election check, because a stored result can still name a validator that has
  // since left the registry.
  if (!registry_.contains(proposer_address)) return false;
  registry_.record_proposed_block(proposer_address, timestamp);
  state_.current_slot = slot;
  state_.last_block_hash = block_hash;
  state_.epoch_blocks += 1;
  state_.total_blocks += 1;
  finality_.register_block(slot, block_hash, proposer_address, timestamp);
  refresh_last_finalized();
  return true;
}

// Returns the slot's proposer whether or not a penalty followed; empty means no proposer was known
// and nothing was recorded. Without a given time the penalty is dated at the slot's end, which
// does not depend on when the miss is noticed.
std::optional<crypto::Address> DPoSConsensus::on_block_missed(std::int64_t slot,
                                                              std::optional<double> at) {
  auto proposer = get_proposer(slot);
  if (!proposer) return std::nullopt;
  // Recorded before the downtime test, so that the test sees this miss as well.
  registry_.record_missed_block(*proposer);
  ValidatorPtr v = registry_.get(*proposer);
  if (v && SlashingManager::should_slash_for_downtime(*v)) {
    slashing_.slash_downtime(*proposer, slot, at ? *at : slot_clock_.slot_end_time(slot));
  }
  return proposer;
}

bool DPoSConsensus::submit_attestation(std::int64_t slot, ByteView block_hash,
                                       const crypto::Address& validator_address,
                                       ByteView signature) {
  // Activity is judged in the slot's epoch, not the current one. An attestation for the last slot
  // of epoch 9 that arrives in epoch 10 is still held against epoch 9, which on_epoch_boundary
  // leaves out of its compaction for that reader.
  if (!election_.is_validator_active(validator_address, SlotClock::slot_to_epoch(slot))) {
    return false;
  }
  // Stamped with the local time of receipt, unlike blocks, which carry their own timestamp.
  if (!finality_.add_attestation(slot, block_hash, validator_address, signature, wall_->wall())) {
    return false;
  }
  refresh_last_finalized();
  return true;
}

bool DPoSConsensus::is_finalized(std::int64_t slot, ByteView block_hash) const {
  return finality_.is_finalized(slot, block_hash);
}

// As for a missed block, the default time is the slot's end, so the same report gets the same date
// however late it arrives.
bool DPoSConsensus::report_double_sign(const crypto::Address& validator_address,
                                       ByteView block_hash_a, ByteView block_hash_b,
                                       std::int64_t slot, ByteView signature_a,
                                       ByteView signature_b, std::optional<double> at) {
  return slashing_.slash_double_sign(validator_address, slot, block_hash_a, block_hash_b,
                                     signature_a, signature_b,
                                     at ? *at : slot_clock_.slot_end_time(slot));
}

// The two shares take different paths: the proposer's is deposited with staking here, while the
// NVN share is only returned as a list for the caller to pay. An empty list therefore doesn't mean
// that nothing happened, and a second call for the same block would deposit again.
std::vector<std::pair<crypto::Address, BigInt>> DPoSConsensus::distribute_block_fees(
    const crypto::Address& proposer_address, const BigInt& total_fees) {
  std::vector<std::pair<crypto::Address, BigInt>> payouts;
  const BigInt validator_share = utils::share_of(total_fees, protocol::FEE_VALIDATOR_SHARE);
  const BigInt nvn_share = utils::share_of(total_fees, protocol::FEE_NVN_SHARE);
  if (validator_share > 0) staking_.deposit_reward(proposer_address, validator_share);
  if (nvn_share <= 0) return payouts;
  const std::vector<ValidatorPtr> nvns = registry_.nvn_validators();
  if (nvns.empty()) return payouts;
  // Whole-number division: a share of 100 among 3 nodes gives 33 each, and the remaining 1 appears
  // in no payout. A share of 2 among 3 gives 0, and the next line then returns no payouts instead
  // of zero entries.
  const BigInt per_node = nvn_share / nvns.size();
  if (per_node <= 0) return payouts;
  payouts.reserve(nvns.size());
  for (const ValidatorPtr& v : nvns) {
    payouts.emplace_back(*crypto::Address::from_bytes(v->address), per_node);
  }
  return payouts;
}

// Only a later epoch counts, so a time in the current or an earlier one gives false. Epochs may be
// skipped: at epoch 3, a time in epoch 7 gives {true, 7}, and process_block moves there in one
// step.
std::pair<bool, std::int64_t> DPoSConsensus::needs_epoch_transition(
    std::optional<double> ts) const {
  const std::int64_t epoch = slot_clock_.epoch_at_time(ts);
  return {epoch > state_.current_epoch, epoch};
}

BlockOutcome DPoSConsensus::process_block(const ImportedBlock& block) {
  BlockOutcome out;
  // Runs before any transition. The first block of a new epoch is therefore recorded only if that
  // epoch already has a result, for instance from ensure_epoch_election. The steps below run
  // whatever this answers.
  out.registered = on_block_proposed(block.slot, block.proposer, block.hash, block.timestamp);
  // A block without transfers is not reported, so it has no effect on its proposer's inclusion
  // rate.
  if (block.transfers > 0) {
    censorship_.on_block_produced(block.proposer, block.transfers, block.transfers);
  }
  auto [needed, epoch] = needs_epoch_transition(block.timestamp);
  if (needed) {
    // This block's hash seeds the new epoch's election.
    on_epoch_boundary(epoch, block.hash, block.timestamp);
    out.new_epoch = epoch;
    out.flagged_censors = last_flagged_censors_;
  }
  return out;
}

// The clock is read once, so epoch, slot and proposer in the answer belong together. The epoch
// comes from the clock and can be ahead of the stored state until a block brings the transition.
json::Value DPoSConsensus::get_status() const {
  const SlotInfo now = slot_clock_.current_slot();
  auto proposer = get_proposer(now.slot);
  json::Object o;
  o.set("epoch", json::Value(static_cast<long long>(now.epoch)));
  o.set("slot", json::Value(static_cast<long long>(now.slot)));
  o.set("slot_in_epoch", json::Value(static_cast<long long>(now.slot_in_epoch)));
  o.set("proposer", json::Value(proposer ? "0x" + proposer->to_hex() : std::string("unknown")));
  o.set("active_validators",
        json::Value(static_cast<unsigned long long>(registry_.active_count())));
  o.set("total_validators", json::Value(static_cast<unsigned long long>(registry_.total_count())));
  o.set("last_finalized_slot", json::Value(static_cast<long long>(state_.last_finalized)));
  o.set("total_blocks", json::Value(static_cast<long long>(state_.total_blocks)));
  o.set("epoch_blocks", json::Value(static_cast<long long>(state_.epoch_blocks)));
  o.set("censorship", censorship_.get_stats());
  return json::Value(std::move(o));
}

// The censorship records and the last flagged list are not written, so a restored engine starts
// with no inclusion history.
json::Value DPoSConsensus::to_dict() const {
  json::Object o;
  o.set("genesis_time", json::Value(slot_clock_.genesis_time()));
  o.set("state", state_.to_dict());
  o.set("registry", registry_.to_dict());
  o.set("election", election_.to_dict());
  o.set("staking", staking_.to_dict());
  o.set("finality", finality_.to_dict());
  o.set("slashing", slashing_.to_dict());
  o.set("attestation", attestation_tracker_.to_dict());
  return json::Value(std::move(o));
}

std::unique_ptr<DPoSConsensus> DPoSConsensus::from_dict(const json::Value& obj,
                                                        const utils::Clock& clock) {
  auto e = std::make_unique<DPoSConsensus>(detail::require_member(obj, "genesis_time").as_number(),
                                           clock);
  // Built first so that a refusal anywhere leaves nothing half restored.
  ConsensusState state = ConsensusState::from_dict(detail::require_member(obj, "state"));
  // The registry comes first because the parts below are rebuilt over it. It is assigned into the
  // engine's own member, so what they refer to is the registry the engine goes on using.
  e->registry_ = ValidatorRegistry::from_dict(detail::require_member(obj, "registry"), clock);
  e->election_ =
      ValidatorElection::from_dict(detail::require_member(obj, "election"), e->registry_);
  e->staking_ = StakingManager::from_dict(detail::require_member(obj, "staking"), e->registry_);
  e->finality_ =
      FinalityTracker::from_dict(detail::require_member(obj, "finality"), e->registry_, clock);
  e->slashing_ = SlashingManager::from_dict(detail::require_member(obj, "slashing"), e->registry_);
  // Optional, unlike the members above: without it the tracker stays as constructed.
  if (auto* m = detail::find_member(obj, "attestation")) {
    e->attestation_tracker_ = AttestationTracker::from_dict(*m);
  }
  e->state_ = std::move(state);
  return e;
}

}  // namespace tessaron::consensus
