/*
 * Keeps the delegations, pending unbondings and reward pools that sit on top of a shared validator
 * registry. Delegating adds stake to the registry and to a record per delegator and validator;
 * undelegating takes it from both and queues an entry that complete_unbonding releases once its
 * time has come. Rewards gather in a pool per validator until distribute_rewards splits it by
 * stake. delegations_ owns the records, while by_validator_ and by_delegator_ point into it, so
 * insert_delegation and erase_delegation must keep the three in step. An optional store holds the
 * state between runs, but only when load_from_db and save_to_db or close_db are called.
 */
#include "consensus/staking.h"

#include <stdexcept>

#include "consensus/delegation_store.h"
#include "consensus/dict_util.h"
#include "utils/logging.h"

namespace tessaron::consensus {

namespace json = utils::json;
using utils::BigInt;

namespace {

utils::Logger& staking_log() { return utils::get_logger("consensus.staking"); }

}  // namespace

// Addresses are written without the "0x" prefix that delegator_hex and validator_hex add.
json::Value Delegation::to_dict() const {
  json::Object o;
  o.set("delegator", json::Value(delegator.to_hex()));
  o.set("validator_address", json::Value(validator_address.to_hex()));
  o.set("amount", json::Value(amount));
  o.set("created_at", json::Value(created_at));
  o.set("last_reward_epoch", json::Value(static_cast<long long>(last_reward_epoch)));
  return json::Value(std::move(o));
}

// Members that are absent leave the struct's own defaults in place, while a missing address is an
// error.
Delegation Delegation::from_dict(const json::Value& obj) {
  Delegation d;
  d.delegator = detail::address_member(detail::require_member(obj, "delegator"));
  d.validator_address = detail::address_member(detail::require_member(obj, "validator_address"));
  if (auto* m = detail::find_member(obj, "amount")) d.amount = m->as_bigint();
  if (auto* m = detail::find_member(obj, "created_at")) d.created_at = m->as_number();
  if (auto* m = detail::find_member(obj, "last_reward_epoch")) d.last_reward_epoch = m->as_int64();
  return d;
}

json::Value UnbondingEntry::to_dict() const {
  json::Object o;
  o.set("delegator", json::Value(delegator.to_hex()));
  o.set("validator_address", json::Value(validator_address.to_hex()));
  o.set("amount", json::Value(amount));
  o.set("completion_time", json::Value(completion_time));
  o.set("created_at", json::Value(created_at));
  return json::Value(std::move(o));
}

UnbondingEntry UnbondingEntry::from_dict(const json::Value& obj) {
  UnbondingEntry e;
  e.delegator = detail::address_member(detail::require_member(obj, "delegator"));
  e.validator_address = detail::address_member(detail::require_member(obj, "validator_address"));
  if (auto* m = detail::find_member(obj, "amount")) e.amount = m->as_bigint();
  if (auto* m = detail::find_member(obj, "completion_time")) e.completion_time = m->as_number();
  if (auto* m = detail::find_member(obj, "created_at")) e.created_at = m->as_number();
  return e;
}

StakingManager::StakingManager(ValidatorRegistry& registry,
                               const std::optional<std::string>& db_path)
    : registry_(&registry) {
  // Only opens the store. Saved rows are not read until load_from_db is called.
  if (db_path) {
    store_ = std::make_unique<DelegationStore>(*db_path);
    staking_log().info("Delegation DB initialized: " + *db_path);
  }
}

// Defaulted here rather than in the header because destroying the unique_ptr needs the complete
// DelegationStore, which the header only declares. The destructor does not call save_to_db, so
// unsaved changes need close_db or save_to_db first.
StakingManager::~StakingManager() = default;
// The indexes are moved as they are, not rebuilt, so their pointers stay right only if the records
// keep their addresses when delegations_ is moved.
StakingManager::StakingManager(StakingManager&&) noexcept = default;
StakingManager& StakingManager::operator=(StakingManager&&) noexcept = default;

// ---- Validators ----

ValidatorPtr StakingManager::create_validator(utils::ByteView pubkey, const BigInt& stake,
                                              double commission_rate, bool is_nvn,
                                              utils::ByteView extra_data, double registered_at) {
  // The limit is inclusive: a rate of exactly 0.5 passes this check.
  if (commission_rate > MAX_COMMISSION_RATE) {
    throw std::invalid_argument("Commission rate " + detail::double_repr(commission_rate) +
                                " exceeds max " + detail::double_repr(MAX_COMMISSION_RATE));
  }
  return registry_->register_validator(pubkey, stake, commission_rate, is_nvn, extra_data,
                                       registered_at);
}

void StakingManager::add_validator_stake(const crypto::Address& address, const BigInt& amount) {
  if (amount <= 0) throw std::invalid_argument("Stake amount must be positive");
  registry_->add_stake(address, amount);
}

void StakingManager::begin_validator_exit(const crypto::Address& address) {
  registry_->begin_exit(address);
}

// Leaves the delegation records alone. Delegators to this validator keep theirs until they
// undelegate.
BigInt StakingManager::complete_validator_exit(const crypto::Address& address,
                                               std::optional<double> /*current_time*/) {
  return registry_->complete_exit(address);
}

// ---- Delegation ----

Delegation& StakingManager::insert_delegation(const Delegation& d) {
  // An existing record is overwritten where it stands, so its address and place in the order stay
  // the same and the index pointers remain right. That is why the indexes are written only for a
  // fresh pair.
  const Pair key{d.delegator, d.validator_address};
  auto [slot, fresh] = delegations_.try_emplace(key);
  slot = d;
  if (fresh) {
    // Both indexes store the address of the record inside delegations_, which therefore must not
    // move records when others are added or erased.
    by_validator_[d.validator_address][d.delegator] = &slot;
    by_delegator_[d.delegator][d.validator_address] = &slot;
  }
  return slot;
}

// Unhooks the record from both indexes before destroying it, so no index is left pointing at a
// dead record. The key must not live inside the record being erased.
void StakingManager::erase_delegation(const Pair& key) {
  auto drop = [](Index& index, const crypto::Address& outer, const crypto::Address& inner) {
    auto it = index.find(outer);
    if (it == index.end()) return;
    it->second.erase(inner);
    // An address without delegations has no index entry at all, so the lookups below can treat a
    // missing entry as "none" and the maps do not collect empty shells.
    if (it->second.empty()) index.erase(it);
  };
  drop(by_validator_, key.validator, key.delegator);
  drop(by_delegator_, key.delegator, key.validator);
  delegations_.erase(key);
}

// Opens a delegation or tops up the pair's existing one. All checks and the registry call come
// before any change to the records here, so a refusal leaves them as they were.
const Delegation& StakingManager::delegate(const crypto::Address& delegator,
                                           const crypto::Address& validator_address,
                                           const BigInt& amount, double at) {
  // The minimum applies to each call, not to the resulting total, so a small top-up of a large
  // delegation is refused too.
  if (amount < MIN_DELEGATION) {
    throw std::invalid_argument("Delegation amount " + utils::to_string(amount) +
                                " below minimum " + utils::to_string(MIN_DELEGATION));
  }
  ValidatorPtr v = registry_->get(validator_address);
  if (!v) {
    throw std::invalid_argument("Validator not found: " + detail::hex0x(validator_address));
  }
  if (v->status == ValidatorStatus::EXITING || v->status == ValidatorStatus::EXITED) {
    throw std::invalid_argument("Cannot delegate to validator in " +
                                std::string(status_name(v->status)) + " status");
  }
  // Runs before the local record changes: if the registry throws, no record exists here without
  // matching stake there.
  registry_->add_delegation(validator_address, amount);
  if (Delegation* d = delegations_.find(Pair{delegator, validator_address})) {
    // A top-up keeps the original created_at; the time passed in is used only for a new pair.
    d->amount += amount;
    return *d;
  }
  Delegation fresh;
  fresh.delegator = delegator;
  fresh.validator_address = validator_address;
  fresh.amount = amount;
  fresh.created_at = at;
  return insert_delegation(fresh);
}

// Moves part or all of a delegation into a new unbonding entry. The stake leaves the registry at
// once, while the amount becomes releasable only later through complete_unbonding.
UnbondingEntry StakingManager::undelegate(const crypto::Address& delegator,
                                          const crypto::Address& validator_address,
                                          const BigInt& amount, double current_time) {
  const Pair key{delegator, validator_address};
  Delegation* d = delegations_.find(key);
  if (d == nullptr) throw std::invalid_argument("No active delegation found");
  if (amount <= 0 || amount > d->amount) {
    throw std::invalid_argument("Invalid undelegate amount: " + utils::to_string(amount) +
                                " (delegated: " + utils::to_string(d->amount) + ")");
  }
  const std::vector<UnbondingEntry>* pending = unbonding_.find(delegator);
  // The limit counts the delegator's entries across all validators. Matured entries count as well
  // until complete_unbonding removes them, so a delegator holding 256 must collect some before
  // undelegating again.
  if (pending != nullptr && pending->size() >= MAX_UNBONDING_ENTRIES) {
    throw std::invalid_argument(
        "Too many pending unbondings: " + std::to_string(MAX_UNBONDING_ENTRIES) + " per delegator");
  }
  // The registry refuses first (a validator removed from it), so a refusal
  // changes nothing here.
  registry_->remove_delegation(validator_address, amount);
  d->amount -= amount;
  // A fully withdrawn delegation is removed, so no zero-amount record lingers from here. The
  // pointer d is dead after this call and must not be used below.
  if (d->amount == 0) erase_delegation(key);

  UnbondingEntry entry;
  entry.delegator = delegator;
  entry.validator_address = validator_address;
  entry.amount = amount;
  // With a duration of 2688 seconds, an undelegation at time 1000 matures at 3688, and that moment
  // itself already counts as mature.
  entry.completion_time = current_time + UNBONDING_DURATION;
  entry.created_at = current_time;
  unbonding_[delegator].push_back(entry);
  return entry;
}

// Adds up the matured entries and keeps the rest in their old order. With entries of 5 maturing at
// 100 and 7 maturing at 200, a call at time 150 returns 5 and keeps the 7. A delegator without
// entries gets 0. Crediting the amount is up to the caller.
BigInt StakingManager::complete_unbonding(const crypto::Address& delegator, double current_time) {
  std::vector<UnbondingEntry>* list = unbonding_.find(delegator);
  if (list == nullptr) return 0;
  BigInt released = 0;
  std::vector<UnbondingEntry> kept;
  for (auto& e : *list) {
    if (e.is_mature_at(current_time)) {
      released += e.amount;
    } else {
      // Entries are moved out of the list while it is walked, so the list must be replaced by kept
      // afterwards.
      kept.push_back(std::move(e));
    }
  }
  // A delegator with nothing pending loses the map entry instead of keeping an empty list.
  if (kept.empty()) {
    unbonding_.erase(delegator);
  } else {
    *list = std::move(kept);
  }
  return released;
}

// Null when the pair has no delegation. The pointer refers to the live record, so it shows later
// top-ups and dies when the delegation is fully withdrawn.
const Delegation* StakingManager::get_delegation(const crypto::Address& delegator,
                                                 const crypto::Address& validator) const {
  return delegations_.find(Pair{delegator, validator});
}

// Returns copies, so the result stays usable after later delegations or withdrawals.
std::vector<Delegation> StakingManager::get_delegations_by_delegator(
    const crypto::Address& delegator) const {
  std::vector<Delegation> out;
  auto it = by_delegator_.find(delegator);
  if (it == by_delegator_.end()) return out;
  out.reserve(it->second.size());
  for (const auto& [validator, d] : it->second) out.push_back(*d);
  return out;
}

std::vector<Delegation> StakingManager::get_delegations_to_validator(
    const crypto::Address& validator) const {
  std::vector<Delegation> out;
  auto it = by_validator_.find(validator);
  if (it == by_validator_.end()) return out;
  out.reserve(it->second.size());
  for (const auto& [delegator, d] : it->second) out.push_back(*d);
  return out;
}

std::vector<UnbondingEntry> StakingManager::get_pending_unbondings(
    const crypto::Address& delegator) const {
  const std::vector<UnbondingEntry>* list = unbonding_.find(delegator);
  return list == nullptr ? std::vector<UnbondingEntry>{} : *list;
}

// Summed from the records held here, not read from the registry's own figure.
BigInt StakingManager::total_delegated_to(const crypto::Address& validator) const {
  BigInt sum = 0;
  auto it = by_validator_.find(validator);
  if (it == by_validator_.end()) return sum;
  for (const auto& [delegator, d] : it->second) sum += d->amount;
  return sum;
}

// ---- Rewards ----

void StakingManager::deposit_reward(const crypto::Address& validator_address,
                                    const BigInt& amount) {
  // Zero and negative deposits are ignored rather than refused with an exception.
  if (amount <= 0) return;
  reward_pools_[validator_address] += amount;
}

BigInt StakingManager::get_reward_pool(const crypto::Address& validator_address) const {
  const BigInt* pool = reward_pools_.find(validator_address);
  return pool == nullptr ? BigInt(0) : *pool;
}

// Splits the pool into commission and a remainder shared by stake. With a pool of 1000, a
// commission rate of 0.1, a total stake of 1000, an own stake of 600 and one delegation of 400,
// commission is 100 and the remainder 900; the validator gets 100 + 540 = 640 and the delegator
// 360.
StakingManager::Payout StakingManager::distribute_rewards(
    const crypto::Address& validator_address) {
  Payout out;
  BigInt pool = 0;
  if (BigInt* p = reward_pools_.find(validator_address)) {
    // The pool is taken out before anything is worked out, so a second call without new deposits
    // pays nothing.
    pool = std::move(*p);
    reward_pools_.erase(validator_address);
  }
  if (pool <= 0) return out;
  ValidatorPtr v = registry_->get(validator_address);
  if (!v) return out;
  const BigInt total = v->total_stake();
  // The total is the divisor for every share below, so zero must stop here.
  if (total == 0) return out;

  const BigInt commission = utils::share_of(pool, v->commission_rate);
  const BigInt remaining = pool - commission;
  // The validator's entry has to be pushed first, because the loop reaches it through out.front().
  out.emplace_back(validator_address, commission + utils::share_of(remaining, v->stake, total));
  auto it = by_validator_.find(validator_address);
  if (it == by_validator_.end()) return out;
  for (const auto& [delegator, d] : it->second) {
    BigInt share = utils::share_of(remaining, d->amount, total);
    // A delegation too small for one whole unit of reward gets no payout entry.
    if (share <= 0) continue;
    // A validator that delegates to itself is paid in one entry, so no address appears twice in
    // the payout.
    if (delegator == validator_address) {
      out.front().second += share;
    } else {
      out.emplace_back(delegator, std::move(share));  // one delegation per pair
    }
  }
  return out;
}

// ---- Store ----

void StakingManager::save_to_db() {
  if (store_) store_->save(*this);
}

// Meant for a freshly built manager: calling it again would append the unbonding entries a second
// time, although delegations would simply be replaced.
void StakingManager::load_from_db() {
  if (!store_) return;
  DelegationStore::Contents rows = store_->load();
  for (const Delegation& d : rows.delegations) insert_delegation(d);
  for (UnbondingEntry& e : rows.unbonding) unbonding_[e.delegator].push_back(std::move(e));
  // The entries were moved from, but the vector still has its length, so the count is right.
  staking_log().info("Loaded " + std::to_string(rows.delegations.size()) + " delegations, " +
                     std::to_string(rows.unbonding.size()) + " unbonding entries from DB");
}

// If saving throws, the store stays open and the call can be repeated. Once closed, saving and
// loading do nothing.
void StakingManager::close_db() {
  if (!store_) return;
  save_to_db();
  store_.reset();
}

// ---- Dictionary form ----

json::Value StakingManager::to_dict() const {
  json::Array delegations;
  delegations.reserve(delegations_.size());
  for (const auto& [key, d] : delegations_) delegations.push_back(d.to_dict());
  json::Object unbonding;
  for (const auto& [delegator, list] : unbonding_) {
    json::Array entries;
    entries.reserve(list.size());
    for (const auto& e : list) entries.push_back(e.to_dict());
    unbonding.set(delegator.to_hex(), json::Value(std::move(entries)));
  }
  json::Object pools;
  for (const auto& [validator, amount] : reward_pools_) {
    pools.set(validator.to_hex(), json::Value(amount));
  }
  json::Object o;
  o.set("delegations", json::Value(std::move(delegations)));
  o.set("unbonding", json::Value(std::move(unbonding)));
  o.set("reward_pools", json::Value(std::move(pools)));
  return json::Value(std::move(o));
}

// Each missing section simply stays empty. When a pair is listed twice, the later delegation
// replaces the earlier one instead of adding to it.
StakingManager StakingManager::from_dict(const json::Value& obj, ValidatorRegistry& registry) {
  StakingManager m(registry);
  if (auto* list = detail::find_member(obj, "delegations")) {
    for (const json::Value& item : list->as_array())
      m.insert_delegation(Delegation::from_dict(item));
  }
  if (auto* map = detail::find_member(obj, "unbonding")) {
    for (const auto& [hex, list] : map->as_object()) {
      // The key is wrapped in a JSON value so that it passes through the same address parsing as
      // the members do.
      const crypto::Address delegator = detail::address_member(json::Value(hex));
      std::vector<UnbondingEntry>& entries = m.unbonding_[delegator];
      for (const json::Value& item : list.as_array()) {
        entries.push_back(UnbondingEntry::from_dict(item));
      }
      // Keeps the rule of complete_unbonding that no delegator holds an empty list. The reference
      // entries is dead after the erase.
      if (entries.empty()) m.unbonding_.erase(delegator);
    }
  }
  if (auto* map = detail::find_member(obj, "reward_pools")) {
    for (const auto& [hex, amount] : map->as_object()) {
      m.reward_pools_[detail::address_member(json::Value(hex))] = amount.as_bigint();
    }
  }
  return m;
}

}  // namespace tessaron::consensus
