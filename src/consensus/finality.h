#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <vector>

#include "consensus/byte_key_map.h"
#include "consensus/validator.h"
#include "crypto/address_hash.h"
#include "crypto/hash.h"
#include "crypto/types.h"
#include "utils/bytes.h"
#include "utils/clock.h"
#include "utils/json.h"
#include "utils/numeric.h"

namespace tessaron::consensus {

namespace finality {

// A signed finality attestation as it travels between nodes. (The reward
// bookkeeping has its own, different Attestation in namespace rewards.)
struct Attestation {
  std::int64_t slot = 0;
  utils::Bytes block_hash;
  utils::Bytes validator_address;
  utils::Bytes signature;
  double timestamp = 0.0;

  utils::json::Value to_dict() const;
  // Requires the first four members; "timestamp" defaults to 0.0.
  static Attestation from_dict(const utils::json::Value& obj);
};

}  // namespace finality

// Finality state of one registered block.
struct BlockFinality {
  std::int64_t slot = 0;
  utils::Bytes block_hash;
  utils::Bytes proposer;
  std::vector<utils::Bytes> attestations;  // counted validators, in counting order
  utils::BigInt attested_stake = 0;
  utils::BigInt total_active_stake = 0;
  bool finalized = false;
  double finalized_at = 0.0;

 private:
  friend class FinalityTracker;
  // Membership index of attestations.
  ByteKeySet<crypto::Address, crypto::KeyedAddressHash> attester_set_;
  // The message every attestation of the block signs, made by the first
  // that needs it.
  std::optional<std::array<std::uint8_t, crypto::kSha512Size>> message_;

 public:
  // The double nearest the exact quotient; 0.0 without active stake.
  double attestation_ratio() const;
  std::size_t attestation_count() const { return attestations.size(); }
  bool needs_more_attestations() const { return !finalized; }
  bool has_attested(utils::ByteView address) const;
  // Counts a validator once; false when it was already counted.
  bool add_attester(utils::ByteView address, const utils::BigInt& stake);

  utils::json::Value to_dict() const;
  // Requires "slot", "block_hash" and "proposer".
  static BlockFinality from_dict(const utils::json::Value& obj);
};

// Decides finality of the current epoch's blocks from stake-weighted
// attestations over the shared registry.
class FinalityTracker {
 public:
  // The clock stamps finalized_at only where the caller passes no time.
  explicit FinalityTracker(ValidatorRegistry& registry,
                           const utils::Clock& clock = utils::system_clock());

  // SHA-512 of BE8(slot) || block_hash. Throws std::invalid_argument for a
  // negative slot.
  static utils::Bytes compute_attestation_message(std::int64_t slot, utils::ByteView block_hash);
  // Never throws; anything malformed answers false.
  static bool verify_attestation_signature(std::int64_t slot, utils::ByteView block_hash,
                                           utils::ByteView validator_pubkey,
                                           utils::ByteView signature);

  // now: the block's timestamp, recorded as finalized_at should the proposer
  // alone finalize it; the clock when absent.
  const BlockFinality& register_block(std::int64_t slot, utils::ByteView block_hash,
                                      utils::ByteView proposer,
                                      std::optional<double> now = std::nullopt);
  bool add_attestation(std::int64_t slot, utils::ByteView block_hash,
                       utils::ByteView validator_address, utils::ByteView signature,
                       std::optional<double> now = std::nullopt);
  bool is_finalized(std::int64_t slot,
                    std::optional<utils::ByteView> block_hash = std::nullopt) const;
  const BlockFinality* get_finality_info(std::int64_t slot) const;
  std::optional<utils::json::Value> attestation_progress(std::int64_t slot) const;
  std::int64_t required_attestations() const;
  std::vector<utils::Bytes> get_non_attesting_validators(std::int64_t slot) const;
  void new_epoch();

  std::int64_t last_finalized_slot() const { return last_finalized_slot_; }
  const utils::Bytes& last_finalized_hash() const { return last_finalized_hash_; }
  const std::map<std::int64_t, utils::Bytes>& finalized_history() const { return history_; }
  ValidatorRegistry& registry() const { return *registry_; }

  utils::json::Value to_dict() const;
  static FinalityTracker from_dict(const utils::json::Value& obj, ValidatorRegistry& registry,
                                   const utils::Clock& clock = utils::system_clock());

 private:
  bool check_finality(BlockFinality& record, double now);

  ValidatorRegistry* registry_;
  const utils::Clock* clock_;
  std::map<std::int64_t, BlockFinality> blocks_;
  std::int64_t last_finalized_slot_ = 0;
  utils::Bytes last_finalized_hash_;
  std::map<std::int64_t, utils::Bytes> history_;
};

}  // namespace tessaron::consensus
