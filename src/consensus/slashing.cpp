/*
 * Turns verified double signs and long runs of missed blocks into a stake cut, a jail term and an
 * evidence record, and into a ban once the validator's offence count reaches the limit. Both
 * slashing entry points check their own conditions, then pass a partly filled record to penalize,
 * which acts on the shared registry and fills in the amount, time and jail end. Stake, status and
 * counters live in the registry, while the manager holds the evidence log, the punished
 * (validator, slot) pairs and the early unjail requests. The log and the pairs survive a round
 * trip through JSON.
 */
#include "consensus/slashing.h"

#include <algorithm>
#include <cmath>

#include "consensus/dict_util.h"
#include "consensus/finality.h"
#include "protocol/consensus.h"

namespace tessaron::consensus {

namespace json = utils::json;
using utils::BigInt;
using utils::Bytes;
using utils::ByteView;

namespace {

// These strings are stored in the evidence and written to JSON, and to_dict picks its extra
// members by comparing against them. Changing one would make records saved under the old spelling
// lose those members when written again.
constexpr const char* kDoubleSign = "double_sign";
constexpr const char* kDowntime = "downtime";

// Evidence outlives the call that reports it, and a view does not own its bytes, so the record
// needs its own copy.
Bytes copy(ByteView b) { return Bytes(b.begin(), b.end()); }

// The four-iterator form of std::equal also compares lengths, so a hash that is a prefix of the
// other counts as different and nothing is read past the shorter one.
bool same_bytes(ByteView a, ByteView b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end());
}

}  // namespace

json::Value SlashingEvidence::to_dict() const {
  json::Object o;
  o.set("validator_address", json::Value(validator_address.to_hex()));
  o.set("reason", json::Value(reason));
  o.set("slot", json::Value(static_cast<long long>(slot)));
  o.set("amount_slashed", json::Value(amount_slashed));
  o.set("timestamp", json::Value(timestamp));
  o.set("jail_until", json::Value(jail_until));
  // A record with any other reason gets the common members alone.
  if (reason == kDoubleSign) {
    o.set("block_hash_a", json::Value(utils::to_hex(block_hash_a)));
    o.set("block_hash_b", json::Value(utils::to_hex(block_hash_b)));
    o.set("signature_a", json::Value(utils::to_hex(signature_a)));
    o.set("signature_b", json::Value(utils::to_hex(signature_b)));
  } else if (reason == kDowntime) {
    o.set("missed_blocks", json::Value(static_cast<long long>(missed_blocks)));
  }
  return json::Value(std::move(o));
}

// Reads the optional members whatever the reason says, and leaves the struct's default where one
// is absent. That lets a downtime record load without hashes or signatures.
SlashingEvidence SlashingEvidence::from_dict(const json::Value& obj) {
  SlashingEvidence e;
  e.validator_address = detail::address_member(detail::require_member(obj, "validator_address"));
  e.reason = detail::require_member(obj, "reason").as_string();
  e.slot = detail::require_member(obj, "slot").as_int64();
  if (auto* m = detail::find_member(obj, "amount_slashed")) e.amount_slashed = m->as_bigint();
  if (auto* m = detail::find_member(obj, "timestamp")) e.timestamp = m->as_number();
  if (auto* m = detail::find_member(obj, "block_hash_a")) e.block_hash_a = detail::hex_member(*m);
  if (auto* m = detail::find_member(obj, "block_hash_b")) e.block_hash_b = detail::hex_member(*m);
  if (auto* m = detail::find_member(obj, "signature_a")) e.signature_a = detail::hex_member(*m);
  if (auto* m = detail::find_member(obj, "signature_b")) e.signature_b = detail::hex_member(*m);
  if (auto* m = detail::find_member(obj, "missed_blocks")) e.missed_blocks = m->as_int64();
  if (auto* m = detail::find_member(obj, "jail_until")) e.jail_until = m->as_number();
  return e;
}

