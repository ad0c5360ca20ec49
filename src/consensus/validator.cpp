/*
 * Keeps the set of validators for a consensus engine: it registers them, changes their status and
 * stake, ranks them for election and turns them into JSON and back. A record enters through
 * insert, which files it by address, by public key, in the ordered list and under a sequence
 * number. Later changes of status or stake look the record up with must_get and run inside change,
 * which takes it out of the running totals first and puts it back afterwards. The totals hold only
 * while that order is kept; complete_exit and the block counters write directly because tally
 * counts nothing they touch.
 */
#include "consensus/validator.h"

#include <algorithm>
#include <cmath>
#include <functional>
#include <stdexcept>
#include <unordered_set>

#include "consensus/dict_util.h"
#include "crypto/address.h"
#include "protocol/consensus.h"

namespace tessaron::consensus {

namespace json = utils::json;
using utils::BigInt;
using utils::Bytes;
using utils::ByteView;

std::string_view status_name(ValidatorStatus s) {
  switch (s) {
    case ValidatorStatus::PENDING:
      return "PENDING";
    case ValidatorStatus::ACTIVE:
      return "ACTIVE";
    case ValidatorStatus::JAILED:
      return "JAILED";
    case ValidatorStatus::EXITING:
      return "EXITING";
    case ValidatorStatus::EXITED:
      return "EXITED";
  }
  // Reached only by a value outside the enumerators, such as one cast from an integer.
  return "UNKNOWN";
}

// Compares against status_name itself, so both directions share one table of names. The match is
// exact, and "UNKNOWN" is refused.
ValidatorStatus status_from_name(std::string_view name) {
  for (ValidatorStatus s :
       {ValidatorStatus::PENDING, ValidatorStatus::ACTIVE, ValidatorStatus::JAILED,
        ValidatorStatus::EXITING, ValidatorStatus::EXITED}) {
    if (status_name(s) == name) return s;
  }
  throw std::out_of_range("Unknown validator status: " + std::string(name.substr(0, 40)));
}

// PENDING counts as well as ACTIVE, so a validator outside the current set can still be elected.
// Delegated stake helps reach the minimum here, while register_validator tests own stake alone.
bool Validator::is_eligible() const {
  return (status == ValidatorStatus::PENDING || status == ValidatorStatus::ACTIVE) &&
         total_stake() >= protocol::MIN_STAKE;
}

std::string Validator::address_hex() const { return detail::hex0x(address); }

double Validator::uptime() const {
  // Uses the lifetime total_missed, not missed_blocks, which goes back to 0 with each proposal.
  // With 3 proposed and 1 missed the result is 0.75; with no history it is 1.0, which also avoids
  // dividing by zero.
  std::int64_t total = proposed_blocks + total_missed;
  if (total == 0) return 1.0;
  return static_cast<double>(proposed_blocks) / static_cast<double>(total);
}

json::Value Validator::to_dict() const {
  json::Object o;
  o.set("address", json::Value(utils::to_hex(address)));
  o.set("pubkey", json::Value(utils::to_hex(pubkey)));
  o.set("stake", json::Value(stake));
  o.set("delegated_stake", json::Value(delegated_stake));
  o.set("commission_rate", json::Value(commission_rate));
  // The status is saved by name, so saved records do not depend on the enumerators' numbers.
  o.set("status", json::Value(std::string(status_name(status))));
  o.set("is_nvn", json::Value(is_nvn));
  o.set("jailed_until", json::Value(jailed_until));
  o.set("missed_blocks", json::Value(static_cast<long long>(missed_blocks)));
  o.set("total_missed", json::Value(static_cast<long long>(total_missed)));
  o.set("proposed_blocks", json::Value(static_cast<long long>(proposed_blocks)));
  o.set("registered_at", json::Value(registered_at));
  o.set("last_proposed_at", json::Value(last_proposed_at));
  o.set("slashing_events", json::Value(static_cast<long long>(slashing_events)));
  o.set("extra_data", json::Value(utils::to_hex(extra_data)));
  return json::Value(std::move(o));
}

// An absent optional member keeps the initialiser from the struct, for instance 0.05 for
// commission_rate. A new field needs a line here and in to_dict, or it is lost on a save and
// restore.
Validator Validator::from_dict(const json::Value& obj) {
  Validator v;
  v.address = detail::hex_member(detail::require_member(obj, "address"));
  v.pubkey = detail::hex_member(detail::require_member(obj, "pubkey"));
  if (auto* m = detail::find_member(obj, "stake")) v.stake = m->as_bigint();
  if (auto* m = detail::find_member(obj, "delegated_stake")) v.delegated_stake = m->as_bigint();
  if (auto* m = detail::find_member(obj, "commission_rate")) v.commission_rate = m->as_number();
  if (auto* m = detail::find_member(obj, "status")) v.status = status_from_name(m->as_string());
  if (auto* m = detail::find_member(obj, "is_nvn")) v.is_nvn = m->as_bool();
  if (auto* m = detail::find_member(obj, "jailed_until")) v.jailed_until = m->as_number();
  if (auto* m = detail::find_member(obj, "missed_blocks")) v.missed_blocks = m->as_int64();
  if (auto* m = detail::find_member(obj, "total_missed")) v.total_missed = m->as_int64();
  if (auto* m = detail::find_member(obj, "proposed_blocks")) v.proposed_blocks = m->as_int64();
  if (auto* m = detail::find_member(obj, "registered_at")) v.registered_at = m->as_number();
  if (auto* m = detail::find_member(obj, "last_proposed_at")) v.last_proposed_at = m->as_number();
  if (auto* m = detail::find_member(obj, "slashing_events")) v.slashing_events = m->as_int64();
  if (auto* m = detail::find_member(obj, "extra_data")) v.extra_data = detail::hex_member(*m);
  return v;
}

// Hashes the address alone to agree with operator==: two records with one address but different
// stakes compare equal, so they must hash alike.
std::size_t ValidatorHash::operator()(const Validator& v) const {
  return std::hash<std::string_view>()(
      std::string_view(reinterpret_cast<const char*>(v.address.data()), v.address.size()));
}

// The clock is held as a pointer because a reference member would rule out the defaulted move
// assignment.
ValidatorRegistry::ValidatorRegistry(const utils::Clock& clock) : clock_(&clock) {}

// Counts a record by its present status: JAILED goes to the jailed list, ACTIVE to the count,
// stake and NVN list, and the other statuses nowhere. Removal must therefore see the same status,
// stake and is_nvn as the earlier addition did.
void ValidatorRegistry::tally(const Validator& v, int sign) {
  if (v.is_jailed()) {
    if (sign > 0) {
      // Needs the address slot and the sequence number to be filled already. The old sequence
      // number puts a returning record back at its registration place.
      jailed_.emplace(seq_.at(&v), *by_address_.find(v.address));
    } else {
      jailed_.erase(seq_.at(&v));
    }
    return;
  }
  if (!v.is_active()) return;
  if (sign > 0) {
    active_count_ += 1;
    active_stake_ += v.total_stake();
    if (v.is_nvn) active_nvns_.emplace(seq_.at(&v), *by_address_.find(v.address));
  } else {
    active_count_ -= 1;
    active_stake_ -= v.total_stake();
    if (v.is_nvn) active_nvns_.erase(seq_.at(&v));
  }
}

// Moves a record's share of the totals from its old state to its new one. If an ACTIVE validator
// with a total of 100 gains 50, active_stake_ falls by 100 and then rises by 150, and the count
// ends unchanged. The function passed in must not alter the address or call change on the same
// record, which would subtract it twice.
template <class F>
void ValidatorRegistry::change(Validator& v, F&& f) {
  tally(v, -1);
  try {
    f(v);
  } catch (...) {
    // The record goes back in with whatever state the failed change left, so the totals still
    // match it.
    tally(v, +1);
    throw;
  }
  tally(v, +1);
}

ValidatorPtr ValidatorRegistry::register_validator(ByteView pubkey, const BigInt& stake,
                                                   double commission_rate, bool is_nvn,
                                                   ByteView extra_data,
                                                   std::optional<double> registered_at) {
  if (stake < protocol::MIN_STAKE) {
    throw std::invalid_argument("Insufficient stake: " + utils::to_string(stake) +
                                " < MIN_STAKE (" + utils::to_string(protocol::MIN_STAKE) + ")");
  }
  // The cap counts every record held, EXITED ones included, until remove takes them out.
  if (order_.size() >= static_cast<std::size_t>(protocol::MAX_VALIDATORS_HARD_CAP)) {
    throw std::invalid_argument("Validator hard cap reached: " +
                                std::to_string(protocol::MAX_VALIDATORS_HARD_CAP));
  }
  const crypto::Address address = crypto::address_from_pubkey(pubkey);
  if (by_address_.contains(address)) {
    throw std::invalid_argument("Validator already registered: " + detail::hex0x(address));
  }
  // Written as a negated range test so that NaN, for which both comparisons are false, is refused
  // too.
  if (!(commission_rate >= 0.0 && commission_rate <= 1.0)) {
    throw std::invalid_argument("Commission rate must be between 0.0 and 1.0, got " +
                                detail::double_repr(commission_rate));
  }
  auto v = std::make_shared<Validator>();
  v->address = address.to_bytes();
  v->pubkey.assign(pubkey.begin(), pubkey.end());
  v->stake = stake;
  v->commission_rate = commission_rate;
  v->status = ValidatorStatus::PENDING;
  v->is_nvn = is_nvn;
  v->registered_at = registered_at ? *registered_at : clock_->wall();
  v->extra_data.assign(extra_data.begin(), extra_data.end());
  insert(v);
  return v;
}

// Files a record in all indexes. Restoring A, B and then a second A leaves the order A, B, with
// the second A holding sequence number 0 and next_seq_ at 2.
void ValidatorRegistry::insert(std::shared_ptr<Validator> v) {
  auto [slot, fresh] = by_address_.try_emplace(v->address);
  if (fresh) {
    seq_[v.get()] = next_seq_++;
    order_.push_back(v);
  } else {
    // Only a restored list can repeat an address: the later record replaces the
    // earlier one in its place.
    const Validator* old = slot.get();
    // The old record must leave the totals while its sequence number still exists, and its key
    // must be unindexed while the slot still keeps the record alive.
    tally(*old, -1);
    seq_[v.get()] = seq_.at(old);
    seq_.erase(old);
    by_pubkey_.erase(old->pubkey);
    std::replace(order_.begin(), order_.end(), slot, ValidatorPtr(v));
  }
  // The slot is filled before tally, which copies the shared pointer out of this map into the NVN
  // or jailed list.
  slot = v;
  by_pubkey_.try_emplace(v->pubkey).first = v;
  tally(*v, +1);
}

ValidatorPtr ValidatorRegistry::get(ByteView address) const {
  const ValidatorPtr* v = by_address_.find(address);
  return v == nullptr ? nullptr : *v;
}

const Validator* ValidatorRegistry::find(ByteView address) const {
  const ValidatorPtr* v = by_address_.find(address);
  return v == nullptr ? nullptr : v->get();
}

ValidatorPtr ValidatorRegistry::get_by_pubkey(ByteView pubkey) const {
  const ValidatorPtr* v = by_pubkey_.find(pubkey);
  return v == nullptr ? nullptr : *v;
}

bool ValidatorRegistry::contains(ByteView address) const { return by_address_.contains(address); }

std::vector<ValidatorPtr> ValidatorRegistry::active_validators() const {
  std::vector<ValidatorPtr> out;
  for (const auto& v : order_) {
    if (v->is_active()) out.push_back(v);
  }
  return out;
}

std::vector<ValidatorPtr> ValidatorRegistry::eligible_validators() const {
  std::vector<ValidatorPtr> out;
  for (const auto& v : order_) {
    if (v->is_eligible()) out.push_back(v);
  }
  return out;
}

// Holds ACTIVE NVNs only. The map is keyed by sequence number, so walking it gives registration
// order without a pass over all records.
std::vector<ValidatorPtr> ValidatorRegistry::nvn_validators() const {
  std::vector<ValidatorPtr> out;
  out.reserve(active_nvns_.size());
  for (const auto& [seq, v] : active_nvns_) out.push_back(v);
  return out;
}

// Returns a copy, so a caller can release validators while looping over it even though each
// release erases from jailed_.
std::vector<ValidatorPtr> ValidatorRegistry::jailed_validators() const {
  std::vector<ValidatorPtr> out;
  out.reserve(jailed_.size());
  for (const auto& [seq, v] : jailed_) out.push_back(v);
  return out;
}

std::vector<ValidatorPtr> ValidatorRegistry::ranked_by_stake(bool eligible_only) const {
  // Keeps each total beside its record so that the sum is worked out once, not at every
  // comparison.
  struct Entry {
    BigInt total;
    ValidatorPtr v;
  };
  std::vector<Entry> entries;
  entries.reserve(order_.size());
  for (const auto& v : order_) {
    if (!eligible_only || v->is_eligible()) entries.push_back({v->total_stake(), v});
  }
  // Totals of 500 registered at 20, 500 at 10 and 700 at 30 come out as 700, then the 500 from 10,
  // then the 500 from 20. Equal stake and time fall back to registration order, because the sort
  // is stable and starts from order_.
  std::stable_sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) {
    if (a.total != b.total) return a.total > b.total;
    // A NaN time (only a restored record can carry one) sorts last, keeping
    // the order strict and weak.
    double ta = a.v->registered_at, tb = b.v->registered_at;
    if (std::isnan(ta)) return false;
    if (std::isnan(tb)) return true;
    return ta < tb;
  });
  std::vector<ValidatorPtr> out;
  out.reserve(entries.size());
  for (auto& e : entries) out.push_back(std::move(e.v));
  return out;
}

