/*
 * Judges whether this node has lost touch with the network from three signals: time since the last
 * block, number of peers, and how far the best peer height is ahead of ours. Block and peer
 * reports feed these values, and a block can also ease the state; check_health must be called to
 * worsen it and to run the recovery callbacks. State changes go through transition, which also
 * keeps a bounded event history. Ages use the monotonic clock, event times the wall clock.
 */
#include "net/partition_detector.h"

#include <algorithm>
#include <cmath>
#include <exception>
#include <limits>

#include "protocol/chain.h"
#include "protocol/network.h"
#include "utils/logging.h"

namespace tessaron::net {

namespace {

utils::Logger& partition_logger() {
  return utils::get_logger("tessaron.network.partition_detector");
}

}  // namespace

std::string_view partition_state_name(PartitionState s) {
  switch (s) {
    case PartitionState::HEALTHY:
      return "HEALTHY";
    case PartitionState::DEGRADED:
      return "DEGRADED";
    case PartitionState::PARTITIONED:
      return "PARTITIONED";
    case PartitionState::RECOVERING:
      return "RECOVERING";
  }
  return "HEALTHY";
}

double PartitionDetector::block_timeout_seconds() {
  return static_cast<double>(protocol::BLOCK_TIME * protocol::PARTITION_BLOCK_TIMEOUT_MULTIPLIER);
}

// The block timer starts at construction, so a new detector gets a full time-out before it reports
// missing blocks.
PartitionDetector::PartitionDetector(const utils::Clock& clock)
    : clock_(clock), last_block_mono_(clock.monotonic()) {}

std::int64_t PartitionDetector::max_peer_height() const {
  std::int64_t best = 0;
  bool any = false;
  for (const auto& [id, h] : peer_heights_) {
    best = any ? std::max(best, h) : h;
    any = true;
  }
  return best;
}

void PartitionDetector::on_block_received(std::int64_t height) {
  try {
    last_block_mono_ = clock_.monotonic();
    // Any block restarts the timer, but an older one cannot lower the height.
    last_block_height_ = std::max(last_block_height_, height);
    if (state_ == PartitionState::DEGRADED || state_ == PartitionState::RECOVERING) {
      transition(PartitionState::HEALTHY, "Block received");
    } else if (state_ == PartitionState::PARTITIONED) {
      // Leaving a partition takes two steps: this block leads to RECOVERING, then a further block
      // or a check with all signals clear leads to HEALTHY.
      transition(PartitionState::RECOVERING, "Block received during partition");
    }
  } catch (const std::exception& e) {
    partition_logger().debug(std::string("Error in on_block_received: ") + e.what());
  }
}

void PartitionDetector::on_peer_height_reported(std::string_view peer_id, std::int64_t height) {
  for (auto& [id, h] : peer_heights_) {
    if (id == peer_id) {
      h = height;
      return;
    }
  }
  peer_heights_.emplace_back(std::string(peer_id), height);
  // Updates above keep a peer's place, so the entry dropped is the one added first, not the one
  // heard from longest ago.
  if (peer_heights_.size() > MAX_PEER_HEIGHTS) peer_heights_.erase(peer_heights_.begin());
}

PartitionSignals PartitionDetector::signals() const {
  PartitionSignals s;
  s.block_timeout = clock_.monotonic() - last_block_mono_ > block_timeout_seconds();
  s.low_peers = peer_count_ < protocol::PARTITION_MIN_PEERS_THRESHOLD;
  // With no reports max_peer_height gives 0, which is no peer's height, so no comparison is made.
  if (!peer_heights_.empty()) {
    // Wide enough for any two heights.
    s.height_divergence =
        static_cast<__int128>(max_peer_height()) - last_block_height_ > DIVERGENCE_MARGIN;
  }
  return s;
}

void PartitionDetector::transition(PartitionState to, std::string reason) {
  if (to == state_) return;
  PartitionEvent e;
  e.timestamp = clock_.wall();
  e.old_state = state_;
  e.new_state = to;
  e.reason = std::move(reason);
  e.peer_count = peer_count_;
  const __int128 behind = static_cast<__int128>(max_peer_height()) - last_block_height_;
  // A best peer height of 120 against our 100 gives 20; when we are ahead the result is 0, and a
  // gap too wide for 64 bits is clamped.
  e.blocks_behind = behind > 0 ? static_cast<std::int64_t>(std::min<__int128>(
                                     behind, std::numeric_limits<std::int64_t>::max()))
                               : 0;
  events_.push_back(std::move(e));
  while (events_.size() > MAX_EVENTS) events_.pop_front();
  // Assigned last, so if recording the event throws, the state has not changed.
  state_ = to;
}

PartitionState PartitionDetector::check_health() {
  try {
    const PartitionSignals s = signals();
    // A partition needs both signals; either alone only degrades a HEALTHY state. Callbacks run on
    // entry only, and no branch here leaves PARTITIONED, which is up to on_block_received.
    if (s.block_timeout && s.low_peers) {
      if (state_ != PartitionState::PARTITIONED) {
        transition(PartitionState::PARTITIONED, "Block timeout + low peer count");
        for (const auto& callback : callbacks_) {
          try {
            callback();
          } catch (const std::exception& e) {
            partition_logger().warning(std::string("Recovery callback failed: ") + e.what());
          }
        }
      }
    } else if (s.block_timeout || s.low_peers) {
      if (state_ == PartitionState::HEALTHY) {
        transition(PartitionState::DEGRADED, s.block_timeout ? "Block timeout" : "Low peer count");
      }
    } else if (s.height_divergence) {
      if (state_ == PartitionState::HEALTHY) {
        transition(PartitionState::DEGRADED, "Chain height divergence");
      }
    } else if (state_ == PartitionState::DEGRADED || state_ == PartitionState::RECOVERING) {
      transition(PartitionState::HEALTHY, "All signals clear");
    }
    return state_;
  } catch (const std::exception& e) {
    partition_logger().debug(std::string("Partition health check error (fail-open): ") + e.what());
    return PartitionState::HEALTHY;
  }
}

utils::json::Object PartitionDetector::get_stats() const {
  utils::json::Object o;
  o.set("state", std::string(partition_state_name(state_)));
  o.set("is_healthy", is_healthy());
  // Rounded to tenths: 12.34 becomes 123.4, then 123, then 12.3.
  o.set("last_block_age_seconds",
        std::round((clock_.monotonic() - last_block_mono_) * 10.0) / 10.0);
  o.set("last_block_height", last_block_height_);
  o.set("peer_count", peer_count_);
  utils::json::Object sig;
  try {
    const PartitionSignals s = signals();
    sig.set("block_timeout", s.block_timeout);
    sig.set("low_peers", s.low_peers);
    sig.set("height_divergence", s.height_divergence);
  } catch (const std::exception& e) {
    partition_logger().debug(std::string("Failed to evaluate signals for stats: ") + e.what());
    // Drops partly filled signals, so the object is either complete or empty.
    sig = utils::json::Object{};
  }
  o.set("signals", std::move(sig));
  o.set("recent_events", static_cast<std::int64_t>(events_.size()));
  o.set("block_timeout_seconds", static_cast<std::int64_t>(block_timeout_seconds()));
  return o;
}

}  // namespace tessaron::net
