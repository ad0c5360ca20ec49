/*
 * Builds repeatable JSON values from small integer seeds, so separate runs measure the same input.
 * A block is a fixed header plus transactions seeded 0 to txs - 1, and their hex fields come from
 * one digit generator.
 */
#pragma once

// Transaction- and block-shaped JSON objects shared by the benchmarks.

#include <string>

#include "utils/json.h"

namespace tessaron::bench {

inline std::string hex_of(int seed, int bytes) {
  // Equal seeds share a prefix whatever the length, so the recipient for seed 5 repeats the start
  // of the sender for seed 6.
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string s;
  unsigned x = static_cast<unsigned>(seed) * 2654435761u + 1;
  for (int i = 0; i < 2 * bytes; ++i) {
    x = x * 1103515245u + 12345u;
    // Bits 16 to 19 are used because the lowest bits of such a generator repeat quickly. Seed 0
    // starts at x = 1, steps to 1103527590 and yields '6'.
    s.push_back(kDigits[(x >> 16) & 15]);
  }
  return s;
}

inline utils::json::Value sample_transaction(int seed) {
  using utils::json::Object;
  Object tx;
  tx.set("tx_type", 0);
  tx.set("nonce", seed);
  tx.set("sender", hex_of(seed, 32));
  tx.set("recipient", hex_of(seed + 1, 20));
  // Too large for 64 bits, hence the decimal string; nlohmann::json reads such a number back as a
  // double.
  tx.set("value", utils::BigInt("1500000000000000000000") + seed);
  tx.set("gas_limit", 21000);
  tx.set("gas_price", 1000000000);
  tx.set("data", "");
  tx.set("timestamp", 1750000000.25 + seed);
  tx.set("chain_id", 420420);
  tx.set("signature", hex_of(seed + 2, 64));
  tx.set("ai_score", 0.0731 * (seed % 13));
  tx.set("ai_model_version", "1.0.0");
  tx.set("ai_status", "ACCEPTED");
  return tx;
}

inline utils::json::Value sample_block(int txs) {
  using utils::json::Array;
  using utils::json::Object;
  Object header;
  header.set("version", 1);
  header.set("height", 123456);
  header.set("timestamp", 1750000012.0);
  header.set("previous_hash", hex_of(7, 64));
  header.set("state_root", hex_of(8, 64));
  header.set("transactions_root", hex_of(9, 64));
  header.set("receipts_root", hex_of(10, 64));
  header.set("proposer", hex_of(11, 20));
  header.set("slot", 123456);
  header.set("epoch", 3858);
  header.set("gas_limit", 30000000);
  // This is int arithmetic, so txs must not exceed 102261.
  header.set("gas_used", 21000 * txs);
  header.set("ai_score", 0.1234567);
  header.set("signature", hex_of(12, 64));
  Array list;
  for (int i = 0; i < txs; ++i) list.push_back(sample_transaction(i));
  Object block;
  block.set("header", std::move(header));
  block.set("transactions", std::move(list));
  return block;
}

}  // namespace tessaron::bench
