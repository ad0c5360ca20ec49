#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "consensus/finality.h"
#include "consensus/validator.h"
#include "crypto/address.h"
#include "crypto/hash.h"
#include "crypto/keys.h"
#include "utils/bytes.h"
#include "utils/clock.h"
#include "utils/json.h"
#include "utils/numeric.h"

namespace tessaron::consensus::testing {

inline utils::BigInt coins(long long n) {
  return utils::BigInt(n) * utils::BigInt("1000000000000000000");
}

// Stand-in public key i: SHA-256 of "validator-<i>".
inline utils::Bytes test_pubkey(int i) {
  return crypto::sha256(utils::as_view("validator-" + std::to_string(i)));
}

// A real Ed25519 key for validator i, for anything that verifies signatures.
inline crypto::KeyPair test_key(int i) {
  return crypto::KeyPair::from_seed(utils::as_view("key-" + std::to_string(i)));
}

inline utils::Bytes attestation_signature(const crypto::KeyPair& key, std::int64_t slot,
                                          utils::ByteView block_hash) {
  return key.sign(FinalityTracker::compute_attestation_message(slot, block_hash));
}

// A validator record as a restored registry holds it.
inline Validator validator_record(utils::ByteView pubkey, const utils::BigInt& stake,
                                  ValidatorStatus status = ValidatorStatus::ACTIVE) {
  Validator v;
  v.address = crypto::address_from_pubkey(pubkey).to_bytes();
  v.pubkey.assign(pubkey.begin(), pubkey.end());
  v.stake = stake;
  v.status = status;
  return v;
}

// The registry restored from records, in list order: sets fields no
// operation could reach directly (a stake of 2 base units, a jailed status).
inline ValidatorRegistry restored_registry(const std::vector<Validator>& records,
                                           const utils::Clock& clock = utils::system_clock()) {
  utils::json::Array list;
  for (const auto& v : records) list.push_back(v.to_dict());
  utils::json::Object o;
  o.set("validators", utils::json::Value(std::move(list)));
  return ValidatorRegistry::from_dict(utils::json::Value(std::move(o)), clock);
}

}  // namespace tessaron::consensus::testing
