#pragma once

// Where emergency control keeps what must survive a restart: the state with
// its time and reason, the event log, and every multi-signature action (so a
// HALTED node stays halted and an executed or used proposal cannot run
// again). The node opens the SQLite form only when given a path; without one
// everything lives in memory, as before.

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "emergency/types.h"

namespace tessaron::emergency {

class EmergencyStore {
 public:
  struct ControllerRow {
    NetworkState state = NetworkState::NORMAL;
    double since = 0.0;
    std::string reason;
  };

  virtual ~EmergencyStore() = default;

  // Nothing before the first transition.
  virtual std::optional<ControllerRow> load_controller() = 0;
  // The newest `newest` events, oldest first.
  virtual std::vector<EmergencyEvent> load_events(std::size_t newest) = 0;
  // Every action in creation order, without a monotonic stamp.
  virtual std::vector<PendingAction> load_actions() = 0;

  // Runs `writes` in one transaction: every write in it is kept or none is.
  // A call made while one is open joins it. Failures throw; the store is then
  // as before the outermost call.
  virtual void transact(const std::function<void()>& writes) = 0;
  // Inserts or replaces the action under its id.
  virtual void put_action(const PendingAction& action) = 0;
  virtual void put_controller(const ControllerRow& row) = 0;
  // Appends and drops the oldest events beyond `keep_newest`.
  virtual void append_event(const EmergencyEvent& event, std::size_t keep_newest) = 0;
};

}  // namespace tessaron::emergency
