#pragma once

// The records of emergency control: the network state with its events, and
// the multi-signature actions that change it. Everything here is node-local:
// no world state, amount or block validity depends on it.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "crypto/types.h"
#include "utils/json.h"

namespace tessaron::emergency {

enum class NetworkState : int { NORMAL = 0, DEGRADED = 1, PAUSED = 2, HALTED = 3, UPGRADING = 4 };

std::string_view state_name(NetworkState s);
std::optional<NetworkState> state_from_int(std::int64_t v);

struct EmergencyEvent {
  double timestamp = 0.0;
  NetworkState old_state = NetworkState::NORMAL;
  NetworkState new_state = NetworkState::NORMAL;
  std::string reason;
  std::string triggered_by;  // "multisig", "auto:health" or "upgrade_manager"
  std::int64_t block_height = 0;
  utils::json::Object metadata;  // empty
};

enum class MultiSigAction : int {
  EMERGENCY_HALT = 1,
  RESUME_FROM_HALT = 2,
  ROLLBACK = 3,
  UPGRADE_APPROVE = 4,
  KEY_ROTATION = 5,
  PAUSE_NETWORK = 6,
  RESUME_NETWORK = 7,
};

std::string_view action_name(MultiSigAction a);
std::optional<MultiSigAction> action_from_int(std::int64_t v);
// Seconds from creation before an action of this type may run.
double timelock_seconds(MultiSigAction a);

// No operation sets EXPIRED; an action never expires.
enum class ActionStatus : int { PENDING = 0, READY = 1, EXECUTED = 2, EXPIRED = 3, CANCELLED = 4 };

std::string_view action_status_name(ActionStatus s);
std::optional<ActionStatus> action_status_from_int(std::int64_t v);

struct PendingAction {
  std::string action_id;  // UUID4 text
  MultiSigAction action_type = MultiSigAction::EMERGENCY_HALT;
  utils::json::Object params;  // as proposed
  crypto::PublicKey proposer;
  // Signer -> signature, in signing order, the proposer's entry first; one
  // entry per key.
  std::vector<std::pair<crypto::PublicKey, crypto::Signature>> signatures;
  double created_at = 0.0;  // wall clock
  // Monotonic time of creation, for actions made in this process only: a
  // timelock must pass on both clocks, so a step of the wall clock opens
  // none early.
  std::optional<double> created_monotonic;
  std::optional<double> executed_at;
  ActionStatus status = ActionStatus::PENDING;

  bool has_signature_of(const crypto::PublicKey& key) const;
  bool is_live() const { return status == ActionStatus::PENDING || status == ActionStatus::READY; }
};

}  // namespace tessaron::emergency
