/*
 * Keeps a registry of agents and decides, action by action, whether one may act. A call enters
 * through the registry, which finds the agent and passes it one clock reading; the agent then
 * checks status, permission, rate and spend in that order. Success and refusal both feed the same
 * history, counters and trust score, and trust in turn decides which agents a tick may drive
 * without a caller. The registry owns the agents, so the pointers it hands out are borrowed.
 */
#include "ai/agents.h"

#include <algorithm>
#include <cmath>
#include <utility>

#include "ai/decimal.h"
#include "ai/log_slice.h"
#include "crypto/hash.h"
#include "protocol/registries.h"
#include "utils/bytes.h"

namespace tessaron::ai {

namespace {

// Indexed by the enum's numeric value, as is the action table below, so a new or reordered
// AgentType must change both tables and AGENT_TYPE_COUNT together.
constexpr std::string_view kTypeNames[AGENT_TYPE_COUNT] = {"VALIDATOR", "TRADING", "GAME",
                                                           "ANALYTICS", "GOVERNANCE"};
// The action each type takes on its own at a tick.
constexpr std::string_view kAutonomousActions[AGENT_TYPE_COUNT] = {"validate", "trade", "game_move",
                                                                   "analyze", "vote"};
// One failure undoes five successes: a score of 12 drops to 7, and a score of 3 stops at 0 because
// record_failure clamps it.
constexpr std::int64_t kTrustOnSuccess = 1;
constexpr std::int64_t kTrustOnFailure = 5;

// Absent or empty data is recorded as an empty map.
utils::json::Value or_empty_map(const utils::json::Value& data) {
  // Only null and empty containers or strings count as empty; a number such as 0 or the value
  // false is kept as given.
  const bool empty = data.is_null() || (data.is_object() && data.as_object().empty()) ||
                     (data.is_array() && data.as_array().empty()) ||
                     (data.is_string() && data.as_string().empty());
  return empty ? utils::json::Value(utils::json::Object{}) : data;
}

utils::json::Value reason(const char* why) { return utils::json::Object{{"reason", why}}; }

}  // namespace

// The type must be one of the enum's values, since the index is not checked against the table.
std::string_view agent_type_name(AgentType type) {
  return kTypeNames[static_cast<std::size_t>(type)];
}

// The matching index becomes the enum value, so "TRADING" at index 1 gives AgentType::TRADING,
// while "trading" gives nullopt.
std::optional<AgentType> agent_type_from_name(std::string_view name) {
  for (std::size_t i = 0; i < AGENT_TYPE_COUNT; ++i) {
    if (kTypeNames[i] == name) return static_cast<AgentType>(i);
  }
  return std::nullopt;
}

std::string_view agent_status_name(AgentStatus status) {
  switch (status) {
    case AgentStatus::ACTIVE:
      return "ACTIVE";
    case AgentStatus::PAUSED:
      return "PAUSED";
    case AgentStatus::BANNED:
      return "BANNED";
  }
  // Reached only by a value outside the enum. With no default case, compilers can still warn when
  // a new status is left out of the switch.
  return "ACTIVE";
}

utils::json::Object AgentAction::to_dict() const {
  utils::json::Object o;
  o.set("action_type", action_type);
  o.set("timestamp", timestamp);
  o.set("data", data);
  o.set("success", success);
  o.set("spend", spend);
  return o;
}

AIAgent::AIAgent(std::string agent_id, const crypto::Address& owner, AgentType type,
                 std::string name, std::vector<std::string> permissions, double created_at,
                 const utils::Clock& clock)
    : agent_id_(std::move(agent_id)),
      owner_(owner),
      type_(type),
      name_(std::move(name)),
      permissions_(std::move(permissions)),
      created_at_(created_at),
      max_spend_per_action_(protocol::AGENT_MAX_SPEND_DEFAULT),
      daily_spend_limit_(protocol::AGENT_DAILY_LIMIT_DEFAULT),
      rate_limit_(protocol::AGENT_DEFAULT_RATE_LIMIT),
      clock_(&clock) {}

// Appends first and trims after, so entry 1001 pushes out the oldest. The executed and failed
// counters are kept apart and go on counting past the trim.
void AIAgent::record(AgentAction action) {
  history_.push_back(std::move(action));
  if (history_.size() > MAX_HISTORY) history_.pop_front();
}

// Days are whole multiples of 86400 seconds: 86399 falls in day 0 and 86400 in day 1. The total is
// cleared on any change of day, not only on a later one.
void AIAgent::roll_day(double now) {
  const double day = std::floor(now / SECONDS_PER_DAY);
  if (day != daily_reset_day_) {
    daily_spend_ = 0;
    daily_reset_day_ = day;
  }
}

bool AIAgent::rate_guard_passes(double now) const {
  // The comparison is strict, so a success exactly 3600 seconds old no longer counts. With a limit
  // of 2, two successes inside the window refuse the third, and a limit of 0 refuses every action.
  const double since = now - RATE_WINDOW;
  const auto recent = std::count_if(action_times_.begin(), action_times_.end(),
                                    [since](double t) { return t > since; });
  return utils::BigInt(recent) < rate_limit_;
}

// The guards run from status to spend and the first refusal ends the call, so at most one failure
// is recorded. Nothing is added to the daily total or to the success times until all guards have
// passed.
bool AIAgent::execute_action(std::string_view action_type, const utils::json::Value& data,
                             const utils::BigInt& spend, std::optional<double> now_given) {
  // A paused or banned agent is turned away without a history entry and without losing trust,
  // unlike the refusals below.
  if (status_ != AgentStatus::ACTIVE) return false;
  const double now = now_given ? *now_given : clock_->wall();
  if (!permissions_.empty() &&
      std::find(permissions_.begin(), permissions_.end(), action_type) == permissions_.end()) {
    record_failure(action_type, reason("permission_denied"));
    return false;
  }
  if (!rate_guard_passes(now)) {
    record_failure(action_type, reason("rate_limited"));
    return false;
  }
  // An action with zero spend skips both limits and does not roll the day, so daily_spend_ can
  // hold an earlier day's total until the next positive spend.
  if (spend > 0) {
    if (spend > max_spend_per_action_) {
      record_failure(action_type, reason("spend_limit"));
      return false;
    }
    roll_day(now);  // stays rolled when the daily test below refuses
    // The limit itself may be reached: with 70 spent and a limit of 100, a spend of 30 passes and
    // 31 is refused.
    if (daily_spend_ + spend > daily_spend_limit_) {
      record_failure(action_type, reason("spend_limit"));
      return false;
    }
  }
  record({std::string(action_type), now, or_empty_map(data), true, spend});
  // Only successes enter this list, so refused attempts do not use up the hourly rate.
  action_times_.push_back(now);
  if (action_times_.size() > MAX_ACTION_TIMES) action_times_.pop_front();
  ++actions_executed_;
  last_active_ = now;
  trust_score_ += kTrustOnSuccess;
  if (spend > 0) daily_spend_ += spend;
  return true;
}

// Also callable from outside to report a failure that no guard raised; it costs the same trust and
// lowers the success rate in the same way.
void AIAgent::record_failure(std::string_view action_type, const utils::json::Value& data) {
  record({std::string(action_type), clock_->wall(), or_empty_map(data), false, 0});
  ++actions_failed_;
  trust_score_ = std::max<std::int64_t>(0, trust_score_ - kTrustOnFailure);
}

utils::json::Array AIAgent::get_history(std::int64_t limit) const {
  utils::json::Array out;
  for (std::size_t i = recent_start(history_.size(), limit); i < history_.size(); ++i) {
    out.emplace_back(history_[i].to_dict());
  }
  return out;
}

// Pause and resume each act on one status only, so neither can lift a ban, and repeating a call
// changes nothing.
void AIAgent::pause() {
  if (status_ == AgentStatus::ACTIVE) status_ = AgentStatus::PAUSED;
}

void AIAgent::resume() {
  if (status_ == AgentStatus::PAUSED) status_ = AgentStatus::ACTIVE;
}

double AIAgent::success_rate() const {
  const std::int64_t attempts = actions_executed_ + actions_failed_;
  // Without attempts there is nothing to divide by, so a new agent reports 0.0 instead of NaN.
  if (attempts == 0) return 0.0;
  return static_cast<double>(actions_executed_) / static_cast<double>(attempts);
}

// Trust can be lost again, so an agent at the threshold stops being eligible after a single
// recorded failure.
bool AIAgent::can_act_autonomously() const {
  return status_ == AgentStatus::ACTIVE && trust_score_ >= protocol::AGENT_MIN_TRUST_FOR_AUTONOMOUS;
}

utils::json::Object AIAgent::to_dict() const {
  utils::json::Array perms;
  for (const auto& p : permissions_) perms.emplace_back(p);
  utils::json::Object o;
  o.set("agent_id", agent_id_);
  o.set("owner", owner_.to_hex());
  o.set("agent_type", agent_type_name(type_));
  o.set("name", name_);
  o.set("permissions", std::move(perms));
  o.set("status", agent_status_name(status_));
  o.set("trust_score", static_cast<long long>(trust_score_));
  o.set("actions_executed", static_cast<long long>(actions_executed_));
  o.set("actions_failed", static_cast<long long>(actions_failed_));
  // Rounded for the report only: 2 successes in 3 attempts show as 0.6667, while success_rate()
  // keeps the full value.
  o.set("success_rate", round_half_even(success_rate(), 4));
  o.set("created_at", created_at_);
  o.set("last_active", last_active_);
  o.set("max_spend_per_action", max_spend_per_action_);
  o.set("daily_spend_limit", daily_spend_limit_);
  o.set("rate_limit", rate_limit_);
  return o;
}

AgentRegistry::AgentRegistry(const utils::Clock& clock) : clock_(clock) {}

AIAgent* AgentRegistry::register_agent(const crypto::Address& owner, AgentType type,
                                       std::string name,
                                       std::optional<std::vector<std::string>> permissions) {
  // One reading serves both the id and created_at, so the two agree.
  const double now = clock_.wall();
  utils::Bytes preimage;
  const std::string_view id_name = name.empty() ? std::string_view("unnamed") : name;
  preimage.insert(preimage.end(), id_name.begin(), id_name.end());
  preimage.insert(preimage.end(), owner.begin(), owner.end());
  const std::string time_text = utils::json::to_json(utils::json::Value(now));
  preimage.insert(preimage.end(), time_text.begin(), time_text.end());
  std::string id = "agent_" + utils::to_hex(crypto::sha256(preimage)).substr(0, 12);

  // A full registry still accepts an id it already holds, because replacing that agent does not
  // raise the count.
  if (!agents_.contains(id) && agents_.size() >= MAX_AGENTS) return nullptr;
  auto agent =
      std::make_unique<AIAgent>(id, owner, type, std::move(name),
                                permissions.value_or(std::vector<std::string>{}), now, clock_);
  // Taken before the move, since agent is null afterwards; the object itself stays at the same
  // address.
  AIAgent* out = agent.get();
  agents_.set(id, std::move(agent));
  return out;
}

AIAgent* AgentRegistry::get(std::string_view agent_id) {
  auto* p = agents_.find(std::string(agent_id));
  return p == nullptr ? nullptr : p->get();
}

const AIAgent* AgentRegistry::get(std::string_view agent_id) const {
  const auto* p = agents_.find(std::string(agent_id));
  return p == nullptr ? nullptr : p->get();
}

std::vector<const AIAgent*> AgentRegistry::get_by_owner(const crypto::Address& owner) const {
  std::vector<const AIAgent*> out;
  for (const auto& [id, agent] : agents_) {
    if (agent->owner() == owner) out.push_back(agent.get());
  }
  return out;
}

// False can mean an unknown id or a refusal by the agent; only the refusals that reach a guard
// past the status check leave a history entry.
bool AgentRegistry::execute(std::string_view agent_id, std::string_view action_type,
                            const utils::json::Value& data, const utils::BigInt& spend) {
  AIAgent* agent = get(agent_id);
  if (agent == nullptr) return false;
  const bool ok = agent->execute_action(action_type, data, spend, clock_.wall());
  if (ok) ++total_actions_;
  return ok;
}

// Limits apply from the next action and leave the day's total alone. With 80 already spent, a
// daily limit lowered to 50 refuses further positive spends until the day changes.
bool AgentRegistry::set_limits(std::string_view agent_id, std::optional<utils::BigInt> max_spend,
                               std::optional<utils::BigInt> daily_limit,
                               std::optional<utils::BigInt> rate_limit) {
  AIAgent* agent = get(agent_id);
  if (agent == nullptr) return false;
  if (max_spend) agent->set_max_spend_per_action(std::move(*max_spend));
  if (daily_limit) agent->set_daily_spend_limit(std::move(*daily_limit));
  if (rate_limit) agent->set_rate_limit(std::move(*rate_limit));
  return true;
}

utils::json::Array AgentRegistry::tick(std::int64_t block_number) {
  const double now = clock_.wall();
  utils::json::Array out;
  for (auto& [id, agent] : agents_) {
    // Testing the rate here skips a busy agent quietly; letting execute_action refuse it would
    // record a failure and cost 5 trust at every tick.
    if (!agent->can_act_autonomously() || !agent->rate_guard_passes(now)) continue;
    const std::string_view action =
        kAutonomousActions[static_cast<std::size_t>(agent->agent_type())];
    const utils::json::Value data =
        utils::json::Object{{"block", static_cast<long long>(block_number)}, {"autonomous", true}};
    // Zero spend keeps the spend limits out of play, but permissions still apply: an agent whose
    // list lacks its type's action is reported with success false and loses trust.
    const bool ok = agent->execute_action(action, data, 0, now);
    out.emplace_back(utils::json::Object{{"agent_id", id}, {"action", action}, {"success", ok}});
  }
  return out;
}

utils::json::Object AgentRegistry::get_stats() const {
  long long active = 0;
  long long eligible = 0;
  std::array<long long, AGENT_TYPE_COUNT> by_type{};
  for (const auto& [id, agent] : agents_) {
    if (agent->status() == AgentStatus::ACTIVE) ++active;
    // Eligibility here leaves out the hourly rate, so a tick may act for fewer agents than this
    // count.
    if (agent->can_act_autonomously()) ++eligible;
    ++by_type[static_cast<std::size_t>(agent->agent_type())];
  }
  utils::json::Object types;
  for (std::size_t i = 0; i < AGENT_TYPE_COUNT; ++i)
    types.set(std::string(kTypeNames[i]), by_type[i]);
  utils::json::Object o;
  o.set("total_agents", static_cast<long long>(agents_.size()));
  o.set("active_agents", active);
  o.set("total_actions", static_cast<long long>(total_actions_));
  o.set("autonomous_eligible", eligible);
  o.set("agent_types", std::move(types));
  return o;
}

}  // namespace tessaron::ai
