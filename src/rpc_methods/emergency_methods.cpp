// The emergency and upgrade controls. They work on the node's emergency
// controller when the node hands one over (the state the desktop banner
// shows), else on one the table builds for itself on first use.

#include <string>

#include "emergency/controller.h"
#include "rpc_methods/families.h"
#include "rpc_methods/methods.h"

namespace tessaron::rpc_methods {

namespace json = utils::json;

namespace {

json::Value emergency_refusal(std::string error) {
  return json::Object{{"success", false}, {"error", std::move(error)}};
}

json::Value outcome(bool success, const emergency::EmergencyController& c) {
  return json::Object{{"success", success}, {"state", c.get_state()}};
}

}  // namespace

void add_emergency_methods(RPCMethods& t) {
  t.add("tessaron_emergencyPause", [&t](const Params& p) -> json::Value {
    if (p.size() < 2) return emergency_refusal("Requires [reason, action_id]");
    emergency::EmergencyController& c = t.emergency();
    return outcome(c.pause_network(p.text(0), p.text(1)), c);
  });
  t.add("tessaron_emergencyResume", [&t](const Params& p) -> json::Value {
    if (!p.has(0)) return emergency_refusal("Requires [action_id]");
    emergency::EmergencyController& c = t.emergency();
    return outcome(c.resume_network(p.text(0)), c);
  });
  t.add("tessaron_emergencyHalt", [&t](const Params& p) -> json::Value {
    if (p.size() < 2) return emergency_refusal("Requires [reason, action_id]");
    emergency::EmergencyController& c = t.emergency();
    return outcome(c.emergency_halt(p.text(0), p.text(1)), c);
  });
  t.add("tessaron_emergencyStatus",
        [&t](const Params&) -> json::Value { return t.emergency().get_state(); });
  t.add("tessaron_upgradeSchedule", [](const Params& p) -> json::Value {
    if (p.size() < 4)
      return emergency_refusal("Requires [name, activation_block, features, min_version]");
    return emergency_refusal("Upgrade manager not available");
  });
  t.add("tessaron_upgradeStatus", [](const Params&) -> json::Value {
    return json::Object{{"upgrades", json::Array{}}, {"features", json::Array{}}};
  });
}

}  // namespace tessaron::rpc_methods