std::vector<ValidatorPtr> ValidatorRegistry::top_validators(std::size_t count) const {
  std::vector<ValidatorPtr> ranked = ranked_by_stake(true);
  // Without this test, resize would pad a short list with null pointers.
  if (ranked.size() > count) ranked.resize(count);
  return ranked;
}

Validator& ValidatorRegistry::must_get(ByteView address) const {
  const ValidatorPtr* v = by_address_.find(address);
  if (v == nullptr) throw std::out_of_range("Validator not found: " + detail::hex0x(address));
  return writable(*v);
}

void ValidatorRegistry::activate(ByteView address) {
  change(must_get(address), [](Validator& v) { v.status = ValidatorStatus::ACTIVE; });
}

void ValidatorRegistry::deactivate(ByteView address) {
  change(must_get(address), [](Validator& v) {
    // Other statuses stay as they are, so this cannot bring back a JAILED or EXITED validator.
    if (v.status == ValidatorStatus::ACTIVE) v.status = ValidatorStatus::PENDING;
  });
}

void ValidatorRegistry::jail(ByteView address, double until) {
  change(must_get(address), [&](Validator& v) {
    v.status = ValidatorStatus::JAILED;
    v.jailed_until = until;
  });
}

bool ValidatorRegistry::unjail(ByteView address, std::optional<double> now) {
  Validator& v = must_get(address);
  if (v.status != ValidatorStatus::JAILED) return false;
  double t = now ? *now : clock_->wall();
  // The end time itself is enough: with jailed_until 100, a call at 99 fails and one at 100
  // succeeds.
  if (t < v.jailed_until) return false;
  // Release leads to PENDING, so the validator waits for set_elected or activate to become ACTIVE.
  // The current run of misses is cleared, but total_missed stays and still lowers uptime.
  change(v, [](Validator& r) {
    r.status = ValidatorStatus::PENDING;
    r.jailed_until = 0.0;
    r.missed_blocks = 0;
  });
  return true;
}

