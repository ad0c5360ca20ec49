/*
 * Builds and checks hash-based commitments, and Merkle trees whose paths lead from an item to the
 * root. The prove methods pack their inputs into secret data for _build_commitment, which derives
 * core, challenge, response and tag; CommitmentVerifier recomputes challenge and tag from the
 * stored fields, and CommitmentManager keeps each submission and counts the outcome. Prover and
 * verifier share the same hash helpers, so a change to the order or labels of the hashed parts
 * invalidates existing commitments.
 */
#include "crypto/commitments.h"

#include <algorithm>
#include <iterator>
#include <memory>
#include <stdexcept>

#include <openssl/crypto.h>
#include <openssl/evp.h>

namespace tessaron::crypto {
namespace {

using utils::BigInt;
using utils::Bytes;
using utils::ByteView;

struct MdCtxFree {
  void operator()(EVP_MD_CTX* c) const noexcept { EVP_MD_CTX_free(c); }
};

// Feeds the parts to one SHA-256 in order, so the digest equals that of their concatenation
// without a joined copy being made.
Bytes sha256_parts(std::initializer_list<ByteView> parts) {
  std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
  Bytes out(32);
  unsigned int len = 0;
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1) {
    throw std::runtime_error("SHA-256 unavailable");
  }
  for (ByteView p : parts) {
    if (!p.empty() && EVP_DigestUpdate(ctx.get(), p.data(), p.size()) != 1) {
      throw std::runtime_error("SHA-256 failed");
    }
  }
  if (EVP_DigestFinal_ex(ctx.get(), out.data(), &len) != 1 || len != 32) {
    throw std::runtime_error("SHA-256 failed");
  }
  return out;
}

const BigInt& two_pow_256() {
  static const BigInt v = BigInt(1) << 256;
  return v;
}

// Non-negative value below 2^256 as exactly 32 bytes big-endian.
Bytes be32(const BigInt& v) {
  Bytes out(32, 0);
  Bytes digits;
  // Exported digits have no leading zeros, so they are right-aligned in the zeroed buffer: 258
  // exports as 01 02 and fills the last two bytes. A value of 2^256 or more would be copied to
  // before the start of out.
  if (v != 0) boost::multiprecision::export_bits(v, std::back_inserter(digits), 8);
  std::copy(digits.begin(), digits.end(), out.end() - static_cast<std::ptrdiff_t>(digits.size()));
  return out;
}

BigInt from_be(ByteView b) {
  BigInt v;
  if (!b.empty()) boost::multiprecision::import_bits(v, b.begin(), b.end(), 8);
  return v;
}

BigInt mod_p(const BigInt& n) {
  // The remainder takes the sign of n, so a negative one is shifted up into [0, ZK_PRIME). With a
  // prime of 7, -3 leaves -3 and becomes 4.
  BigInt r = n % ZK_PRIME;
  if (r < 0) r += ZK_PRIME;
  return r;
}

Bytes concat(ByteView a, ByteView b) {
  Bytes out(a.begin(), a.end());
  out.insert(out.end(), b.begin(), b.end());
  return out;
}

std::string hex_of(ByteView b) { return utils::to_hex(b); }

// Ties the challenge to the core, public input, prover and proof type; altering one of them gives
// another challenge.
Bytes challenge_of(ByteView core, ByteView public_input, ByteView prover_id,
                   std::string_view proof_type) {
  return _hash({core, public_input, prover_id, utils::as_view(proof_type)});
}

}  // namespace

Bytes _hash(std::initializer_list<ByteView> parts) { return sha256_parts(parts); }

Bytes _int_to_bytes(const BigInt& n) { return be32(mod_p(n)); }

// The label here and the one in _verification_tag keep the two kinds of digest apart.
Bytes _generator_point(ByteView s) { return _hash({utils::as_view("GEN_POINT"), s}); }

Bytes _verification_tag(ByteView g, ByteView c) { return _hash({utils::as_view("VER_TAG"), g, c}); }

utils::json::Object HashCommitment::to_dict() const {
  utils::json::Object o;
  o.set("proof_type", proof_type);
  o.set("commitment", hex_of(commitment));
  o.set("challenge", hex_of(challenge));
  o.set("response", hex_of(response));
  o.set("public_input", hex_of(public_input));
  o.set("prover_id", hex_of(prover_id));
  o.set("verified", verified);
  o.set("created_at", created_at);
  return o;
}

CommitmentProver::CommitmentProver(const utils::Clock& clock, RandomSource random)
    : clock_(clock), random_(std::move(random)) {}

// A given secret is used as it is, even when empty; only an absent one is replaced by 32 random
// bytes. The caller wipes the returned copy.
Bytes CommitmentProver::secret_or_random(const std::optional<Bytes>& secret) const {
  if (secret) return *secret;
  Bytes fresh(32);
  random_(fresh);
  return fresh;
}

