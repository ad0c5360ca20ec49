/*
 * Tests the SNTP client against a scripted UDP server running in the same process, with a manual
 * clock so that offsets can be worked out by hand. The synchroniser gets a list of n loopback
 * addresses and the fake server's port, so its n-th query meets the n-th script entry. Replies are
 * built for a chosen transmit time, and the server copies the request's time stamp into them
 * before sending. Since the clock stands still during an exchange, the round trip counts as zero
 * and the offset is simply the reply's time minus the clock's. Other tests cover reply parsing,
 * the block time window, peer offsets and statistics.
 */
#include "utils/network_time.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/steady_timer.hpp>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <functional>
#include <mutex>
#include <thread>

#include "utils/logging.h"

namespace tessaron::utils {
namespace {

namespace asio = boost::asio;
using asio::ip::udp;

// Doubles of this size are about 0.24 microseconds apart, and about 0.48 once shifted to the 1900
// epoch. That is why computed offsets are compared within 1e-6 and not exactly.
constexpr double kNow = 1750000000.0;
constexpr double kShort = 0.05;  // time-out for servers that stay silent

// A server's reply whose transmit time is `unix_time` (stratum 2). The fake
// server below fills in the originate time from the request.
Bytes reply_at(double unix_time, std::size_t size = 48, std::uint8_t first = 0x24) {
  // At least 48 bytes are allocated so that the time stamp at bytes 40 to 47 can be written even
  // for a shorter reply; the resize at the end then cuts or keeps the requested size.
  Bytes r(std::max<std::size_t>(size, 48), 0);
  r[0] = first;  // leap 0, version 4, mode 4 (server)
  r[1] = 2;      // stratum
  const double ntp = unix_time + static_cast<double>(NTP_DELTA);
  const double secs = std::floor(ntp);
  const auto s = static_cast<std::uint32_t>(secs);
  // The fraction is counted in units of 2^-32 s: for half a second, 0.5 * 4294967296 = 2147483648,
  // or 0x80000000.
  const auto f = static_cast<std::uint32_t>(std::llround((ntp - secs) * 4294967296.0));
  for (int i = 0; i < 4; ++i) {
    // Network byte order: i = 0 shifts by 24 and puts the highest byte first. Seconds go to bytes
    // 40 to 43, the fraction to 44 to 47.
    r[40 + i] = static_cast<std::uint8_t>(s >> (24 - 8 * i));
    r[44 + i] = static_cast<std::uint8_t>(f >> (24 - 8 * i));
  }
  r.resize(size);
  return r;
}

// The reply as an answer to the request sent at send_time.
Bytes answering(Bytes reply, double send_time) {
  const auto t = NetworkTimeSynchronizer::ntp_timestamp(send_time);
  // The originate time occupies bytes 24 to 31, so a reply shorter than 32 bytes, such as the
  // empty one, is returned unchanged.
  if (reply.size() >= 32) std::copy(t.begin(), t.end(), reply.begin() + 24);
  return reply;
}

// A scripted SNTP server on 127.0.0.1: the n-th request gets the n-th answer
// (nothing for an empty one, or once the script is used up), its originate
// time echoing the request's transmit time unless `echo` is false.
class FakeNtpServer {
 public:
  // Port 0 lets the system pick a free port, which port() reads back, so tests do not collide over
  // a fixed number.
  explicit FakeNtpServer(std::vector<std::optional<Bytes>> script, bool echo = true)
      : script_(std::move(script)),
        echo_(echo),
        socket_(io_, udp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {
    // The first receive must be queued before the thread starts: io_context::run returns as soon
    // as it has no work, and the server would then never answer.
    receive();
    thread_ = std::thread([this] { io_.run(); });
  }
  ~FakeNtpServer() {
    // The thread must be stopped and joined before the members go, because the receive handler
    // uses the socket, the buffer and the script through this.
    io_.stop();
    thread_.join();
  }
  std::uint16_t port() const { return socket_.local_endpoint().port(); }
  int requests() const { return requests_.load(); }
  Bytes last_request() const {
    std::lock_guard<std::mutex> lock(mu_);
    return last_request_;
  }

 private:
  // Handles one datagram and then queues itself again, so at most one receive is pending and buf_
  // and peer_ are not overwritten while a reply is being prepared. An error ends the chain.
  void receive() {
    socket_.async_receive_from(
        asio::buffer(buf_), peer_, [this](boost::system::error_code ec, std::size_t n) {
          if (ec) return;
          // The request is counted and stored before the reply leaves, so a test that has seen the
          // answer also sees this request in requests() and last_request().
          const int index = requests_.fetch_add(1);
          {
            std::lock_guard<std::mutex> lock(mu_);
            last_request_.assign(buf_.begin(), buf_.begin() + static_cast<std::ptrdiff_t>(n));
          }
          // Past the end of the script, or at an empty entry, nothing is sent and the client runs
          // into its time-out. The request still counts, so a silent entry uses up its place.
          if (index < static_cast<int>(script_.size()) && script_[index]) {
            Bytes reply = *script_[index];
            // Copies the request's transmit time (bytes 40 to 47) into the reply's originate time
            // (bytes 24 to 31). Both lengths are checked first, as scripts also hold replies that
            // are too short to be valid.
            if (echo_ && n >= 48 && reply.size() >= 32) {
              std::copy(buf_.begin() + 40, buf_.begin() + 48, reply.begin() + 24);
            }
            boost::system::error_code ignored;
            // The overload with an error code is used because an exception here would leave
            // io_.run() on the server thread and end the whole process.
            socket_.send_to(asio::buffer(reply), peer_, 0, ignored);
          }
          receive();
        });
  }

  std::vector<std::optional<Bytes>> script_;
  bool echo_;
  // Declared before socket_, which is built from it and must be destroyed before it.
  asio::io_context io_;
  udp::socket socket_;
  udp::endpoint peer_;
  std::array<std::uint8_t, 2048> buf_{};
  // Written by the server thread and read by the test thread, hence atomic; last_request_ is a
  // whole buffer and needs the mutex instead.
  std::atomic<int> requests_{0};
  mutable std::mutex mu_;
  Bytes last_request_;
  std::thread thread_;
};

// Repeating one address stands for n separate servers: each entry causes its own request, and the
// fake server tells them apart by arrival order alone.
std::vector<std::string> loopback(int n) { return std::vector<std::string>(n, "127.0.0.1"); }

// Collects the synchroniser's log lines as "LEVEL message".
class LogCapture {
 public:
  LogCapture() {
    // Starts from empty logging state, then puts its own handler on the package logger, so that a
    // later get_logger call finds one there and adds no stderr output.
    reset_logging_for_tests();
    handler_ = std::make_shared<Handler>(
        [this](std::string_view line) {
          std::lock_guard<std::mutex> lock(mu_);
          lines_.emplace_back(line);
        },
        std::make_shared<LevelMessage>());
    package_logger().add_handler(handler_);
  }
  // The handler's callback holds this, so logging is reset before the vector and mutex it writes
  // to are destroyed. Tests declare the capture first, which makes it outlive the synchroniser.
  ~LogCapture() { reset_logging_for_tests(); }
  std::vector<std::string> lines() const {
    std::lock_guard<std::mutex> lock(mu_);
    return lines_;
  }

