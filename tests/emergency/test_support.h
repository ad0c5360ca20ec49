#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

#include "../support/counting_random.h"
#include "../support/log_capture.h"
#include "crypto/keys.h"
#include "crypto/random.h"
#include "emergency/store.h"
#include "utils/bytes.h"
#include "utils/logging.h"

namespace tessaron::emergency::testing {

using tessaron::testing::counting_random;
using tessaron::testing::LogCapture;

// Signer i of the test committee.
inline crypto::KeyPair signer(int i) {
  // The seed depends only on i, so repeated calls give the same key pair.
  return crypto::KeyPair::from_seed(utils::to_bytes("emergency-signer-" + std::to_string(i)));
}

// An in-memory store whose transactions are all-or-nothing, and which can be
// told to fail its next write.
class MemoryStore final : public EmergencyStore {
 public:
  // Everything transact restores lives here; state kept outside it would survive a rollback.
  struct Data {
    std::optional<ControllerRow> controller;
    std::vector<EmergencyEvent> events;
    std::vector<PendingAction> actions;
  };

  std::optional<ControllerRow> load_controller() override { return data.controller; }
  std::vector<EmergencyEvent> load_events(std::size_t newest) override {
    const std::size_t n = data.events.size();
    // With 5 events and newest = 2 this starts at index 3. The comparison comes first because n -
    // newest would wrap around when fewer are held.
    return {data.events.begin() + static_cast<std::ptrdiff_t>(n > newest ? n - newest : 0),
            data.events.end()};
  }
  std::vector<PendingAction> load_actions() override { return data.actions; }

  void transact(const std::function<void()>& writes) override {
    // A nested call only runs its writes; the snapshot, the armed failure and the commit count
    // belong to the outermost call.
    if (depth_ > 0) {
      writes();
      return;
    }
    Data before = data;
    ++depth_;
    try {
      writes();
      // Checked after the writes have run, so there is something to roll back. It disarms itself,
      // so a retry can succeed.
      if (fail_commit) {
        fail_commit = false;
        throw std::runtime_error("disk full");
      }
    } catch (...) {
      --depth_;
      data = std::move(before);
      throw;
    }
    --depth_;
    ++commits;
  }
  void put_action(const PendingAction& a) override {
    for (auto& held : data.actions) {
      if (held.action_id == a.action_id) {
        // Replacing in place keeps the action's original position in load_actions.
        held = a;
        return;
      }
    }
    data.actions.push_back(a);
  }
  void put_controller(const ControllerRow& row) override { data.controller = row; }
  void append_event(const EmergencyEvent& e, std::size_t keep_newest) override {
    data.events.push_back(e);
    if (data.events.size() > keep_newest) data.events.erase(data.events.begin());
  }

  Data data;
  bool fail_commit = false;
  int commits = 0;

 private:
  int depth_ = 0;
};

}  // namespace tessaron::emergency::testing
