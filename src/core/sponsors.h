#pragma once

// Gas sponsors ("paymasters"): addresses holding a gas budget from which they pay other
// senders' gas, within a per-transaction maximum, a rolling daily limit and an optional list of
// admitted recipients, for senders whose trust score (handed in) reaches MIN_TRUST_FOR_GASLESS.
// The budget is this registry's own bookkeeping in gas units: no account of the world state is
// debited or credited, and neither the executor nor the rule checks read it.
//
// Node-local: the rolling days follow the injected clock. Sponsors are registered over RPC by
// anyone, so the registry holds at most kMaxSponsors of them. Kept in registration order (a
// deque with a keyed flat index; records stay where they are). Event loop only; no locks.

#include <cstddef>
#include <deque>
#include <optional>
#include <vector>

#include "crypto/address_index.h"
#include "crypto/types.h"
#include "utils/clock.h"
#include "utils/json.h"
#include "utils/numeric.h"

namespace tessaron::core {

inline constexpr std::int64_t PAYMASTER_DEFAULT_MAX_GAS_PER_TX = 100000;
inline constexpr std::int64_t PAYMASTER_DEFAULT_DAILY_LIMIT = 1000000;
// Seconds after which a sponsor's rolling day restarts (strictly more than this).
inline constexpr double PAYMASTER_DAY_SECONDS = 86400.0;

struct PaymasterConfig {
  crypto::Address sponsor;
  utils::BigInt balance = 0;  // remaining gas budget
  utils::BigInt max_gas_per_tx = PAYMASTER_DEFAULT_MAX_GAS_PER_TX;
  utils::BigInt daily_limit = PAYMASTER_DEFAULT_DAILY_LIMIT;
  utils::BigInt daily_used = 0;
  double last_reset = 0.0;                          // start of the rolling day
  std::vector<crypto::Address> allowed_recipients;  // empty admits every recipient
  bool active = true;
  double created_at = 0.0;
  utils::BigInt total_sponsored = 0;

  // Tests in order: active, balance, per-transaction maximum, then (restarting the rolling day
  // when more than a day has passed since last_reset) the daily limit. False for negative gas.
  bool can_sponsor(const utils::BigInt& gas, double now);
  // can_sponsor, then the gas off the balance and onto the day's and the total's counts.
  bool spend(const utils::BigInt& gas, double now);
  // Raises the balance, also of a deactivated sponsor; false (nothing changed) for a negative
  // amount.
  bool deposit(const utils::BigInt& amount);
  // The list is empty or names the recipient (an absent recipient only passes an empty list).
  bool admits(const std::optional<crypto::Address>& recipient) const;

  // {"sponsor", "balance", "max_gas_per_tx", "daily_limit", "daily_used", "active",
  // "total_sponsored", "created_at"}.
  utils::json::Object to_dict() const;
};

class PaymasterRegistry {
 public:
  static constexpr std::size_t kMaxSponsors = 100000;
  static constexpr std::size_t kMaxAllowedRecipients = 256;

  // The clock must outlive the registry.
  explicit PaymasterRegistry(const utils::Clock& clock = utils::system_clock());

  // The sponsor's record: a registered sponsor's unchanged (the arguments ignored), else a new
  // one created and last reset now. Null when the registry is full. Throws
  // std::invalid_argument "Negative amount: <v>" for a negative argument.
  const PaymasterConfig* register_sponsor(
      const crypto::Address& sponsor, const utils::BigInt& initial_balance = 0,
      const utils::BigInt& max_gas_per_tx = PAYMASTER_DEFAULT_MAX_GAS_PER_TX,
      const utils::BigInt& daily_limit = PAYMASTER_DEFAULT_DAILY_LIMIT);
  // Null for a sponsor that is not registered. Records never move.
  const PaymasterConfig* get(const crypto::Address& sponsor) const;

  // The first sponsor in registration order that can pay the gas now and admits the
  // recipient; null when the sender's trust is below MIN_TRUST_FOR_GASLESS or none qualifies.
  // Sponsors tested before it may have restarted their rolling day.
  const PaymasterConfig* find_sponsor(const utils::BigInt& gas,
                                      const std::optional<crypto::Address>& recipient = {},
                                      std::int64_t sender_trust = 0);
  // The sponsor's spend of the gas; false for trust below the minimum or an unknown sponsor.
  bool sponsor_transaction(const crypto::Address& sponsor, const utils::BigInt& gas,
                           std::int64_t sender_trust = 0);
  bool deposit(const crypto::Address& sponsor, const utils::BigInt& amount);
  // No operation reactivates a sponsor.
  bool deactivate(const crypto::Address& sponsor);
  // False for an unknown sponsor or more than kMaxAllowedRecipients recipients.
  bool set_allowed_recipients(const crypto::Address& sponsor,
                              std::vector<crypto::Address> recipients);

  // {"total_paymasters", "active_paymasters", "total_gas_sponsored", "min_trust_required"}.
  utils::json::Object get_stats() const;
  std::size_t size() const { return sponsors_.size(); }

 private:
  PaymasterConfig* find(const crypto::Address& sponsor);

  const utils::Clock* clock_;
  std::deque<PaymasterConfig> sponsors_;
  crypto::AddressIndex index_;  // positions in sponsors_
  std::size_t active_ = 0;
  utils::BigInt total_sponsored_ = 0;
};

}  // namespace tessaron::core
