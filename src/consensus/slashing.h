#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "consensus/validator.h"
#include "crypto/types.h"
#include "protocol/chain.h"
#include "utils/bytes.h"
#include "utils/json.h"
#include "utils/numeric.h"

namespace tessaron::consensus {

inline constexpr double SLASH_FRACTION = 0.33;
inline constexpr double BASE_JAIL_DURATION = 36.0 * protocol::EPOCH_DURATION;  // 13824 s
inline constexpr std::int64_t JAIL_MULTIPLIER_BASE = 2;
inline constexpr std::int64_t MAX_JAIL_EXPONENT = 10;
inline constexpr std::int64_t MAX_CONSECUTIVE_MISSED = 16;
inline constexpr std::int64_t MAX_SLASHING_EVENTS = 3;
// An early unjail is decided at this many votes, approved at two thirds.
inline constexpr std::int64_t UNJAIL_QUORUM = 3;

// One punished offence.
struct SlashingEvidence {
  crypto::Address validator_address;
  std::string reason;  // "double_sign" or "downtime"
  std::int64_t slot = 0;
  utils::BigInt amount_slashed = 0;
  double timestamp = 0.0;
  utils::Bytes block_hash_a;  // double sign only
  utils::Bytes block_hash_b;
  utils::Bytes signature_a;
  utils::Bytes signature_b;
  std::int64_t missed_blocks = 0;  // downtime only
  double jail_until = 0.0;

  // Common members, then the four hex members for "double_sign" or
  // "missed_blocks" for "downtime".
  utils::json::Value to_dict() const;
  // Requires "validator_address" (20 bytes), "reason" and "slot".
  static SlashingEvidence from_dict(const utils::json::Value& obj);
};

// A jailed validator's request for release before its jail ends.
struct UnjailRequest {
  crypto::Address validator;
  utils::BigInt deposit = 0;  // recorded, never collected here
  double requested_at = 0.0;
  std::int64_t votes_for = 0;
  std::int64_t votes_against = 0;
  std::vector<std::string> voters;  // hex, in voting order
  std::string status = "pending";   // "pending", "approved" or "rejected"

  // {"validator", "deposit", "requested_at", "votes_for", "votes_against",
  // "voters", "status"}.
  utils::json::Value to_dict() const;
};

// Punishes double signs and downtime over the shared registry: a third of
// the own stake, a jail that doubles per offence, the third offence a
// permanent ban. Every time is the caller's: the processed block's
// timestamp, or the offence slot's end when none is given.
class SlashingManager {
 public:
  explicit SlashingManager(ValidatorRegistry& registry) : registry_(&registry) {}

  const std::vector<SlashingEvidence>& evidence_log() const { return evidence_; }
  utils::BigInt total_slashed() const;

  // True when slashed and jailed; any refusal answers false and changes
  // nothing. Never throws: a malformed hash, signature or slot is a refusal.
  bool slash_double_sign(const crypto::Address& validator_address, std::int64_t slot,
                         utils::ByteView block_hash_a, utils::ByteView block_hash_b,
                         utils::ByteView signature_a, utils::ByteView signature_b, double at);
  static bool should_slash_for_downtime(const Validator& validator);
  bool slash_downtime(const crypto::Address& validator_address, std::int64_t slot, double at);
  bool is_permanently_banned(const crypto::Address& address) const;

  std::vector<SlashingEvidence> get_events_for_validator(const crypto::Address& address) const;
  // Newest first; count below 1 answers nothing.
  std::vector<SlashingEvidence> get_recent_events(std::int64_t count = 10) const;
  utils::BigInt total_slashed_for_validator(const crypto::Address& address) const;

  // Both signatures over the attestation messages of (slot, hash) with the
  // key; false for equal hashes or a slot that cannot be encoded.
  static bool verify_double_sign_evidence(utils::ByteView validator_pubkey, std::int64_t slot,
                                          utils::ByteView block_hash_a,
                                          utils::ByteView block_hash_b, utils::ByteView signature_a,
                                          utils::ByteView signature_b) noexcept;

  // Unwired: nothing may call these until requesters and voters are
  // authenticated and the calls come from block processing.
  std::optional<UnjailRequest> request_early_unjail(const crypto::Address& validator_address,
                                                    const utils::BigInt& deposit, double at);
  std::optional<UnjailRequest> vote_early_unjail(const crypto::Address& validator_address,
                                                 const crypto::Address& voter, bool approve);
  std::optional<UnjailRequest> get_unjail_request(const crypto::Address& validator_address) const;

  // {"evidence": [...], "processed_double_signs": [{"address", "slot"}...]};
  // the unjail requests are not part of it.
  utils::json::Value to_dict() const;
  static SlashingManager from_dict(const utils::json::Value& obj, ValidatorRegistry& registry);

  // Seconds of jail for an offence that brings the count to `events`:
  // 13824 x 2^min(events, 10).
  static double jail_duration(std::int64_t events);

 private:
  using Offence = std::pair<crypto::Address, std::int64_t>;
  void penalize(const Validator& v, SlashingEvidence evidence, double at);

  ValidatorRegistry* registry_;
  std::vector<SlashingEvidence> evidence_;
  std::vector<Offence> processed_order_;
  std::set<Offence> processed_;
  std::map<crypto::Address, UnjailRequest> unjail_requests_;
};

}  // namespace tessaron::consensus
