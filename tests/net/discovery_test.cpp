/*
 * Checks the peer address book and its dial pass, then a real server feeding that book. The
 * fixture tests add addresses, report dial results, advance a manual clock and look at which
 * addresses are selected, kept or dropped. Coroutine steps run through run_async on a local
 * io_context. The last test opens raw loopback clients whose PEERS messages pass through the
 * server's callback into the book. State is shared through the peer table, whose connected peers
 * lower the number of addresses selected.
 */
#include "net/discovery.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "fake_link.h"
#include "net/server.h"
#include "net/url.h"
#include "net_test_util.h"
#include "support/temp_dir.h"
#include "utils/logging.h"

// GCC 12 sees a coroutine frame's sized operator delete as mismatched with
// its operator new once the frame's setup is inlined; Asio pairs them.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

namespace tessaron::net {
namespace {

using namespace testing;

// The clock is declared before the table because members are built in declaration order and the
// table's constructor takes the clock.
class DiscoveryTest : public ::testing::Test {
 protected:
  utils::ManualClock clock{1750000000.0, 1000.0};
  asio::io_context io;
  PeerManager table{125, clock};

  // Marks peers as connected by hand, with no handshake, and gives each an open fake link. Ids
  // start again at c0 on each call, so a second call with n above zero would repeat them.
  void connect_peers(int n) {
    for (int i = 0; i < n; ++i) {
      auto p = std::make_shared<Peer>("c" + std::to_string(i), "10.1.0." + std::to_string(i), 9000,
                                      clock);
      p->state = PeerState::CONNECTED;
      p->link = std::make_shared<FakeLink>();
      table.add_peer(p);
    }
  }
  static std::string url(int i) { return "ws://10.0.0." + std::to_string(i) + ":9000/ws"; }
  // Gives url(from) up to url(from + n - 1), so urls(20) and urls(20, 20) cover 0-19 and 20-39
  // without overlap.
  static std::vector<std::string> urls(int n, int from = 0) {
    std::vector<std::string> out;
    for (int i = from; i < from + n; ++i) out.push_back(url(i));
    return out;
  }
  // The default bootstrap address, number 250, lies outside the ranges the tests announce, so
  // bootstrap and announced entries stay distinct. Without a db path the book gets no file.
  std::unique_ptr<PeerDiscovery> make(std::vector<std::string> bootstrap = {url(250)},
                                      std::optional<std::filesystem::path> db = std::nullopt) {
    return std::make_unique<PeerDiscovery>(io.get_executor(), table, bootstrap, "local", db,
                                           DiscoverySettings{}, clock);
  }
};

TEST(AddressInfo, BackoffAndRetry) {
  struct Case {
    std::int64_t failures;
    double backoff;
  };
  // The wait doubles from 10 s with each failure and is capped at 300 s: five failures give 10 *
  // 2^4 = 160, six would give 320 and are cut to 300.
  for (const auto& c :
       {Case{0, 0}, Case{1, 10}, Case{2, 20}, Case{5, 160}, Case{6, 300}, Case{11, 300}}) {
    AddressInfo a;
    a.failures = c.failures;
    EXPECT_EQ(a.backoff_seconds(), c.backoff) << c.failures;
  }
  // One failure means a 10 s wait, so an attempt at 100 blocks retries up to and including 110.
  AddressInfo a;
  a.failures = 1;
  a.last_attempt = 100.0;
  EXPECT_FALSE(a.can_retry(110.0));  // exactly at the end: not yet
  EXPECT_TRUE(a.can_retry(110.001));
  // With no attempts there is no success ratio to take, so a new address scores a neutral 0.5.
  EXPECT_EQ(AddressInfo{}.score(), 0.5);
}

TEST_F(DiscoveryTest, PeriodsAndSelectionSizes) {
  auto d = make();
  d->add_known_addresses(urls(20));
  // Sent as a second batch because one call takes at most 20 addresses.
  d->add_known_addresses(urls(20, 20));
  connect_peers(7);
  EXPECT_EQ(d->next_period(), 5.0);
  // The sizes fit a goal of 12 connected peers: 12 - 7 = 5 here, although 41 addresses are known.
  // An explicit limit of 3 lowers it further.
  EXPECT_EQ(d->get_peers_to_connect().size(), 5u);
  connect_peers(0);
  EXPECT_EQ(d->get_peers_to_connect(3).size(), 3u);
  // A second table already at 12 connected peers leaves nothing to select, even with fresh
  // addresses in the book, and the period grows from 5 s to 30 s. These peers have no link, so
  // their state alone gives this result.
  PeerManager full(125, clock);
  for (int i = 0; i < 12; ++i) {
    auto p = std::make_shared<Peer>("f" + std::to_string(i), "h", 1, clock);
    p->state = PeerState::CONNECTED;
    full.add_peer(p);
  }
  PeerDiscovery busy(io.get_executor(), full, std::vector<std::string>{url(250)}, "local",
                     std::nullopt, {}, clock);
  busy.add_known_addresses(urls(5));
  EXPECT_TRUE(busy.get_peers_to_connect().empty());
  EXPECT_EQ(busy.next_period(), 30.0);
}

// With 2 peers connected the pass selects 12 - 2 = 10 of the 21 known addresses, dials 5 of them
// and stamps all 10 with an attempt time. The five that were not dialled get no failure.
TEST_F(DiscoveryTest, PassDialsFiveAndStampsTheRest) {
  auto d = make();
  d->add_known_addresses(urls(20));
  connect_peers(2);
  std::vector<std::string> dialled;
  // Returning false makes each dial count as a failure, which is why the failure total below
  // equals the number of dials.
  d->set_connect_callback([&](std::string u) -> asio::awaitable<bool> {
    dialled.push_back(u);
    co_return false;
  });
  run_async(io, [&]() -> asio::awaitable<void> { co_await d->dial_pass(); });
  EXPECT_EQ(dialled.size(), 5u);
  int stamped = 0;
  int failed = 0;
  for (const auto& u : d->known_addresses()) {
    // An untouched entry has a last_attempt of 0, so a value above 0 shows that the pass stamped
    // it.
    stamped += d->find(u)->last_attempt > 0 ? 1 : 0;
    failed += d->find(u)->failures;
  }
  EXPECT_EQ(stamped, 10);
  EXPECT_EQ(failed, 5);
  EXPECT_EQ(dialled[0], url(250));  // bootstrap first
}

// With nothing to dial through, a stamp would record an attempt that did not happen.
TEST_F(DiscoveryTest, NoCallbackStampsNothing) {
  auto d = make();
  run_async(io, [&]() -> asio::awaitable<void> { co_await d->dial_pass(); });
  EXPECT_EQ(d->find(url(250))->last_attempt, 0.0);
}

TEST_F(DiscoveryTest, BookkeepingAndOrder) {
  auto d = make();
  d->add_known_address(url(1));
  // A success takes one failure off: 3 failures and then 1 success leave 2 and 1. The score is
  // successes over attempts, 1 / (1 + 2).
  for (int i = 0; i < 3; ++i) d->on_connect_failure(url(1));
  d->on_connect_success(url(1));
  const AddressInfo* a = d->find(url(1));
  EXPECT_EQ(a->failures, 2);
  EXPECT_EQ(a->successes, 1);
  EXPECT_DOUBLE_EQ(a->score(), 1.0 / 3.0);
  // The bootstrap entry comes first even when it scores worse.
  for (int i = 0; i < 2; ++i) d->on_connect_failure(url(250));
  // 1000 s is longer than the 300 s cap, so no backoff can keep either address out of the
  // selection. The bootstrap entry has 0 successes in 2 tries against 1/3, yet must lead.
  clock.advance(1000);
  auto order = d->get_peers_to_connect();
  ASSERT_GE(order.size(), 2u);
  EXPECT_EQ(order[0], url(250));
  EXPECT_EQ(order[1], url(1));
}

TEST_F(DiscoveryTest, HopelessEntriesLeaveTheBook) {
  auto d = make();
  d->add_known_address(url(1));
  for (int i = 0; i < 11; ++i) d->on_connect_failure(url(250));
  for (int i = 0; i < 11; ++i) d->on_connect_failure(url(1));
  // The longest backoff has passed, so url(1) is left out because of its eleven failures and not
  // because it is still waiting.
  clock.advance(1000);
  auto chosen = d->get_peers_to_connect();
  EXPECT_EQ(std::count(chosen.begin(), chosen.end(), url(1)), 0);
  // Brings the time to exactly one day after the first announcement. The new announcement restarts
  // the age, but must not wipe the failures, or a dead address could return just by being
  // repeated.
  clock.advance(86400.0 - 1000.0);
  d->add_known_address(url(1));  // announced again: refreshed, history kept
  EXPECT_EQ(d->find(url(1))->failures, 11);
  // Just over a day since the refresh, so the announced entry goes. The bootstrap entry has the
  // same eleven failures and stays.
  clock.advance(86400.001);
  d->prune_book();
  EXPECT_EQ(d->find(url(1)), nullptr);
  EXPECT_NE(d->find(url(250)), nullptr);
}

TEST_F(DiscoveryTest, OwnUrlIsNeitherAddedNorChosen) {
  // The node's own URL enters through the bootstrap list before set_own_url is called, so refusing
  // it on later additions is not enough: selection must skip it too.
  auto d = make({url(7)});
  d->set_own_url(url(7));
  d->add_known_address(url(7));
  EXPECT_TRUE(d->get_peers_to_connect().empty());
}

TEST_F(DiscoveryTest, AnnouncementsAreCappedAndChecked) {
  auto d = make();
  std::vector<std::string> flood;
  // Dividing by 250 keeps both octets in range and makes 10,000 distinct URLs, so the count of 20
  // comes from the cap and not from duplicates.
  for (int i = 0; i < 10000; ++i)
    flood.push_back("ws://10.9." + std::to_string(i / 250) + "." + std::to_string(i % 250) +
                    ":9000/ws");
  d->add_known_addresses(flood);
  EXPECT_EQ(d->announced_count(), 20u);
  // Nine entries fit under the cap, so each is examined. Only the last is well formed, which also
  // shows that bad entries do not stop the rest of the list; the count goes from 20 to 21.
  const std::vector<std::string> junk = {
      "http://10.0.0.1:9000/ws", "ws://10.0.0.1/ws",
      "ws://10.0.0.1:0/ws",      "ws://10.0.0.1:65536/ws",
      "ws://10.0.0.1:9000/wsx",  "ws://bad host:9000/ws",
      "ws://:9000/ws",           "ws://" + std::string(254, 'a') + ":1/ws",
      "wss://ok.example:443/ws"};
  d->add_known_addresses(junk);
  EXPECT_EQ(d->announced_count(), 21u);
  EXPECT_NE(d->find("wss://ok.example:443/ws"), nullptr);
}

TEST_F(DiscoveryTest, TheBookStopsAtTwoThousand) {
  auto d = make();
  for (int i = 0; i < 100; ++i) {
    std::vector<std::string> batch;
    for (int k = 0; k < 20; ++k) {
      const int n = i * 20 + k;
      batch.push_back("ws://10.8." + std::to_string(n / 250) + "." + std::to_string(n % 250) +
                      ":9000/ws");
    }
    d->add_known_addresses(batch);
    // Moves time between batches so that the first batch is strictly the oldest when room is
    // needed.
    clock.advance(1.0);
  }
  EXPECT_EQ(d->announced_count(), 2000u);
  // The 20 addresses of the first batch share the earliest time; the tie falls to the one added
  // first.
  const std::string oldest = "ws://10.8.0.0:9000/ws";
  d->add_known_address("ws://10.7.0.1:9000/ws");
  EXPECT_EQ(d->announced_count(), 2000u);
  EXPECT_EQ(d->find(oldest), nullptr);  // the oldest never-linked one made room
  EXPECT_NE(d->find("ws://10.7.0.1:9000/ws"), nullptr);
}

TEST_F(DiscoveryTest, SaveAndRebuild) {
  // Declared before the books, so the directory is removed after they are destroyed.
  const test_support::TempDir dir;
  const auto path = dir.path() / "peers.db";
  {
    auto d = make({url(250)}, path);
    d->add_known_address(url(1));
    d->add_known_address(url(2));
    d->on_connect_failure(url(1));
    d->on_connect_success(url(2));
    d->on_connect_failure(url(250));
    d->save_to_db();
  }
  // The first book is gone by now, so these values come from the file. Address 2 was stored with
  // one success but is now a bootstrap entry, and the new entry wins over the row.
  auto d = make({url(2)}, path);
  EXPECT_EQ(d->find(url(1))->failures, 1);
  EXPECT_EQ(d->find(url(1))->source, "peer_exchange");
  EXPECT_EQ(d->find(url(2))->successes, 0);  // the fresh bootstrap entry stands
  EXPECT_EQ(d->find(url(2))->source, "bootstrap");
  EXPECT_EQ(d->find(url(250))->source, "bootstrap");  // a stored row keeps its source
  EXPECT_EQ(d->find(url(250))->failures, 1);
  EXPECT_TRUE(d->get_stats().find("persisted")->as_bool());
  d->close_db();
}

TEST(AddressRows, ReaderRefusesWhatNoBookWrites) {
  using R = std::vector<Cell>;
  const std::string u = "ws://10.0.0.1:9000/ws";
  EXPECT_TRUE(address_from_row(R{u, 1.0, 2.0, std::int64_t{3}, std::int64_t{4}, std::string("x")}));
  // Whole numbers are accepted where reals are expected, and nulls are accepted in the third,
  // fourth and sixth cells.
  EXPECT_TRUE(address_from_row(R{u, std::int64_t{1}, std::monostate{}, std::monostate{},
                                 std::int64_t{0}, std::monostate{}}));
  EXPECT_FALSE(address_from_row(R{u, 1.0, 2.0, std::int64_t{-1}, std::int64_t{0}, std::string()}));
  EXPECT_FALSE(address_from_row(
      R{std::string("nope"), 1.0, 2.0, std::int64_t{0}, std::int64_t{0}, std::string()}));
  EXPECT_FALSE(address_from_row(
      R{u, std::string("t"), 2.0, std::int64_t{0}, std::int64_t{0}, std::string()}));
  EXPECT_FALSE(address_from_row(R{u, 1.0}));
}

// Raw peers flood a real server with PEERS: one list of 10,000 entries,
// junk of every kind, and more messages than the rate limit lets through.
// The book keeps only well-formed URLs, at most 20 per message, and stops at
// its bound.
TEST(DiscoveryFlood, PeersFloodFromRawClientsLeavesTheBookBounded) {
  utils::get_logger("test");
  utils::set_level(utils::LogLevel::CRITICAL);
  asio::io_context io;
  PeerManager table(125);
  ServerSettings settings;
  settings.host = "127.0.0.1";
  // Port 0 lets the system pick a free port; clients read the real one from server.port() after
  // start.
  settings.port = 0;
  P2PServer server(io.get_executor(), settings, "5e5e5e5e5e5e5e5e", table);
  server.start();
  PeerDiscovery d(io.get_executor(), table, std::vector<std::string>{"ws://127.0.0.1:1/ws"});
  std::size_t lists = 0;
  server.callbacks().on_peers_received = [&](const std::vector<std::string>& urls,
                                             const std::string&) {
    ++lists;
    // The server has already cut the list when the callback runs, so the book's own cap is a
    // second limit.
    EXPECT_LE(urls.size(), 20u);
    d.add_known_addresses(urls);
  };
  int next = 0;
  // Counts through the last two octets in steps of 250, so n = 251 gives 10.0.1.1. The values
  // never repeat, so duplicates cannot hide growth of the book.
  auto fresh = [&] {
    const int n = next++;
    return "ws://10." + std::to_string(n / 62500) + "." + std::to_string(n / 250 % 250) + "." +
           std::to_string(n % 250) + ":9000/ws";
  };
  const std::vector<json::Value> junk = {
      json::Value(std::int64_t{7}),
      json::Value(json::Object{{"url", "ws://10.0.0.1:9000/ws"}}),
      json::Value("http://10.0.0.1:9000/ws"),
      json::Value("ws://10.0.0.1:9000/ws?x=1"),
      json::Value("ws://[::1]:9000/ws"),
      json::Value("ws://" + std::string(300, 'h') + ":9000/ws"),
      json::Value("ws://10.0.0.1:99999/ws"),
      json::Value("ws://10.0.0.1:9000/ws\r\nX: y"),
      json::Value(""),
  };
  auto bounded = [&] {
    if (d.announced_count() > 2000) return false;
    for (const auto& u : d.known_addresses()) {
      if (!is_valid_peer_url(u)) return false;
    }
    return true;
  };
  run_async(
      io,
      [&]() -> asio::awaitable<void> {
        RawClient big(io.get_executor());
        EXPECT_TRUE(co_await big.open(server.port()));
        const std::string big_id = "a0a0a0a0a0a0a0a0";
        EXPECT_TRUE(co_await big.handshake(big_id));
        // Junk goes first so that it falls inside the 20 entries that are taken.
        json::Array list(junk.begin(), junk.end());
        while (list.size() < 10000) list.push_back(fresh());
        EXPECT_TRUE(co_await big.send(make_peers(big_id, std::move(list)).serialize()));
        // The first 20 entries taken, the junk among them dropped.
        EXPECT_TRUE(co_await eventually([&] { return lists == 1; }));
        // Junk uses up places under the cap: 20 taken minus 9 refused leaves 11.
        EXPECT_EQ(d.announced_count(), 20 - junk.size());
        EXPECT_TRUE(bounded());

        // Three more peers, 120 messages each (beyond the rate limit), every
        // message with junk ahead of fresh URLs.
        std::vector<std::unique_ptr<RawClient>> clients;
        for (int c = 0; c < 3; ++c) {
          clients.push_back(std::make_unique<RawClient>(io.get_executor()));
          EXPECT_TRUE(co_await clients.back()->open(server.port()));
          EXPECT_TRUE(
              co_await clients.back()->handshake("b" + std::to_string(c) + "b0b0b0b0b0b0b0"));
        }
        for (int m = 0; m < 120; ++m) {
          for (int c = 0; c < 3; ++c) {
            // Two junk entries and 30 fresh ones are cut to 20, leaving 18 usable. Filling the
            // remaining 1989 places needs at least 111 of the 360 messages.
            json::Array urls = {junk[2], junk[5]};
            for (int k = 0; k < 30; ++k) urls.push_back(fresh());
            // The result is ignored because a send may fail once the server has had enough of this
            // peer.
            co_await clients[c]->send(
                make_peers("b" + std::to_string(c) + "b0b0b0b0b0b0b0", std::move(urls))
                    .serialize());
          }
        }
        // A PING answered after the flood: every PEERS before it was handled.
        for (int c = 0; c < 3; ++c) {
          const std::string id = "b" + std::to_string(c) + "b0b0b0b0b0b0b0";
          if (!co_await clients[c]->send(make_ping(id).serialize())) continue;
          // Other frames may arrive before the PONG and are skipped; an empty read ends the wait.
          for (;;) {
            auto frame = co_await clients[c]->read(10.0);
            if (!frame) break;
            if (NetworkMessage::deserialize(*frame).msg_type == MessageType::PONG) break;
          }
        }
        EXPECT_GT(lists, 100u);
        EXPECT_EQ(d.announced_count(), 2000u);
        EXPECT_TRUE(bounded());
        EXPECT_NE(d.find("ws://127.0.0.1:1/ws"), nullptr);  // bootstrap untouched
        co_await server.stop();
      },
      60.0);
}

}  // namespace
}  // namespace tessaron::net
