// Small fixtures for the chain rules: keys from seeds, signed transactions, a
// funded world state and a block environment.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include "chain/executor.h"
#include "core/block.h"
#include "core/state.h"
#include "core/transaction.h"
#include "crypto/keys.h"
#include "crypto/types.h"
#include "protocol/amounts.h"
#include "support/keys.h"
#include "utils/bytes.h"
#include "utils/numeric.h"

namespace tessaron::chain::testing {

using utils::BigInt;
using utils::Bytes;

inline const BigInt kCoin = protocol::BASE_UNIT;

inline crypto::KeyPair key(std::uint8_t seed) { return test_support::key_from_seed(seed); }

inline Bytes bytes_of(std::initializer_list<std::uint8_t> b) { return Bytes(b); }

inline Bytes text_bytes(std::string_view s) { return Bytes(s.begin(), s.end()); }

// Each field has a default, so a test sets just the ones it is about.
struct TxSpec {
  core::TxType type = core::TxType::TRANSFER;
  std::int64_t nonce = 0;
  // The parentheses matter: they make 20 bytes of 0x22, while braces would make a list of two
  // bytes.
  Bytes recipient = Bytes(20, 0x22);
  BigInt value = 0;
  std::int64_t gas_price = 1;
  Bytes data = {};
  std::int64_t gas_limit = 21000;
  // A half second has an exact binary form, so the value carries no rounding error of its own.
  double timestamp = 1750000000.5;
};

inline core::Transaction signed_tx(const crypto::KeyPair& k, const TxSpec& s) {
  core::Transaction tx(s.type, s.nonce, k.public_key_bytes(), s.recipient, s.value, s.gas_price,
                       s.gas_limit, s.data, {}, s.timestamp);
  // Signing comes last, once the fields are final, and uses the same key pair whose public key was
  // given as the sender.
  tx.sign(k);
  return tx;
}

inline core::Transaction reward_tx(utils::ByteView recipient, const BigInt& value,
                                   core::TxType type = core::TxType::REWARD) {
  // A reward has no signer: the sender is 32 zero bytes, nonce and gas are zero, and sign is not
  // called.
  return core::Transaction(type, 0, Bytes(32, 0), Bytes(recipient.begin(), recipient.end()), value,
                           0, 0, {}, {}, 1750000000.25);
}

inline void fund(core::StateManager& state, utils::ByteView address, const BigInt& amount) {
  state.add_balance(address, amount);
}

inline crypto::Address address_of(utils::ByteView b) {
  // Bytes that do not form an address end in an exception here, so the optional is never
  // dereferenced while empty.
  if (auto a = crypto::Address::from_bytes(b)) return *a;
  throw std::invalid_argument("not a 20-byte address");
}

inline std::vector<crypto::Address> addresses_of(const std::vector<Bytes>& list) {
  std::vector<crypto::Address> out;
  out.reserve(list.size());
  // Order and duplicates are kept. One malformed entry throws and no partial list is returned.
  for (const Bytes& b : list) out.push_back(address_of(b));
  return out;
}

// An empty validator means a block without producer.
inline BlockEnvironment env(std::int64_t height = 5, const Bytes& validator = Bytes(20, 0x77),
                            const std::vector<Bytes>& nvns = {}, double timestamp = 1750000060.0) {
  BlockEnvironment e;
  e.height = height;
  // The result is dereferenced without a check, so the constant must keep a length that from_bytes
  // accepts, here 64 bytes.
  e.block_hash = *crypto::Hash::from_bytes(Bytes(64, 0xab));
  // The emptiness test must come first, since address_of would throw on zero bytes.
  if (!validator.empty()) e.validator = address_of(validator);
  e.nvn_addresses = addresses_of(nvns);
  // The default lies 59.5 seconds after the default time of a TxSpec, so such transactions are
  // older than their block.
  e.timestamp = timestamp;
  return e;
}

}  // namespace tessaron::chain::testing
