#pragma once

// The network's emergency state, which gates this node's block production.
// It moves only by executed multi-signature actions, health reports and
// upgrade mode, and only on this node: nothing here enters a block, the world
// state or a validity rule.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "crypto/types.h"
#include "emergency/types.h"
#include "utils/bytes.h"
#include "utils/clock.h"
#include "utils/json.h"

namespace tessaron::consensus {
class UpgradeManager;
}

namespace tessaron::emergency {

class EmergencyStore;
class MultiSigManager;

struct ControllerSettings {
  // The chain height for the state record and each event; 0 when absent.
  std::function<std::int64_t()> height;
  // network.founder_pubkey: _verify_founder compares a signer's address with
  // this key's address. Absent: no signer is the founder.
  std::optional<utils::Bytes> founder_pubkey;
  // With a store, state, time, reason and events are reloaded from it and
  // every transition is written before the call answers. Must outlive the
  // controller.
  EmergencyStore* store = nullptr;
};

// Used from the node's event loop only.
class EmergencyController {
 public:
  // Events held (and stored) at most; older ones are dropped first.
  static constexpr std::size_t kMaxEvents = 10000;

  // The clock must outlive the controller.
  explicit EmergencyController(ControllerSettings settings = {},
                               const utils::Clock& clock = utils::system_clock());

  NetworkState state() const { return state_; }

  // Attach or replace the managers; both must outlive the controller (or be
  // detached with nullptr first).
  void set_multisig(MultiSigManager* manager) { multisig_ = manager; }
  void set_upgrade_manager(consensus::UpgradeManager* manager) { upgrades_ = manager; }
  // For the method table; either may be absent.
  MultiSigManager* multisig() const { return multisig_; }
  consensus::UpgradeManager* upgrade_manager() const { return upgrades_; }

  // {"state", "state_name", "since", "reason", "block_height", "event_count"}.
  utils::json::Object get_state() const;
  // The newest `limit` events, newest first; 0 gives all, -k all but the k
  // oldest.
  std::vector<EmergencyEvent> get_event_log(std::int64_t limit = 50) const;
  const std::deque<EmergencyEvent>& events() const { return events_; }
  double since() const { return since_; }
  const std::string& reason() const { return reason_; }

  bool should_produce_blocks() const;
  bool should_accept_transactions() const;

  bool pause_network(const std::string& reason, std::string_view action_id);
  bool resume_network(std::string_view action_id);
  bool emergency_halt(const std::string& reason, std::string_view action_id);
  bool resume_from_halt(std::string_view action_id);

  void on_health_degraded(const utils::json::Object& metrics);
  void on_health_critical(const utils::json::Object& metrics);
  void on_health_recovered(const utils::json::Object& metrics);

  bool enter_upgrade_mode(std::string_view upgrade_id);
  void exit_upgrade_mode(std::string_view upgrade_id, bool success);

  // The signature verifies over the message under the key, and the key's
  // address is the configured founder key's address.
  bool _verify_founder(utils::ByteView public_key, utils::ByteView signature,
                       utils::ByteView message) const;

 private:
  struct MultisigOp;
  bool run_multisig(const MultisigOp& op, std::string_view action_id, const std::string& reason);
  EmergencyEvent make_event(NetworkState to, std::string reason, std::string trigger) const;
  // Writes the transition to the store (joining an open transaction).
  void persist(const EmergencyEvent& e);
  void apply(EmergencyEvent e);
  // Persists and applies; false (nothing changed) when the write failed.
  bool transition(NetworkState to, std::string reason, std::string trigger);
  std::int64_t chain_height() const;

  ControllerSettings settings_;
  const utils::Clock& clock_;
  std::optional<crypto::Address> founder_address_;
  NetworkState state_ = NetworkState::NORMAL;
  std::deque<EmergencyEvent> events_;
  double since_;
  std::string reason_;
  MultiSigManager* multisig_ = nullptr;
  consensus::UpgradeManager* upgrades_ = nullptr;
};

}  // namespace tessaron::emergency
