// Block sync against a scripted peer table: which requests go out, the order
// of imports, which answers are taken, the target, stalls and the answers
// served to others.

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <chrono>
#include <cstdint>
#include <limits>
#include <string>
#include <tuple>
#include <vector>

#include "net/peer.h"
#include "node/block_sync.h"
#include "utils/json.h"

namespace tessaron::node {
namespace {

namespace asio = boost::asio;
namespace json = utils::json;

json::Value fake_block(std::int64_t h, const std::string& tag = {}, std::size_t pad = 0) {
  return json::Object{
      {"header", json::Object{{"height", h}}}, {"tag", tag}, {"pad", std::string(pad, 'x')}};
}

json::Array batch(std::int64_t from, std::int64_t to, const std::string& tag = {}) {
  json::Array a;
  for (std::int64_t h = from; h <= to; ++h) a.push_back(fake_block(h, tag));
  return a;
}

using Request = std::tuple<std::string, std::int64_t, std::int64_t>;

struct Harness {
  explicit Harness(SyncSettings s = quiet()) : sync(io.get_executor(), peers, clock, s) {
    SyncCallbacks cb;
    cb.add_block = [this](const json::Value& b) {
      imported.push_back(b.as_object().find("header")->as_object().find("height")->as_int64());
      tags.push_back(b.as_object().find("tag")->as_string());
      return true;
    };
    cb.get_block = [this](std::int64_t h) -> std::optional<json::Value> {
      if (h < 0 || h > stored_to) return std::nullopt;
      return fake_block(h, {}, pad);
    };
    cb.send_request = [this](const std::string& p, std::int64_t start, std::int64_t count) {
      requests.emplace_back(p, start, count);
    };
    cb.sync_complete = [this] { ++completed; };
    cb.sync_stalled = [this](const std::string& p) { stalled.push_back(p); };
    sync.set_callbacks(cb);
  }
  ~Harness() {
    asio::co_spawn(io, sync.stop(), asio::detached);
    io.run_for(std::chrono::seconds(2));
  }
  // A turn long enough that no test sees a stall or a repeat by accident.
  static SyncSettings quiet() {
    SyncSettings s;
    s.turn = 100.0;
    s.stale_timeout = 1000.0;
    return s;
  }
  net::PeerPtr add_peer(const std::string& id, std::int64_t height) {
    auto p = std::make_shared<net::Peer>(id, "127.0.0.1", 9000, clock);
    p->state = net::PeerState::CONNECTED;
    p->chain_height = height;
    peers.add_peer(p);
    return p;
  }
  void spin() {
    io.restart();
    io.run_for(std::chrono::milliseconds(30));
  }