json::Value UnjailRequest::to_dict() const {
  json::Array list;
  for (const auto& v : voters) list.emplace_back(v);
  json::Object o;
  o.set("validator", json::Value(validator.to_hex()));
  o.set("deposit", json::Value(deposit));
  o.set("requested_at", json::Value(requested_at));
  o.set("votes_for", json::Value(static_cast<long long>(votes_for)));
  o.set("votes_against", json::Value(static_cast<long long>(votes_against)));
  o.set("voters", json::Value(std::move(list)));
  o.set("status", json::Value(status));
  return json::Value(std::move(o));
}

// Summed from the log on each call, so there is no separate total to keep in step when the log is
// restored.
BigInt SlashingManager::total_slashed() const {
  BigInt sum = 0;
  for (const auto& e : evidence_) sum += e.amount_slashed;
  return sum;
}

double SlashingManager::jail_duration(std::int64_t events) {
  // The power is computed by a left shift, which is right only for base 2.
  static_assert(JAIL_MULTIPLIER_BASE == 2);
  // The clamp keeps the shift within range and caps the term: 3 events give 13824 x 8 = 110592 s,
  // while 12 events are treated as 10 and give 13824 x 1024 = 14155776 s.
  const std::int64_t exponent = std::clamp<std::int64_t>(events, 0, MAX_JAIL_EXPONENT);
  return BASE_JAIL_DURATION * static_cast<double>(std::int64_t{1} << exponent);
}

bool SlashingManager::verify_double_sign_evidence(ByteView validator_pubkey, std::int64_t slot,
                                                  ByteView block_hash_a, ByteView block_hash_b,
                                                  ByteView signature_a,
                                                  ByteView signature_b) noexcept {
  // Two signatures over the same block are no conflict, so equal hashes prove nothing.
  if (same_bytes(block_hash_a, block_hash_b)) return false;
  // A slot outside the attestation message's unsigned range signs nothing.
  if (slot < 0) return false;
  // Both signatures must verify with the same key and slot, each over its own hash; the second is
  // not checked if the first fails.
  return FinalityTracker::verify_attestation_signature(slot, block_hash_a, validator_pubkey,
                                                       signature_a) &&
         FinalityTracker::verify_attestation_signature(slot, block_hash_b, validator_pubkey,
                                                       signature_b);
}

// v is the registry's own record, so it shows each change as it is made.
void SlashingManager::penalize(const Validator& v, SlashingEvidence evidence, double at) {
  // Copied out because the evidence is moved into the log before the ban step, which still needs
  // the address.
  const crypto::Address address = evidence.validator_address;
  BigInt amount = utils::share_of(v.stake, SLASH_FRACTION);
  // The fraction of a very small stake can come out as 0. A stake of at least 1 then still loses 1
  // unit, and an empty stake loses nothing.
  if (amount <= 0) {
    if (v.stake < 1) {
      amount = v.stake;
    } else {
      amount = 1;
    }
  }
  // The log records what the registry reports as taken, not the amount asked for, so the totals
  // follow the stake actually removed.
  const BigInt taken = registry_->slash_stake(address, amount);
  // The event count is read after the stake cut and before the jail call. Moving this line could
  // change the exponent, since v reflects registry updates at once.
  const double until = at + jail_duration(v.slashing_events);
  registry_->jail(address, until);
  evidence.amount_slashed = taken;
  evidence.timestamp = at;
  evidence.jail_until = until;
  evidence_.push_back(std::move(evidence));
  // Runs after the ordinary penalty is logged, so the final offence leaves a record like any other
  // before the remaining stake goes.
  if (v.slashing_events >= MAX_SLASHING_EVENTS) {
    // The confiscation of what is left is no evidence and no part of
    // total_slashed.
    if (v.stake > 0) registry_->slash_stake(address, v.stake);
    registry_->ban(address);
  }
}

