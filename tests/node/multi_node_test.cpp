// Five `tessaron node start` processes on 127.0.0.1: a local founder and four
// nodes bootstrapped on it. They agree on the founder's heights and head; a
// transfer handed to the last node over a real peer link reaches a block on
// every node; a node killed with SIGKILL catches up by sync after a restart;
// SIGTERM ends each with status 0. Bad peer input against the running nodes
// is punished without stopping them. Free ports, no time server, bounded
// waits; nothing leaves loopback.

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_future.hpp>

#include <fstream>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

#include "chain/blockchain.h"
#include "core/genesis.h"
#include "net/light_client.h"
#include "net/message.h"
#include "net/peer.h"
#include "net/server.h"
#include "node_process.h"
#include "protocol/config.h"
#include "support/temp_dir.h"
#include "utils/json.h"

namespace tessaron::node::testing {
namespace {

namespace asio = boost::asio;
namespace json = utils::json;

std::int64_t health_height(const std::string& url) {
  std::optional<std::string> body = http_get(url);
  if (!body) return -2;
  try {
    const json::Value v = json::from_json(*body);
    const json::Value* h = v.as_object().find("block_height");
    return h ? h->as_int64() : -2;
  } catch (const std::exception&) {
    return -2;
  }
}

template <class F>
bool eventually(double seconds, F&& f) {
  const auto deadline = SteadyClock::now() + std::chrono::duration<double>(seconds);
  while (SteadyClock::now() < deadline) {
    if (f()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
  }
  return f();
}

struct RunningNode {
  test_support::TempDir dir;
  std::unique_ptr<TessaronProcess> proc;
  std::string health;
  std::string p2p;

  // With `tls` the links run over TLS; the certificates are self-signed,
  // so verification is off.
  void launch(bool founder, const std::string& founder_pubkey, const std::string& bootstrap,
              bool tls = false) {
    {
      std::ofstream cfg(dir.path() / "config.yaml");
      cfg << "network:\n  p2p_host: \"127.0.0.1\"\n  ntp_servers: []\n";
      if (!founder_pubkey.empty()) cfg << "  founder_pubkey: \"" << founder_pubkey << "\"\n";
      if (tls) cfg << "  tls:\n    verify_peers: false\n";
    }
    std::vector<std::string> args{"node",       "start",      "--network-type", "local",
                                  "--rpc-host", "127.0.0.1",  "--rpc-port",     "0",
                                  "--p2p-port", "0",          "--data-dir",     "data",
                                  "--config",   "config.yaml"};
    if (founder) {
      args.push_back("--founder");
      args.push_back("--validator");
    }
    if (!bootstrap.empty()) {
      args.push_back("--bootstrap");
      args.push_back(bootstrap);
    }
    if (tls) args.push_back("--tls");
    proc = std::make_unique<TessaronProcess>(dir.path(), args);
    health = proc->wait_for_line("Health:", 60).value_or("");
    p2p = proc->wait_for_line("P2P URL:", 10).value_or("");
  }
  std::int64_t height() const { return health_height(health); }
};

// A peer of our own in this process: a P2P server on its own thread.
struct TestPeer {
  asio::io_context io;
  net::PeerManager table{25};
  net::ServerSettings settings = [] {
    net::ServerSettings s;
    s.host = "127.0.0.1";
    s.port = 0;
    return s;
  }();
  net::P2PServer server;
  std::thread thread;
  std::atomic<int> disconnects{0};

  // Each its own id: a ban of one must not shut out the next.
  explicit TestPeer(std::string id = "7e57000000000001")
      : server(io.get_executor(), settings, std::move(id), table) {
    server.callbacks().on_peer_disconnected = [this](const std::string&) { ++disconnects; };
    server.start();
    thread = std::thread([this] {
      auto guard = asio::make_work_guard(io);
      io.run();
    });
  }
  ~TestPeer() {
    asio::co_spawn(io, server.stop(), asio::use_future).wait_for(std::chrono::seconds(10));
    io.stop();
    thread.join();
  }
  bool connect(const std::string& url) {
    auto f = asio::co_spawn(io, server.connect_to_peer(url), asio::use_future);
    if (f.wait_for(std::chrono::seconds(15)) != std::future_status::ready) return false;
    return f.get();
  }
  template <class F>
  void on_loop(F&& f) {
    std::promise<void> done;
    asio::post(io, [&] {
      f();
      done.set_value();
    });
    done.get_future().wait_for(std::chrono::seconds(10));
  }
  std::size_t connected() {
    std::size_t n = 0;
    on_loop([&] { n = table.connected_count(); });
    return n;
  }
};

std::optional<std::string> stored_head_at(const std::filesystem::path& data, std::int64_t height) {
  chain::Blockchain chain(data / "tessaron.db", std::nullopt);
  chain.load_chain();
  std::optional<core::Block> b = chain.get_block(height);
  if (!b) return std::nullopt;
  return utils::to_hex(b->hash());
}

bool stored_transaction(const std::filesystem::path& data, const utils::Bytes& hash) {
  chain::Blockchain chain(data / "tessaron.db", std::nullopt);
  chain.load_chain();
  return chain.get_transaction(hash).has_value();
}

TEST(MultiNode, FiveProcessesAgreeRelaySyncAndStop) {
  RunningNode founder;
  founder.launch(true, "", "");
  ASSERT_FALSE(founder.health.empty());
  ASSERT_FALSE(founder.p2p.empty());
  std::string pubkey;
  for (const std::string& line : founder.proc->lines()) {
    if (line.find("Founder Public Key:") != std::string::npos) {
      pubkey = line.substr(line.find_last_of(' ') + 1);
    }
  }
  ASSERT_EQ(pubkey.size(), 64u);

  std::vector<std::unique_ptr<RunningNode>> followers;
  for (int i = 0; i < 4; ++i) {
    followers.push_back(std::make_unique<RunningNode>());
    followers.back()->launch(false, pubkey, founder.p2p);
    ASSERT_FALSE(followers.back()->health.empty()) << i;
  }

  // Everyone at the founder's height, past the first produced blocks.
  auto all_at_founder = [&](std::int64_t at_least) {
    const std::int64_t h = founder.height();
    if (h < at_least) return false;
    for (auto& f : followers) {
      if (f->height() != h) return false;
    }
    return true;
  };
  ASSERT_TRUE(eventually(90, [&] { return all_at_founder(2); }))
      << "founder " << founder.height() << ", last " << followers.back()->height();

  // A signed transfer from a test account, handed to the last node by a peer
  // of our own; it reaches a block everywhere.
  const crypto::KeyPair sender = core::genesis_test_keypair(1);
  core::Transaction tx(core::TxType::TRANSFER, 0, sender.public_key_bytes(),
                       core::genesis_test_keypair(2).address().to_bytes(), 12345, 1000000000, 21000,
                       {}, {}, utils::system_clock().wall());
  tx.sign(sender);
  {
    TestPeer peer;
    ASSERT_TRUE(peer.connect(followers.back()->p2p));
    peer.on_loop(
        [&] { peer.server.broadcast(net::make_new_tx(peer.server.node_id(), tx.to_dict())); });
    const std::int64_t sent_at = founder.height();
    ASSERT_TRUE(eventually(60, [&] { return all_at_founder(sent_at + 2); }));
  }

  // A node killed without warning restarts on its folder and catches up.
  followers[1]->proc->kill_hard();
  const std::int64_t killed_at = founder.height();
  ASSERT_TRUE(eventually(40, [&] { return founder.height() >= killed_at + 1; }));
  {
    RunningNode& r = *followers[1];
    r.proc = std::make_unique<TessaronProcess>(
        r.dir.path(),
        std::vector<std::string>{"node", "start", "--network-type", "local", "--rpc-host",
                                 "127.0.0.1", "--rpc-port", "0", "--p2p-port", "0", "--data-dir",
                                 "data", "--config", "config.yaml", "--bootstrap", founder.p2p});
    r.health = r.proc->wait_for_line("Health:", 60).value_or("");
    ASSERT_FALSE(r.health.empty());
  }
  ASSERT_TRUE(eventually(60, [&] { return all_at_founder(killed_at + 1); }));

  // Every node ends with status 0 on SIGTERM.
  for (auto& f : followers) EXPECT_EQ(f->proc->stop(SIGTERM), 0);
  EXPECT_EQ(founder.proc->stop(SIGTERM), 0);

  // One head and the transfer everywhere, read from the stopped nodes' files.
  std::int64_t common = -1;
  {
    chain::Blockchain c(followers.back()->dir.path() / "data" / "tessaron.db", std::nullopt);
    c.load_chain();
    common = c.height();
  }
  ASSERT_GT(common, 0);
  const std::optional<std::string> head = stored_head_at(founder.dir.path() / "data", common);
  ASSERT_TRUE(head);
  for (auto& f : followers) {
    EXPECT_EQ(stored_head_at(f->dir.path() / "data", common), head);
    EXPECT_TRUE(stored_transaction(f->dir.path() / "data", tx.tx_hash()));
  }
  EXPECT_TRUE(stored_transaction(founder.dir.path() / "data", tx.tx_hash()));

  // Proofs cut from the founder's block of the transfer verify against the
  // headers another node stored.
  std::vector<net::MerkleProof> proofs;
  std::int64_t tx_index = -1;
  {
    chain::Blockchain c(founder.dir.path() / "data" / "tessaron.db", std::nullopt);
    c.load_chain();
    for (std::int64_t h = 1; h <= common && tx_index < 0; ++h) {
      const core::Block b = *c.get_block(h);
      std::vector<utils::Bytes> hashes;
      for (const core::Transaction& t : b.transactions) {
        if (t.tx_hash() == tx.tx_hash()) tx_index = static_cast<std::int64_t>(hashes.size());
        hashes.push_back(t.tx_hash());
      }
      if (tx_index >= 0) {
        proofs = net::generate_merkle_proofs(hashes, b.hash(), h, b.header.transactions_root());
      }
    }
  }
  ASSERT_GE(tx_index, 0);
  net::LightClient light;
  {
    chain::Blockchain c(followers[2]->dir.path() / "data" / "tessaron.db", std::nullopt);
    c.load_chain();
    std::vector<net::LightClientHeader> headers;
    for (std::int64_t h = 0; h <= common; ++h) {
      const core::Block b = *c.get_block(h);
      net::LightClientHeader lh;
      lh.height = h;
      lh.block_hash = b.hash();
      lh.previous_hash = b.header.previous_hash();
      lh.transactions_root = b.header.transactions_root();
      lh.state_root = b.header.state_root();
      lh.timestamp = b.header.timestamp().seconds();
      lh.validator_pubkey = b.header.validator_pubkey();
      headers.push_back(std::move(lh));
    }
    ASSERT_EQ(light.add_headers_batch(std::move(headers)), static_cast<std::size_t>(common + 1));
  }
  ASSERT_GE(proofs.size(), 2u);
  for (const net::MerkleProof& proof : proofs) EXPECT_TRUE(light.verify_transaction(proof));
  EXPECT_TRUE(light.is_tx_confirmed(tx.tx_hash()));
}

std::string founder_pubkey_of(const RunningNode& founder) {
  for (const std::string& line : founder.proc->lines()) {
    if (line.find("Founder Public Key:") != std::string::npos) {
      return line.substr(line.find_last_of(' ') + 1);
    }
  }
  return {};
}

TEST(MultiNode, TlsNodesLinkOverWssAndFollowTheFounder) {
  RunningNode founder;
  founder.launch(true, "", "", true);
  ASSERT_EQ(founder.p2p.rfind("wss://127.0.0.1:", 0), 0u) << founder.p2p;
  const std::string pubkey = founder_pubkey_of(founder);
  ASSERT_EQ(pubkey.size(), 64u);
  RunningNode follower;
  follower.launch(false, pubkey, founder.p2p, true);
  ASSERT_EQ(follower.p2p.rfind("wss://", 0), 0u) << follower.p2p;
  ASSERT_TRUE(eventually(60,
                         [&] {
                           const std::int64_t h = founder.height();
                           return h >= 1 && follower.height() == h;
                         }))
      << "founder " << founder.height() << ", follower " << follower.height();
  EXPECT_TRUE(std::filesystem::exists(founder.dir.path() / "data" / "tls" / "node.key"));
  EXPECT_EQ(follower.proc->stop(SIGTERM), 0);
  EXPECT_EQ(founder.proc->stop(SIGTERM), 0);
}

// "ws://127.0.0.1:P/ws" and "/peers" -> the reply to GET http://127.0.0.1:P/peers,
// or absent.
std::optional<json::Value> get_json(const std::string& ws_url, const std::string& path) {
  std::optional<std::string> body =
      http_get("http://" + ws_url.substr(5, ws_url.size() - 5 - 3) + path);
  if (!body) return std::nullopt;
  try {
    return json::from_json(*body);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// Its GET /peers list: peer id -> the link's age in seconds.
std::map<std::string, double> peer_link_ages(const std::string& ws_url) {
  std::map<std::string, double> ages;
  const std::optional<json::Value> reply = get_json(ws_url, "/peers");
  try {
    const json::Value* peers = reply ? reply->as_object().find("peers") : nullptr;
    for (const json::Value& p : peers ? peers->as_array() : json::Array{}) {
      const json::Value* id = p.as_object().find("peer_id");
      const json::Value* age = p.as_object().find("age_seconds");
      if (id && age) ages[id->as_string()] = age->as_number();
    }
  } catch (const std::exception&) {
  }
  return ages;
}

// Its node id, from GET /health.
std::string node_id_of(const std::string& ws_url) {
  const std::optional<json::Value> reply = get_json(ws_url, "/health");
  try {
    const json::Value* id = reply ? reply->as_object().find("node_id") : nullptr;
    if (id) return id->as_string();
  } catch (const std::exception&) {
  }
  return {};
}

TEST(MultiNode, BadPeerInputIsPunishedAndTheNodesGoOn) {
  RunningNode founder;
  founder.launch(true, "", "");
  ASSERT_FALSE(founder.p2p.empty());
  std::string pubkey;
  for (const std::string& line : founder.proc->lines()) {
    if (line.find("Founder Public Key:") != std::string::npos) {
      pubkey = line.substr(line.find_last_of(' ') + 1);
    }
  }
  RunningNode node;
  node.launch(false, pubkey, founder.p2p);
  ASSERT_FALSE(node.p2p.empty());
  ASSERT_TRUE(eventually(60, [&] {
    const std::int64_t h = founder.height();
    return h >= 1 && node.height() == h;
  }));

  // A real block to tamper with, heard from the founder.
  TestPeer liar;
  json::Value heard;
  std::mutex heard_mu;
  liar.server.callbacks().on_new_block = [&](const json::Value& b, const std::string&) {
    std::lock_guard<std::mutex> lock(heard_mu);
    heard = b;
  };
  ASSERT_TRUE(liar.connect(founder.p2p));
  ASSERT_TRUE(eventually(30, [&] {
    std::lock_guard<std::mutex> lock(heard_mu);
    return heard.is_object();
  }));
  // The node may have dialled the liar first, having learnt its URL from
  // the founder's peer list; a second link is then refused.
  ASSERT_TRUE(liar.connect(node.p2p) || liar.connected() == 2);
  // Five blocks with a flipped signature byte: -20 each, banned at 0.
  {
    std::lock_guard<std::mutex> lock(heard_mu);
    json::Object& header = heard.as_object().find("header")->as_object();
    std::string sig = header.find("validator_signature")->as_string();
    sig[2] = sig[2] == 'a' ? 'b' : 'a';
    header.set("validator_signature", sig);
  }
  const int before = liar.disconnects.load();
  const std::int64_t height_before = node.height();
  for (int i = 0; i < 5; ++i) {
    liar.on_loop([&] {
      std::lock_guard<std::mutex> lock(heard_mu);
      liar.server.broadcast(net::make_new_block(liar.server.node_id(), heard));
    });
  }
  // Both nodes heard the forgeries; each bans the liar and cuts it.
  EXPECT_TRUE(eventually(20, [&] { return liar.disconnects.load() >= before + 2; }))
      << "the liar is banned and cut";
  EXPECT_TRUE(eventually(40, [&] { return node.height() > height_before; })) << "heights go on";

  // A STATUS claiming 10^12: the sync towards it stalls and only that peer
  // goes; the link to the founder stays.
  const std::string founder_id = node_id_of(founder.p2p);
  ASSERT_FALSE(founder_id.empty());
  const auto stall_began = SteadyClock::now();
  TestPeer boaster("7e57000000000002");
  ASSERT_TRUE(boaster.connect(node.p2p));
  const int boaster_before = boaster.disconnects.load();
  boaster.on_loop([&] {
    boaster.server.broadcast(net::make_status(boaster.server.node_id(), 1000000000000LL, "0x00"));
  });
  EXPECT_TRUE(eventually(120, [&] { return boaster.disconnects.load() > boaster_before; }))
      << "the stalled sync peer is cut";
  // The founder's link is the one from before the stall. (The node's
  // discovery may dial the boaster again at once: a stall bars nobody.)
  const double stall_seconds =
      std::chrono::duration<double>(SteadyClock::now() - stall_began).count();
  const std::map<std::string, double> ages = peer_link_ages(node.p2p);
  const auto kept = ages.find(founder_id);
  ASSERT_NE(kept, ages.end()) << "the founder stays";
  EXPECT_GE(kept->second, stall_seconds - 2.0) << "the founder's link survived the stall";
  const std::int64_t after_stall = founder.height();
  EXPECT_TRUE(eventually(40, [&] { return node.height() >= after_stall + 1; }));

  // 1,000 unsolicited BLOCKS: nothing is kept.
  TestPeer flooder("7e57000000000003");
  ASSERT_TRUE(flooder.connect(node.p2p));
  const long rss_before = node.proc->rss_kib();
  json::Array blocks;
  {
    std::lock_guard<std::mutex> lock(heard_mu);
    for (int i = 0; i < 50; ++i) blocks.push_back(heard);
  }
  for (int i = 0; i < 1000; ++i) {
    bool sent = false;
    for (int attempt = 0; attempt < 200 && !sent; ++attempt) {
      flooder.on_loop([&] {
        sent = flooder.server.broadcast(net::make_blocks(flooder.server.node_id(), blocks)) > 0;
      });
      if (!sent) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    if (!sent) break;  // cut off (rate limit or ban): nothing more reaches it
  }
  std::this_thread::sleep_for(std::chrono::seconds(2));
  const long rss_after = node.proc->rss_kib();
  ASSERT_GT(rss_before, 0);
  EXPECT_LT(rss_after - rss_before, 64 * 1024) << rss_before << " -> " << rss_after << " KiB";
  EXPECT_GE(node.height(), 0);

  EXPECT_EQ(node.proc->stop(SIGTERM), 0);
  EXPECT_EQ(founder.proc->stop(SIGTERM), 0);
}

}  // namespace
}  // namespace tessaron::node::testing
