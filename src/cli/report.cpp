/*
 * Turns component statistics into report text and opens the chain object they are read from.
 * load_inspection supplies the chain, section picks one object out of a statistics value, and the
 * text functions format its members. Missing or mistyped data falls back to a default instead of
 * throwing.
 */
#include "cli/report.h"

#include <cctype>
#include <filesystem>

#include "chain/blockchain.h"
#include "chain/dpos_engine.h"
#include "cli/commands.h"
#include "cli/output.h"
#include "node/registries.h"
#include "protocol/amounts.h"
#include "utils/numeric.h"

namespace tessaron::cli {

namespace json = utils::json;

const json::Object& section(const json::Value& stats, std::string_view key) {
  // Static, because a reference to it is returned. In the other case the reference points into
  // stats, which has to outlive it.
  static const json::Object kEmpty;
  if (!stats.is_object()) return kEmpty;
  const json::Value* v = stats.as_object().find(key);
  return v != nullptr && v->is_object() ? v->as_object() : kEmpty;
}

std::string text_of(const json::Object& o, std::string_view key, const std::string& missing,
                    int decimals) {
  const json::Value* v = o.find(key);
  if (v == nullptr || v->is_null()) return missing;
  if (v->is_bool()) return v->as_bool() ? "True" : "False";
  if (v->is_int()) {
    // Integers follow decimals too: 5 with 2 places reads "5.00".
    if (decimals >= 0) return utils::format_fixed(v->as_number(), decimals);
    return utils::to_string(v->as_bigint());
  }
  if (v->is_double()) {
    return decimals >= 0 ? utils::format_fixed(v->as_double(), decimals)
                         : utils::double_text(v->as_double());
  }
  if (v->is_string()) return visible(v->as_string());
  return visible(json::to_json_compact(*v));
}

std::string coins_of(const json::Object& o, std::string_view key) {
  const json::Value* v = o.find(key);
  // A member of another type, such as a double or a string, also counts as 0.
  return protocol::format_tessaron(v != nullptr && v->is_int() ? v->as_bigint() : utils::BigInt(0));
}

std::string short_address(const std::string& hex) {
  if (hex.size() <= 12) return visible(hex);
  // Cutting comes before escaping, so an escape is never split. The prefix is added here, so hex
  // is expected without it.
  return "0x" + visible(hex.substr(0, 12)) + "...";
}

std::string display_name(std::string_view rank) {
  std::string out;
  bool word_start = true;
  for (char c : rank) {
    if (c == '_') c = ' ';
    const auto u = static_cast<unsigned char>(c);
    if (c == ' ') {
      word_start = true;
      out += c;
      continue;
    }
    out += static_cast<char>(word_start ? std::toupper(u) : std::tolower(u));
    word_start = false;
  }
  return visible(out);
}

std::unique_ptr<chain::Blockchain> load_inspection(Context& ctx, const Args& a) {
  const std::filesystem::path db = db_path(a);
  if (!std::filesystem::exists(db)) {
    missing_database(ctx, db);
    throw Exit{1};
  }
  chain::ChainOptions o;
  // The options carry a pointer into ctx, so ctx has to outlive the returned chain.
  o.clock = &ctx.clock;
  o.read_only = true;
  o.components = node::registry_factories();
  o.consensus_factory = chain::dpos_consensus_factory(ctx.clock);
  auto chain = std::make_unique<chain::Blockchain>(db, std::nullopt, std::move(o));
  chain->inspect_head();
  return chain;
}

}  // namespace tessaron::cli