bool SlashingManager::slash_double_sign(const crypto::Address& validator_address, std::int64_t slot,
                                        ByteView block_hash_a, ByteView block_hash_b,
                                        ByteView signature_a, ByteView signature_b, double at) {
  if (same_bytes(block_hash_a, block_hash_b)) return false;
  // The key leaves out the hashes, so one validator is punished at most once per slot, even if the
  // pair is reported again in swapped order or with a third block.
  const Offence offence{validator_address, slot};
  if (processed_.count(offence) != 0) return false;
  ValidatorPtr v = registry_->get(validator_address);
  if (!v || v->status == ValidatorStatus::EXITED) return false;
  if (v->pubkey.empty() || signature_a.empty() || signature_b.empty()) return false;
  // The signature checks come last, after the cheap refusals have filtered out repeats, unknown or
  // exited validators and empty input.
  if (!verify_double_sign_evidence(v->pubkey, slot, block_hash_a, block_hash_b, signature_a,
                                   signature_b)) {
    return false;
  }
  SlashingEvidence e;
  e.validator_address = validator_address;
  e.reason = kDoubleSign;
  e.slot = slot;
  e.block_hash_a = copy(block_hash_a);
  e.block_hash_b = copy(block_hash_b);
  e.signature_a = copy(signature_a);
  e.signature_b = copy(signature_b);
  penalize(*v, std::move(e), at);
  // Marked only after the penalty, so refused evidence does not block a valid report for the same
  // slot later. The set answers lookups and the list keeps the order for to_dict, so both must
  // change together.
  processed_.insert(offence);
  processed_order_.push_back(offence);
  return true;
}

// The limit itself counts: 15 missed blocks pass, 16 do not.
bool SlashingManager::should_slash_for_downtime(const Validator& validator) {
  return validator.missed_blocks >= MAX_CONSECUTIVE_MISSED;
}

bool SlashingManager::slash_downtime(const crypto::Address& validator_address, std::int64_t slot,
                                     double at) {
  ValidatorPtr v = registry_->get(validator_address);
  if (!v || v->status == ValidatorStatus::EXITED || !should_slash_for_downtime(*v)) return false;
  SlashingEvidence e;
  e.validator_address = validator_address;
  e.reason = kDowntime;
  e.slot = slot;
  // Saved before the counter is reset below, or the record would show the cleared value.
  e.missed_blocks = v->missed_blocks;
  penalize(*v, std::move(e), at);
  // Downtime has no entry in processed_, so this reset is what stops the same run of missed blocks
  // from being punished again on the next call.
  registry_->reset_missed_blocks(validator_address);
  return true;
}

bool SlashingManager::is_permanently_banned(const crypto::Address& address) const {
  ValidatorPtr v = registry_->get(address);
  // Being EXITED is not enough, since a validator with fewer than three events may have that
  // status without a ban.
  return v && v->status == ValidatorStatus::EXITED && v->slashing_events >= MAX_SLASHING_EVENTS;
}

std::vector<SlashingEvidence> SlashingManager::get_events_for_validator(
    const crypto::Address& address) const {
  std::vector<SlashingEvidence> out;
  for (const auto& e : evidence_) {
    if (e.validator_address == address) out.push_back(e);
  }
  return out;
}

std::vector<SlashingEvidence> SlashingManager::get_recent_events(std::int64_t count) const {
  std::vector<SlashingEvidence> out;
  // Walks the log backwards and stops at whichever ends first, the log or the count, so a count
  // larger than the log returns all of it.
  for (auto it = evidence_.rbegin(); it != evidence_.rend() && count > 0; ++it, --count) {
    out.push_back(*it);
  }
  return out;
}

BigInt SlashingManager::total_slashed_for_validator(const crypto::Address& address) const {
  BigInt sum = 0;
  for (const auto& e : evidence_) {
    if (e.validator_address == address) sum += e.amount_slashed;
  }
  return sum;
}

