#pragma once
// AI agents: named automatons acting for an owner address under guards (active, permitted
// action, hourly rate, per-action and per-day spend). The registry records actions and their
// declared spend; it moves no coins.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "crypto/types.h"
#include "utils/clock.h"
#include "utils/insertion_map.h"
#include "utils/json.h"
#include "utils/numeric.h"

namespace tessaron::ai {

enum class AgentType : int { VALIDATOR = 0, TRADING = 1, GAME = 2, ANALYTICS = 3, GOVERNANCE = 4 };
inline constexpr std::size_t AGENT_TYPE_COUNT = 5;
std::string_view agent_type_name(AgentType type);
// The type of an exact name ("TRADING"); callers upper-case outside input first.
std::optional<AgentType> agent_type_from_name(std::string_view name);

enum class AgentStatus : int { ACTIVE = 0, PAUSED = 1, BANNED = 2 };
std::string_view agent_status_name(AgentStatus status);

struct AgentAction {
  std::string action_type;
  double timestamp = 0.0;
  utils::json::Value data = utils::json::Object{};
  bool success = true;
  utils::BigInt spend = 0;

  utils::json::Object to_dict() const;
};

class AIAgent {
 public:
  static constexpr std::size_t MAX_HISTORY = 1000;
  static constexpr std::size_t MAX_ACTION_TIMES = 1000;
  static constexpr double RATE_WINDOW = 3600.0;
  static constexpr double SECONDS_PER_DAY = 86400.0;

  // The clock stamps failures and the actions that pass no time; it must outlive the agent.
  AIAgent(std::string agent_id, const crypto::Address& owner, AgentType type, std::string name,
          std::vector<std::string> permissions, double created_at, const utils::Clock& clock);

  // Runs the guards; a refused guard leaves a failure entry with its reason. `data` null or
  // empty records an empty map; `now` absent is the clock's.
  bool execute_action(std::string_view action_type, const utils::json::Value& data = {},
                      const utils::BigInt& spend = 0, std::optional<double> now = std::nullopt);
  void record_failure(std::string_view action_type, const utils::json::Value& data = {});

  // The last `limit` entries, oldest first; 0 gives all and -n all but the first n.
  utils::json::Array get_history(std::int64_t limit = 50) const;

  void pause();
  void resume();
  void ban() { status_ = AgentStatus::BANNED; }

  double success_rate() const;
  bool can_act_autonomously() const;
  // Fewer remembered successes after now - 3600 than the rate limit.
  bool rate_guard_passes(double now) const;
  utils::json::Object to_dict() const;

  const std::string& agent_id() const { return agent_id_; }
  const crypto::Address& owner() const { return owner_; }
  AgentType agent_type() const { return type_; }
  const std::string& name() const { return name_; }
  const std::vector<std::string>& permissions() const { return permissions_; }
  AgentStatus status() const { return status_; }
  std::int64_t trust_score() const { return trust_score_; }
  std::int64_t actions_executed() const { return actions_executed_; }
  std::int64_t actions_failed() const { return actions_failed_; }
  double created_at() const { return created_at_; }
  double last_active() const { return last_active_; }
  const std::deque<AgentAction>& history() const { return history_; }
  const utils::BigInt& max_spend_per_action() const { return max_spend_per_action_; }
  const utils::BigInt& daily_spend_limit() const { return daily_spend_limit_; }
  const utils::BigInt& daily_spend() const { return daily_spend_; }
  const utils::BigInt& rate_limit() const { return rate_limit_; }

  void set_max_spend_per_action(utils::BigInt v) { max_spend_per_action_ = std::move(v); }
  void set_daily_spend_limit(utils::BigInt v) { daily_spend_limit_ = std::move(v); }
  void set_rate_limit(utils::BigInt v) { rate_limit_ = std::move(v); }

 private:
  void record(AgentAction action);
  void roll_day(double now);

  std::string agent_id_;
  crypto::Address owner_;
  AgentType type_;
  std::string name_;
  std::vector<std::string> permissions_;  // empty: every action type
  AgentStatus status_ = AgentStatus::ACTIVE;
  std::int64_t trust_score_ = 0;
  std::int64_t actions_executed_ = 0;
  std::int64_t actions_failed_ = 0;
  double created_at_;
  double last_active_ = 0.0;
  std::deque<AgentAction> history_;
  utils::BigInt max_spend_per_action_;
  utils::BigInt daily_spend_limit_;
  utils::BigInt daily_spend_ = 0;
  double daily_reset_day_ = 0.0;  // whole days since the epoch
  utils::BigInt rate_limit_;
  std::deque<double> action_times_;  // the newest successes
  const utils::Clock* clock_;
};

class AgentRegistry {
 public:
  static constexpr std::size_t MAX_AGENTS = 10000;

  // The clock must outlive the registry.
  explicit AgentRegistry(const utils::Clock& clock = utils::system_clock());

  // The new agent, stored under "agent_" + 12 hex of SHA-256 (name or "unnamed", owner, now),
  // replacing one with the same id; nullptr when MAX_AGENTS others are held. Absent
  // permissions allow every action.
  AIAgent* register_agent(const crypto::Address& owner, AgentType type, std::string name = {},
                          std::optional<std::vector<std::string>> permissions = std::nullopt);
  AIAgent* get(std::string_view agent_id);
  const AIAgent* get(std::string_view agent_id) const;
  std::vector<const AIAgent*> get_by_owner(const crypto::Address& owner) const;
  // False for an unknown id; otherwise the agent's action at the clock's now.
  bool execute(std::string_view agent_id, std::string_view action_type,
               const utils::json::Value& data = {}, const utils::BigInt& spend = 0);
  // Each given value replaces that limit; false for an unknown id.
  bool set_limits(std::string_view agent_id, std::optional<utils::BigInt> max_spend,
                  std::optional<utils::BigInt> daily_limit,
                  std::optional<utils::BigInt> rate_limit);
  // One autonomous action of every eligible agent, in registration order.
  utils::json::Array tick(std::int64_t block_number = 0);
  utils::json::Object get_stats() const;

  std::size_t size() const { return agents_.size(); }

 private:
  const utils::Clock& clock_;
  utils::InsertionMap<std::string, std::unique_ptr<AIAgent>, std::hash<std::string>> agents_;
  std::int64_t total_actions_ = 0;
};

}  // namespace tessaron::ai
