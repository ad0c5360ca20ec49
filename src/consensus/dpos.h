#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "consensus/attestation_rewards.h"
#include "consensus/censorship.h"
#include "consensus/election.h"
#include "consensus/finality.h"
#include "consensus/slashing.h"
#include "consensus/slot_clock.h"
#include "consensus/staking.h"
#include "consensus/validator.h"
#include "crypto/types.h"
#include "utils/bytes.h"
#include "utils/clock.h"
#include "utils/json.h"
#include "utils/numeric.h"

namespace tessaron::consensus {

// The engine's own bookkeeping.
struct ConsensusState {
  std::int64_t current_epoch = 0;
  std::int64_t current_slot = 0;
  std::int64_t last_finalized = 0;
  crypto::Hash last_block_hash;  // zeros until a block is noted
  std::optional<ElectionResult> election;
  std::int64_t epoch_blocks = 0;
  std::int64_t total_blocks = 0;

  utils::json::Value to_dict() const;
  // Every member defaults; an absent or null "election" stays absent.
  static ConsensusState from_dict(const utils::json::Value& obj);
};

// A genesis validator handed to initialize.
struct GenesisValidator {
  crypto::PublicKey pubkey;
  utils::BigInt stake = 0;
  double commission_rate = 0.05;
  bool is_nvn = false;
};

// What block import tells the engine about one committed block above height
// 0, after its stake changes went to the registry.
struct ImportedBlock {
  std::int64_t slot = 0;     // the header's
  crypto::Address proposer;  // of the header's key; zero when it carries none
  crypto::Hash hash;
  double timestamp = 0.0;      // the header's
  std::int64_t transfers = 0;  // TRANSFER transactions in the block
};

// What the engine made of an imported block.
struct BlockOutcome {
  bool registered = false;                       // taken for finality (on_block_proposed)
  std::optional<std::int64_t> new_epoch;         // set when the block opened an epoch
  std::vector<crypto::Address> flagged_censors;  // for the immune system
};

// The consensus engine: slot clock, registry, election, staking, finality,
// slashing, censorship detection and attestation rewards over one shared
// registry. State that every node must agree on changes only through the
// per-block entry points, and each of them reads time only as the processed
// block's timestamp (or, where none is given, the end of the slot concerned);
// the injected clock serves get_status, slot-less queries and the arrival
// time of attestations. Used from the node's event loop only.
//
// Neither copyable nor movable: every component holds the registry member.
class DPoSConsensus {
 public:
  // Throws std::invalid_argument for a genesis time of 0 or below. The clock
  // must outlive the engine.
  explicit DPoSConsensus(double genesis_time, const utils::Clock& clock = utils::system_clock());
  DPoSConsensus(const DPoSConsensus&) = delete;
  DPoSConsensus& operator=(const DPoSConsensus&) = delete;

  // The engine of a chain whose genesis has the founder as its only
  // validator (stake MIN_STAKE, commission 0.05), epoch 0 elected.
  static std::unique_ptr<DPoSConsensus> for_founder(
      const crypto::PublicKey& founder, double genesis_time,
      const utils::Clock& clock = utils::system_clock());

  // Registers each validator at the genesis time, then elects epoch 0 with the
  // genesis seed. Registration and election errors (std::invalid_argument)
  // reach the caller and leave the engine as it was.
  const ElectionResult& initialize(std::span<const GenesisValidator> validators);

  // The epoch change, at the timestamp of the block that opened the epoch:
  // releases jailed validators whose jail ended by `at`, elects new_epoch with
  // the seed of the hash, closes the censorship epoch and the finality epoch.
  // Too few eligible validators throws "Not enough eligible validators: ..."
  // and leaves everything as it was.
  const ElectionResult& on_epoch_boundary(std::int64_t new_epoch,
                                          const crypto::Hash& last_block_hash, double at);

  // Proposer of a slot from its epoch's election; without a slot, the clock's
  // slot at ts (default now). Absent when that epoch has no election.
  std::optional<crypto::Address> get_proposer(std::optional<std::int64_t> slot = std::nullopt,
                                              std::optional<double> ts = std::nullopt) const;
  bool is_my_slot(const crypto::Address& my_address,
                  std::optional<std::int64_t> slot = std::nullopt,
                  std::optional<double> ts = std::nullopt) const;
  ValidatorPtr get_proposer_validator(std::optional<std::int64_t> slot = std::nullopt,
                                      std::optional<double> ts = std::nullopt) const;
  bool validate_block_proposer(std::int64_t slot, utils::ByteView proposer_pubkey) const;