std::optional<UnjailRequest> SlashingManager::request_early_unjail(
    const crypto::Address& validator_address, const BigInt& deposit, double at) {
  ValidatorPtr v = registry_->get(validator_address);
  if (!v || v->status != ValidatorStatus::JAILED || deposit <= 0) return std::nullopt;
  UnjailRequest r;
  r.validator = validator_address;
  r.deposit = deposit;
  r.requested_at = at;
  // One request is kept per validator. A new one replaces the earlier one, and its votes, voters
  // and status start afresh.
  unjail_requests_[validator_address] = r;
  return r;
}

std::optional<UnjailRequest> SlashingManager::vote_early_unjail(
    const crypto::Address& validator_address, const crypto::Address& voter, bool approve) {
  auto it = unjail_requests_.find(validator_address);
  if (it == unjail_requests_.end()) return std::nullopt;
  // A reference into the map, so the vote and any decision are stored; the caller gets a copy.
  UnjailRequest& r = it->second;
  const std::string voter_hex = voter.to_hex();
  // A decided request takes no more votes, and a voter counts once whichever way the vote went.
  if (r.status != "pending" ||
      std::find(r.voters.begin(), r.voters.end(), voter_hex) != r.voters.end()) {
    return std::nullopt;
  }
  r.voters.push_back(voter_hex);
  (approve ? r.votes_for : r.votes_against) += 1;
  const std::int64_t total = r.votes_for + r.votes_against;
  // Below three votes the request stays pending even if they all agree.
  if (total >= UNJAIL_QUORUM) {
    const double ratio = static_cast<double>(r.votes_for) / static_cast<double>(total);
    if (ratio >= protocol::FINALITY_THRESHOLD) {
      r.status = "approved";
      // The validator may have left the registry since the request was made; the approval is
      // recorded either way.
      if (registry_->contains(validator_address)) registry_->release_from_jail(validator_address);
    } else if (static_cast<double>(r.votes_against) > static_cast<double>(total) / 3.0) {
      r.status = "rejected";
    }
  }
  return r;
}

std::optional<UnjailRequest> SlashingManager::get_unjail_request(
    const crypto::Address& validator_address) const {
  auto it = unjail_requests_.find(validator_address);
  if (it == unjail_requests_.end()) return std::nullopt;
  return it->second;
}

json::Value SlashingManager::to_dict() const {
  json::Array evidence;
  evidence.reserve(evidence_.size());
  for (const auto& e : evidence_) evidence.push_back(e.to_dict());
  json::Array pairs;
  pairs.reserve(processed_order_.size());
  // Written from the list rather than the set, so the output follows the order of punishment
  // instead of address order.
  for (const auto& [address, slot] : processed_order_) {
    json::Object p;
    p.set("address", json::Value(address.to_hex()));
    p.set("slot", json::Value(static_cast<long long>(slot)));
    pairs.push_back(json::Value(std::move(p)));
  }
  json::Object o;
  o.set("evidence", json::Value(std::move(evidence)));
  o.set("processed_double_signs", json::Value(std::move(pairs)));
  return json::Value(std::move(o));
}

SlashingManager SlashingManager::from_dict(const json::Value& obj, ValidatorRegistry& registry) {
  // The manager keeps a pointer to this registry without owning it, so the registry must outlive
  // the result.
  SlashingManager m(registry);
  if (auto* list = detail::find_member(obj, "evidence")) {
    for (const json::Value& item : list->as_array()) {
      // Restoring an entry only refills the log; no stake is cut and nobody is jailed again.
      m.evidence_.push_back(SlashingEvidence::from_dict(item));
    }
  }
  if (auto* list = detail::find_member(obj, "processed_double_signs")) {
    for (const json::Value& item : list->as_array()) {
      Offence offence{detail::address_member(detail::require_member(item, "address")),
                      detail::require_member(item, "slot").as_int64()};
      // A pair listed twice is kept once, so the list and the set hold the same offences.
      if (m.processed_.insert(offence).second) m.processed_order_.push_back(offence);
    }
  }
  return m;
}

}  // namespace tessaron::consensus
