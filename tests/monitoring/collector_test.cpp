/*
 * Runs the collector against small callbacks and reads the results back from a metrics registry.
 * Its sources are given in the order health report, chain height and pool size, and an empty one
 * is left out of the pass. Some tests call collect directly for a single pass; others start the
 * coroutine loop on an io_context and end it through stop.
 */
#include "monitoring/collector.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <stdexcept>

namespace tessaron::monitoring {
namespace {

namespace asio = boost::asio;
namespace json = utils::json;

// Registers the node metrics before any lookup, because value dereferences what find returns. A
// metric without a sample reads as "unset", which keeps it distinct from a stored zero.
struct Fixture {
  Fixture() { register_node_metrics(registry); }
  std::string value(std::string_view name) const {
    auto v = registry.find(name)->get();
    return v ? v->text() : "unset";
  }
  MetricsRegistry registry;
};

TEST(Collector, CopiesHeightAndPoolSize) {
  Fixture f;
  std::int64_t height = -1;
  MetricsCollector c({{}, [&] { return height; }, [] { return std::int64_t{7}; }}, f.registry);
  c.collect();
  EXPECT_EQ(f.value(kChainHeight), "-1");
  EXPECT_EQ(f.value(kMempoolSize), "7");
  // The callback reads this variable by reference, so the next pass sees the new height.
  height = 42;
  c.collect();
  EXPECT_EQ(f.value(kChainHeight), "42");
}

TEST(Collector, FailingHeightKeepsTheLastValueAndGoesOn) {
  Fixture f;
  bool fail = false;
  std::int64_t pool = 1;
  MetricsCollector c({{},
                      [&]() -> std::int64_t {
                        // Thrown from the second pass on. The height stays at 5 while the pool
                        // size still moves to 2, so one failing source must not end the pass for
                        // the others.
                        if (fail) throw std::runtime_error("db closed");
                        return 5;
                      },
                      [&] { return pool; }},
                     f.registry);
  c.collect();
  fail = true;
  pool = 2;
  c.collect();
  EXPECT_EQ(f.value(kChainHeight), "5");
  EXPECT_EQ(f.value(kMempoolSize), "2");
}

TEST(Collector, HealthReportFieldsAreCopiedAndTheChainWins) {
  Fixture f;
  json::Object peers{{"connected_peers", 3}, {"inbound_peers", 1}, {"avg_latency_ms", 12.5}};
  json::Object consensus{{"participation_rate", 0.75}};
  json::Object production{{"current_height", 9}, {"avg_block_time", 12.0}};
  // Outbound peers and active validators are left out on purpose: a missing field must leave its
  // metric unset, not zero. The status is given as 2.0 and is expected as the integer 2, while the
  // block time keeps its "12.0".
  json::Object report{{"peer_health", peers},
                      {"consensus_health", consensus},
                      {"block_production", production},
                      {"status", 2.0},
                      {"mempool_health", json::Object{{"pending_txs", 4}}}};
  MetricsCollector only_report({[&] { return json::Value(report); }, {}, {}}, f.registry);
  only_report.collect();
  EXPECT_EQ(f.value(kPeersConnected), "3");
  EXPECT_EQ(f.value(kPeersInbound), "1");
  EXPECT_EQ(f.value(kPeersOutbound), "unset");
  EXPECT_EQ(f.value(kPeersAvgLatency), "12.5");
  EXPECT_EQ(f.value(kParticipationRate), "0.75");
  EXPECT_EQ(f.value(kValidatorsActive), "unset");
  EXPECT_EQ(f.value(kChainHeight), "9");
  EXPECT_EQ(f.value(kChainBlockTime), "12.0");
  EXPECT_EQ(f.value(kHealthStatus), "2");
  EXPECT_EQ(f.value(kMempoolSize), "4");

  // Report and callback disagree, 9 against 11, and the callback's value must be the one left
  // after the pass.
  MetricsCollector both({[&] { return json::Value(report); }, [] { return std::int64_t{11}; }, {}},
                        f.registry);
  both.collect();
  EXPECT_EQ(f.value(kChainHeight), "11");
}

TEST(Collector, LoopSamplesUntilStopped) {
  Fixture f;
  asio::io_context io;
  int reads = 0;
  MetricsCollector c({{}, [&] { return std::int64_t{++reads}; }, {}}, f.registry);
  asio::co_spawn(io, c.start(0.001), asio::detached);
  asio::steady_timer stopper(io, std::chrono::milliseconds(30));
  stopper.async_wait([&](auto) { c.stop(); });
  // Five seconds is only a ceiling. run_for returns early once the loop and the timer have no work
  // left, and stopped() then tells that apart from running into the ceiling.
  io.run_for(std::chrono::seconds(5));
  EXPECT_TRUE(io.stopped());  // the loop ended by itself
  EXPECT_GE(reads, 2);
  EXPECT_FALSE(c.running());
}

TEST(Collector, FailingHealthReportIsLoggedAndTheLoopGoesOn) {
  Fixture f;
  asio::io_context io;
  int passes = 0;
  // The callback has to stop the collector it is passed to, so it goes through a pointer that is
  // filled in before the loop is spawned.
  MetricsCollector* self = nullptr;
  MetricsCollector c({[&]() -> json::Value {
                        // The third pass asks for the stop and then throws as well. Exactly 3
                        // passes means the loop outlived the first two exceptions and still
                        // noticed the stop after the last.
                        if (++passes == 3) self->stop();
                        throw std::runtime_error("no report");
                      },
                      {},
                      {}},
                     f.registry);
  self = &c;
  asio::co_spawn(io, c.start(0.001), asio::detached);
  io.run_for(std::chrono::seconds(5));
  EXPECT_EQ(passes, 3);
}

}  // namespace
}  // namespace tessaron::monitoring
