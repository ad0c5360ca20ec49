/*
 * Wraps the ML-DSA-44 primitives in size-checked helpers and keeps a registry that ties an ML-DSA
 * key to an address. Signing goes from PQKeyPair straight to mldsa44. A dual signature passes only
 * if its ML-DSA key was put under the Ed25519 key's address by register_pq_key beforehand, so
 * registration has to come before verification.
 */
#include "crypto/post_quantum.h"

#include <algorithm>
#include <utility>

#include "crypto/address.h"
#include "crypto/keys.h"
#include "crypto/mldsa.h"

namespace tessaron::crypto {

// The header states these sizes as its own literals, so a mismatch with mldsa44 stops the build
// here instead of surfacing at run time.
static_assert(PQ_PUBLIC_KEY_SIZE == mldsa44::kPublicKeySize);
static_assert(PQ_SECRET_KEY_SIZE == mldsa44::kSecretKeySize);
static_assert(PQ_SIGNATURE_SIZE == mldsa44::kSignatureSize);

PQKeyPair::PQKeyPair(utils::Bytes pk, utils::Bytes sk, std::string alg)
    : public_key(std::move(pk)), secret_key(std::move(sk)), algorithm(std::move(alg)) {}

PQKeyPair PQKeyPair::generate() {
  mldsa44::KeyPairBytes kp = mldsa44::keygen();
  return PQKeyPair(std::move(kp.public_key), std::move(kp.secret_key));
}

utils::Bytes PQKeyPair::sign(utils::ByteView message) const {
  return mldsa44::sign(secret_key.view(), message);
}

utils::json::Object PQKeyPair::to_dict() const {
  // Capped at the key's own size, since first() must not be asked for more bytes than the view
  // has: a full key shows 64 hex digits, an empty one only "...".
  const std::size_t shown = std::min<std::size_t>(public_key.size(), 32);
  utils::json::Object o;
  o.set("public_key_hex", utils::to_hex(utils::ByteView(public_key).first(shown)) + "...");
  o.set("algorithm", algorithm);
  o.set("public_key_size", static_cast<std::uint64_t>(public_key.size()));
  return o;
}

bool PQVerifier::verify(utils::ByteView public_key, utils::ByteView signature,
                        utils::ByteView message) noexcept {
  // An empty signature, as in a dual signature without its ML-DSA half, is refused here.
  if (signature.size() != PQ_SIGNATURE_SIZE || public_key.size() != PQ_PUBLIC_KEY_SIZE) {
    return false;
  }
  return mldsa44::verify(public_key, message, signature);
}

utils::json::Object DualSignature::to_dict() const {
  utils::json::Object o;
  o.set("ed25519_sig_size", static_cast<std::uint64_t>(ed25519_signature.size()));
  o.set("pq_sig_size", static_cast<std::uint64_t>(pq_signature.size()));
  o.set("is_quantum_safe", is_quantum_safe());
  o.set("pq_algorithm", std::string(PQ_ALGORITHM));
  return o;
}

bool PostQuantumManager::register_pq_key(utils::ByteView address, utils::ByteView public_key) {
  if (public_key.size() != PQ_PUBLIC_KEY_SIZE) return false;
  keys_.insert_or_assign(utils::Bytes(address.begin(), address.end()),
                         utils::Bytes(public_key.begin(), public_key.end()));
  return true;
}

bool PostQuantumManager::has_pq_key(utils::ByteView address) const {
  return keys_.find(utils::Bytes(address.begin(), address.end())) != keys_.end();
}

std::optional<utils::Bytes> PostQuantumManager::get_pq_key(utils::ByteView address) const {
  auto it = keys_.find(utils::Bytes(address.begin(), address.end()));
  if (it == keys_.end()) return std::nullopt;
  return it->second;
}

bool PostQuantumManager::verify_dual_signature(const DualSignature& signature,
                                               utils::ByteView message,
                                               utils::ByteView ed25519_public_key) noexcept {
  try {
    // The address is derived from the given Ed25519 key, so a key cannot be paired with another
    // address's entry. The lookup allocates and may throw; the catch turns that into false, as
    // noexcept would otherwise end the program.
    const auto it = keys_.find(address_from_pubkey(ed25519_public_key).to_bytes());
    if (it == keys_.end()) return false;
    const utils::Bytes& registered = it->second;
    // Without this comparison the record could name one ML-DSA key while the registered one does
    // the verifying.
    if (signature.pq_public_key != registered) return false;
    if (!KeyPair::verify(ed25519_public_key, signature.ed25519_signature, message)) return false;
    if (!PQVerifier::verify(registered, signature.pq_signature, message)) return false;
    ++verified_count_;
    return true;
  } catch (...) {
    return false;
  }
}

utils::json::Object PostQuantumManager::get_stats() const {
  utils::json::Object sizes;
  sizes.set("public_key", static_cast<std::uint64_t>(PQ_PUBLIC_KEY_SIZE));
  sizes.set("secret_key", static_cast<std::uint64_t>(PQ_SECRET_KEY_SIZE));
  sizes.set("signature", static_cast<std::uint64_t>(PQ_SIGNATURE_SIZE));
  utils::json::Object o;
  o.set("registered_pq_keys", static_cast<std::uint64_t>(keys_.size()));
  o.set("total_pq_signatures", verified_count_);
  o.set("algorithm", std::string(PQ_ALGORITHM));
  o.set("key_sizes", std::move(sizes));
  return o;
}

}  // namespace tessaron::crypto
