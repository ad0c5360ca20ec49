/*
 * Copies readings from the callbacks in sources_ into gauges of the registry, one pass at a time,
 * and repeats the pass on a timer. A pass in collect first spreads the health report over its
 * metrics through copy_field, then reads the chain height and the mempool size directly. Those two
 * come last, so they replace what the report gave for the same gauges. An empty callback just
 * drops its step. start runs the passes in a coroutine until running_ is cleared or its timer wait
 * ends with an error.
 */
#include "monitoring/collector.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>
#include <exception>
#include <string_view>

#include "utils/logging.h"

namespace tessaron::monitoring {
namespace {

namespace asio = boost::asio;
namespace json = utils::json;

utils::Logger& logger() {
  static utils::Logger& l = utils::get_logger("monitoring.collector");
  return l;
}

// Copies report[part][field] into the named metric when it is a number.
void copy_field(MetricsRegistry& registry, const json::Value& report, std::string_view part,
                std::string_view field, std::string_view metric) {
  // A missing part, field or metric ends the copy silently, so a partial report updates what it
  // can and the other metrics keep their last value.
  const json::Value* p = report.find(part);
  if (p == nullptr) return;
  const json::Value* v = p->find(field);
  if (v == nullptr) return;
  Metric* m = registry.find(metric);
  if (m == nullptr) return;
  if (v->is_double()) {
    m->set(v->as_double());
  } else if (v->is_int()) {
    // A small integer stays one: a reported 5 is exposed as "5", the double 5.0 as "5.0". Text or
    // null matches neither branch and changes nothing.
    m->set(v->is_small_int() ? Number(v->small_int()) : Number(v->as_number()));
  }
}

}  // namespace

MetricsCollector::MetricsCollector(CollectorSources sources, MetricsRegistry& registry)
    : sources_(std::move(sources)), registry_(registry) {}

void MetricsCollector::collect() {
  if (sources_.health_report) {
    const json::Value report = sources_.health_report();
    copy_field(registry_, report, "peer_health", "connected_peers", kPeersConnected);
    copy_field(registry_, report, "peer_health", "inbound_peers", kPeersInbound);
    copy_field(registry_, report, "peer_health", "outbound_peers", kPeersOutbound);
    copy_field(registry_, report, "peer_health", "avg_latency_ms", kPeersAvgLatency);
    copy_field(registry_, report, "consensus_health", "active_validators", kValidatorsActive);
    copy_field(registry_, report, "consensus_health", "participation_rate", kParticipationRate);
    copy_field(registry_, report, "block_production", "current_height", kChainHeight);
    copy_field(registry_, report, "block_production", "avg_block_time", kChainBlockTime);
    if (const json::Value* s = report.find("status"); s != nullptr && s->is_number()) {
      // The status is written as an integer, whatever number the report holds.
      const std::int64_t status =
          s->is_small_int() ? s->small_int() : static_cast<std::int64_t>(s->as_number());
      if (Metric* m = registry_.find(kHealthStatus)) m->set(status);
    }
    copy_field(registry_, report, "mempool_health", "pending_txs", kMempoolSize);
  }
  if (sources_.chain_height) {
    // Caught here so that a failing height read does not keep the mempool size from being read.
    try {
      const std::int64_t h = sources_.chain_height();
      if (Metric* m = registry_.find(kChainHeight)) m->set(h);
    } catch (const std::exception& e) {
      logger().debug(utils::strprintf("metrics_blockchain_fallback_failed: %s", e.what()));
    }
  }
  if (sources_.mempool_size) {
    try {
      const std::int64_t n = sources_.mempool_size();
      if (Metric* m = registry_.find(kMempoolSize)) m->set(n);
    } catch (const std::exception& e) {
      logger().debug(utils::strprintf("metrics_mempool_fallback_failed: %s", e.what()));
    }
  }
}

asio::awaitable<void> MetricsCollector::start(double interval) {
  // The awaitable starts lazily, so this is set when the coroutine is first resumed, not at the
  // call.
  running_ = true;
  asio::steady_timer timer(co_await asio::this_coro::executor);
  const auto period = std::chrono::duration_cast<std::chrono::steady_clock::duration>(
      std::chrono::duration<double>(interval > 0.0 ? interval : 0.0));
  while (running_) {
    try {
      collect();
    } catch (const std::exception& e) {
      logger().warning(std::string("Metrics collection failed: ") + e.what());
    }
    // Counted from the end of a pass: with a 5 s interval, passes that take 1 s start about 6 s
    // apart.
    timer.expires_after(period);
    auto [ec] = co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
    if (ec) break;  // cancelled
  }
  running_ = false;
}

}  // namespace tessaron::monitoring
