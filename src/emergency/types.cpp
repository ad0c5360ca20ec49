/*
 * Gives the enums of emergency control their text, their delays and a checked way in from plain
 * integers. The name functions switch over every enumerator and fall to "UNKNOWN" for a value
 * outside them, while the from_int functions refuse such a number before it becomes an enum.
 * Nothing here keeps state; the signature lookup reads only the action it is called on.
 */
#include "emergency/types.h"

#include "protocol/emergency.h"

namespace tessaron::emergency {

std::string_view state_name(NetworkState s) {
  switch (s) {
    case NetworkState::NORMAL:
      return "NORMAL";
    case NetworkState::DEGRADED:
      return "DEGRADED";
    case NetworkState::PAUSED:
      return "PAUSED";
    case NetworkState::HALTED:
      return "HALTED";
    case NetworkState::UPGRADING:
      return "UPGRADING";
  }
  return "UNKNOWN";
}

// The range is tested on the full 64-bit value before the cast, so a large number cannot wrap into
// a valid state: 2 gives PAUSED, 5 gives nothing. A new state needs the upper bound raised too.
std::optional<NetworkState> state_from_int(std::int64_t v) {
  if (v < 0 || v > 4) return std::nullopt;
  return static_cast<NetworkState>(v);
}

std::string_view action_name(MultiSigAction a) {
  switch (a) {
    case MultiSigAction::EMERGENCY_HALT:
      return "EMERGENCY_HALT";
    case MultiSigAction::RESUME_FROM_HALT:
      return "RESUME_FROM_HALT";
    case MultiSigAction::ROLLBACK:
      return "ROLLBACK";
    case MultiSigAction::UPGRADE_APPROVE:
      return "UPGRADE_APPROVE";
    case MultiSigAction::KEY_ROTATION:
      return "KEY_ROTATION";
    case MultiSigAction::PAUSE_NETWORK:
      return "PAUSE_NETWORK";
    case MultiSigAction::RESUME_NETWORK:
      return "RESUME_NETWORK";
  }
  return "UNKNOWN";
}

// Actions count from 1, so 0 gives nothing instead of passing for an action.
std::optional<MultiSigAction> action_from_int(std::int64_t v) {
  if (v < 1 || v > 7) return std::nullopt;
  return static_cast<MultiSigAction>(v);
}

double timelock_seconds(MultiSigAction a) {
  switch (a) {
    case MultiSigAction::EMERGENCY_HALT:
    case MultiSigAction::PAUSE_NETWORK:
      return static_cast<double>(protocol::EMERGENCY_TIMELOCK_HALT);
    case MultiSigAction::RESUME_FROM_HALT:
    case MultiSigAction::RESUME_NETWORK:
      return static_cast<double>(protocol::EMERGENCY_TIMELOCK_RESUME);
    case MultiSigAction::ROLLBACK:
      return static_cast<double>(protocol::EMERGENCY_TIMELOCK_ROLLBACK);
    case MultiSigAction::UPGRADE_APPROVE:
      return static_cast<double>(protocol::EMERGENCY_TIMELOCK_UPGRADE);
    case MultiSigAction::KEY_ROTATION:
      return static_cast<double>(protocol::EMERGENCY_TIMELOCK_KEY_ROTATION);
  }
  return 0.0;
}

std::string_view action_status_name(ActionStatus s) {
  switch (s) {
    case ActionStatus::PENDING:
      return "PENDING";
    case ActionStatus::READY:
      return "READY";
    case ActionStatus::EXECUTED:
      return "EXECUTED";
    case ActionStatus::EXPIRED:
      return "EXPIRED";
    case ActionStatus::CANCELLED:
      return "CANCELLED";
  }
  return "UNKNOWN";
}

std::optional<ActionStatus> action_status_from_int(std::int64_t v) {
  if (v < 0 || v > 4) return std::nullopt;
  return static_cast<ActionStatus>(v);
}

// Compares keys only and does not verify the signature stored beside them; with no signatures the
// answer is false.
bool PendingAction::has_signature_of(const crypto::PublicKey& key) const {
  for (const auto& [k, sig] : signatures) {
    if (k == key) return true;
  }
  return false;
}

}  // namespace tessaron::emergency