// The status is tested before anything is written, so a refusal changes nothing. An ACTIVE
// validator leaves the active totals here, although its stake stays on the record until
// complete_exit.
void ValidatorRegistry::begin_exit(ByteView address) {
  Validator& v = must_get(address);
  if (v.status != ValidatorStatus::ACTIVE && v.status != ValidatorStatus::PENDING) {
    throw std::invalid_argument("Validator " + v.address_hex() + " cannot exit from status " +
                                std::string(status_name(v.status)));
  }
  change(v, [](Validator& r) { r.status = ValidatorStatus::EXITING; });
}

BigInt ValidatorRegistry::complete_exit(ByteView address) {
  Validator& v = must_get(address);
  if (v.status != ValidatorStatus::EXITING) {
    throw std::invalid_argument("Validator " + v.address_hex() + " is not in EXITING status");
  }
  // Copied before the stake is zeroed. Delegated stake is not part of the refund and stays on the
  // record.
  BigInt refund = v.stake;
  v.stake = 0;  // an EXITING record is outside the totals
  v.status = ValidatorStatus::EXITED;
  return refund;
}

bool ValidatorRegistry::release_from_jail(ByteView address) {
  Validator& v = must_get(address);
  if (v.status != ValidatorStatus::JAILED) return false;
  change(v, [](Validator& r) {
    r.status = ValidatorStatus::PENDING;
    r.jailed_until = 0.0;
    r.missed_blocks = 0;
  });
  return true;
}