  asio::io_context io;
  utils::SystemClock clock;
  net::PeerManager peers{25, clock};
  BlockSync sync;
  std::vector<std::int64_t> imported;
  std::vector<std::string> tags;
  std::vector<Request> requests;
  std::vector<std::string> stalled;
  int completed = 0;
  std::int64_t stored_to = -1;
  std::size_t pad = 0;
};

const std::string kA = "aaaaaaaaaaaaaaaa";
const std::string kB = "bbbbbbbbbbbbbbbb";

TEST(BlockSync, AsksInBatchesOfFiftyUpToTheTarget) {
  Harness h;
  h.add_peer(kA, 230);
  h.sync.start_sync(100);
  h.spin();
  EXPECT_EQ(h.requests, (std::vector<Request>{{kA, 101, 50}, {kA, 151, 50}, {kA, 201, 30}}));
  EXPECT_EQ(h.sync.state().phase, SyncPhase::DOWNLOADING);
  EXPECT_EQ(h.peers.get_peer(kA)->state, net::PeerState::SYNCING);
}

TEST(BlockSync, ImportsInHeightOrderOnly) {
  Harness h;
  h.add_peer(kA, 230);
  h.sync.start_sync(100);
  h.spin();
  h.sync.on_blocks_received(batch(151, 200), kA);
  h.sync.process_buffer();
  EXPECT_TRUE(h.imported.empty()) << "151 must wait for 150";
  EXPECT_EQ(h.sync.pending_batches(), 1u);
  h.sync.on_blocks_received(batch(101, 150), kA);
  h.sync.process_buffer();
  ASSERT_EQ(h.imported.size(), 100u);
  for (std::size_t i = 0; i < h.imported.size(); ++i) EXPECT_EQ(h.imported[i], 101 + i);
  EXPECT_EQ(h.sync.state().current_height, 200);
}

// A peer's block whose height is no integer (or whose header is no object)
// is skipped; the sync neither throws nor imports past the gap.
TEST(BlockSync, UnreadableHeightIsSkippedNotThrown) {
  for (const json::Value& bad :
       {json::Value(json::Object{{"header", json::Object{{"height", "x"}}}}),
        json::Value(json::Object{{"header", "x"}}), json::Value(7)}) {
    Harness h;
    h.add_peer(kA, 230);
    h.sync.start_sync(100);
    h.spin();
    json::Array a = batch(101, 110);
    a[4] = bad;
    ASSERT_NO_THROW(h.sync.on_blocks_received(a, kA));
    ASSERT_NO_THROW(h.sync.process_buffer());
    EXPECT_EQ(h.imported, (std::vector<std::int64_t>{101, 102, 103, 104}));
    json::Array first_bad = batch(105, 106);
    first_bad[0] = bad;
    EXPECT_NO_THROW(h.sync.on_blocks_received(first_bad, kA));
    EXPECT_NO_THROW(h.sync.process_buffer());
  }
}

TEST(BlockSync, LowBatchIsConsumedAndItsMatchingBlockImported) {
  Harness h;
  h.add_peer(kA, 230);
  h.sync.start_sync(100);
  h.spin();
  // A short answer to the first request moves the head to 120 ...
  h.sync.on_blocks_received(batch(101, 120), kA);
  h.sync.process_buffer();
  // ... and the answer to the repeat of that request starts below it.
  h.sync.on_blocks_received(batch(101, 130), kA);
  h.sync.process_buffer();
  EXPECT_EQ(h.imported.size(), 30u);
  EXPECT_EQ(h.imported.back(), 130);
  EXPECT_EQ(h.sync.pending_batches(), 0u);
}

TEST(BlockSync, LaterBatchWithTheSameStartWins) {
  Harness h;
  h.add_peer(kA, 230);
  h.sync.start_sync(100);
  h.spin();
  h.sync.on_blocks_received(batch(101, 110, "first"), kA);
  h.sync.on_blocks_received(batch(101, 110, "second"), kA);
  h.sync.process_buffer();
  ASSERT_EQ(h.tags.size(), 10u);
  EXPECT_EQ(h.tags.front(), "second");
}

TEST(BlockSync, TakesOnlyAnswersToItsOwnRequests) {
  Harness h;
  net::PeerPtr a = h.add_peer(kA, 230);
  net::PeerPtr b = h.add_peer(kB, 100);
  a->score = 50.0;  // below the cap of 100
  b->score = 50.0;
  const double score_a = a->score, score_b = b->score;
  // Nothing asked yet: no batch is taken.
  h.sync.on_blocks_received(batch(101, 150), kA);
  EXPECT_EQ(h.sync.pending_batches(), 0u);
  h.sync.start_sync(100);
  h.spin();
  h.sync.on_blocks_received(batch(101, 150), kB);  // not the sync peer
  h.sync.on_blocks_received(batch(120, 150), kA);  // a start never asked
  EXPECT_EQ(h.sync.pending_batches(), 0u);
  EXPECT_EQ(b->score, score_b);
  h.sync.on_blocks_received(batch(101, 150), kA);
  EXPECT_EQ(h.sync.pending_batches(), 1u);
  EXPECT_EQ(a->score, score_a + 2.0);
  EXPECT_EQ(h.sync.state().blocks_downloaded, 50);
}

TEST(BlockSync, BuffersAtMostEightBatches) {
  SyncSettings s = Harness::quiet();
  s.max_outstanding = 10;
  Harness h(s);
  h.add_peer(kA, 600);
  h.sync.start_sync(0);
  h.spin();
  ASSERT_EQ(h.requests.size(), 10u);
  // Ten answers that cannot be imported yet (block 1 never comes).
  for (int i = 1; i < 10; ++i) {
    h.sync.on_blocks_received(batch(1 + 50 * i, 50 + 50 * i), kA);
  }
  EXPECT_EQ(h.sync.pending_batches(), 8u);
}

TEST(BlockSync, TargetFollowsTheSyncPeerOnly) {
  Harness h;
  h.add_peer(kA, 230);
  h.add_peer(kB, 100);
  h.sync.start_sync(100);
  h.sync.on_status_received(kB, 1000000000000LL, "0xliar");
  EXPECT_EQ(h.sync.state().target_height, 230);
  EXPECT_EQ(h.peers.get_peer(kB)->chain_height, 1000000000000LL);  // recorded, not followed
  h.sync.on_status_received(kA, 260, "0xhonest");
  EXPECT_EQ(h.sync.state().target_height, 260);
}

TEST(BlockSync, AHigherPeerGetsTheNextSync) {
  Harness h;
  h.add_peer(kA, 130);
  h.add_peer(kB, 100);
  h.sync.start_sync(100);
  ASSERT_EQ(h.sync.state().sync_peer, kA);
  h.sync.on_status_received(kB, 180, "0xhigher");  // recorded; this sync stays with A
  h.spin();
  h.sync.on_blocks_received(batch(101, 130), kA);
  h.spin();
  h.spin();
  ASSERT_EQ(h.sync.state().phase, SyncPhase::COMPLETE);
  EXPECT_EQ(h.imported.size(), 30u);
  for (const Request& r : h.requests) EXPECT_EQ(std::get<0>(r), kA);

  h.requests.clear();
  ASSERT_TRUE(h.sync.needs_sync(130));
  h.sync.start_sync(130);
  EXPECT_EQ(h.sync.state().sync_peer, kB);
  EXPECT_EQ(h.sync.state().target_height, 180);
  h.spin();
  ASSERT_FALSE(h.requests.empty());
  EXPECT_EQ(h.requests.front(), (Request{kB, 131, 50}));
}

TEST(BlockSync, AsksForTheNextBatchAsSoonAsOneIsImported) {
  Harness h;
  h.add_peer(kA, 400);
  h.sync.start_sync(100);
  h.spin();
  ASSERT_EQ(h.requests.size(), 4u);  // four outstanding
  h.sync.on_blocks_received(batch(101, 150), kA);
  h.spin();  // the sync wakes, imports and refills long before its turn
  EXPECT_EQ(h.imported.size(), 50u);
  ASSERT_EQ(h.requests.size(), 5u);
  EXPECT_EQ(h.requests.back(), (Request{kA, 301, 50}));
}

TEST(BlockSync, ShortAnswerGetsTheRestAskedAgain) {
  Harness h;
  h.add_peer(kA, 230);
  h.sync.start_sync(100);
  h.spin();
  h.sync.on_blocks_received(batch(101, 120), kA);  // the frame held only 20
  h.spin();
  EXPECT_EQ(h.requests.back(), (Request{kA, 121, 30}));
}

TEST(BlockSync, StaysWithinTheRequestBudget) {
  SyncSettings s = Harness::quiet();
  s.requests_per_window = 2;
  Harness h(s);
  h.add_peer(kA, 1000);
  h.sync.start_sync(0);
  h.spin();
  EXPECT_EQ(h.requests.size(), 2u);
}

TEST(BlockSync, CompletesAtTheTarget) {
  Harness h;
  h.add_peer(kA, 130);
  h.sync.start_sync(100);
  h.spin();
  h.sync.on_blocks_received(batch(101, 130), kA);
  h.spin();
  h.spin();
  EXPECT_FALSE(h.sync.state().syncing);
  EXPECT_EQ(h.sync.state().phase, SyncPhase::COMPLETE);
  EXPECT_EQ(h.completed, 1);
  EXPECT_EQ(h.peers.get_peer(kA)->state, net::PeerState::CONNECTED);
  EXPECT_EQ(h.sync.get_stats().as_object().find("progress")->as_string(), "100.0%");
}

TEST(BlockSync, SilentPeerIsGivenUpAfterThreeRetries) {
  SyncSettings s;
  s.turn = 0.01;
  s.stale_timeout = 0.05;
  Harness h(s);
  h.add_peer(kA, 230);
  h.sync.start_sync(100);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (h.stalled.empty() && std::chrono::steady_clock::now() < deadline) h.spin();
  EXPECT_EQ(h.stalled, std::vector<std::string>{kA});
  EXPECT_FALSE(h.sync.state().syncing);
  EXPECT_EQ(h.sync.state().errors, 1);
  // After the first three, repeats were single requests from the head, not
  // a burst per turn.
  ASSERT_GT(h.requests.size(), 3u);
  for (std::size_t i = 3; i < h.requests.size(); ++i) EXPECT_EQ(std::get<1>(h.requests[i]), 101);
}

TEST(BlockSync, ServesConsecutiveStoredBlocks) {
  Harness h;
  h.stored_to = 30;
  std::optional<json::Array> got = h.sync.handle_sync_request(kA, "get_blocks", 10, 80);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->size(), 21u);
  EXPECT_FALSE(h.sync.handle_sync_request(kA, "get_blocks", 31, 10));
  EXPECT_EQ(h.sync.handle_sync_request(kA, "get_blocks", 0, 500)->size(), 31u);
  // A peer's count below 1 (the most negative one too) asks for nothing.
  for (std::int64_t count :
       {std::int64_t{0}, std::int64_t{-1}, std::numeric_limits<std::int64_t>::min()}) {
    EXPECT_FALSE(h.sync.handle_sync_request(kA, "get_blocks", 10, count)) << count;
  }
}

TEST(BlockSync, AnswerFitsTheFrame) {
  Harness h;
  h.stored_to = 100;
  h.pad = 1500000;  // three of these exceed 4 MiB
  std::optional<json::Array> got = h.sync.handle_sync_request(kA, "get_blocks", 0, 50);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->size(), 2u);
  h.pad = 5000000;  // one alone is over the bound: still sent
  EXPECT_EQ(h.sync.handle_sync_request(kA, "get_blocks", 0, 50)->size(), 1u);
}

TEST(BlockSync, ProgressAndStats) {
  struct Case {
    std::int64_t target, current, processed;
    const char* text;
  };
  for (const Case& c : {Case{130, 50, 50, "38.5%"}, Case{100, 100, 0, "100.0%"},
                        Case{230, 100, 0, "0.0%"}, Case{230, 150, 50, "38.5%"}}) {
    SyncState s;
    s.syncing = true;
    s.target_height = c.target;
    s.current_height = c.current;
    s.blocks_processed = c.processed;
    EXPECT_EQ(format_percent(s.progress()), c.text) << c.target << " " << c.current;
  }
  Harness h;
  const json::Object stats = h.sync.get_stats().as_object();
  EXPECT_EQ(stats.find("phase")->as_string(), "IDLE");
  EXPECT_EQ(stats.find("progress")->as_string(), "100.0%");
  EXPECT_TRUE(stats.find("sync_peer")->is_null());
  EXPECT_EQ(stats.find("elapsed")->as_string(), "0.0s");
  EXPECT_EQ(stats.find("rate")->as_string(), "0.0 blocks/s");
}

}  // namespace
}  // namespace tessaron::node
