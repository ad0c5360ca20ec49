#pragma once

#include <cstdint>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <vector>

#include "consensus/validator.h"
#include "crypto/address_index.h"
#include "crypto/types.h"
#include "utils/bytes.h"
#include "utils/json.h"
#include "utils/numeric.h"

namespace tessaron::consensus {

// The elected validators in rank order with an index of their addresses,
// fixed once made and shared by copies: a result is held as the last result,
// in the history and in the engine's state, and copying 100,000 record
// pointers for each would cost a pass over every record.
class ValidatorList {
 public:
  ValidatorList() = default;
  explicit ValidatorList(std::vector<ValidatorPtr> list);

  std::vector<ValidatorPtr>::const_iterator begin() const { return items().begin(); }
  std::vector<ValidatorPtr>::const_iterator end() const { return items().end(); }
  std::size_t size() const { return items().size(); }
  bool empty() const { return items().empty(); }
  const ValidatorPtr& operator[](std::size_t i) const { return items()[i]; }
  const ValidatorPtr& front() const { return items().front(); }

  // Through the index; a list holding an address of another length (only a
  // restored one can) is scanned instead.
  bool contains(utils::ByteView address) const;
  bool contains(const crypto::Address& address) const;

 private:
  struct Shared {
    std::vector<ValidatorPtr> items;
    crypto::AddressIndex index;  // address -> first position
    bool indexed = false;
  };
  const std::vector<ValidatorPtr>& items() const;

  std::shared_ptr<const Shared> shared_;
};

// The outcome of one epoch's election. The active set shares the registry's
// records; the stake total and the proposer order stay as computed.
struct ElectionResult {
  std::int64_t epoch = 0;
  utils::Bytes epoch_seed;
  ValidatorList active_set;                             // rank order
  std::map<std::int64_t, utils::Bytes> proposer_order;  // slot in epoch -> address
  utils::BigInt total_active_stake = 0;

  std::size_t active_count() const { return active_set.size(); }
  std::vector<utils::Bytes> active_addresses() const;
  std::vector<utils::Bytes> active_pubkeys() const;
  std::optional<utils::Bytes> get_proposer(std::int64_t slot_in_epoch) const;
  bool is_active(utils::ByteView address) const { return active_set.contains(address); }
  bool is_active(const crypto::Address& address) const { return active_set.contains(address); }
  ValidatorPtr validator_at_index(std::int64_t index) const;
  // Drops the active set of an old epoch, keeping seed, proposer order and
  // total stake.
  void compact();

  utils::json::Value to_dict() const;
  // Requires all five members; the validators become records of their own.
  static ElectionResult from_dict(const utils::json::Value& obj);
};

// Per-epoch election of the active set and the seeded, stake-weighted
// proposer lottery over the shared registry.
class ValidatorElection {
 public:
  explicit ValidatorElection(ValidatorRegistry& registry) : registry_(&registry) {}

  ValidatorRegistry& registry() const { return *registry_; }
  const std::optional<ElectionResult>& last_result() const { return last_result_; }
  const std::map<std::int64_t, ElectionResult>& history() const { return history_; }

  static utils::Bytes genesis_seed();
  // Throws std::invalid_argument for a negative epoch.
  static utils::Bytes derive_epoch_seed(utils::ByteView previous_block_hash, std::int64_t epoch);

  // Throws std::invalid_argument "Not enough eligible validators: ..." when
  // count is below MIN_VALIDATORS.
  static void require_eligible(std::size_t count);

  // Throws std::invalid_argument when too few validators are eligible; nothing
  // changes then. Changes statuses in the registry otherwise.
  const ElectionResult& run_election(std::int64_t epoch, utils::ByteView epoch_seed);

  const ElectionResult* get_result(std::int64_t epoch) const;
  std::optional<utils::Bytes> get_proposer_for_slot(std::int64_t epoch,
                                                    std::int64_t slot_in_epoch) const;
  bool is_validator_active(utils::ByteView address, std::int64_t epoch) const;
  bool is_validator_active(const crypto::Address& address, std::int64_t epoch) const;
  // Compacts every result of an epoch below `epoch` (see compact): the
  // engine keeps whole only the current and the previous epoch.
  void compact_before(std::int64_t epoch);

  utils::json::Value to_dict() const;
  static ValidatorElection from_dict(const utils::json::Value& obj, ValidatorRegistry& registry);

  // The lottery alone: proposer of each of the 32 positions over the ranked
  // list and seed. Exposed for tests and benchmarks.
  static std::map<std::int64_t, utils::Bytes> compute_proposer_order(
      const std::vector<ValidatorPtr>& ranked, utils::ByteView epoch_seed);

 private:
  ValidatorRegistry* registry_;
  std::optional<ElectionResult> last_result_;
  std::map<std::int64_t, ElectionResult> history_;
  std::int64_t compacted_below_ = std::numeric_limits<std::int64_t>::min();
};

}  // namespace tessaron::consensus