// Hashes the secret data under its domain tag to a scalar s, draws a random k, and publishes only
// values derived from them. The commitment is 64 bytes: the core in the first 32, the tag in the
// last 32.
HashCommitment CommitmentProver::_build_commitment(std::string_view proof_type, ByteView domain_tag,
                                                   ByteView secret_data, ByteView public_input,
                                                   ByteView prover_id) const {
  Bytes s_hash = _hash({domain_tag, secret_data});
  const BigInt s = mod_p(from_be(s_hash));
  // A plain memset of a buffer that is not read again may be optimised away; OPENSSL_cleanse is
  // not.
  OPENSSL_cleanse(s_hash.data(), s_hash.size());

  Bytes k_bytes(32);
  random_(k_bytes);
  BigInt k = mod_p(from_be(k_bytes));
  OPENSSL_cleanse(k_bytes.data(), k_bytes.size());
  // With k at zero the response would be plain c * s, with nothing added to mask s.
  if (k == 0) k = 1;

  HashCommitment out;
  const Bytes core = _generator_point(_int_to_bytes(k));
  out.challenge = challenge_of(core, public_input, prover_id, proof_type);
  const BigInt c = mod_p(from_be(out.challenge));
  // Reduced modulo ZK_PRIME: with a prime of 101, k = 5, c = 7 and s = 20 give 145, stored as 44.
  out.response = _int_to_bytes(k + c * s);
  // The tag covers the response and the challenge, so it can only be made after both.
  const Bytes tag = _verification_tag(_generator_point(out.response), out.challenge);
  out.commitment = concat(core, tag);
  out.proof_type = std::string(proof_type);
  out.public_input.assign(public_input.begin(), public_input.end());
  out.prover_id.assign(prover_id.begin(), prover_id.end());
  out.created_at = clock_.wall();
  out.verified = false;
  return out;
}

std::optional<HashCommitment> CommitmentProver::prove_balance_above(
    const BigInt& balance, const BigInt& threshold, const std::optional<Bytes>& secret,
    ByteView prover_id) const {
  // be32 needs values in this range. Bad ranges throw, while a balance below the threshold is an
  // ordinary outcome and returns nullopt.
  if (balance < 0 || threshold < 0 || balance >= two_pow_256() || threshold >= two_pow_256()) {
    throw std::invalid_argument("balance and threshold must be non-negative and below 2^256");
  }
  if (balance < threshold) return std::nullopt;
  Bytes data = secret_or_random(secret);
  // A balance of 150 over a threshold of 100 hashes the excess 50 with the secret and publishes
  // 100 as the public input. An equal balance passes with excess 0.
  const Bytes excess = be32(balance - threshold);
  data.insert(data.end(), excess.begin(), excess.end());
  HashCommitment c =
      _build_commitment("balance_above", ZK_DOMAIN_BALANCE, data, be32(threshold), prover_id);
  OPENSSL_cleanse(data.data(), data.size());
  return c;
}

HashCommitment CommitmentProver::prove_ownership(ByteView owner, ByteView asset_id,
                                                 const std::optional<Bytes>& secret,
                                                 ByteView prover_id) const {
  Bytes s = secret_or_random(secret);
  Bytes data = concat(owner, s);
  // Each kind of proof has its own domain tag and type name, so the same secret gives unrelated
  // scalars across kinds.
  HashCommitment c = _build_commitment("ownership", ZK_DOMAIN_OWNERSHIP, data, asset_id, prover_id);
  OPENSSL_cleanse(s.data(), s.size());
  OPENSSL_cleanse(data.data(), data.size());
  return c;
}

HashCommitment CommitmentProver::prove_membership(ByteView member, ByteView group_hash,
                                                  const std::optional<Bytes>& secret,
                                                  ByteView prover_id) const {
  // The secret exists twice from here on, alone and joined to the member, so both buffers are
  // wiped below.
  Bytes s = secret_or_random(secret);
  Bytes data = concat(member, s);
  HashCommitment c =
      _build_commitment("membership", ZK_DOMAIN_MEMBERSHIP, data, group_hash, prover_id);
  OPENSSL_cleanse(s.data(), s.size());
  OPENSSL_cleanse(data.data(), data.size());
  return c;
}

bool CommitmentVerifier::verify(HashCommitment& c) {
  if (c.commitment.empty() || c.challenge.empty() || c.response.empty()) return false;
  // The split into core and tag below reads exactly 64 bytes, so the size is settled first.
  if (c.commitment.size() != 64) return false;
  const ByteView core = ByteView(c.commitment).first(32);
  const Bytes expected = challenge_of(core, c.public_input, c.prover_id, c.proof_type);
  if (c.challenge != expected) return false;
  const Bytes tag = _verification_tag(_generator_point(c.response), c.challenge);
  // CRYPTO_memcmp takes the same time wherever the bytes differ.
  if (CRYPTO_memcmp(tag.data(), c.commitment.data() + 32, 32) != 0) return false;
  // The failing returns leave the flag as it came in.
  c.verified = true;
  return true;
}

