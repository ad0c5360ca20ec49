#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "crypto/secret.h"
#include "utils/bytes.h"
#include "utils/json.h"

namespace tessaron::crypto {

inline constexpr std::string_view PQ_ALGORITHM = "ML-DSA-44";
inline constexpr std::size_t PQ_PUBLIC_KEY_SIZE = 1312;
inline constexpr std::size_t PQ_SECRET_KEY_SIZE = 2560;
inline constexpr std::size_t PQ_SIGNATURE_SIZE = 2420;

// An ML-DSA-44 key pair. The secret key is wiped when the record goes away
// and never appears in the object form.
struct PQKeyPair {
  utils::Bytes public_key;
  SecretBytes secret_key;
  std::string algorithm{PQ_ALGORITHM};

  PQKeyPair() = default;
  PQKeyPair(utils::Bytes public_key, utils::Bytes secret_key,
            std::string algorithm = std::string(PQ_ALGORITHM));

  // Fresh keys from the secure random source.
  static PQKeyPair generate();
  // Hedged ML-DSA-44 signature (empty context). Throws std::invalid_argument
  // when the secret key is not 2560 bytes.
  utils::Bytes sign(utils::ByteView message) const;
  // {"public_key_hex": first 32 bytes in hex + "...", "algorithm", "public_key_size"}.
  utils::json::Object to_dict() const;
};

class PQVerifier {
 public:
  // False unless the key is 1312 bytes, the signature 2420 bytes and the
  // signature verifies over the message. Never throws.
  static bool verify(utils::ByteView public_key, utils::ByteView signature,
                     utils::ByteView message) noexcept;
};

// An Ed25519 signature paired with an ML-DSA-44 signature over the same
// message.
struct DualSignature {
  utils::Bytes ed25519_signature;
  utils::Bytes pq_signature;  // empty when the ML-DSA half is missing
  utils::Bytes pq_public_key;

  bool is_quantum_safe() const { return !pq_signature.empty(); }
  // {"ed25519_sig_size", "pq_sig_size", "is_quantum_safe", "pq_algorithm"}.
  utils::json::Object to_dict() const;
};

// Registry of ML-DSA-44 public keys by 20-byte address; verifies dual
// signatures. Used from one thread only.
class PostQuantumManager {
 public:
  // Refused (false) unless the key is 1312 bytes; replaces an earlier key.
  bool register_pq_key(utils::ByteView address, utils::ByteView public_key);
  bool has_pq_key(utils::ByteView address) const;
  std::optional<utils::Bytes> get_pq_key(utils::ByteView address) const;
  // Needs a registered key for the Ed25519 key's address equal to the dual
  // signature's ML-DSA key, and both halves valid over the message. Counts
  // each accepted signature. Never throws.
  bool verify_dual_signature(const DualSignature& signature, utils::ByteView message,
                             utils::ByteView ed25519_public_key) noexcept;
  // {"registered_pq_keys", "total_pq_signatures", "algorithm", "key_sizes"}.
  utils::json::Object get_stats() const;

 private:
  std::map<utils::Bytes, utils::Bytes, std::less<>> keys_;
  std::uint64_t verified_count_ = 0;
};

}  // namespace tessaron::crypto
