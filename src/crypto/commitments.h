#pragma once

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "crypto/random.h"
#include "protocol/post_quantum.h"
#include "utils/bytes.h"
#include "utils/clock.h"
#include "utils/json.h"
#include "utils/numeric.h"

// SHA-256 hash commitments over a secret statement. Verification checks only
// that a record's parts agree with each other; it needs no secret and proves
// nothing about one.
namespace tessaron::crypto {

using protocol::ZK_DOMAIN_BALANCE;
using protocol::ZK_DOMAIN_MEMBERSHIP;
using protocol::ZK_DOMAIN_OWNERSHIP;
using protocol::ZK_PRIME;

// SHA-256 of the concatenated parts.
utils::Bytes _hash(std::initializer_list<utils::ByteView> parts);
// (n mod p) as 32 bytes big-endian.
utils::Bytes _int_to_bytes(const utils::BigInt& n);
// SHA-256("GEN_POINT" || s).
utils::Bytes _generator_point(utils::ByteView s);
// SHA-256("VER_TAG" || g || c).
utils::Bytes _verification_tag(utils::ByteView g, utils::ByteView c);

struct HashCommitment {
  std::string proof_type;   // "balance_above", "ownership" or "membership"
  utils::Bytes commitment;  // 32-byte core || 32-byte verification tag
  utils::Bytes challenge;
  utils::Bytes response;
  utils::Bytes public_input;
  utils::Bytes prover_id;
  double created_at = 0.0;
  bool verified = false;

  // Byte fields as lower-case hex.
  utils::json::Object to_dict() const;
};

class CommitmentProver {
 public:
  explicit CommitmentProver(const utils::Clock& clock = utils::system_clock(),
                            RandomSource random = secure_random_bytes);

  // Absent when balance < threshold. Throws std::invalid_argument when either
  // is negative or not below 2^256. A missing secret is 32 random bytes.
  std::optional<HashCommitment> prove_balance_above(
      const utils::BigInt& balance, const utils::BigInt& threshold,
      const std::optional<utils::Bytes>& secret = std::nullopt,
      utils::ByteView prover_id = {}) const;
  HashCommitment prove_ownership(utils::ByteView owner, utils::ByteView asset_id,
                                 const std::optional<utils::Bytes>& secret = std::nullopt,
                                 utils::ByteView prover_id = {}) const;
  HashCommitment prove_membership(utils::ByteView member, utils::ByteView group_hash,
                                  const std::optional<utils::Bytes>& secret = std::nullopt,
                                  utils::ByteView prover_id = {}) const;

  HashCommitment _build_commitment(std::string_view proof_type, utils::ByteView domain_tag,
                                   utils::ByteView secret_data, utils::ByteView public_input,
                                   utils::ByteView prover_id) const;
  HashCommitment _build_proof(std::string_view proof_type, utils::ByteView domain_tag,
                              utils::ByteView secret_data, utils::ByteView public_input,
                              utils::ByteView prover_id) const {
    return _build_commitment(proof_type, domain_tag, secret_data, public_input, prover_id);
  }

 private:
  utils::Bytes secret_or_random(const std::optional<utils::Bytes>& secret) const;

  const utils::Clock& clock_;
  RandomSource random_;
};

class CommitmentVerifier {
 public:
  // Checks the record's internal consistency; sets `verified` on success.
  static bool verify(HashCommitment& commitment);
};

// (sibling hash, "left" or "right")
using MerklePath = std::vector<std::pair<utils::Bytes, std::string>>;

// SHA-256 Merkle tree over hashed leaves; an odd last node moves up unpaired.
class MerkleTree {
 public:
  explicit MerkleTree(const std::vector<utils::Bytes>& leaves);

  // Empty for an index outside the leaves.
  MerklePath get_proof_path(std::int64_t index) const;
  static bool verify_path(utils::ByteView leaf, const MerklePath& path, utils::ByteView root);

  std::vector<utils::Bytes> leaves;  // SHA-256 of each given leaf
  utils::Bytes root;                 // SHA-256("EMPTY_TREE") when empty
};

struct ConfidentialEvidence {
  ConfidentialEvidence(std::string evidence_id, utils::Bytes encrypted_data,
                       HashCommitment commitment_proof,
                       std::vector<utils::Bytes> authorized_viewers = {}, double created_at = 0.0);

  std::string evidence_id;
  utils::Bytes encrypted_data;
  HashCommitment commitment_proof;
  std::vector<utils::Bytes> authorized_viewers;
  double created_at = 0.0;

  // Second name of commitment_proof.
  HashCommitment& zk_proof() { return commitment_proof; }
  const HashCommitment& zk_proof() const { return commitment_proof; }

  bool is_authorized(utils::ByteView viewer) const;
  // {"evidence_id", "encrypted_data_size", "proof", "authorized_viewers", "created_at"}.
  utils::json::Object to_dict() const;
};

// Verifies and keeps every submitted commitment. Used from one thread only.
class CommitmentManager {
 public:
  // Verifies, keeps the commitment whatever the result, counts it.
  bool submit_proof(HashCommitment commitment);
  // {"total_proofs", "verified", "failed"}.
  utils::json::Object get_stats() const;
  const std::vector<HashCommitment>& proofs() const { return proofs_; }

 private:
  std::vector<HashCommitment> proofs_;
  std::uint64_t verified_ = 0;
  std::uint64_t failed_ = 0;
};

using ZKProof = HashCommitment;
using ZKProver = CommitmentProver;
using ZKVerifier = CommitmentVerifier;
using ZKManager = CommitmentManager;

}  // namespace tessaron::crypto
