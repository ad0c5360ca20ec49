#pragma once

#include <compare>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "consensus/validator.h"
#include "crypto/types.h"
#include "protocol/amounts.h"
#include "protocol/chain.h"
#include "utils/bytes.h"
#include "utils/clock.h"
#include "utils/insertion_map.h"
#include "utils/json.h"
#include "utils/numeric.h"

namespace tessaron::consensus {

inline constexpr std::int64_t UNBONDING_EPOCHS = 7;
inline constexpr double UNBONDING_DURATION =
    static_cast<double>(UNBONDING_EPOCHS * protocol::EPOCH_DURATION);  // 2688 s
inline const utils::BigInt MIN_DELEGATION = 10 * protocol::BASE_UNIT;
inline constexpr double MAX_COMMISSION_RATE = 0.5;
// Pending unbonding entries one delegator may hold; every undelegation makes
// one, of any size, so without a bound one delegation could fill memory.
inline constexpr std::size_t MAX_UNBONDING_ENTRIES = 256;

class DelegationStore;

struct Delegation {
  crypto::Address delegator;
  crypto::Address validator_address;
  utils::BigInt amount = 0;
  double created_at = 0.0;             // the first delegation of the pair
  std::int64_t last_reward_epoch = 0;  // stored and restored, never changed

  std::string delegator_hex() const { return "0x" + delegator.to_hex(); }
  std::string validator_hex() const { return "0x" + validator_address.to_hex(); }

  utils::json::Value to_dict() const;
  // Requires both addresses (20 bytes each); the rest defaults.
  static Delegation from_dict(const utils::json::Value& obj);
  bool operator==(const Delegation&) const = default;
};

struct UnbondingEntry {
  crypto::Address delegator;
  crypto::Address validator_address;
  utils::BigInt amount = 0;
  double completion_time = 0.0;  // releasable from this time on
  double created_at = 0.0;

  bool is_mature_at(double ts) const { return ts >= completion_time; }
  bool is_mature(const utils::Clock& clock = utils::system_clock()) const {
    return is_mature_at(clock.wall());
  }

  utils::json::Value to_dict() const;
  // Requires both addresses; "amount" defaults to 0, the times to 0.0.
  static UnbondingEntry from_dict(const utils::json::Value& obj);
  bool operator==(const UnbondingEntry&) const = default;
};

// Delegated stake, unbonding and reward pools over the shared registry. It
// moves no coins: delegations, releases, payouts and refunds are amounts the
// caller debits or credits. Every time is an argument (the processed block's
// timestamp). Refusals throw std::invalid_argument (the registry's lookup
// errors pass through as std::out_of_range) and change nothing.
//
// Unwired: delegations, undelegations and exits change what elections read,
// so whoever calls them must do so only from block processing.
class StakingManager {
 public:
  using Payout = std::vector<std::pair<crypto::Address, utils::BigInt>>;

  // Opens the delegation store when a path is given (SQLite, write-ahead
  // journal; utils::sqlite::Error when it cannot). The registry must outlive
  // the manager.
  explicit StakingManager(ValidatorRegistry& registry,
                          const std::optional<std::string>& db_path = std::nullopt);
  ~StakingManager();
  StakingManager(StakingManager&&) noexcept;
  StakingManager& operator=(StakingManager&&) noexcept;
  StakingManager(const StakingManager&) = delete;
  StakingManager& operator=(const StakingManager&) = delete;

  ValidatorRegistry& registry() const { return *registry_; }

  // Validators.
  ValidatorPtr create_validator(utils::ByteView pubkey, const utils::BigInt& stake,
                                double commission_rate, bool is_nvn, utils::ByteView extra_data,
                                double registered_at);
  void add_validator_stake(const crypto::Address& address, const utils::BigInt& amount);
  void begin_validator_exit(const crypto::Address& address);
  // Completes at once; the time is accepted and unused. Answers the refund.
  utils::BigInt complete_validator_exit(const crypto::Address& address,
                                        std::optional<double> current_time = std::nullopt);

  // Delegation.
  const Delegation& delegate(const crypto::Address& delegator,
                             const crypto::Address& validator_address, const utils::BigInt& amount,
                             double at);
  UnbondingEntry undelegate(const crypto::Address& delegator,
                            const crypto::Address& validator_address, const utils::BigInt& amount,
                            double current_time);
  utils::BigInt complete_unbonding(const crypto::Address& delegator, double current_time);
  const Delegation* get_delegation(const crypto::Address& delegator,
                                   const crypto::Address& validator) const;
  std::vector<Delegation> get_delegations_by_delegator(const crypto::Address& delegator) const;
  std::vector<Delegation> get_delegations_to_validator(const crypto::Address& validator) const;
  std::vector<UnbondingEntry> get_pending_unbondings(const crypto::Address& delegator) const;
  utils::BigInt total_delegated_to(const crypto::Address& validator) const;

  // Rewards.
  void deposit_reward(const crypto::Address& validator_address, const utils::BigInt& amount);
  utils::BigInt get_reward_pool(const crypto::Address& validator_address) const;
  // Empties the pool; the validator's entry first (always present when
  // paid), then its delegators in order of creation. Truncation dust is lost.
  Payout distribute_rewards(const crypto::Address& validator_address);

  // Store. Without a store these do nothing. save_to_db replaces every row in
  // one transaction (an error rolls it back and keeps the old rows).
  // load_from_db reads every row before it takes any: a bad row throws
  // StoreRowError naming it and changes nothing. Loaded delegations replace
  // those of the same pair, loaded entries are appended; the registry is
  // not touched (its delegated stakes are restored with it).
  void save_to_db();
  void load_from_db();
  // Saves, then closes the store.
  void close_db();
  bool has_store() const { return store_ != nullptr; }

  // Walks in creation order.
  std::size_t delegation_count() const { return delegations_.size(); }
  template <class F>
  void for_each_delegation(F&& f) const {
    for (const auto& [key, d] : delegations_) f(d);
  }
  template <class F>
  void for_each_unbonding(F&& f) const {
    for (const auto& [delegator, list] : unbonding_) {
      for (const auto& e : list) f(e);
    }
  }

  // {"delegations": [...], "unbonding": {delegator hex: [...]},
  // "reward_pools": {validator hex: amount}}.
  utils::json::Value to_dict() const;
  // Over the given registry, without a store, the registry untouched.
  static StakingManager from_dict(const utils::json::Value& obj, ValidatorRegistry& registry);

 private:
  struct Pair {
    crypto::Address delegator;
    crypto::Address validator;
    auto operator<=>(const Pair&) const = default;
  };
  using Index = std::map<crypto::Address, utils::InsertionMap<crypto::Address, Delegation*>>;

  Delegation& insert_delegation(const Delegation& d);  // replaces the pair's record in place
  void erase_delegation(const Pair& key);

  ValidatorRegistry* registry_;
  utils::InsertionMap<Pair, Delegation> delegations_;
  Index by_validator_;  // validator -> delegator -> record
  Index by_delegator_;  // delegator -> validator -> record
  utils::InsertionMap<crypto::Address, std::vector<UnbondingEntry>> unbonding_;
  utils::InsertionMap<crypto::Address, utils::BigInt> reward_pools_;
  std::unique_ptr<DelegationStore> store_;
};

}  // namespace tessaron::consensus