// Hashes each item to a leaf, then joins neighbours level by level: five leaves become three
// nodes, then two, then the root. A single item's leaf hash is itself the root.
MerkleTree::MerkleTree(const std::vector<Bytes>& items) {
  leaves.reserve(items.size());
  for (const Bytes& item : items) leaves.push_back(_hash({item}));
  if (leaves.empty()) {
    root = _hash({utils::as_view("EMPTY_TREE")});
    return;
  }
  std::vector<Bytes> level = leaves;
  while (level.size() > 1) {
    std::vector<Bytes> next;
    next.reserve((level.size() + 1) / 2);
    for (std::size_t i = 0; i + 1 < level.size(); i += 2) {
      next.push_back(_hash({level[i], level[i + 1]}));
    }
    if (level.size() % 2 == 1) next.push_back(level.back());  // moves up unpaired
    level = std::move(next);
  }
  root = level.front();
}

// Rebuilds the levels just as the constructor does, so both loops must pair nodes alike. An index
// out of range gives an empty path, and so does the only leaf of a one-item tree.
MerklePath MerkleTree::get_proof_path(std::int64_t index) const {
  MerklePath path;
  if (index < 0 || static_cast<std::uint64_t>(index) >= leaves.size()) return path;
  std::size_t idx = static_cast<std::size_t>(index);
  std::vector<Bytes> level = leaves;
  while (level.size() > 1) {
    // Flipping the lowest bit finds the partner: 2 pairs with 3. In a three-leaf tree, index 2 has
    // no partner and adds no step; it moves up as index 1, whose sibling 0 is recorded as "left".
    const std::size_t sibling = idx ^ 1u;
    if (sibling < level.size()) {
      path.emplace_back(level[sibling], idx % 2 == 0 ? "right" : "left");
    }
    std::vector<Bytes> next;
    next.reserve((level.size() + 1) / 2);
    for (std::size_t i = 0; i + 1 < level.size(); i += 2) {
      next.push_back(_hash({level[i], level[i + 1]}));
    }
    if (level.size() % 2 == 1) next.push_back(level.back());
    level = std::move(next);
    idx /= 2;
  }
  return path;
}

// Takes the raw item, not its leaf hash, and folds in the siblings from the bottom up. The
// direction names the sibling's side; any text other than "left" counts as right.
bool MerkleTree::verify_path(ByteView leaf, const MerklePath& path, ByteView root) {
  Bytes current = _hash({leaf});
  for (const auto& [sibling, direction] : path) {
    current = direction == "left" ? _hash({sibling, current}) : _hash({current, sibling});
  }
  return std::equal(current.begin(), current.end(), root.begin(), root.end());
}

ConfidentialEvidence::ConfidentialEvidence(std::string id, Bytes data, HashCommitment proof,
                                           std::vector<Bytes> viewers, double created)
    : evidence_id(std::move(id)),
      encrypted_data(std::move(data)),
      commitment_proof(std::move(proof)),
      authorized_viewers(std::move(viewers)),
      created_at(created) {}

bool ConfidentialEvidence::is_authorized(ByteView viewer) const {
  return std::any_of(authorized_viewers.begin(), authorized_viewers.end(), [&](const Bytes& v) {
    // The four-iterator form also compares lengths, so a prefix of a listed viewer does not match.
    // An empty list authorises nobody.
    return std::equal(v.begin(), v.end(), viewer.begin(), viewer.end());
  });
}

utils::json::Object ConfidentialEvidence::to_dict() const {
  utils::json::Array viewers;
  viewers.reserve(authorized_viewers.size());
  for (const Bytes& v : authorized_viewers) viewers.emplace_back(hex_of(v));
  utils::json::Object o;
  o.set("evidence_id", evidence_id);
  // Only the size of the data is reported, not its bytes.
  o.set("encrypted_data_size", static_cast<std::uint64_t>(encrypted_data.size()));
  o.set("proof", commitment_proof.to_dict());
  o.set("authorized_viewers", std::move(viewers));
  o.set("created_at", created_at);
  return o;
}

// The commitment arrives by value, so verification marks the stored copy. Failed ones are stored
// too and count in total_proofs.
bool CommitmentManager::submit_proof(HashCommitment commitment) {
  const bool ok = CommitmentVerifier::verify(commitment);
  proofs_.push_back(std::move(commitment));
  if (ok) {
    ++verified_;
  } else {
    ++failed_;
  }
  return ok;
}

utils::json::Object CommitmentManager::get_stats() const {
  utils::json::Object o;
  o.set("total_proofs", static_cast<std::uint64_t>(proofs_.size()));
  o.set("verified", verified_);
  o.set("failed", failed_);
  return o;
}

}  // namespace tessaron::crypto
