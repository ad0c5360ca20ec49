#pragma once

// Judges from three signals (no block for a while, too few peers, peers far
// ahead) whether the node is cut off from the network, keeps the last
// transitions, and runs recovery actions on every entry into PARTITIONED.
//
// Ages are read on the clock's monotonic side, so a stepped wall clock cannot
// fake (or hide) a partition; event times are wall time, for people.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "utils/clock.h"
#include "utils/json.h"

namespace tessaron::net {

enum class PartitionState : int { HEALTHY = 0, DEGRADED = 1, PARTITIONED = 2, RECOVERING = 3 };

std::string_view partition_state_name(PartitionState s);

struct PartitionEvent {
  double timestamp = 0.0;  // wall time
  PartitionState old_state = PartitionState::HEALTHY;
  PartitionState new_state = PartitionState::HEALTHY;
  std::string reason;
  std::int64_t peer_count = 0;
  std::int64_t blocks_behind = 0;
};

struct PartitionSignals {
  bool block_timeout = false;
  bool low_peers = false;
  bool height_divergence = false;
};

class PartitionDetector {
 public:
  static constexpr std::size_t MAX_EVENTS = 100;
  static constexpr std::size_t MAX_PEER_HEIGHTS = 50;
  static constexpr std::int64_t DIVERGENCE_MARGIN = 10;

  // The clock must outlive the detector.
  explicit PartitionDetector(const utils::Clock& clock = utils::system_clock());

  PartitionState state() const { return state_; }
  bool is_healthy() const { return state_ == PartitionState::HEALTHY; }

  void on_block_received(std::int64_t height);
  void on_peer_count_changed(std::int64_t count) { peer_count_ = count; }
  // A known peer keeps its place; past MAX_PEER_HEIGHTS the first reported goes.
  void on_peer_height_reported(std::string_view peer_id, std::int64_t height);
  void register_recovery_callback(std::function<void()> callback) {
    callbacks_.push_back(std::move(callback));
  }

  // Evaluates the signals, moves the state and answers it.
  PartitionState check_health();
  // The signals now, without changing anything.
  PartitionSignals signals() const;

  // state, is_healthy, last_block_age_seconds, last_block_height, peer_count,
  // signals, recent_events, block_timeout_seconds.
  utils::json::Object get_stats() const;

  const std::deque<PartitionEvent>& events() const { return events_; }
  const std::vector<std::pair<std::string, std::int64_t>>& peer_heights() const {
    return peer_heights_;
  }
  static double block_timeout_seconds();

 private:
  void transition(PartitionState to, std::string reason);
  std::int64_t max_peer_height() const;  // 0 without reports

  const utils::Clock& clock_;
  PartitionState state_ = PartitionState::HEALTHY;
  double last_block_mono_;
  std::int64_t last_block_height_ = 0;
  std::int64_t peer_count_ = 0;
  std::vector<std::pair<std::string, std::int64_t>> peer_heights_;  // first-report order
  std::vector<std::function<void()>> callbacks_;
  std::deque<PartitionEvent> events_;
};

}  // namespace tessaron::net
