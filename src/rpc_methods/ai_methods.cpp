// The AI gate, quarantine pool and AI validator ranks, the network immune
// system with its appeals, and the AI agent registry.

#include <algorithm>
#include <cctype>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include "ai/agents.h"
#include "ai/ai_ranks.h"
#include "ai/immune_system.h"
#include "ai/quarantine.h"
#include "ai/validation_gate.h"
#include "chain/blockchain.h"
#include "core/trust.h"
#include "protocol/registries.h"
#include "rpc_methods/families.h"
#include "rpc_methods/methods.h"
#include "utils/bytes.h"
#include "utils/logging.h"

namespace tessaron::rpc_methods {

namespace json = utils::json;

namespace {

utils::Logger& ai_log() { return utils::get_logger("tessaron.rpc.methods"); }

// Trust a voter needs to decide appeals.
constexpr std::int64_t kAppealVoterTrust = 30;

// Turns an absent component into an exception, so callers can use the reference without a null
// test. The name serves only the message, as in "Immune system not available". Methods with a
// catch return that as an error map; from the others it leaves the handler.
template <typename T>
T& component(RPCMethods& t, const char* name) {
  T* c = t.chain().component<T>();
  if (c == nullptr) throw std::runtime_error(std::string(name) + " not available");
  return *c;
}

// Throws on a wrong length. Whether the caller sees an error map or a failed call depends on
// whether the handler has a catch of its own.
crypto::Address ai_address_param(const Params& p, std::size_t i) {
  std::optional<crypto::Address> a = crypto::Address::from_bytes(p.bytes(i));
  if (!a) throw std::invalid_argument("address must be 20 bytes");
  return *a;
}

// The first argument goes only to the log, to tell which method failed. The reply carries just the
// text of the exception.
json::Value error_map(const char* line, const std::exception& e) {
  ai_log().error(std::string(line) + ": " + utils::log_text(e.what()));
  return json::Object{{"error", e.what()}};
}

// JSON truth: false, null, 0 and empty texts and containers are false.
bool truth(const json::Value& v) {
  if (v.is_null()) return false;
  if (v.is_bool()) return v.as_bool();
  if (v.is_int()) return v.as_bigint() != 0;
  if (v.is_double()) return v.as_double() != 0.0;
  // A text counts by its length alone, so "0" and "false" are both true while the integer 0 and
  // the boolean false are not.
  if (v.is_string()) return !v.as_string().empty();
  if (v.is_array()) return !v.as_array().empty();
  if (v.is_object()) return !v.as_object().empty();
  return true;
}

// Answers in two layers. Score and status are given for any transaction found; the model breakdown
// and correlations are added only when the gate has a meta ensemble, so clients must expect those
// two fields to be absent. A malformed hash ends in the catch and comes back as an error map.
json::Value explain(RPCMethods& t, const Params& p) {
  if (!p.has(0)) return json::Object{{"error", "tx_hash required"}};
  try {
    const std::string& text = p.text(0);
    utils::Bytes hash;
    if (!utils::parse_hex(text, hash, {utils::HexPrefix::kOptional}))
      throw std::invalid_argument("hash is not hexadecimal");
    // The reply echoes the digits as given, without the prefix.
    const std::string hex(utils::hex_digits(text, utils::HexPrefix::kOptional));
    std::optional<core::Transaction> tx = t.chain().get_transaction(hash);
    // An unknown hash is an ordinary answer, so it is returned directly and not logged as an
    // error.
    if (!tx) return json::Object{{"error", "Transaction not found"}};
    json::Object out{{"tx_hash", hex},
                     {"final_score", tx->ai_score()},
                     {"status", std::string(core::tx_status_name(tx->status()))}};
    if (ai::LearnedMetaEnsemble* meta = t.chain().ai_gate().meta_ensemble()) {
      // A stored transaction keeps no component scores.
      const std::map<std::string, double> components{
          {"tad", 0.0}, {"msad", 0.0}, {"scra", 0.0}, {"esg", 0.0}};
      out.set("models", meta->get_contribution_breakdown(components));
      json::Object correlations;
      for (auto& [pair, weight] : meta->get_attention_correlations()) {
        correlations.set(std::move(pair), weight);
      }
      out.set("attention_correlations", std::move(correlations));
    }
    return out;
  } catch (const std::exception& e) {
    return error_map("explain_validation failed", e);
  }
}

// The pending test comes before the deposit is offered, so a second request for an address with an
// open appeal is refused whatever its deposit. An earlier appeal with another status does not stop
// the request here.
json::Value request_appeal(RPCMethods& t, const Params& p) {
  if (p.size() < 2) return json::Object{{"error", "params: [address_hex, deposit_amount]"}};
  try {
    ai::NeuralImmuneSystem& immune = component<ai::NeuralImmuneSystem>(t, "Immune system");
    const crypto::Address a = ai_address_param(p, 0);
    const utils::BigInt deposit = read_integer(p.at(1));
    if (std::optional<json::Object> existing = immune.get_appeal(a)) {
      // find gives a pointer, which is tested before use. An appeal without a status field is
      // treated as not pending.
      const json::Value* status = existing->find("status");
      if (status != nullptr && *status == "pending") {
        return json::Object{{"error", "Appeal already pending for this address"}};
      }
    }
    // An empty result is reported as a deposit below the minimum. The minimum is given twice,
    // within the message for people and as a field of its own for programs.
    std::optional<ai::AppealRequest> appeal = immune.request_appeal(a, deposit);
    if (!appeal) {
      return json::Object{{"error", "Deposit too low. Minimum: " +
                                        utils::to_string(protocol::IMMUNE_APPEAL_DEPOSIT)},
                          {"min_deposit", protocol::IMMUNE_APPEAL_DEPOSIT}};
    }
    return appeal->to_dict();
  } catch (const std::exception& e) {
    return error_map("request_immune_appeal failed", e);
  }
}

// Trust is tested before the appeal is touched, so a voter below the limit changes nothing and
// does not learn whether an appeal exists. With the limit at 30, a score of 29 is turned away and
// 30 may decide.
json::Value resolve_appeal(RPCMethods& t, const Params& p) {
  if (p.size() < 3) {
    return json::Object{{"error", "params: [address_hex, approved, voter_address_hex]"}};
  }
  try {
    const crypto::Address a = ai_address_param(p, 0);
    // Any JSON type is accepted here and judged by truth: 1 approves, while 0, null and an empty
    // text reject.
    const bool approved = truth(p.at(1));
    const crypto::Address voter = ai_address_param(p, 2);
    // A read of an unseen voter stores no profile.
    if (component<core::TrustManager>(t, "Trust manager").get_score(voter) < kAppealVoterTrust) {
      return json::Object{{"error", "Insufficient TRUST level to vote on appeals (min level 3)"}};
    }
    if (!component<ai::NeuralImmuneSystem>(t, "Immune system").resolve_appeal(a, approved)) {
      return json::Object{{"error", "No pending appeal found for this address"}};
    }
    // Address and voter are echoed exactly as they were sent, not rewritten from the parsed form.
    return json::Object{
        {"address", p.at(0)}, {"resolved", true}, {"approved", approved}, {"voter", p.at(2)}};
  } catch (const std::exception& e) {
    return error_map("resolve_immune_appeal failed", e);
  }
}

// Without a parameter only pending appeals are listed, and "all" lets each one through. Any other
// text must equal the status exactly, so an unknown filter gives an empty list with a total of 0,
// not an error.
json::Value list_appeals(RPCMethods& t, const Params& p) {
  try {
    const std::string filter = p.has(0) ? p.text(0) : std::string("pending");
    json::Array out;
    for (const ai::AppealRequest* a :
         component<ai::NeuralImmuneSystem>(t, "Immune system").appeals()) {
      if (filter == "all" || a->status == filter) out.push_back(a->to_dict());
    }
    // Taken before out is moved into the reply, since its size cannot be relied on afterwards. The
    // total therefore counts the filtered appeals, not all that exist.
    const auto total = static_cast<std::int64_t>(out.size());
    return json::Object{{"appeals", std::move(out)}, {"total", total}, {"filter", filter}};
  } catch (const std::exception& e) {
    return error_map("list_immune_appeals failed", e);
  }
}

// There is no catch here, unlike in the appeal methods. Too few parameters, an unknown type and a
// reached limit come back as error maps, while a malformed address or permission list leaves as an
// exception.
json::Value register_agent(RPCMethods& t, const Params& p) {
  if (p.size() < 2) return json::Object{{"error", "Owner address and agent type required"}};
  const crypto::Address owner = ai_address_param(p, 0);
  const std::string& sent = p.text(1);
  std::string upper = sent;
  // Type names are matched in upper case, so the caller may use any case. The cast to unsigned
  // char is needed because toupper is undefined for negative char values. The text as sent is kept
  // for the error message.
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  const std::optional<ai::AgentType> type = ai::agent_type_from_name(upper);
  if (!type) return json::Object{{"error", "Invalid agent type: " + sent}};
  const std::string name = p.has(2) ? p.text(2) : std::string();
  // Keeps "not given" apart from "given but empty". A missing or null parameter reaches the
  // registry as an empty optional, while [] reaches it as a list without entries.
  std::optional<std::vector<std::string>> permissions;
  if (const json::Value* v = p.get(3); v != nullptr && !v->is_null()) {
    if (!v->is_array()) throw std::invalid_argument("permissions must be a sequence");
    // Creates the list before the loop, so that an empty array still counts as given.
    permissions.emplace();
    for (const json::Value& e : v->as_array()) {
      // One entry that is not a text fails the whole call before the registry is asked, so no
      // agent is registered with part of the list.
      if (!e.is_string()) throw std::invalid_argument("permissions must be texts");
      permissions->push_back(e.as_string());
    }
  }
  ai::AIAgent* agent = component<ai::AgentRegistry>(t, "Agent registry")
                           .register_agent(owner, *type, name, std::move(permissions));
  // The registry signals a refusal with a null pointer, which is reported as the limit being
  // reached.
  if (agent == nullptr) return json::Object{{"error", "Agent limit reached"}};
  return agent->to_dict();
}

}  // namespace

void add_ai_methods(RPCMethods& t) {
  // Null answers both a missing parameter and an unknown transaction. The hash in the reply comes
  // from the transaction found, so it has the 0x prefix however the caller wrote it.
  t.add("tessaron_getAIScore", [&t](const Params& p) -> json::Value {
    if (!p.has(0)) return nullptr;
    std::optional<core::Transaction> tx = t.chain().get_transaction(p.bytes(0));
    if (!tx) return nullptr;
    return json::Object{{"tx_hash", "0x" + utils::to_hex(tx->tx_hash())},
                        {"ai_score", tx->ai_score()},
                        {"status", std::string(core::tx_status_name(tx->status()))}};
  });
  t.add("tessaron_getAIStats",
        [&t](const Params&) -> json::Value { return t.chain().ai_gate().get_stats(); });
  // Gives the same figures as tessaron_getAIStats but turns failures into error maps. The chain
  // test stands first because the figures are read through the chain.
  t.add("tessaron_getAIMetrics", [&t](const Params&) -> json::Value {
    if (!t.has_chain()) return json::Object{{"error", "Blockchain not initialized"}};
    try {
      return t.chain().ai_gate().get_stats();
    } catch (const std::exception& e) {
      return error_map("get_ai_metrics failed", e);
    }
  });
  t.add("tessaron_explainValidation", [&t](const Params& p) { return explain(t, p); });
  t.add("tessaron_getQuarantinePool",
        [&t](const Params&) -> json::Value { return t.chain().quarantine_pool().get_stats(); });
  // Null means no parameter or no profile for the address. A missing rank manager is an exception,
  // so the two can be told apart.
  t.add("tessaron_getAIRank", [&t](const Params& p) -> json::Value {
    if (!p.has(0)) return nullptr;
    const ai::AIValidatorProfile* profile =
        component<ai::AIRankManager>(t, "AI rank manager").get_profile(ai_address_param(p, 0));
    if (profile == nullptr) return nullptr;
    return profile->to_dict(t.chain().chain_time().now());
  });
  t.add("tessaron_getAIRankStats", [&t](const Params&) -> json::Value {
    return component<ai::AIRankManager>(t, "AI rank manager").get_stats();
  });

  t.add("tessaron_getImmuneStatus", [&t](const Params&) -> json::Value {
    return component<ai::NeuralImmuneSystem>(t, "Immune system").get_status();
  });
  t.add("tessaron_getRecentThreats", [&t](const Params& p) -> json::Value {
    // Both ends are held: 0 or -5 becomes 1, and anything above kMaxListing becomes kMaxListing. A
    // call without the parameter asks for 50.
    const std::int64_t limit = std::clamp<std::int64_t>(p.int64(0, 50), 1, kMaxListing);
    return component<ai::NeuralImmuneSystem>(t, "Immune system").get_recent_threats(limit);
  });
  t.add("tessaron_requestImmuneAppeal", [&t](const Params& p) { return request_appeal(t, p); });
  t.add("tessaron_resolveImmuneAppeal", [&t](const Params& p) { return resolve_appeal(t, p); });
  // An address without an appeal is not an error: it is echoed as sent beside a null appeal. When
  // there is one, the appeal itself is the reply, without that wrapper.
  t.add("tessaron_getImmuneAppeal", [&t](const Params& p) -> json::Value {
    if (!p.has(0)) return json::Object{{"error", "params: [address_hex]"}};
    try {
      std::optional<json::Object> appeal =
          component<ai::NeuralImmuneSystem>(t, "Immune system").get_appeal(ai_address_param(p, 0));
      if (!appeal) return json::Object{{"address", p.at(0)}, {"appeal", nullptr}};
      return std::move(*appeal);
    } catch (const std::exception& e) {
      return error_map("get_immune_appeal failed", e);
    }
  });
  t.add("tessaron_listImmuneAppeals", [&t](const Params& p) { return list_appeals(t, p); });

  t.add("tessaron_registerAgent", [&t](const Params& p) { return register_agent(t, p); });
  t.add("tessaron_getAgentInfo", [&t](const Params& p) -> json::Value {
    if (!p.has(0)) return nullptr;
    // as_const selects the registry's const lookup, which is enough for a method that only reads.
    const ai::AIAgent* a =
        std::as_const(component<ai::AgentRegistry>(t, "Agent registry")).get(p.text(0));
    if (a == nullptr) return nullptr;
    return a->to_dict();
  });
  t.add("tessaron_getAgentsByOwner", [&t](const Params& p) -> json::Value {
    // A call without an owner gets the same empty list as an owner without agents.
    if (!p.has(0)) return json::Array{};
    json::Array out;
    for (const ai::AIAgent* a :
         component<ai::AgentRegistry>(t, "Agent registry").get_by_owner(ai_address_param(p, 0))) {
      out.push_back(a->to_dict());
    }
    return out;
  });
  t.add("tessaron_getAgentStats", [&t](const Params&) -> json::Value {
    return component<ai::AgentRegistry>(t, "Agent registry").get_stats();
  });
  t.add("tessaron_agentExecuteAction", [&t](const Params& p) -> json::Value {
    if (p.size() < 2) return json::Object{{"error", "agent_id and action_type required"}};
    const std::string& id = p.text(0);
    const std::string& action = p.text(1);
    // The optional parameters get neutral values: missing data becomes a default JSON value and a
    // missing spend becomes 0.
    const json::Value data = p.has(2) ? p.at(2) : json::Value();
    const utils::BigInt spend = p.integer_or(3).value_or(0);
    // A false result is passed on in the success field, without an error text. Only a failure that
    // throws leaves the handler.
    const bool ok =
        component<ai::AgentRegistry>(t, "Agent registry").execute(id, action, data, spend);
    return json::Object{{"agent_id", id}, {"action", action}, {"success", ok}};
  });
  t.add("tessaron_agentSetLimits", [&t](const Params& p) -> json::Value {
    if (!p.has(0)) return json::Object{{"error", "agent_id required"}};
    const std::string& id = p.text(0);
    // The three limits are handed on as optionals, so the registry can tell a missing limit from a
    // limit of 0.
    const bool ok = component<ai::AgentRegistry>(t, "Agent registry")
                        .set_limits(id, p.integer_or(1), p.integer_or(2), p.integer_or(3));
    return json::Object{{"agent_id", id}, {"success", ok}};
  });
  t.add("tessaron_agentGetActivity", [&t](const Params& p) -> json::Value {
    if (!p.has(0)) return json::Object{{"error", "agent_id required"}};
    const std::string& id = p.text(0);
    // The limit bounds only the history; the two counters in the reply do not depend on it. It is
    // read before the agent is looked up, so a malformed limit fails for an unknown agent too.
    const std::int64_t limit = std::clamp<std::int64_t>(p.int64(1, 50), 1, kMaxListing);
    const ai::AIAgent* a = std::as_const(component<ai::AgentRegistry>(t, "Agent registry")).get(id);
    if (a == nullptr) return json::Object{{"error", "Agent not found"}};
    return json::Object{{"agent_id", id},
                        {"history", a->get_history(limit)},
                        {"actions_executed", a->actions_executed()},
                        {"actions_failed", a->actions_failed()}};
  });
}

}  // namespace tessaron::rpc_methods
