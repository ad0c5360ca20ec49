#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "consensus/byte_key_map.h"
#include "crypto/address_hash.h"
#include "crypto/types.h"
#include "protocol/consensus.h"
#include "utils/bytes.h"
#include "utils/clock.h"
#include "utils/json.h"
#include "utils/numeric.h"

namespace tessaron::consensus {

enum class ValidatorStatus { PENDING = 1, ACTIVE = 2, JAILED = 3, EXITING = 4, EXITED = 5 };

std::string_view status_name(ValidatorStatus s);
// Throws std::invalid_argument for a name that is not a status.
ValidatorStatus status_from_name(std::string_view name);

struct Validator {
  utils::Bytes address;  // address_from_pubkey(pubkey)
  utils::Bytes pubkey;   // raw Ed25519 public key
  utils::BigInt stake = 0;
  utils::BigInt delegated_stake = 0;
  double commission_rate = 0.05;
  ValidatorStatus status = ValidatorStatus::PENDING;
  bool is_nvn = false;
  double jailed_until = 0.0;
  std::int64_t missed_blocks = 0;
  std::int64_t total_missed = 0;
  std::int64_t proposed_blocks = 0;
  double registered_at = 0.0;
  double last_proposed_at = 0.0;
  std::int64_t slashing_events = 0;
  utils::Bytes extra_data;

  utils::BigInt total_stake() const { return stake + delegated_stake; }
  bool is_active() const { return status == ValidatorStatus::ACTIVE; }
  bool is_jailed() const { return status == ValidatorStatus::JAILED; }
  bool is_eligible() const;
  std::string address_hex() const;
  double uptime() const;

  utils::json::Value to_dict() const;
  // Requires "address" and "pubkey"; every other member defaults.
  static Validator from_dict(const utils::json::Value& obj);

  // Identity is the address.
  bool operator==(const Validator& other) const { return address == other.address; }
};

struct ValidatorHash {
  std::size_t operator()(const Validator& v) const;
};

// Read-only to everyone but the registry, the sole writer of statuses,
// stakes and flags, so its running totals stay exact.
using ValidatorPtr = std::shared_ptr<const Validator>;

// The one list of validators of an engine. Records are shared: every
// component holding a ValidatorPtr sees changes at once. Lists keep
// registration order unless they say otherwise. The active count, the active
// stake and the active NVN list are running totals, so per-block work does
// not grow with the number of validators; so is the jailed list, so an epoch
// change finds its releases without a pass over every record.
class ValidatorRegistry {
 public:
  // The clock supplies "now" only where a caller does not pass a time; consensus
  // callers pass the block timestamp. The clock must outlive the registry.
  explicit ValidatorRegistry(const utils::Clock& clock = utils::system_clock());
  // A copy would share the records with the original; components hold the
  // registry by reference instead.
  ValidatorRegistry(const ValidatorRegistry&) = delete;
  ValidatorRegistry& operator=(const ValidatorRegistry&) = delete;
  ValidatorRegistry(ValidatorRegistry&&) noexcept = default;
  ValidatorRegistry& operator=(ValidatorRegistry&&) noexcept = default;

  // Refusals throw std::invalid_argument; the registry is then unchanged.
  // registered_at is the registering block's timestamp (genesis time for
  // genesis validators); the local clock stands in only when it is absent.
  ValidatorPtr register_validator(utils::ByteView pubkey, const utils::BigInt& stake,
                                  double commission_rate = 0.05, bool is_nvn = false,
                                  utils::ByteView extra_data = {},
                                  std::optional<double> registered_at = std::nullopt);

  ValidatorPtr get(utils::ByteView address) const;
  // The same without sharing the record, for per-attestation paths: valid
  // until the record is removed or replaced.
  const Validator* find(utils::ByteView address) const;
  ValidatorPtr get_by_pubkey(utils::ByteView pubkey) const;
  bool contains(utils::ByteView address) const;

