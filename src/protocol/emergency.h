#pragma once

// Emergency control and upgrades. Every value is part of the protocol:
// two nodes agree on blocks only when they hold the same values.

#include <cstdint>

namespace tessaron::protocol {

// ---- Emergency control and upgrades ----
// Seconds of timelock of a halt or pause action.
inline constexpr std::int64_t EMERGENCY_TIMELOCK_HALT = 0;
// Seconds of timelock of a resume action.
inline constexpr std::int64_t EMERGENCY_TIMELOCK_RESUME = 3600;
// Seconds of timelock of a rollback.
inline constexpr std::int64_t EMERGENCY_TIMELOCK_ROLLBACK = 21600;
// Seconds of timelock of an upgrade approval.
inline constexpr std::int64_t EMERGENCY_TIMELOCK_UPGRADE = 86400;
// Seconds of timelock of a key rotation.
inline constexpr std::int64_t EMERGENCY_TIMELOCK_KEY_ROTATION = 172800;
// Signatures an emergency action needs.
inline constexpr std::int64_t EMERGENCY_MULTISIG_REQUIRED = 3;
// Signers of emergency actions.
inline constexpr std::int64_t EMERGENCY_MULTISIG_TOTAL = 5;
// Blocks after activation during which an upgrade is watched.
inline constexpr std::int64_t UPGRADE_MONITOR_BLOCKS = 100;
// Error rate above which a rollback is recommended.
inline constexpr double UPGRADE_ROLLBACK_ERROR_THRESHOLD = 0.05;
// Fewest blocks between scheduling and activation of an upgrade.
inline constexpr std::int64_t UPGRADE_MIN_ACTIVATION_DELAY = 1000;

}  // namespace tessaron::protocol