// The record and its stake are kept, and while the record is held register_validator refuses the
// same key as already registered.
void ValidatorRegistry::ban(ByteView address) {
  change(must_get(address), [](Validator& v) { v.status = ValidatorStatus::EXITED; });
}

void ValidatorRegistry::reset_missed_blocks(ByteView address) {
  // No change wrapper is needed, since tally does not read this counter.
  must_get(address).missed_blocks = 0;
}

// Matches by pointer, so the list must hold this registry's own records, such as those from
// top_validators. With A and B active and B and C elected, A becomes PENDING, B is left alone and
// C becomes ACTIVE.
void ValidatorRegistry::set_elected(const std::vector<ValidatorPtr>& elected) {
  std::unordered_set<const Validator*> chosen;
  chosen.reserve(elected.size());
  for (const auto& v : elected) chosen.insert(v.get());
  for (const auto& v : order_) {
    if (chosen.count(v.get()) != 0) {
      if (!v->is_active())
        change(writable(v), [](Validator& r) { r.status = ValidatorStatus::ACTIVE; });
    } else if (v->is_active()) {
      change(writable(v), [](Validator& r) { r.status = ValidatorStatus::PENDING; });
    }
  }
}

ValidatorPtr ValidatorRegistry::remove(ByteView address) {
  const ValidatorPtr* found = by_address_.find(address);
  if (found == nullptr) return nullptr;
  // This copy keeps the record alive while the indexes drop it; the pointer found above leads into
  // a map entry that is about to be erased.
  ValidatorPtr v = *found;
  // Must come before the sequence number is erased, because tally looks it up.
  tally(*v, -1);
  seq_.erase(v.get());
  by_address_.erase(address);
  by_pubkey_.erase(v->pubkey);
  order_.erase(std::find(order_.begin(), order_.end(), v));
  return v;
}

