// Fee suggestions from the recent blocks and the light-client aids (Merkle
// proofs and checkpoints).

#include <algorithm>
#include <stdexcept>
#include <string>

#include "chain/blockchain.h"
#include "chain/gas_oracle.h"
#include "net/light_client.h"
#include "rpc_methods/families.h"
#include "rpc_methods/fees.h"
#include "rpc_methods/methods.h"
#include "storage/checkpoints.h"
#include "utils/logging.h"

namespace tessaron::rpc_methods {

namespace json = utils::json;

namespace {

utils::Logger& fee_log() { return utils::get_logger("tessaron.rpc.methods"); }

// Fee history counts above this read as this: the count is otherwise the
// number of blocks one call reads.
constexpr std::int64_t kMaxFeeHistory = 1024;
constexpr std::int64_t kOracleBlocks = 10;  // the head and the ten before it

// An error while feeding is only logged, so the oracle still answers from the blocks it got. The
// fallback is for what fails outside the feeding, such as t.chain() throwing when the table has no
// chain. At head 100 the range is 90 to 100, eleven blocks; at head 4 it starts at -6, which
// feed_oracle raises to 0.
json::Value gas_oracle(RPCMethods& t) {
  try {
    chain::GasOracle oracle(t.clock());
    const std::int64_t head = t.chain().height();
    feed_oracle(t.chain(), oracle, head - kOracleBlocks, head,
                "get_gas_oracle block update failed");
    return json::Object{{"suggestion", oracle.get_fee_suggestion().to_dict()},
                        {"stats", oracle.get_stats()}};
  } catch (const std::exception& e) {
    fee_log().warning("get_gas_oracle fallback: " + utils::log_text(e.what()));
    // Keeps the two top-level keys of the normal reply, so a client can read both the same way.
    return json::Object{
        {"suggestion", json::Object{{"base_fee", 1},
                                    {"priority_fee_low", 1},
                                    {"priority_fee_medium", 1},
                                    {"priority_fee_high", 1}}},
        {"stats", json::Object{{"base_fee", 1}, {"history_size", 0}, {"avg_utilization", 0.0}}}};
  }
}

// Feeds one block more than the count: 5 at head 100 reads 95 to 100. A count of 5000 is cut to
// 1024, and a negative one feeds the head block alone.
json::Value fee_history(RPCMethods& t, const Params& p) {
  try {
    const std::int64_t count = std::min(p.int64(0, 10), kMaxFeeHistory);
    chain::GasOracle oracle(t.clock());
    const std::int64_t head = t.chain().height();
    // With a null label a feeding error is rethrown, so it ends in the empty array below and not
    // in a history that stops partway.
    feed_oracle(t.chain(), oracle, head - std::max<std::int64_t>(0, count), head, nullptr);
    return oracle.get_fee_history(count);
  } catch (const std::exception& e) {
    fee_log().warning("get_fee_history failed: " + utils::log_text(e.what()));
    return json::Array{};
  }
}

// A proof that parses but does not verify gives valid false without an error text; a missing or
// unreadable one gives valid false with it. Clients can tell a wrong proof from a malformed
// request by that key.
json::Value verify_merkle_proof(const Params& p) {
  if (!p.has(0)) return json::Object{{"valid", false}, {"error", "No proof provided"}};
  try {
    return json::Object{{"valid", net::MerkleProof::from_dict(p.at(0)).verify()}};
  } catch (const std::exception& e) {
    fee_log().error("verify_merkle_proof failed: " + utils::log_text(e.what()));
    return json::Object{{"valid", false}, {"error", e.what()}};
  }
}

}  // namespace

void add_fee_methods(RPCMethods& t) {
  t.add("tessaron_getGasOracle", [&t](const Params&) { return gas_oracle(t); });
  t.add("tessaron_getFeeHistory", [&t](const Params& p) { return fee_history(t, p); });
  t.add("tessaron_getMerkleProof", [](const Params& p) -> json::Value {
    if (!p.has(0)) return nullptr;
    return json::Object{{"status", "available"}, {"note", "SPV light client support enabled"}};
  });
  t.add("tessaron_verifyMerkleProof", verify_merkle_proof);
  t.add("tessaron_getCheckpoint", [&t](const Params& p) -> json::Value {
    if (!p.has(0)) return nullptr;
    const std::int64_t height = p.int64(0, 0);
    // Nothing here catches the throw of a table without a chain, so it reaches the caller; null
    // means only a missing parameter or no checkpoint found.
    std::optional<storage::Checkpoint> c = t.chain().checkpoint_manager().get_checkpoint(height);
    if (!c) return nullptr;
    return c->to_dict();
  });
  t.add("tessaron_getLatestCheckpoint", [&t](const Params&) -> json::Value {
    std::optional<storage::Checkpoint> c = t.chain().checkpoint_manager().latest_checkpoint();
    if (!c) return nullptr;
    return c->to_dict();
  });
  t.add("tessaron_getCheckpointStats",
        [&t](const Params&) { return t.chain().checkpoint_manager().get_stats(); });
}

}  // namespace tessaron::rpc_methods
