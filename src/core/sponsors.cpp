/*
 * Manages sponsors that pay gas for other senders and decides whether a payment may go ahead.
 * PaymasterConfig applies one sponsor's balance and limits; PaymasterRegistry stores these records
 * in sponsors_, uses index_ to map an address to its slot, and adds the sender trust check.
 * find_sponsor picks a payer without charging it, while sponsor_transaction charges one and
 * repeats the balance and limit checks. The registry keeps a pointer to its clock, so the clock
 * must outlive it.
 */
#include "core/sponsors.h"

#include <algorithm>
#include <utility>

#include "core/amount_check.h"
#include "protocol/registries.h"

namespace tessaron::core {

namespace json = utils::json;

// ---- PaymasterConfig ----

bool PaymasterConfig::can_sponsor(const utils::BigInt& gas, double now) {
  // A negative amount would pass the upper limits below and make spend() raise the balance, so it
  // is refused first.
  if (gas < 0) return false;
  if (!active) return false;
  if (balance < gas) return false;
  if (gas > max_gas_per_tx) return false;
  // The daily window runs from the last reset, not from midnight, and is renewed lazily by the
  // first check that gets here after more than a day. This makes a mere query change state, which
  // is why the method is not const.
  if (now - last_reset > PAYMASTER_DAY_SECONDS) {
    daily_used = 0;
    last_reset = now;
  }
  // Reaching the limit exactly is allowed: with 90 used of 100, 10 more passes and 11 does not.
  return daily_used + gas <= daily_limit;
}

bool PaymasterConfig::spend(const utils::BigInt& gas, double now) {
  // Nothing is changed unless all checks pass, so the balance cannot drop below zero here.
  if (!can_sponsor(gas, now)) return false;
  balance -= gas;
  daily_used += gas;
  total_sponsored += gas;
  return true;
}

bool PaymasterConfig::deposit(const utils::BigInt& amount) {
  if (amount < 0) return false;
  balance += amount;
  return true;
}

bool PaymasterConfig::admits(const std::optional<crypto::Address>& recipient) const {
  // An empty list means no restriction. Once the list has entries, a transaction without a
  // recipient is refused.
  if (allowed_recipients.empty()) return true;
  return recipient.has_value() && std::find(allowed_recipients.begin(), allowed_recipients.end(),
                                            *recipient) != allowed_recipients.end();
}

json::Object PaymasterConfig::to_dict() const {
  return json::Object{{"sponsor", sponsor.to_hex()},        {"balance", balance},
                      {"max_gas_per_tx", max_gas_per_tx},   {"daily_limit", daily_limit},
                      {"daily_used", daily_used},           {"active", active},
                      {"total_sponsored", total_sponsored}, {"created_at", created_at}};
}

// ---- PaymasterRegistry ----

PaymasterRegistry::PaymasterRegistry(const utils::Clock& clock) : clock_(&clock) {}

PaymasterConfig* PaymasterRegistry::find(const crypto::Address& sponsor) {
  const std::uint32_t at = index_.find(sponsor);
  return at == crypto::AddressIndex::kAbsent ? nullptr : &sponsors_[at];
}

const PaymasterConfig* PaymasterRegistry::get(const crypto::Address& sponsor) const {
  const std::uint32_t at = index_.find(sponsor);
  return at == crypto::AddressIndex::kAbsent ? nullptr : &sponsors_[at];
}

const PaymasterConfig* PaymasterRegistry::register_sponsor(const crypto::Address& sponsor,
                                                           const utils::BigInt& initial_balance,
                                                           const utils::BigInt& max_gas_per_tx,
                                                           const utils::BigInt& daily_limit) {
  require_non_negative(initial_balance);
  require_non_negative(max_gas_per_tx);
  require_non_negative(daily_limit);
  // Registering a sponsor again returns the existing record unchanged and ignores the new amounts.
  // This comes before the capacity check, so known sponsors are still found when the registry is
  // full.
  if (const PaymasterConfig* held = get(sponsor)) return held;
  if (sponsors_.size() >= kMaxSponsors) return nullptr;
  bool inserted = false;
  // The current size is the slot the new record will take, so the index entry must be made before
  // emplace_back.
  index_.find_or_insert(sponsor, static_cast<std::uint32_t>(sponsors_.size()), inserted);
  PaymasterConfig& c = sponsors_.emplace_back();
  c.sponsor = sponsor;
  c.balance = initial_balance;
  c.max_gas_per_tx = max_gas_per_tx;
  c.daily_limit = daily_limit;
  c.created_at = c.last_reset = clock_->wall();
  ++active_;
  return &c;
}

const PaymasterConfig* PaymasterRegistry::find_sponsor(
    const utils::BigInt& gas, const std::optional<crypto::Address>& recipient,
    std::int64_t sender_trust) {
  if (sender_trust < protocol::MIN_TRUST_FOR_GASLESS) return nullptr;
  const double now = clock_->wall();
  for (PaymasterConfig& c : sponsors_) {
    // Records are tried in registration order and the first match wins, even if a later sponsor
    // has more balance.
    if (c.can_sponsor(gas, now) && c.admits(recipient)) return &c;
  }
  return nullptr;
}

bool PaymasterRegistry::sponsor_transaction(const crypto::Address& sponsor,
                                            const utils::BigInt& gas, std::int64_t sender_trust) {
  if (sender_trust < protocol::MIN_TRUST_FOR_GASLESS) return false;
  PaymasterConfig* c = find(sponsor);
  if (c == nullptr || !c->spend(gas, clock_->wall())) return false;
  // Counted only after a successful spend, so refused payments do not enter the registry total.
  total_sponsored_ += gas;
  return true;
}

bool PaymasterRegistry::deposit(const crypto::Address& sponsor, const utils::BigInt& amount) {
  PaymasterConfig* c = find(sponsor);
  return c != nullptr && c->deposit(amount);
}

bool PaymasterRegistry::deactivate(const crypto::Address& sponsor) {
  PaymasterConfig* c = find(sponsor);
  if (c == nullptr) return false;
  // Lowers the counter only on the first call; deactivating again still returns true but must not
  // count the sponsor twice.
  if (c->active) --active_;
  c->active = false;
  return true;
}

bool PaymasterRegistry::set_allowed_recipients(const crypto::Address& sponsor,
                                               std::vector<crypto::Address> recipients) {
  PaymasterConfig* c = find(sponsor);
  // A list that is too long is refused whole, and the earlier list stays in force.
  if (c == nullptr || recipients.size() > kMaxAllowedRecipients) return false;
  c->allowed_recipients = std::move(recipients);
  return true;
}

json::Object PaymasterRegistry::get_stats() const {
  return json::Object{{"total_paymasters", static_cast<std::uint64_t>(sponsors_.size())},
                      {"active_paymasters", static_cast<std::uint64_t>(active_)},
                      {"total_gas_sponsored", total_sponsored_},
                      {"min_trust_required", protocol::MIN_TRUST_FOR_GASLESS}};
}

}  // namespace tessaron::core
