#pragma once

#include <cstdint>
#include <utility>
#include <vector>

#include "consensus/byte_key_map.h"
#include "crypto/address_hash.h"
#include "crypto/types.h"
#include "utils/bytes.h"
#include "utils/json.h"
#include "utils/numeric.h"

namespace tessaron::consensus {

namespace rewards {

// A validator and the stake credited to it for one block. (The signed
// finality record is finality::Attestation, a different type.)
struct Attestation {
  utils::Bytes validator;
  utils::BigInt stake = 0;

  bool operator==(const Attestation&) const = default;
};

}  // namespace rewards

// Who attested to which block with how much stake, and the stake-weighted
// split of a reward among them. Moves no coins itself.
class AttestationTracker {
 public:
  using Payout = std::vector<std::pair<utils::Bytes, utils::BigInt>>;  // recording order

  bool record_attestation(utils::ByteView block_hash, utils::ByteView validator,
                          const utils::BigInt& stake);
  std::vector<rewards::Attestation> get_attestations(utils::ByteView block_hash) const;
  utils::BigInt get_total_attesting_stake(utils::ByteView block_hash) const;
  std::size_t get_attester_count(utils::ByteView block_hash) const;
  // Every share but the last is the truncated double nearest
  // total_reward * stake / S; the last takes the rest, so they add up exactly.
  Payout distribute_attestation_rewards(utils::ByteView block_hash,
                                        const utils::BigInt& total_reward);
  void clear_block(utils::ByteView block_hash);
  utils::json::Value get_stats() const;

  std::int64_t total_recorded() const { return total_recorded_; }
  const utils::BigInt& total_distributed() const { return total_distributed_; }
  std::int64_t blocks_processed() const { return blocks_processed_; }

  utils::json::Value to_dict() const;
  static AttestationTracker from_dict(const utils::json::Value& obj);

 private:
  struct BlockEntry {
    std::vector<rewards::Attestation> pairs;
    ByteKeySet<crypto::Address, crypto::KeyedAddressHash> recorded;
  };

  std::vector<utils::Bytes> block_order_;  // first-record order of the held blocks
  // Hashes come with attestations from outside, so they hash keyed.
  ByteKeyMap<crypto::Hash, BlockEntry, crypto::KeyedDigestHash> blocks_;
  std::int64_t total_recorded_ = 0;
  utils::BigInt total_distributed_ = 0;
  std::int64_t blocks_processed_ = 0;
};

}  // namespace tessaron::consensus
