#pragma once

// Fixed-size identities. Bytes stays for data of any length (code,
// transaction data, payloads) and for object forms that may carry another
// length than the rules fix.

#include <cstddef>

#include "protocol/chain.h"
#include "utils/fixed_bytes.h"

namespace tessaron::crypto {

inline constexpr std::size_t kPublicKeySize = 32;  // Ed25519
inline constexpr std::size_t kSignatureSize = 64;  // Ed25519

struct AddressTag;
struct HashTag;
struct PublicKeyTag;
struct SignatureTag;

// blake2b_160 of the SHA-512 of a public key, or a system address.
using Address = utils::FixedBytes<static_cast<std::size_t>(protocol::ADDRESS_SIZE), AddressTag>;
// A SHA-512 digest: block, transaction and trie node hashes, roots.
using Hash = utils::FixedBytes<static_cast<std::size_t>(protocol::HASH_SIZE), HashTag>;
using PublicKey = utils::FixedBytes<kPublicKeySize, PublicKeyTag>;
using Signature = utils::FixedBytes<kSignatureSize, SignatureTag>;

}  // namespace tessaron::crypto
