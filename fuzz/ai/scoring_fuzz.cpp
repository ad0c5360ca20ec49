// Contract code and transaction fields from outside through the bytecode scan, the contract
// model, the features and the fallback scorer: none may crash or throw.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "ai/contract.h"
#include "ai/fallback.h"
#include "ai/features.h"
#include "ai/mev.h"

namespace ai = tessaron::ai;
namespace core = tessaron::core;
using tessaron::utils::BigInt;
using tessaron::utils::Bytes;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // The analyzers are static and outlive a single input, so any state they keep carries over to
  // the next one.
  static ai::BytecodeAnalyzer bytecode;
  static ai::ContractAnalyzer contract;
  static ai::FeatureExtractor features;
  static ai::FallbackValidator fallback;
  static ai::MEVDetector mev;

  std::string_view text(reinterpret_cast<const char*>(data), size);
  bytecode.analyze(text);
  Bytes code(data, data + size);
  bytecode.analyze_code(code);

  std::int64_t gp = 0;
  // Reads up to eight bytes, high byte first: 01 02 gives 258. A full eight bytes with the top bit
  // set make gp negative.
  for (std::size_t i = 0; i < 8 && i < size; ++i) gp = (gp << 8) | data[i];
  BigInt value = 0;
  // Up to 48 bytes give a magnitude of as much as 384 bits, beyond a 256-bit word; the low bit of
  // the first byte then picks the sign.
  for (std::size_t i = 0; i < size && i < 48; ++i) value = (value << 8) | data[i];
  if (size > 0 && (data[0] & 1)) value = -value;
  // Each index is guarded by size, since an empty input has no byte to read.
  Bytes sender(32, size ? data[size - 1] : 0);
  Bytes recipient(20, size > 1 ? data[1] : 0);
  core::TxType type =
      size > 2 && (data[2] & 1) ? core::TxType::CONTRACT_CREATE : core::TxType::CONTRACT_CALL;
  // Byte 0 gives -5e8, 50 gives zero and 255 gives 2.05e9, so times before the epoch are covered
  // too.
  double ts = size > 3 ? static_cast<double>(data[3]) * 1e7 - 5e8 : 1.0;
  core::Transaction tx(type, gp & 0xFF, sender, recipient, value, gp, gp ^ 0x5555, code, {},
                       core::Timestamp(ts));
  contract.analyze_transaction(tx);
  core::Account account;
  account.balance = gp;
  features.extract(tx, &account, static_cast<std::int64_t>(size));
  features.update_stats(tx);
  // The span views tx itself as a list of one, without a copy.
  mev.analyze_transaction(tx, std::span<const core::Transaction>(&tx, 1));
  fallback.validate(sender, value, gp, 0, gp & 3, BigInt(gp), recipient, true, gp);
  fallback.record_transaction(sender, recipient, gp, gp);
  return 0;
}