// A proposal ends the run of misses but not the lifetime total. Two misses followed by a proposal
// leave missed_blocks 0, total_missed 2 and an uptime of one third.
void ValidatorRegistry::record_proposed_block(ByteView address, double timestamp) {
  Validator& v = must_get(address);
  v.proposed_blocks += 1;
  v.missed_blocks = 0;
  v.last_proposed_at = timestamp;
}

void ValidatorRegistry::record_missed_block(ByteView address) {
  Validator& v = must_get(address);
  v.missed_blocks += 1;
  v.total_missed += 1;
}

void ValidatorRegistry::add_stake(ByteView address, const BigInt& amount) {
  change(must_get(address), [&](Validator& v) { v.stake += amount; });
}

// Takes from own stake only and stops at what is there: slashing 150 from 100 takes 100 and
// returns 100. The event is counted even when nothing was left to take.
BigInt ValidatorRegistry::slash_stake(ByteView address, const BigInt& amount) {
  BigInt taken = 0;
  change(must_get(address), [&](Validator& v) {
    taken = amount < v.stake ? amount : v.stake;
    v.stake -= taken;
    v.slashing_events += 1;
  });
  return taken;
}

BigInt ValidatorRegistry::withdraw_stake(ByteView address, const BigInt& amount) {
  BigInt taken = 0;
  change(must_get(address), [&](Validator& v) {
    // A negative amount takes nothing; without this case the subtraction would raise the stake.
    taken = amount < 0 ? BigInt(0) : (amount < v.stake ? amount : v.stake);
    v.stake -= taken;
  });
  return taken;
}

void ValidatorRegistry::add_delegation(ByteView address, const BigInt& amount) {
  change(must_get(address), [&](Validator& v) { v.delegated_stake += amount; });
}

// Capped at the delegated stake, so the caller must use the returned amount, which can be smaller
// than the one asked for.
BigInt ValidatorRegistry::remove_delegation(ByteView address, const BigInt& amount) {
  BigInt taken = 0;
  change(must_get(address), [&](Validator& v) {
    taken = amount < v.delegated_stake ? amount : v.delegated_stake;
    v.delegated_stake -= taken;
  });
  return taken;
}

// Saves neither the totals nor the sequence numbers; list order is what carries registration
// order.
json::Value ValidatorRegistry::to_dict() const {
  json::Array list;
  list.reserve(order_.size());
  for (const auto& v : order_) list.push_back(v->to_dict());
  json::Object o;
  o.set("validators", json::Value(std::move(list)));
  return json::Value(std::move(o));
}

// Each insert rebuilds the indexes and totals and hands out new sequence numbers from 0, so gaps
// left by removals close up while the order stays. Without a "validators" member the registry is
// empty.
ValidatorRegistry ValidatorRegistry::from_dict(const json::Value& obj, const utils::Clock& clock) {
  ValidatorRegistry reg(clock);
  if (const json::Value* list = detail::find_member(obj, "validators")) {
    for (const json::Value& item : list->as_array()) {
      reg.insert(std::make_shared<Validator>(Validator::from_dict(item)));
    }
  }
  return reg;
}

}  // namespace tessaron::consensus