  const std::vector<ValidatorPtr>& all_validators() const { return order_; }
  std::vector<ValidatorPtr> active_validators() const;
  std::vector<ValidatorPtr> eligible_validators() const;
  std::vector<ValidatorPtr> nvn_validators() const;
  std::vector<ValidatorPtr> jailed_validators() const;
  std::size_t active_count() const { return active_count_; }
  // Total stake (own + delegated) of the ACTIVE validators.
  const utils::BigInt& active_stake() const { return active_stake_; }
  std::size_t total_count() const { return order_.size(); }
  std::size_t size() const { return order_.size(); }

  // Total stake descending, then registered_at ascending; stable.
  std::vector<ValidatorPtr> ranked_by_stake(bool eligible_only = true) const;
  std::vector<ValidatorPtr> top_validators(std::size_t count = kDefaultTopCount) const;

  // Status changes; an unknown address throws std::out_of_range
  // "Validator not found: 0x...".
  void activate(utils::ByteView address);
  void deactivate(utils::ByteView address);
  void jail(utils::ByteView address, double until);
  // now: the block timestamp of the epoch boundary; the clock when absent.
  bool unjail(utils::ByteView address, std::optional<double> now = std::nullopt);
  void begin_exit(utils::ByteView address);
  utils::BigInt complete_exit(utils::ByteView address);
  ValidatorPtr remove(utils::ByteView address);
  // An approved early unjail: a JAILED validator becomes PENDING with
  // jailed_until 0.0 and missed_blocks 0, whatever the time; false otherwise.
  bool release_from_jail(utils::ByteView address);
  // The permanent ban: status EXITED; jailed_until keeps its value.
  void ban(utils::ByteView address);
  void reset_missed_blocks(utils::ByteView address);
  // An election's outcome: exactly these records become ACTIVE, the other
  // ACTIVE ones PENDING.
  void set_elected(const std::vector<ValidatorPtr>& elected);

  void record_proposed_block(utils::ByteView address, double timestamp);
  void record_missed_block(utils::ByteView address);
  void add_stake(utils::ByteView address, const utils::BigInt& amount);
  utils::BigInt slash_stake(utils::ByteView address, const utils::BigInt& amount);
  // An unstake: takes at most the validator's own stake and answers what it
  // took; no slashing event.
  utils::BigInt withdraw_stake(utils::ByteView address, const utils::BigInt& amount);
  void add_delegation(utils::ByteView address, const utils::BigInt& amount);
  utils::BigInt remove_delegation(utils::ByteView address, const utils::BigInt& amount);

  utils::json::Value to_dict() const;
  // Rebuilds both maps in list order without the registration checks.
  static ValidatorRegistry from_dict(const utils::json::Value& obj,
                                     const utils::Clock& clock = utils::system_clock());

  const utils::Clock& clock() const { return *clock_; }

  static constexpr auto kDefaultTopCount = static_cast<std::size_t>(protocol::MAX_VALIDATORS);

 private:
  // Every record is made non-const by this registry, so writing through
  // it is sound.
  static Validator& writable(const ValidatorPtr& v) { return const_cast<Validator&>(*v); }
  Validator& must_get(utils::ByteView address) const;
  void insert(std::shared_ptr<Validator> v);
  // Takes a record out of the totals and the jailed list (sign -1) or puts
  // it in (+1).
  void tally(const Validator& v, int sign);
  // Runs a change of one record with the totals kept.
  template <class F>
  void change(Validator& v, F&& f);

  const utils::Clock* clock_;
  std::vector<ValidatorPtr> order_;
  // Addresses are hashed with the per-process key: registrations choose
  // them. Public keys are chosen outright, so their index is a tree.
  ByteKeyMap<crypto::Address, ValidatorPtr, crypto::KeyedAddressHash> by_address_;
  ByteKeyMap<crypto::PublicKey, ValidatorPtr> by_pubkey_;
  std::unordered_map<const Validator*, std::uint64_t> seq_;  // registration order
  std::map<std::uint64_t, ValidatorPtr> active_nvns_;        // by registration order
  std::map<std::uint64_t, ValidatorPtr> jailed_;             // by registration order
  std::uint64_t next_seq_ = 0;
  std::size_t active_count_ = 0;
  utils::BigInt active_stake_ = 0;
};

}  // namespace tessaron::consensus
