#pragma once

// Servers and their peer tables on one io_context, all stopped after each
// test; the test logger quiet.

#include <gtest/gtest.h>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>

#include <memory>
#include <vector>

#include "net/peer.h"
#include "net/server.h"
#include "net_test_util.h"
#include "utils/logging.h"

namespace tessaron::net::testing {

class ServersTest : public ::testing::Test {
 protected:
  void SetUp() override {
    utils::get_logger("test");
    utils::set_level(utils::LogLevel::CRITICAL);
  }
  void TearDown() override {
    run_async(io, [&]() -> asio::awaitable<void> {
      for (auto& s : servers) co_await s->stop();
    });
  }

  asio::io_context io;
  std::vector<std::unique_ptr<PeerManager>> tables;
  std::vector<std::unique_ptr<P2PServer>> servers;
};

}  // namespace tessaron::net::testing
