// The `ai` group. The AI registries live in a node's memory only, so the
// offline open shows what a freshly built registry holds; every value is
// read from the registry's own report by key.

#include <ctime>
#include <ostream>

#include "ai/ai_ranks.h"
#include "ai/chain_time.h"
#include "ai/immune_system.h"
#include "chain/blockchain.h"
#include "cli/commands.h"
#include "cli/output.h"
#include "cli/report.h"
#include "crypto/types.h"
#include "utils/encoding.h"
#include "utils/json.h"
#include "utils/numeric.h"

namespace tessaron::cli {

namespace json = utils::json;

namespace {

// Taken when the limit is 0, which is how Args marks an option that was not given.
constexpr long long kDefaultEventLimit = 10;

const json::Value* member(const json::Object& o, const char* key) { return o.find(key); }

// Formats seconds since the epoch in the process's time zone. Exactly 0 stands for "no time" and
// gives "N/A", which is also what a missing timestamp ends up as in the threat list.
std::string local_time(double ts) {
  if (ts == 0.0) return "N/A";
  // The cast drops the fraction, so 1.9 is shown as second 1.
  const std::time_t t = static_cast<std::time_t>(ts);
  std::tm tm{};
  localtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
  return buf;
}

// Maps an alert level name to a marker for the terminal. The match is exact and case-sensitive;
// any other text, including the "N/A" fallback, gives an empty marker and leaves just two spaces
// before "(Level".
std::string indicator(const std::string& level) {
  if (level == "GREEN") return "[OK]";
  if (level == "YELLOW") return "[!]";
  if (level == "ORANGE") return "[!!]";
  if (level == "RED") return "[!!!]";
  if (level == "BLACK") return "[CRITICAL]";
  return "";
}

}  // namespace

void cmd_ai_rank(Context& ctx, const Args& a) {
  header(ctx.out, "AI Validator Rank");
  // Opened first so that a missing database ends the command with status 1 before any lookup. The
  // profile itself comes from the rank manager built below, not from this chain.
  std::unique_ptr<OfflineChain> chain = load_chain(ctx, a);
  const utils::Bytes address = utils::hex_to_bytes(a.address);
  ai::AIRankManager ranks(ctx.clock);
  const std::optional<crypto::Address> key = crypto::Address::from_bytes(address);
  // Bytes that do not form an address leave key empty and skip the lookup, so they get the same
  // "not found" answer as an address without a profile.
  const ai::AIValidatorProfile* profile = key ? ranks.get_profile(*key) : nullptr;
  if (profile == nullptr) {
    ctx.out << "\n  No AI validator profile found for " << a.address << "\n"
            << "  This address may not be registered as an AI validator.\n";
    separator(ctx.out);
    // A plain return, not an Exit: the missing profile counts as an answer, and run() reports
    // status 0.
    return;
  }
  const json::Object p = ranks.profile_dict(*profile);
  ctx.out << "\n";
  kv(ctx.out, "Address:", "0x" + text_of(p, "address", ""));
  kv(ctx.out, "Rank:", text_of(p, "rank_name", "N/A") + " (Level " + text_of(p, "rank") + ")");
  kv(ctx.out, "Rank (Farsi):", text_of(p, "rank_name_fa", ""));
  kv(ctx.out, "Total Scored:", text_of(p, "total_scored"));
  kv(ctx.out, "Accuracy:", text_of(p, "accuracy", "0.0000", 4));
  kv(ctx.out, "Uptime (hours):", text_of(p, "uptime_hours", "0.0", 1));
  kv(ctx.out, "Days Active:", text_of(p, "days_active"));
  kv(ctx.out, "Reward Multiplier:", text_of(p, "reward_multiplier", "1.0", 1) + "x");
  kv(ctx.out, "Promotions:", text_of(p, "promotions"));
  kv(ctx.out, "Demotions:", text_of(p, "demotions"));
  separator(ctx.out);
}

// Reports the state of an immune system built on the spot, with its time taken from the chain. The
// summary lines are printed in any case, while the breakdown, threat and response sections appear
// only when they have entries.
void cmd_ai_immune_status(Context& ctx, const Args& a) {
  header(ctx.out, "Neural Immune System Status");
  std::unique_ptr<OfflineChain> chain = load_chain(ctx, a);
  ai::ChainTime now;
  // The time comes from the head block's header rather than from the wall clock. If the head block
  // cannot be read, `now` keeps its initial value.
  if (std::optional<core::Block> head = chain->block(chain->height())) {
    now.set(head->header.timestamp().seconds());
  }
  ai::NeuralImmuneSystem immune(now);
  const json::Object status = immune.get_status();
  const std::string level = text_of(status, "alert_level", "N/A");
  ctx.out << "\n";
  kv(ctx.out, "Alert Level:",
     level + " " + indicator(level) + " (Level " + text_of(status, "alert_level_value") + ")");
  kv(ctx.out, "Total Threats:", text_of(status, "total_threats"));
  kv(ctx.out, "Blocked Addresses:", text_of(status, "blocked_addresses"));
  ctx.out << "\n";
  // The tests run in this order because as_object() may be used only once the member is known to
  // exist and to be an object.
  if (const json::Value* types = member(status, "threat_types");
      types != nullptr && types->is_object() && !types->as_object().empty()) {
    ctx.out << "  --- Threat Breakdown ---\n";
    for (const auto& [type, count] : types->as_object()) {
      kv(ctx.out, "    " + visible(type) + ":", utils::to_string(count.as_bigint()));
    }
    ctx.out << "\n";
  }
  // A limit of 0 becomes 10, a limit of 3 stays 3, and a negative one such as -1 passes through
  // and fails the next test, which hides both lists.
  const long long limit = a.limit == 0 ? kDefaultEventLimit : a.limit;
  if (limit > 0) {
    const json::Array threats = immune.get_recent_threats(limit);
    if (!threats.empty()) {
      // Shows how many entries came back, not how many were asked for: with a limit of 10 and 4
      // threats the heading says "last 4".
      ctx.out << "  --- Recent Threats (last " << threats.size() << ") ---\n";
      for (const json::Value& t : threats) {
        const json::Object& o = t.as_object();
        const json::Value* ts = member(o, "timestamp");
        ctx.out << "    [" << local_time(ts ? ts->as_number() : 0.0)
                << "] severity=" << text_of(o, "severity", "0.00", 2)
                << "  src=" << short_address(text_of(o, "source_address", "")) << "\n";
        const std::string d = text_of(o, "description", "");
        // The description gets its own indented line, left out when empty so that no blank line
        // splits the list.
        if (!d.empty()) ctx.out << "      " << d << "\n";
      }
      ctx.out << "\n";
    }
    const json::Array responses = immune.get_recent_responses(limit);
    if (!responses.empty()) {
      ctx.out << "  --- Recent Responses (last " << responses.size() << ") ---\n";
      for (const json::Value& r : responses) {
        const json::Object& o = r.as_object();
        ctx.out << "    [" << text_of(o, "alert_level", "") << "] " << text_of(o, "action_type", "")
                << " -> " << short_address(text_of(o, "target_address", "")) << "\n";
        const std::string d = text_of(o, "details", "");
        if (!d.empty()) ctx.out << "      " << d << "\n";
      }
    }
  }
  separator(ctx.out);
}

// Prints the validation gate's figures from the "ai" section of the chain's statistics. Unlike the
// two commands above it goes through load_inspection, because it needs a full Blockchain object
// for get_stats() and not just stored blocks.
void cmd_ai_status(Context& ctx, const Args& a) {
  header(ctx.out, "AI Validation Gate Status");
  std::unique_ptr<chain::Blockchain> chain = load_inspection(ctx, a);
  const json::Value stats = chain->get_stats();
  const json::Object& gate = section(stats, "ai");
  ctx.out << "\n";
  kv(ctx.out, "Model Version:", text_of(gate, "model_version", "N/A"));
  kv(ctx.out, "AI Enabled:", text_of(gate, "ai_enabled", "False"));
  kv(ctx.out, "Kill Switch:", text_of(gate, "kill_switch_triggered", "False"));
  kv(ctx.out, "Total Scored:", text_of(gate, "total_scored"));
  kv(ctx.out, "Accepted:", text_of(gate, "accepted"));
  kv(ctx.out, "Quarantined:", text_of(gate, "quarantined"));
  kv(ctx.out, "Rejected:", text_of(gate, "rejected"));
  kv(ctx.out, "False Positive Rate:", text_of(gate, "false_positive_rate", "0.0000", 4));
  separator(ctx.out);
}

}  // namespace tessaron::cli