 private:
  // Leaves out the time and the logger name and does not pad the level, so tests can compare
  // complete lines.
  struct LevelMessage final : Formatter {
    std::string format(const LogRecord& r) const override {
      return level_name(r.level) + " " + std::string(r.message);
    }
  };
  std::shared_ptr<Handler> handler_;
  mutable std::mutex mu_;
  std::vector<std::string> lines_;
};

TEST(NetworkTimeTest, RequestAndReplyParsing) {
  const Bytes req = NetworkTimeSynchronizer::make_request(kNow - 0.2);
  ASSERT_EQ(req.size(), 48u);
  // 0x1B is 00 011 011 in bits: leap 0, version 3, mode 3 (client). The bytes from there up to the
  // transmit time stay zero.
  EXPECT_EQ(req[0], 0x1B);
  for (std::size_t i = 1; i < 40; ++i) EXPECT_EQ(req[i], 0) << i;
  const auto transmit = NetworkTimeSynchronizer::ntp_timestamp(kNow - 0.2);
  EXPECT_TRUE(std::equal(transmit.begin(), transmit.end(), req.begin() + 40));
  // 1750000000 s after 1970 is 3958988800 s after 1900; half a second is 2^31 / 2^32.
  EXPECT_EQ(to_hex(NetworkTimeSynchronizer::ntp_timestamp(kNow + 0.5)), "ebf9600080000000");

  // Transmit time 2.5 s after receipt, 0.2 s round trip: offset 2.5 + 0.1.
  const auto off = NetworkTimeSynchronizer::offset_from_reply(
      answering(reply_at(kNow + 2.5), kNow - 0.2), kNow - 0.2, kNow);
  ASSERT_TRUE(off);
  EXPECT_NEAR(*off, 2.6, 1e-6);

  struct Case {
    const char* name;
    Bytes reply;
    bool gives_offset;
  };
  // Each of these replies differs from a good one in a single field, so a refusal can be put down
  // to that field.
  Bytes zero_time = reply_at(kNow);
  std::fill(zero_time.begin() + 40, zero_time.end(), 0);
  Bytes stratum0 = reply_at(kNow);
  stratum0[1] = 0;
  Bytes stratum16 = reply_at(kNow);
  stratum16[1] = 16;
  // The first bytes decode as leap, version and mode: 0x25 is 00 100 101, mode 5; 0xE4 is 11 100
  // 100, leap 3; 0x64 is 01 100 100, leap 1. Leap 1 is still a usable clock, leap 3 is not.
  const Case cases[] = {
      {"47 bytes", reply_at(kNow, 47), false},
      {"60 bytes, first 48 read", reply_at(kNow, 60), true},
      {"client mode", reply_at(kNow, 48, 0x1B), false},
      {"broadcast mode", reply_at(kNow, 48, 0x25), false},
      {"leap indicator 3 (unsynchronised)", reply_at(kNow, 48, 0xE4), false},
      {"leap indicator 1 (a leap second ahead)", reply_at(kNow, 48, 0x64), true},
      {"stratum 0 (kiss-o'-death)", stratum0, false},
      {"stratum 16", stratum16, false},
      {"zero transmit time", zero_time, false},
      {"empty", Bytes{}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The originate time is filled in correctly for all cases long enough to hold it, so a
    // mismatch there cannot hide a missing check.
    EXPECT_EQ(NetworkTimeSynchronizer::offset_from_reply(answering(c.reply, kNow), kNow, kNow)
                  .has_value(),
              c.gives_offset);
  }
  // The originate time must echo this request's transmit time.
  EXPECT_FALSE(NetworkTimeSynchronizer::offset_from_reply(reply_at(kNow), kNow, kNow));
  // The first check above leaves the originate time zero; this one carries a well-formed time that
  // belongs to a request sent one second earlier.
  EXPECT_FALSE(
      NetworkTimeSynchronizer::offset_from_reply(answering(reply_at(kNow), kNow - 1), kNow, kNow));
}

TEST(NetworkTimeTest, FirstSilentThenThreeAnswersGiveTheirMedian) {
  ManualClock clock(kNow);
  // The silent entry is skipped, and 0.20, 0.35 and 9.0 are collected. Their median is 0.35, where
  // a mean would give about 3.18. Three answers are enough, so 5.0 is never fetched.
  FakeNtpServer server({std::nullopt, reply_at(kNow + 0.20), reply_at(kNow + 0.35),
                        reply_at(kNow + 9.0), reply_at(kNow + 5.0)});
  NetworkTimeSynchronizer sync(loopback(5), clock, server.port());
  EXPECT_TRUE(sync.sync_ntp(kShort));
  EXPECT_NEAR(sync.state().offset_seconds, 0.35, 1e-6);
  EXPECT_EQ(server.requests(), 4);  // the fifth server is not asked
  // The manual clock has not moved, so the fourth request carries the same transmit time as the
  // first and can be rebuilt from kNow.
  EXPECT_EQ(server.last_request(), NetworkTimeSynchronizer::make_request(kNow));
  EXPECT_TRUE(sync.state().synced);
  EXPECT_TRUE(sync.state().ntp_available);
  EXPECT_EQ(sync.state().sync_count, 1);
  EXPECT_EQ(sync.state().last_sync, kNow);
  EXPECT_NEAR(sync.network_time(), kNow + 0.35, 1e-6);
}

// One lying server among three cannot set the clock; two good replies give
// their mean.
TEST(NetworkTimeTest, MedianOfTheGoodReplies) {
  ManualClock clock(kNow);
  {
    // 4000 s is below the one-day limit, so the reply is not thrown out beforehand and the median
    // has to deal with it: 0.25, 0.5, 4000 gives 0.5.
    FakeNtpServer server({reply_at(kNow + 4000.0), reply_at(kNow + 0.25), reply_at(kNow + 0.5)});
    NetworkTimeSynchronizer sync(loopback(3), clock, server.port());
    ASSERT_TRUE(sync.sync_ntp(kShort));
    EXPECT_NEAR(sync.state().offset_seconds, 0.5, 1e-6);
  }
  {
    // The same from the other side: sorted, -4000, 0.25, 0.5 gives 0.25.
    FakeNtpServer server({reply_at(kNow + 0.25), reply_at(kNow - 4000.0), reply_at(kNow + 0.5)});
    NetworkTimeSynchronizer sync(loopback(3), clock, server.port());
    ASSERT_TRUE(sync.sync_ntp(kShort));
    EXPECT_NEAR(sync.state().offset_seconds, 0.25, 1e-6);
  }
  {
    // With an even count the two middle values are averaged: (0.25 + 0.5) / 2 = 0.375.
    FakeNtpServer server({reply_at(kNow + 0.25), reply_at(kNow + 0.5)});
    NetworkTimeSynchronizer sync(loopback(2), clock, server.port());
    ASSERT_TRUE(sync.sync_ntp(kShort));
    EXPECT_NEAR(sync.state().offset_seconds, 0.375, 1e-6);
  }
}

// Replies the standard client rules refuse are skipped like silent servers.
TEST(NetworkTimeTest, RefusedRepliesAreNotBelieved) {
  ManualClock clock(kNow);
  Bytes kiss = reply_at(kNow + 30.0);
  kiss[1] = 0;
  {
    // Two of the three replies say +30 s, so if either check were missing the result would move
    // away from 0.5. The first has leap 3, the second stratum 0.
    FakeNtpServer server({reply_at(kNow + 30.0, 48, 0xE4), kiss, reply_at(kNow + 0.5)});
    NetworkTimeSynchronizer sync(loopback(3), clock, server.port());
    ASSERT_TRUE(sync.sync_ntp(kShort));
    EXPECT_NEAR(sync.state().offset_seconds, 0.5, 1e-6);
  }
  {
    // Replies that do not echo the request (stale or forged).
    FakeNtpServer server({reply_at(kNow + 30.0), reply_at(kNow + 30.0)}, false);
    // With echo off the originate time stays zero. Both replies are refused, and with no sample
    // left the sync fails without marking the state as synced.
    NetworkTimeSynchronizer sync(loopback(2), clock, server.port());
    EXPECT_FALSE(sync.sync_ntp(kShort));
    EXPECT_FALSE(sync.state().synced);
  }
}

// An offset beyond a day is reported with the drift warning and ignored.
TEST(NetworkTimeTest, OffsetsBeyondADayAreIgnored) {
  LogCapture logs;
  ManualClock clock(kNow);
  // The first reply is about 31 years off. It is logged but adds neither to the offset nor to
  // max_drift, which both come from the second reply.
  FakeNtpServer server({reply_at(kNow - 1e9), reply_at(kNow + 0.25)});
  NetworkTimeSynchronizer sync(loopback(2), clock, server.port());
  ASSERT_TRUE(sync.sync_ntp(kShort));
  EXPECT_NEAR(sync.state().offset_seconds, 0.25, 1e-6);
  EXPECT_NEAR(sync.state().max_drift, 0.25, 1e-6);
  const auto lines = logs.lines();
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines[0],
            "WARNING Large clock drift detected: -1000000000.000s. Consider syncing your system "
            "clock.");

  // Half a second over the limit of 86400 s. As the sole reply it leaves nothing to adopt, so the
  // sync fails and the offset keeps its starting value.
  FakeNtpServer liar({reply_at(kNow + 86400.5)});
  NetworkTimeSynchronizer alone(loopback(1), clock, liar.port());
  EXPECT_FALSE(alone.sync_ntp(kShort));
  EXPECT_EQ(alone.state().offset_seconds, 0.0);
}

TEST(NetworkTimeTest, OnlyTheLastServerAnswers) {
  ManualClock clock(kNow);
  // A time-out, a reply one byte short and one in client mode come first. None of them may end the
  // round early, which the request count of four confirms.
  FakeNtpServer server(
      {std::nullopt, Bytes(47, 0x24), reply_at(kNow, 48, 0x1B), reply_at(kNow - 0.1)});
  NetworkTimeSynchronizer sync(loopback(4), clock, server.port());
  EXPECT_TRUE(sync.sync_ntp(kShort));
  EXPECT_NEAR(sync.state().offset_seconds, -0.1, 1e-6);
  EXPECT_EQ(server.requests(), 4);
}

TEST(NetworkTimeTest, SuccessThenFailureKeepsOffset) {
  LogCapture logs;
  ManualClock clock(kNow);
  // One script entry for two syncs: the second request finds the script used up and times out.
  FakeNtpServer server({reply_at(kNow + 0.35)});
  NetworkTimeSynchronizer sync(loopback(1), clock, server.port());
  ASSERT_TRUE(sync.sync_ntp(kShort));
  clock.advance(30);
  EXPECT_FALSE(sync.sync_ntp(kShort));
  // synced means that an offset was adopted at some time, while ntp_available describes the latest
  // attempt. After a failure the old offset stays in use, and last_sync remains kNow although the
  // clock has moved on 30 s.
  EXPECT_TRUE(sync.state().synced);
  EXPECT_FALSE(sync.state().ntp_available);
  EXPECT_NEAR(sync.state().offset_seconds, 0.35, 1e-6);
  EXPECT_EQ(sync.state().sync_count, 1);
  EXPECT_EQ(sync.state().last_sync, kNow);
  EXPECT_EQ(logs.lines(),
            (std::vector<std::string>{"DEBUG NTP sync: offset=0.350s",
                                      "WARNING NTP sync failed: no servers reachable"}));
}

TEST(NetworkTimeTest, NothingReachable) {
  ManualClock clock(kNow);
  FakeNtpServer silent({});
  NetworkTimeSynchronizer sync(loopback(2), clock, silent.port());
  EXPECT_FALSE(sync.sync_ntp(kShort));
  // Both servers are tried even though the first one stays silent.
  EXPECT_EQ(silent.requests(), 2);
  EXPECT_FALSE(sync.state().synced);
  EXPECT_EQ(sync.state().offset_seconds, 0.0);

  // A port where nothing listens (the server's socket is gone).
  std::uint16_t closed = 0;
  { closed = FakeNtpServer({}).port(); }
  // The temporary server was destroyed at the end of its statement, so the port is closed again. A
  // send there may be answered by an error instead of silence, and that must count as a failed
  // server too.
  NetworkTimeSynchronizer refused(loopback(2), clock, closed);
  EXPECT_FALSE(refused.sync_ntp(kShort));
  EXPECT_FALSE(refused.state().synced);
}

TEST(NetworkTimeTest, LargeDriftWarns) {
  LogCapture logs;
  ManualClock clock(kNow);
  FakeNtpServer server({reply_at(kNow - 20.0)});
  NetworkTimeSynchronizer sync(loopback(1), clock, server.port());
  ASSERT_TRUE(sync.sync_ntp(kShort));
  // The offset keeps its sign, max_drift stores the magnitude.
  EXPECT_NEAR(sync.state().offset_seconds, -20.0, 1e-6);
  EXPECT_NEAR(sync.state().max_drift, 20.0, 1e-6);
  // The exact list also shows that the warning takes the place of the DEBUG offset line that a
  // small offset produces.
  EXPECT_EQ(logs.lines(),
            (std::vector<std::string>{"WARNING Large clock drift detected: -20.000s. Consider "
                                      "syncing your system clock."}));
}

TEST(NetworkTimeTest, MaxDriftKeepsTheLargest) {
  ManualClock clock(kNow);
  FakeNtpServer server({reply_at(kNow + 3.0), reply_at(kNow - 1.0)});
  NetworkTimeSynchronizer sync(loopback(1), clock, server.port());
  ASSERT_TRUE(sync.sync_ntp(kShort));
  ASSERT_TRUE(sync.sync_ntp(kShort));
  // Each sync replaces the offset with its newest result, here -1.0, while max_drift keeps the
  // largest magnitude so far, 3.0.
  EXPECT_NEAR(sync.state().offset_seconds, -1.0, 1e-6);
  EXPECT_NEAR(sync.state().max_drift, 3.0, 1e-6);
  EXPECT_EQ(sync.state().sync_count, 2);
}

TEST(NetworkTimeTest, AsyncSyncLeavesTheLoopFree) {
  ManualClock clock(kNow);
  // The silent first entry makes the coroutine wait out its 0.1 s time-out. That gives a 2 ms
  // ticker on the same thread room to run, unless the wait blocks the loop.
  FakeNtpServer server({std::nullopt, reply_at(kNow + 1.5)});
  NetworkTimeSynchronizer sync(loopback(2), clock, server.port());
  asio::io_context io;
  int ticks = 0;
  int ticks_at_end = -1;
  bool done = false;
  // Stays empty if the coroutine throws or never finishes, which tells those cases apart from a
  // sync that returned false.
  std::optional<bool> result;
  asio::steady_timer ticker(io);
  // A named std::function, captured by reference, lets the wait handler call it again and so
  // re-arm the timer after each tick.
  std::function<void()> tick = [&] {
    ticker.expires_after(std::chrono::milliseconds(2));
    ticker.async_wait([&](boost::system::error_code ec) {
      // A wait already completed is not cancelled: the flag stops it.
      if (ec || done) return;
      ++ticks;
      tick();
    });
  };
  tick();
  // The completion handler records the tick count at that moment and then stops the ticker.
  // Without that, the timer would keep giving io.run() work and it would not return.
  asio::co_spawn(io, sync.async_sync_ntp(0.1), [&](std::exception_ptr e, bool ok) {
    if (!e) result = ok;
    ticks_at_end = ticks;
    done = true;
    ticker.cancel();
  });
  io.run();
  ASSERT_TRUE(result.has_value());
  EXPECT_TRUE(*result);
  EXPECT_NEAR(sync.state().offset_seconds, 1.5, 1e-6);
  // The ticker ran while the first server's reply was awaited.
  EXPECT_GT(ticks_at_end, 0);
}

TEST(NetworkTimeTest, BlockTimestampWindow) {
  ManualClock clock(kNow);
  // No sync is run, so the offset is zero and the window is measured from kNow itself.
  NetworkTimeSynchronizer sync({}, clock);
  struct Case {
    double block;
    double parent;
    bool valid;
    const char* reason;
  };
  // Both limits are inclusive: 15.0 s ahead and 3600.0 s behind still pass. The whole numbers in
  // the reasons round halves to the even neighbour: 1749999994.5 prints as 1749999994,
  // 1749996399.5 as 1749996400, and an age of 3600.5 as 3600, which looks like the limit but lies
  // beyond it.
  const Case cases[] = {
      {kNow, kNow, false, "Block timestamp 1750000000 is not after parent 1750000000"},
      {kNow - 10, kNow - 5.5, false, "Block timestamp 1749999990 is not after parent 1749999994"},
      {kNow, 0.0, true, ""},
      {kNow + 1, kNow, true, ""},
      {kNow + 15.0, 0.0, true, ""},
      {kNow + 15.1, 0.0, false, "Block timestamp 1750000015 is 15.1s in the future (limit: 15.0s)"},
      {kNow - 3600.0, 0.0, true, ""},
      {kNow - 3600.5, 0.0, false,
       "Block timestamp 1749996400 is 3600s in the past (limit: 3600.0s)"},
      {kNow - 7200.0, 0.0, false,
       "Block timestamp 1749992800 is 7200s in the past (limit: 3600.0s)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reason);
    const auto [valid, reason] = sync.validate_block_timestamp(c.block, c.parent);
    EXPECT_EQ(valid, c.valid);
    EXPECT_EQ(reason, c.reason);
  }
}

TEST(NetworkTimeTest, WindowFollowsTheAdoptedOffset) {
  ManualClock clock(kNow);
  FakeNtpServer server({reply_at(kNow + 100.0)});
  NetworkTimeSynchronizer sync(loopback(1), clock, server.port());
  // Against the local clock the block is 110 s ahead, over the limit of 15 s. Once the offset of
  // +100 s is adopted it is 10 s ahead and passes.
  EXPECT_FALSE(sync.validate_block_timestamp(kNow + 110).first);
  ASSERT_TRUE(sync.sync_ntp(kShort));
  EXPECT_TRUE(sync.validate_block_timestamp(kNow + 110).first);
}

TEST(NetworkTimeTest, PeerOffsetsKeepTheLastTwenty) {
  ManualClock clock(kNow);
  NetworkTimeSynchronizer sync({}, clock);
  // Offsets 0 to 24 are added to a list that holds 20, so the oldest five (0 to 4) drop out and
  // 5.0 becomes the front.
  for (int i = 0; i < 25; ++i) EXPECT_TRUE(sync.update_peer_offset(kNow + i));
  ASSERT_EQ(sync.state().peer_offsets.size(), 20u);
  EXPECT_EQ(sync.state().peer_offsets.front(), 5.0);
  EXPECT_EQ(sync.state().peer_offsets.back(), 24.0);
  // A time that is not finite is refused and must not push an older entry out of the list.
  EXPECT_FALSE(sync.update_peer_offset(NAN));
  EXPECT_FALSE(sync.update_peer_offset(INFINITY));
  EXPECT_EQ(sync.state().peer_offsets.size(), 20u);
  EXPECT_EQ(sync.state().peer_offsets.back(), 24.0);
}

TEST(NetworkTimeTest, ShouldResync) {
  ManualClock clock(kNow);
  FakeNtpServer server({reply_at(kNow)});
  NetworkTimeSynchronizer sync(loopback(1), clock, server.port());
  // True before the first sync, whatever the clock says.
  EXPECT_TRUE(sync.should_resync());
  ASSERT_TRUE(sync.sync_ntp(kShort));
  EXPECT_FALSE(sync.should_resync());
  // The interval is strict: at exactly 600 s no new sync is due, at 600.5 s it is.
  clock.advance(600.0);
  EXPECT_FALSE(sync.should_resync());
  clock.advance(0.5);
  EXPECT_TRUE(sync.should_resync());
}

TEST(NetworkTimeTest, Stats) {
  ManualClock clock(kNow);
  NetworkTimeSynchronizer before({}, clock);
  // Compared as text, which also fixes the key order, the ".0" on whole doubles, and null for
  // last_sync_ago while there has been no sync.
  EXPECT_EQ(json::to_json_compact(before.get_stats()),
            "{\"synced\":false,\"ntp_available\":false,\"offset_seconds\":0.0,\"max_drift\":0.0,"
            "\"sync_count\":0,\"last_sync_ago\":null,\"peer_offsets_count\":0,"
            "\"avg_peer_offset\":0.0}");

  FakeNtpServer server({reply_at(kNow + 0.123456)});
  NetworkTimeSynchronizer sync(loopback(1), clock, server.port());
  ASSERT_TRUE(sync.sync_ntp(kShort));
  clock.advance(12.34);
  // Peer offsets are measured from the local clock, not from the corrected network time: the mean
  // is 0.7, not 0.7 less the adopted 0.1235.
  sync.update_peer_offset(clock.wall() + 0.6);
  sync.update_peer_offset(clock.wall() + 0.7);
  sync.update_peer_offset(clock.wall() + 0.8);
  const json::Value s = sync.get_stats();
  // Exact comparison works because the statistics are rounded: 0.123456 to four decimals gives
  // 0.1235, and the 12.34 s since the sync give 12.3.
  EXPECT_EQ(s.as_object().at("offset_seconds").as_double(), 0.1235);
  EXPECT_EQ(s.as_object().at("max_drift").as_double(), 0.1235);
  EXPECT_EQ(s.as_object().at("sync_count").as_int64(), 1);
  EXPECT_EQ(s.as_object().at("last_sync_ago").as_double(), 12.3);
  EXPECT_EQ(s.as_object().at("peer_offsets_count").as_int64(), 3);
  EXPECT_EQ(s.as_object().at("avg_peer_offset").as_double(), 0.7);
}

TEST(NetworkTimeTest, DefaultServers) {
  EXPECT_EQ(NetworkTimeSynchronizer().servers(), DEFAULT_NTP_SERVERS);
  // An empty list means the defaults too, not a synchroniser without servers. The tests that pass
  // {} for the servers therefore never call sync_ntp, which would go out to the network.
  EXPECT_EQ(NetworkTimeSynchronizer(std::vector<std::string>{}).servers(), DEFAULT_NTP_SERVERS);
  EXPECT_EQ(DEFAULT_NTP_SERVERS.size(), 4u);
  EXPECT_EQ(NetworkTimeSynchronizer(loopback(1)).servers(), loopback(1));
}

}  // namespace
}  // namespace tessaron::utils
