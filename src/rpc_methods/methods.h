#pragma once

// The node's JSON-RPC method table: name -> handler over the chain object,
// the pending pool and the access control. Each family registers its names
// in a file of its own; a name of a family not built yet is "not found".
//
// Handlers run on the node's loop, one at a time; the contract calls of
// eth_call and eth_estimateGas run on the table's call runner over the
// committed state (see call_state.h), never on the chain's own state.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/transaction.h"
#include "rpc/access_control.h"
#include "rpc/method_table.h"
#include "rpc_methods/params.h"
#include "utils/clock.h"
#include "utils/json.h"

namespace tessaron::chain {
class Blockchain;
}  // namespace tessaron::chain
namespace tessaron::emergency {
class EmergencyController;
}  // namespace tessaron::emergency

namespace tessaron::rpc_methods {

class CallRunner;
class AdminChallenges;

// Limits and counts of listings above this read as this.
inline constexpr std::int64_t kMaxListing = 10000;

// What the table asks of the pool of pending transactions.
struct PoolPort {
  // Admission; false when refused. Absent: no pool ("Mempool not available").
  std::function<bool(const core::Transaction&)> add;
  // The pool's statistics map.
  std::function<utils::json::Value()> stats;
};

struct MethodSources {
  // Must outlive the table; absent, every chain method fails.
  chain::Blockchain* chain = nullptr;
  PoolPort pool;
  // Must outlive the table; may be absent.
  rpc::RPCAccessControl* access = nullptr;
  // Wall clock of simulated call frames; the system clock when null. Must
  // outlive the table.
  const utils::Clock* clock = nullptr;
  // Called with every transaction eth_sendRawTransaction admitted, so the
  // node announces it to its peers as it does its own.
  std::function<void(const core::Transaction&)> announce;
  // The node's emergency controller; absent, the table builds one of its
  // own on first use. Must outlive the table.
  emergency::EmergencyController* emergency = nullptr;
  // The record of accepted admin-access challenges (beside admin.key).
  std::filesystem::path admin_challenges = "admin_challenges";
  std::size_t call_threads = 2;
  std::size_t call_queue = 64;
};

class RPCMethods final : public rpc::MethodTable {
 public:
  using Handler = std::function<utils::json::Value(const Params&)>;

  // Registers every family built.
  explicit RPCMethods(MethodSources sources);
  ~RPCMethods() override;
  RPCMethods(const RPCMethods&) = delete;
  RPCMethods& operator=(const RPCMethods&) = delete;

  // What an offloaded method does on the loop: answer at once, or hand work
  // to a call-runner thread, whose answer is the method's. `when_full`
  // answers when the runner's queue is full. Neither work nor when_full may
  // throw.
  struct Plan {
    std::optional<utils::json::Value> answer;
    std::function<utils::json::Value()> work;
    std::function<utils::json::Value()> when_full;
  };
  using Planner = std::function<Plan(const Params&)>;

  bool has(std::string_view name) const override;
  // Unknown name: rpc::MethodNotFound ("Method <name> not found"). An
  // offloaded method waits for its runner thread.
  utils::json::Value handle(std::string_view name, const utils::json::Value& params) override;
  bool deferred(std::string_view name) const override;
  void handle_deferred(std::string_view name, const utils::json::Value& params, Done done) override;
  std::vector<std::string> names() const;

  // A family's registration; a second handler for a name replaces the first.
  void add(std::string name, Handler handler);
  void add_offloaded(std::string name, Planner planner);

  // Throws std::runtime_error "Blockchain not available" without one.
  chain::Blockchain& chain() const;
  bool has_chain() const { return sources_.chain != nullptr; }
  const MethodSources& sources() const { return sources_; }
  const utils::Clock& clock() const { return *clock_; }
  CallRunner& calls() { return *calls_; }
  // The node's controller, else the table's own (built on first use).
  emergency::EmergencyController& emergency();
  AdminChallenges& admin_challenges() { return *challenges_; }

 private:
  MethodSources sources_;
  const utils::Clock* clock_;
  std::unique_ptr<CallRunner> calls_;
  std::unique_ptr<AdminChallenges> challenges_;
  std::unique_ptr<emergency::EmergencyController> own_emergency_;
  struct Entry {
    Handler handler;  // absent for an offloaded method
    Planner planner;
  };
  std::map<std::string, Entry, std::less<>> handlers_;
};

// The table as the JSON-RPC server takes it.
std::unique_ptr<rpc::MethodTable> make_method_table(MethodSources sources);

}  // namespace tessaron::rpc_methods
