#pragma once

#include <cstdint>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <vector>

#include "consensus/validator.h"
#include "crypto/types.h"
#include "utils/bytes.h"
#include "utils/json.h"
#include "utils/numeric.h"

namespace tessaron::consensus {

// The outcome of one epoch's election. The active set shares the registry's
// records; the stake total and the proposer order stay as computed.
struct ElectionResult {
  std::int64_t epoch = 0;
  utils::Bytes epoch_seed;
  std::vector<ValidatorPtr> active_set;                 // rank order
  std::map<std::int64_t, utils::Bytes> proposer_order;  // slot in epoch -> address
  utils::BigInt total_active_stake = 0;

  std::size_t active_count() const { return active_set.size(); }
  std::vector<utils::Bytes> active_addresses() const;
  std::vector<utils::Bytes> active_pubkeys() const;
  std::optional<utils::Bytes> get_proposer(std::int64_t slot_in_epoch) const;
  // Through the address index when it is current, else a scan.
  bool is_active(utils::ByteView address) const;
  ValidatorPtr validator_at_index(std::int64_t index) const;
  // Builds the address index of active_set (run_election and from_dict do).
  void index();
  // Drops the active set of an old epoch, keeping seed, proposer order and
  // total stake.
  void compact();

  utils::json::Value to_dict() const;
  // Requires all five members; the validators become records of their own.
  static ElectionResult from_dict(const utils::json::Value& obj);

 private:
  // Sorted; shared by copies of the result.
  std::shared_ptr<const std::vector<crypto::Address>> index_;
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
