/*
 * Checks the peer table and single peers without a network: peers carry a FakeLink, and a
 * hand-driven clock lets a limit be tried exactly at its boundary and just past it. The table
 * tests change a score or the time and then look at both the table and the link or peer it let go.
 * The others check the arithmetic and text of a lone Peer or PeerScoreBreakdown.
 */
#include "net/peer.h"

#include <gtest/gtest.h>

#include "fake_link.h"

namespace tessaron::net {
namespace {

class PeerTableTest : public ::testing::Test {
 protected:
  utils::ManualClock clock{1750000000.0, 1000.0};

  PeerPtr make(const std::string& id, double score = 100.0,
               PeerState state = PeerState::CONNECTED) {
    auto p = std::make_shared<Peer>(id, "10.0.0.5", 9000, clock);
    p->score = score;
    p->state = state;
    p->link = std::make_shared<FakeLink>();
    p->mark_connected();
    // A peer that was never seen counts as stale from the start, so each one is marked seen at the
    // clock's present time.
    p->update_seen();
    return p;
  }
};

TEST_F(PeerTableTest, FullTableEvictsOnlyBelowFifty) {
  PeerManager table(2, clock);
  ASSERT_TRUE(table.add_peer(make("a", 50.0)));
  ASSERT_TRUE(table.add_peer(make("b", 80.0)));
  // The lowest score is exactly 50.0, which is not below the limit, so the newcomer is refused; at
  // 49.9 the same call succeeds.
  EXPECT_FALSE(table.add_peer(make("c")));
  table.get_peer("a")->score = 49.9;
  auto link = table.get_peer("a")->link;
  EXPECT_TRUE(table.add_peer(make("c")));
  EXPECT_FALSE(table.has_peer("a"));
  EXPECT_FALSE(link->is_open());  // closed at once, not at its next frame
  EXPECT_EQ(table.count(), 2u);
}

TEST_F(PeerTableTest, BanLastsToItsEndOnTheMonotonicClock) {
  PeerManager table(10, clock);
  table.add_peer(make("a"));
  auto link = table.get_peer("a")->link;
  table.ban_peer("a", 3600);
  EXPECT_FALSE(table.has_peer("a"));
  EXPECT_FALSE(link->is_open());
  clock.set_wall(1.0);  // a wall-clock step changes nothing
  clock.advance(3599.999);
  EXPECT_FALSE(table.add_peer(make("a")));
  EXPECT_EQ(table.get_stats().find("banned")->as_int64(), 1);
  // This completes the 3600 s, and the ban is over at that instant, not just after it.
  clock.advance(0.001);
  EXPECT_TRUE(table.add_peer(make("a")));
  EXPECT_EQ(table.banned_count(), 0u);
}

TEST_F(PeerTableTest, BansAreBounded) {
  PeerManager table(10, clock, 12, 3);
  // Five bans meet a cap of three. p0 is both the first added and the first to end, so it is gone
  // under either order.
  for (int i = 0; i < 5; ++i) {
    table.ban_peer("p" + std::to_string(i), 100.0 + i);
  }
  EXPECT_EQ(table.banned_count(), 3u);
  EXPECT_TRUE(table.is_banned("p4"));
  EXPECT_FALSE(table.is_banned("p0"));
}

TEST_F(PeerTableTest, StalenessAndPruning) {
  PeerManager table(10, clock);
  table.add_peer(make("c"));
  table.add_peer(make("s", 100.0, PeerState::SYNCING));
  table.add_peer(make("h", 100.0, PeerState::HANDSHAKING));
  clock.advance(60.0);
  EXPECT_FALSE(table.get_peer("c")->is_stale());
  clock.advance(0.001);
  EXPECT_TRUE(table.get_peer("c")->is_stale());
  clock.set_wall(1750000000.0);  // stepping the wall clock back does not help
  // All three peers are equally old here, so it is their state that spares the syncing and
  // handshaking ones.
  table.prune_stale_peers();
  EXPECT_FALSE(table.has_peer("c"));
  EXPECT_TRUE(table.has_peer("s"));
  EXPECT_TRUE(table.has_peer("h"));
  Peer fresh("x", "h", 1, clock);
  EXPECT_TRUE(fresh.is_stale());  // never seen
}

TEST_F(PeerTableTest, LatencySmoothing) {
  Peer p("x", "h", 1, clock);
  p.update_latency(10.0, 10.0);
  EXPECT_EQ(p.latency_ms, 0.0);
  // The sample of 0 ms above did not count as a first one: 80 is taken whole. After that the old
  // value weighs 0.7, so 0.7 x 80 + 0.3 x 40 = 68.
  p.update_latency(10.0, 10.08);
  EXPECT_NEAR(p.latency_ms, 80.0, 1e-9);
  p.update_latency(10.0, 10.04);
  EXPECT_NEAR(p.latency_ms, 68.0, 1e-9);
}

TEST_F(PeerTableTest, ScoresClamp) {
  Peer p("x", "h", 1, clock);
  p.score = 3;
  p.adjust_score(-5);
  EXPECT_EQ(p.score, 0.0);
  p.score = 99;
  p.adjust_score(2);
  EXPECT_EQ(p.score, 100.0);
  PeerScoreBreakdown b;
  b.chain_score = 90;
  b.update_chain_sync(100, 95);
  EXPECT_EQ(b.chain_score, 80.0);
  b.chain_score = 20;
  b.update_chain_sync(100, 95);
  EXPECT_EQ(b.chain_score, 30.0);
  b.update_chain_sync(100, 100);
  EXPECT_EQ(b.chain_score, 33.0);
  b.update_chain_sync(100, 50);
  EXPECT_EQ(b.chain_score, 28.0);
  EXPECT_DOUBLE_EQ(PeerScoreBreakdown{}.total(), 50.0);
}

TEST_F(PeerTableTest, Urls) {
  Peer in("i", "10.0.0.5", 0, clock);
  // The inbound peer's own port is 0, so its listen URL has to come from listen_port; the outbound
  // one below sets none and falls back on port 9000.
  in.listen_port = 9001;
  in.direction = ConnectionDirection::INBOUND;
  EXPECT_EQ(in.listen_url(), "ws://10.0.0.5:9001/ws");
  Peer out("o", "10.0.0.6", 9000, clock);
  out.tls_enabled = true;
  EXPECT_EQ(out.url(), "wss://10.0.0.6:9000/ws");
  EXPECT_EQ(out.listen_url(), "wss://10.0.0.6:9000/ws");
}

TEST_F(PeerTableTest, DictDecimalsFromTheExactDouble) {
  Peer p("x", "h", 1, clock);
  p.latency_ms = 0.25;  // exactly a tie: to even
  // Scaling by ten before rounding would give 3.5 and then 0.4, so the expected 0.3 rules that
  // shortcut out.
  p.score = 0.35;       // just below 0.35 in binary
  const auto d = p.to_dict();
  EXPECT_EQ(d.find("latency_ms")->as_double(), 0.2);
  EXPECT_EQ(d.find("score")->as_double(), 0.3);
  EXPECT_EQ(d.find("state")->as_string(), "DISCONNECTED");
  EXPECT_EQ(d.find("direction")->as_string(), "outbound");
}

TEST_F(PeerTableTest, BestPeerStatsAndDisconnect) {
  PeerManager table(10, clock);
  EXPECT_EQ(table.get_best_peer(), nullptr);
  EXPECT_TRUE(table.needs_more_peers());
  EXPECT_EQ(table.get_stats().find("avg_latency_ms")->as_double(), 0.0);
  auto a = make("a");
  auto b = make("b");
  a->chain_height = b->chain_height = 7;
  table.add_peer(a);
  table.add_peer(b);
  EXPECT_EQ(table.get_best_peer()->peer_id, "a");
  EXPECT_FALSE(table.disconnect_peer("zzz"));
  EXPECT_TRUE(table.disconnect_peer("a", "test"));
  EXPECT_EQ(a->state, PeerState::DISCONNECTED);
  EXPECT_EQ(a->link, nullptr);
  std::vector<std::string> keys;
  // Held in a named value because as_object() is walked by reference and a temporary would be gone
  // before the loop runs.
  const json::Value stats = table.get_stats();
  for (const auto& [k, v] : stats.as_object()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"total_peers", "connected", "inbound", "outbound",
                                            "banned", "needs_more", "avg_latency_ms", "max_peers",
                                            "target_peers"}));
}

}  // namespace
}  // namespace tessaron::net
