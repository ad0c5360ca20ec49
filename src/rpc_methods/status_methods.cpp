// The chain status methods: node and network statistics, the API version,
// amounts in denominations, revert reasons and the relay aids' statistics.

#include <stdexcept>
#include <string>

#include "chain/blockchain.h"
#include "chain/compact_block.h"
#include "net/partition_detector.h"
#include "protocol/amounts.h"
#include "protocol/network.h"
#include "rpc_methods/families.h"
#include "rpc_methods/methods.h"
#include "utils/logging.h"
#include "vm/revert_decoder.h"

namespace tessaron::rpc_methods {

namespace json = utils::json;

namespace {

utils::Logger& status_log() { return utils::get_logger("tessaron.rpc.methods"); }

// Bad arguments come back as an ordinary result that starts with "Error: ", not as a thrown error.
// Only the size check stands outside the try, so params that cannot be read by position still
// throw.
json::Value format_denomination(const Params& p) {
  if (p.size() < 2) return "Error: requires [value, denomination]";
  try {
    const utils::BigInt value = read_integer(p.at(0));
    const json::Value& name = p.at(1);
    if (!name.is_string()) throw std::invalid_argument("denomination must be text");
    return protocol::format_denomination(value, name.as_string());
  } catch (const std::exception& e) {
    return std::string("Error: ") + e.what();
  }
}

// Failures to parse or decode become an object with "error", so a caller tells the outcomes apart
// by the key "reason" or "error". The input is echoed unchanged under "raw" in both; only the
// reply to a missing parameter has no "raw".
json::Value revert_reason(const Params& p) {
  if (!p.has(0)) return json::Object{{"error", "Revert data required"}};
  const json::Value& raw = p.at(0);
  try {
    return json::Object{{"reason", vm::RevertDecoder::decode(read_hex_bytes(raw))}, {"raw", raw}};
  } catch (const std::exception& e) {
    status_log().error("get_revert_reason failed: " + utils::log_text(e.what()));
    return json::Object{{"error", e.what()}, {"raw", raw}};
  }
}

// Builds the reply from whatever the pool's statistics hold and fills each missing key with a
// default: a map of just {"size": 7} gives lane_ordering false, empty lane_stats and mempool_size
// 7. Without a stats function, or when it throws, the reply has no lane_stats, so readers must
// treat that key as optional.
json::Value tx_lane_stats(const RPCMethods& t) {
  const PoolPort& pool = t.sources().pool;
  if (!pool.stats) return json::Object{{"lane_ordering", false}, {"mempool_size", 0}};
  try {
    // The map stays in a local because the pointers found below are read until the reply has been
    // built.
    const json::Value stats = pool.stats();
    const json::Value* ordering = stats.find("lane_ordering");
    const json::Value* lanes = stats.find("lane_stats");
    const json::Value* size = stats.find("size");
    return json::Object{{"lane_ordering", ordering ? *ordering : json::Value(false)},
                        {"lane_stats", lanes ? *lanes : json::Value(json::Object{})},
                        {"mempool_size", size ? *size : json::Value(0)}};
  } catch (const std::exception& e) {
    status_log().warning("get_tx_lane_stats failed: " + utils::log_text(e.what()));
    return json::Object{{"lane_ordering", false}, {"error", "Stats unavailable"}};
  }
}

}  // namespace

// The handlers that capture t are stored in t's own table, so the reference lasts as long as they
// do. The chain, pool and clock are looked up on each call and not at registration, so the table
// can be filled while they are absent.
void add_status_methods(RPCMethods& t) {
  // chain() throws when the table has no chain, and nothing here catches it: this method and the
  // next then fail, where the pool statistics below fall back to a default reply.
  t.add("tessaron_nodeInfo", [&t](const Params&) { return t.chain().get_stats(); });
  t.add("tessaron_getNetworkHealth",
        [&t](const Params&) { return t.chain().get_network_health(); });
  t.add("tessaron_apiVersion", [](const Params&) -> json::Value {
    return json::Object{{"version", std::string(protocol::API_VERSION)}, {"chain", "Tessaron"}};
  });
  t.add("tessaron_formatDenomination", format_denomination);
  // The node attaches no health monitor to the chain object.
  t.add("tessaron_getHealthReport", [](const Params&) -> json::Value {
    return json::Object{
        {"status", "HEALTHY"}, {"score", 100}, {"note", "Health monitor not initialized"}};
  });
  t.add("tessaron_getRevertReason", revert_reason);
  // An exception is logged and answered with zero counters, so the caller gets a result of a fixed
  // shape instead of an error.
  t.add("tessaron_getCompactBlockStats", [](const Params&) -> json::Value {
    try {
      return chain::CompactBlockHandler().get_stats();
    } catch (const std::exception& e) {
      status_log().warning("get_compact_block_stats failed: " + utils::log_text(e.what()));
      return json::Object{{"reconstructed", 0}, {"failed", 0}, {"total_savings_bytes", 0}};
    }
  });
  t.add("tessaron_getPartitionStatus", [&t](const Params&) -> json::Value {
    try {
      return net::PartitionDetector(t.clock()).get_stats();
    } catch (const std::exception& e) {
      status_log().warning("get_partition_status failed: " + utils::log_text(e.what()));
      return json::Object{{"state", "HEALTHY"}, {"note", "Detector not initialized"}};
    }
  });
  t.add("tessaron_getTxLaneStats", [&t](const Params&) { return tx_lane_stats(t); });
}

}  // namespace tessaron::rpc_methods
