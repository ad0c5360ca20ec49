// Small fixtures for the chain rules: keys from seeds, signed transactions, a
// funded world state and a block environment.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "chain/executor.h"
#include "core/block.h"
#include "protocol/amounts.h"
#include "protocol/chain.h"
#include "protocol/consensus.h"
#include "protocol/genesis.h"
#include "protocol/ai.h"
#include "protocol/registries.h"
#include "core/state.h"
#include "core/transaction.h"
#include "crypto/keys.h"
#include "utils/bytes.h"
#include "utils/numeric.h"

namespace tessaron::chain::testing {

using utils::BigInt;
using utils::Bytes;

inline const BigInt kCoin = protocol::BASE_UNIT;

inline crypto::KeyPair key(std::uint8_t seed) {
  return crypto::KeyPair::from_bytes(Bytes(32, seed));
}

inline Bytes bytes_of(std::initializer_list<std::uint8_t> b) { return Bytes(b); }

inline Bytes text_bytes(std::string_view s) { return Bytes(s.begin(), s.end()); }

struct TxSpec {
  core::TxType type = core::TxType::TRANSFER;
  std::int64_t nonce = 0;
  Bytes recipient = Bytes(20, 0x22);
  BigInt value = 0;
  std::int64_t gas_price = 1;
  Bytes data = {};
  std::int64_t gas_limit = 21000;
  double timestamp = 1750000000.5;
};

inline core::Transaction signed_tx(const crypto::KeyPair& k, const TxSpec& s) {
  core::Transaction tx(s.type, s.nonce, k.public_key_bytes(), s.recipient, s.value, s.gas_price,
                       s.gas_limit, s.data, {}, s.timestamp);
  tx.sign(k);
  return tx;
}

inline core::Transaction reward_tx(const Bytes& recipient, const BigInt& value,
                                   core::TxType type = core::TxType::REWARD) {
  return core::Transaction(type, 0, Bytes(32, 0), recipient, value, 0, 0, {}, {},
                           1750000000.25);
}

inline void fund(core::StateManager& state, const Bytes& address, const BigInt& amount) {
  state.add_balance(address, amount);
}

inline BlockEnvironment env(std::int64_t height = 5, Bytes validator = Bytes(20, 0x77),
                            std::vector<Bytes> nvns = {}, double timestamp = 1750000060.0) {
  BlockEnvironment e;
  e.height = height;
  e.block_hash = Bytes(64, 0xab);
  e.validator = std::move(validator);
  e.nvn_addresses = std::move(nvns);
  e.timestamp = timestamp;
  return e;
}

}  // namespace tessaron::chain::testing