  // Elects the slot's epoch with the seed of the head's hash when it has no
  // election yet (the chain's step before every proposer check).
  void ensure_epoch_election(std::int64_t slot, const crypto::Hash& head_hash);

  // Takes a block for finality when its proposer is the slot's and its
  // timestamp lies in the slot's window; false changes nothing.
  bool on_block_proposed(std::int64_t slot, const crypto::Address& proposer_address,
                         const crypto::Hash& block_hash, double timestamp);
  // Counts a miss of the slot's proposer; the sixteenth in a row slashes and
  // jails it from `at` (default: the end of the slot).
  std::optional<crypto::Address> on_block_missed(std::int64_t slot,
                                                 std::optional<double> at = std::nullopt);
  // True when counted toward finality. Only a validator elected for the
  // slot's epoch counts; membership and the cheap checks run before the
  // signature is verified. The clock stamps a finalization it causes.
  bool submit_attestation(std::int64_t slot, utils::ByteView block_hash,
                          const crypto::Address& validator_address, utils::ByteView signature);
  bool is_finalized(std::int64_t slot, utils::ByteView block_hash) const;
  // Slashes from `at` (default: the end of the slot). Unwired until reports
  // come from block processing.
  bool report_double_sign(const crypto::Address& validator_address, utils::ByteView block_hash_a,
                          utils::ByteView block_hash_b, std::int64_t slot,
                          utils::ByteView signature_a, utils::ByteView signature_b,
                          std::optional<double> at = std::nullopt);
  // The proposer's fee share goes into its reward pool; answers the NVN
  // payouts (registration order). The rest is the caller's.
  std::vector<std::pair<crypto::Address, utils::BigInt>> distribute_block_fees(
      const crypto::Address& proposer_address, const utils::BigInt& total_fees);
  // (needed, epoch): the clock's epoch of ts (default now) and whether it is
  // above the current epoch.
  std::pair<bool, std::int64_t> needs_epoch_transition(
      std::optional<double> ts = std::nullopt) const;

  // Block import's consensus steps for one committed block: on_block_proposed,
  // the censorship count (a block without transfers offers nothing to censor
  // and is not counted), then the epoch change the block's timestamp calls
  // for. Throws like on_epoch_boundary.
  BlockOutcome process_block(const ImportedBlock& block);

  utils::json::Value get_status() const;

  // Addresses flagged at the most recent epoch boundary.
  const std::vector<crypto::Address>& last_flagged_censors() const { return last_flagged_censors_; }

  const SlotClock& clock() const { return slot_clock_; }
  ValidatorRegistry& registry() { return registry_; }
  const ValidatorRegistry& registry() const { return registry_; }
  ValidatorElection& election() { return election_; }
  const ValidatorElection& election() const { return election_; }
  StakingManager& staking() { return staking_; }
  const StakingManager& staking() const { return staking_; }
  FinalityTracker& finality() { return finality_; }
  const FinalityTracker& finality() const { return finality_; }
  SlashingManager& slashing() { return slashing_; }
  const SlashingManager& slashing() const { return slashing_; }
  CensorshipDetector& censorship_detector() { return censorship_; }
  const CensorshipDetector& censorship_detector() const { return censorship_; }
  AttestationTracker& attestation_tracker() { return attestation_tracker_; }
  const AttestationTracker& attestation_tracker() const { return attestation_tracker_; }
  const ConsensusState& state() const { return state_; }

  // {"genesis_time", "state", "registry", "election", "staking", "finality",
  // "slashing", "attestation"}.
  utils::json::Value to_dict() const;
  // The censorship detector starts empty.
  static std::unique_ptr<DPoSConsensus> from_dict(
      const utils::json::Value& obj, const utils::Clock& clock = utils::system_clock());

 private:
  void refresh_last_finalized() { state_.last_finalized = finality_.last_finalized_slot(); }

  const utils::Clock* wall_;
  SlotClock slot_clock_;
  ValidatorRegistry registry_;
  ValidatorElection election_;
  StakingManager staking_;
  FinalityTracker finality_;
  SlashingManager slashing_;
  CensorshipDetector censorship_;
  AttestationTracker attestation_tracker_;
  ConsensusState state_;
  std::vector<crypto::Address> last_flagged_censors_;
};

}  // namespace tessaron::consensus
