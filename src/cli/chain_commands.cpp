// The `chain` group.

#include <algorithm>
#include <ostream>

#include "chain/blockchain.h"
#include "chain/gas_oracle.h"
#include "cli/commands.h"
#include "cli/output.h"
#include "cli/report.h"
#include "protocol/chain.h"
#include "utils/json.h"
#include "utils/numeric.h"

namespace tessaron::cli {

namespace json = utils::json;

namespace {

// Heights before the head the oracle is fed.
constexpr std::int64_t kGasDepth = 10;
// Rows shown at most, counted back from the newest entry.
constexpr std::size_t kFeeHistoryShown = 5;

// Takes a fraction, not a percentage: 0.1234 becomes "12.34%".
std::string percent(double fraction) { return utils::format_fixed(fraction * 100.0, 2) + "%"; }

// Reads a figure for display; o must be a JSON object. A missing key gives "0", integers go
// through bigint and so are not narrowed to a machine type, and other kinds of value are printed
// as their JSON text.
std::string int_member(const json::Value& o, const char* key) {
  const json::Value* v = o.as_object().find(key);
  if (v == nullptr) return "0";
  if (v->is_int()) return utils::to_string(v->as_bigint());
  return json::to_json(*v);
}

}  // namespace

void cmd_chain_info(Context& ctx, const Args& a) {
  header(ctx.out, "Blockchain Info");
  std::unique_ptr<chain::Blockchain> chain = load_inspection(ctx, a);
  ctx.out << "\n" << json::to_json_pretty(chain->get_stats(), 2) << "\n";
  separator(ctx.out);
}

void cmd_chain_block(Context& ctx, const Args& a) {
  header(ctx.out, "Block #" + std::to_string(a.height));
  std::unique_ptr<OfflineChain> chain = load_chain(ctx, a);
  if (std::optional<core::Block> b = chain->block(a.height)) {
    ctx.out << "\n" << json::to_json_pretty(b->to_dict(), 2) << "\n";
  } else {
    // An absent height is reported as an ordinary result, so the command still ends with status 0.
    ctx.out << "\n  Block " << a.height << " not found.\n";
  }
  separator(ctx.out);
}

// Rebuilds fee figures by replaying recent blocks into a fresh oracle, then prints its suggestion,
// its statistics and the newest history rows. Nothing is carried over from an earlier call.
void cmd_chain_gas_info(Context& ctx, const Args& a) {
  header(ctx.out, "Gas Oracle Info");
  chain::GasOracle oracle(ctx.clock);
  std::unique_ptr<OfflineChain> chain;
  try {
    // On a missing database load_chain has already printed its message, and chain stays null. Only
    // Exit is caught here; other failures while opening go up to run(), which answers 1.
    chain = load_chain(ctx, a);
  } catch (const Exit&) {
    // Without a database the empty oracle's figures follow.
  }
  try {
    if (chain) {
      const std::int64_t last = chain->height();
      // Both ends are included: a head at 25 replays 15 to 25, eleven blocks. A head at 4 would
      // start at -6, so max() lifts the start to 0.
      for (std::int64_t h = std::max<std::int64_t>(0, last - kGasDepth); h <= last; ++h) {
        if (std::optional<core::Block> b = chain->block(h)) {
          // Gas used is estimated from the transaction count, each one taken at the base cost, so
          // the utilization shown is not a measured figure.
          const auto n = static_cast<std::int64_t>(b->tx_count());
          oracle.update_base_fee(n * protocol::TX_BASE_GAS, protocol::BLOCK_GAS_LIMIT, h, n);
        }
      }
    }
    const chain::FeeSuggestion fee = oracle.get_fee_suggestion();
    const json::Value stats = oracle.get_stats();
    ctx.out << "\n  --- Current Gas Pricing ---\n";
    kv(ctx.out, "Base Fee:", std::to_string(fee.base_fee));
    kv(ctx.out, "Priority Fee (Low):", std::to_string(fee.priority_fee_low));
    kv(ctx.out, "Priority Fee (Medium):", std::to_string(fee.priority_fee_medium));
    kv(ctx.out, "Priority Fee (High):", std::to_string(fee.priority_fee_high));
    ctx.out << "\n  --- Oracle Stats ---\n";
    kv(ctx.out, "Fee Floor:", int_member(stats, "fee_floor"));
    kv(ctx.out, "Fee Ceiling:", int_member(stats, "fee_ceiling"));
    const json::Value* avg = stats.as_object().find("avg_utilization");
    kv(ctx.out, "Avg Utilization:", percent(avg ? avg->as_number() : 0.0));
    kv(ctx.out, "History Size:", int_member(stats, "history_size"));
    ctx.out << "\n";
    const auto& history = oracle.history();
    if (!history.empty()) {
      ctx.out << "  --- Recent Fee History ---\n";
      std::vector<std::vector<std::string>> rows;
      // With 11 entries the start is 6 and rows 6 to 10 are shown. With 3 entries the start is 0;
      // the comparison keeps the unsigned subtraction from wrapping around.
      const std::size_t start =
          history.size() > kFeeHistoryShown ? history.size() - kFeeHistoryShown : 0;
      for (std::size_t i = start; i < history.size(); ++i) {
        const chain::BlockFeeData& d = history[i];
        // A gas limit of 0 counts as no utilization instead of dividing by zero.
        const double used = d.gas_limit > 0
                                ? static_cast<double>(d.gas_used) / static_cast<double>(d.gas_limit)
                                : 0.0;
        rows.push_back({std::to_string(d.height), std::to_string(d.base_fee), percent(used),
                        std::to_string(d.tx_count)});
      }
      table(ctx.out, {"Block", "Base Fee", "Utilization", "TXs"}, rows,
            std::vector<std::size_t>{10, 12, 14, 8});
    }
  } catch (const std::exception& e) {
    // The error is printed inside the report and goes no further, so the closing separator follows
    // and the status stays 0.
    ctx.out << "  [ERROR] " << e.what() << "\n";
  }
  separator(ctx.out);
}

}  // namespace tessaron::cli
