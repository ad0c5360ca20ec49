#pragma once

// Emergency control's state, events and multi-signature actions in an SQLite
// file of its own, so a HALTED node stays halted across a restart and an
// executed action or a used proposal cannot run again. The node opens it only
// when given a path.

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "emergency/store.h"
#include "emergency/types.h"

namespace tessaron::utils::sqlite {
class Connection;
}

namespace tessaron::emergency {

// Used from the node's event loop only. Throws utils::sqlite::Error when the file
// cannot be opened or written, std::runtime_error for a row it cannot read
// back (a damaged file is refused, never half-loaded).
class SqliteEmergencyStore final : public EmergencyStore {
 public:
  explicit SqliteEmergencyStore(const std::string& path);
  ~SqliteEmergencyStore() override;

  std::optional<ControllerRow> load_controller() override;
  std::vector<EmergencyEvent> load_events(std::size_t newest) override;
  std::vector<PendingAction> load_actions() override;

  // Each put_* or append_* outside transact() commits on its own.
  void transact(const std::function<void()>& writes) override;
  void put_action(const PendingAction& action) override;
  void put_controller(const ControllerRow& row) override;
  void append_event(const EmergencyEvent& event, std::size_t keep_newest) override;

 private:
  std::unique_ptr<utils::sqlite::Connection> conn_;
  int depth_ = 0;
};

}  // namespace tessaron::emergency
