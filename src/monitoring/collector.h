#pragma once

// Samples the node into the metrics registry every few seconds. The node hands
// in its readings as callbacks, so this module knows neither the chain object
// nor the mempool.

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <functional>

#include "monitoring/metrics.h"
#include "utils/json.h"

namespace tessaron::monitoring {

struct CollectorSources {
  // A health report: an object with any of "peer_health", "consensus_health",
  // "block_production", "status" and "mempool_health" (the fields copied are
  // listed in collect). Absent in a node.
  std::function<utils::json::Value()> health_report;
  // The chain height, -1 before any block is stored.
  std::function<std::int64_t()> chain_height;
  // The number of pending transactions.
  std::function<std::int64_t()> mempool_size;
};

// Used from one thread at a time (the node's event loop).
class MetricsCollector {
 public:
  // The registry must outlive the collector.
  explicit MetricsCollector(CollectorSources sources, MetricsRegistry& registry = REGISTRY());

  // One sampling pass: the health report's fields, then the chain height,
  // then the mempool size. A failing height or size read is logged at debug
  // and leaves its gauge as it was; a failing health report throws.
  void collect();

  // Runs collect every `interval` seconds on the caller's executor until stop
  // is called (the loop ends after its current sleep) or the coroutine is
  // cancelled. A failed pass is logged and the loop goes on.
  boost::asio::awaitable<void> start(double interval = 5.0);
  void stop() { running_ = false; }
  bool running() const { return running_; }

 private:
  CollectorSources sources_;
  MetricsRegistry& registry_;
  bool running_ = false;
};

}  // namespace tessaron::monitoring
