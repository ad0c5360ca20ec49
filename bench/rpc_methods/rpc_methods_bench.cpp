// Method costs beside floors measured in the same run:
//  - eth_getBalance over a committed state of 10^6 accounts vs eth_chainId,
//    both through the server on one keep-alive connection, a call of each in
//    turn ("ratio" = balance calls/s over chainId calls/s for addresses
//    asked for once each, every answer a read of the committed state, goal
//    >= 0.8; "polled_ratio" the same for 1,000 addresses polled again and
//    again at one head);
//  - eth_getBlockByNumber of a 1,000-transaction block through the server vs
//    the bare store read, object form and JSON text ("ratio" = server time /
//    bare time, goal <= 1.2);
//  - eth_gasPrice on a chain of 100,000 blocks vs one of 10 ("ratio" = time
//    at 100,000 / time at 10, goal <= 1.2);
//  - tessaron_getAddressHistory with 1,000 transactions in each of the last
//    201 blocks vs the plain scan of those blocks ("speedup" = scan time /
//    method time, goal >= 10);
//  - tessaron_getTrustLeaderboard(20) at 10^6 trust profiles through the
//    server vs the bare registry call ("ratio" = server time / bare time,
//    goal <= 1.2).
// Rounds of the two sides alternate, so load on the machine hits both alike.
#include <benchmark/benchmark.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "chain/blockchain.h"
#include "chain/components.h"
#include "core/account.h"
#include "core/block.h"
#include "core/transaction.h"
#include "core/trust.h"
#include "crypto/keys.h"
#include "protocol/chain.h"
#include "protocol/config.h"
#include "rpc/server.h"
#include "rpc_methods/methods.h"
#include "storage/chain_db.h"
#include "storage/database.h"
#include "storage/state_db.h"
#include "storage/wal_checkpointer.h"
#include "utils/bytes.h"
#include "utils/clock.h"
#include "utils/config.h"
#include "utils/encoding.h"
#include "utils/json.h"
#include "utils/logging.h"
#include "wallet/tx_history.h"

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace json = tessaron::utils::json;
namespace utils = tessaron::utils;
namespace chain = tessaron::chain;
namespace core = tessaron::core;
namespace crypto = tessaron::crypto;
namespace protocol = tessaron::protocol;
namespace rpc = tessaron::rpc;
namespace rpc_methods = tessaron::rpc_methods;
namespace storage = tessaron::storage;
namespace wallet = tessaron::wallet;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

// TESSARON_BENCH_SCALE=N divides the states and chains built by N: the smoke
// run's sizes. The figures are those at 1.
std::uint32_t scale() {
  static const std::uint32_t n = [] {
    const char* v = std::getenv("TESSARON_BENCH_SCALE");
    const long parsed = v == nullptr ? 1 : std::strtol(v, nullptr, 10);
    return parsed >= 1 && parsed <= 1000000 ? static_cast<std::uint32_t>(parsed) : 1u;
  }();
  return n;
}
std::uint32_t scaled(std::uint32_t full) { return std::max<std::uint32_t>(full / scale(), 2); }

double since(Clock::time_point t0) {
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

const crypto::KeyPair& founder() {
  static const crypto::KeyPair k =
      crypto::KeyPair::from_seed(utils::as_view("tessaron-bench-founder-seed-00001"));
  return k;
}

// A local chain at genesis in a scratch folder of its own.
struct BenchChain {
  explicit BenchChain(
      std::vector<std::pair<chain::Slot, chain::ComponentFactory>> components = {}) {
    utils::package_logger().set_level(utils::LogLevel::WARNING);
    static int n = 0;
    dir = std::filesystem::temp_directory_path() /
          ("tessaron_bench_rpc_methods_" + std::to_string(::getpid()) + "_" + std::to_string(n++));
    std::filesystem::create_directories(dir);
    utils::NodeConfig config(protocol::config_defaults());
    config.network.network_type = "local";
    config.network.founder_pubkey = founder().public_key_bytes();
    chain::ChainOptions o;
    o.clock = &clock;
    o.env = &env;
    o.network_time = [this] { return clock.wall(); };
    o.components = std::move(components);
    c = std::make_unique<chain::Blockchain>((dir / "tessaron.db").string(), config, std::move(o));
    c->initialize(&founder());
  }
  ~BenchChain() {
    c.reset();
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
  rpc_methods::MethodSources sources() {
    rpc_methods::MethodSources s;
    s.chain = c.get();
    s.clock = &clock;
    return s;
  }
  // Stored rows for heights 1..count (one transaction each) and a head at
  // `count`, without executing anything: what the gas oracle reads.
  void stored_heights(std::int64_t count) {
    storage::Database& db = c->db();
    db.begin();
    for (std::int64_t h = 1; h <= count; ++h) {
      db.execute(
          "INSERT INTO blocks (height, hash, header_json, timestamp, tx_count, gas_used) "
          "VALUES (?, ?, '{}', 0, 1, 21000)",
          {h, utils::to_hex(utils::Bytes(64, static_cast<std::uint8_t>(h & 0xff))) +
                  std::to_string(h)});
    }
    db.commit();
    core::BlockHeader header = c->head()->header;
    header.set_height(count);
    c->publish_head(core::Block(std::move(header)));
  }

  std::filesystem::path dir;
  utils::ManualClock clock{protocol::GENESIS_TIMESTAMP + 100.0};
  utils::MapEnvironment env;
  std::unique_ptr<chain::Blockchain> c;
};

// The method table served on 127.0.0.1, its loop on a thread of its own.
struct Served {
  explicit Served(BenchChain& bc) : work(asio::make_work_guard(io)) {
    rpc::RPCServerOptions o;
    o.host = "127.0.0.1";
    o.port = 0;
    o.network_type = "local";  // relaxed limits: the benchmark is one address
    o.access.admin_api_key = "bench";
    rpc::ServerServices s;
    s.make_methods = [&bc](rpc::RPCAccessControl&) -> std::unique_ptr<rpc::MethodTable> {
      return rpc_methods::make_method_table(bc.sources());
    };
    s.clock = &clock;
    server = std::make_unique<rpc::RPCServer>(io, o, std::move(s));
    server->start();
    thread = std::thread([this] { io.run(); });
  }
  ~Served() {
    asio::co_spawn(io, server->stop(), asio::use_future).wait();
    work.reset();
    io.stop();
    thread.join();
  }
  // Keeps rounds under the relaxed limits (10,000 a second, 50,000 a minute).
  void next_round() { clock.advance(100.0); }

  utils::ManualClock clock;
  asio::io_context io;
  asio::executor_work_guard<asio::io_context::executor_type> work;
  std::unique_ptr<rpc::RPCServer> server;
  std::thread thread;
};

class Connection {
 public:
  explicit Connection(std::uint16_t port) : stream_(io_) {
    stream_.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
    stream_.socket().set_option(tcp::no_delay(true));
  }
  std::size_t post(const std::string& body) { return exchange(body).size(); }
  // The reply's body; throws unless it holds a result.
  std::string exchange(const std::string& body) {
    http::request<http::string_body> req{http::verb::post, "/", 11};
    req.set(http::field::host, "127.0.0.1");
    req.set(http::field::content_type, "application/json");
    req.body() = body;
    req.prepare_payload();
    http::write(stream_, req);
    http::response_parser<http::string_body> parser;
    parser.body_limit(64 * 1024 * 1024);
    http::read(stream_, buffer_, parser);
    std::string b = parser.release().body();
    if (b.find("\"result\"") == std::string::npos) throw std::runtime_error("no result: " + b);
    return b;
  }

 private:
  asio::io_context io_;
  beast::tcp_stream stream_;
  beast::flat_buffer buffer_;
};

std::string request(const std::string& method, json::Array params) {
  return json::to_json_compact(
      json::Object{
          {"jsonrpc", "2.0"}, {"id", 1}, {"method", method}, {"params", std::move(params)}},
      true);
}

utils::Bytes address_of(std::uint32_t i) {
  utils::Bytes a(20, 0x5a);
  for (int k = 0; k < 4; ++k) a[16 + k] = static_cast<std::uint8_t>(i >> (8 * (3 - k)));
  return a;
}

void BM_GetBalanceAtAMillionAccountsVsChainId(benchmark::State& state) {
  const std::uint32_t kAccounts = scaled(1000000);
  BenchChain bc;
  // As a node holds them: in its world state and saved to the database.
  for (std::uint32_t i = 0; i < kAccounts; ++i) {
    const utils::Bytes address = address_of(i);
    core::Account a(address);
    a.balance = 1000 + i;
    bc.c->state().set_account(address, std::move(a));
  }
  bc.c->state().save_to_db(bc.c->state_db());
  // The loading left a log far beyond the one a running node keeps (its
  // checkpointer starts it over at a bounded size), and every read would
  // search it: fold it in, as that node's database is between commits.
  bc.c->db().wal_checkpointer().drain();
  const storage::Rows folded = bc.c->db().execute("PRAGMA wal_checkpoint(TRUNCATE)");
  if (folded.empty() || folded[0].integer("busy") != 0) {
    state.SkipWithError("the loading's log was not folded in");
    return;
  }
  Served served(bc);
  Connection conn(served.server->port());
  // The answers are the stored balances, whichever way they are read.
  for (std::uint32_t i = 0; i <= kAccounts; i += std::max<std::uint32_t>(kAccounts / 100, 1)) {
    const std::string want = i < kAccounts ? rpc_methods::quantity(1000 + i) : "0x0";
    const json::Value reply = json::from_json(
        conn.exchange(request("eth_getBalance", json::Array{utils::bytes_to_hex(address_of(i))})));
    if (reply.find("result")->as_string() != want) {
      state.SkipWithError("a balance other than the stored one");
      return;
    }
  }
  const std::string chain_id = request("eth_chainId", json::Array{});
  // Addresses spread over the whole state, none asked for twice: each
  // answer is a read of the committed state, not of the table's per-head
  // copy.
  std::uint32_t next = 0;
  const auto fresh_calls = [&](int n) {
    std::vector<std::string> calls;
    calls.reserve(static_cast<std::size_t>(n));
    for (int i = 0; i < n; ++i, next += 7919u) {
      calls.push_back(request("eth_getBalance",
                              json::Array{utils::bytes_to_hex(address_of(next % kAccounts))}));
    }
    return calls;
  };
  // Wallets polling the same addresses within one block.
  const std::vector<std::string> polled = fresh_calls(1000);
  for (const std::string& c : polled) conn.post(c);
  constexpr int kPer = 1000;
  // One floor call, then one subject call, each timed on its own: load on
  // the machine falls on both alike.
  const auto pair = [&](const std::string& subject, double& floor_s, double& subject_s) {
    auto t0 = Clock::now();
    conn.post(chain_id);
    const auto t1 = Clock::now();
    conn.post(subject);
    subject_s += since(t1);
    floor_s += std::chrono::duration<double>(t1 - t0).count();
  };
  double id_s = 0, balance_s = 0, polled_id_s = 0, polled_s = 0;
  std::int64_t calls = 0;
  for (auto _ : state) {
    state.PauseTiming();
    const std::vector<std::string> fresh = fresh_calls(kPer);
    served.next_round();
    state.ResumeTiming();
    for (const std::string& c : fresh) pair(c, id_s, balance_s);
    served.next_round();
    for (const std::string& c : polled) pair(c, polled_id_s, polled_s);
    calls += kPer;
  }
  state.counters["balance_us"] = 1e6 * balance_s / static_cast<double>(calls);
  state.counters["chain_id_us"] = 1e6 * id_s / static_cast<double>(calls);
  // Balance calls per second over chainId calls per second (goal >= 0.8).
  state.counters["ratio"] = id_s / balance_s;
  state.counters["polled_ratio"] = polled_id_s / polled_s;
}
BENCHMARK(BM_GetBalanceAtAMillionAccountsVsChainId)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->MinTime(scale() > 1 ? 0.001 : 3.0);

void BM_BlockOfAThousandTransactionsVsBareRead(benchmark::State& state) {
  BenchChain bc;
  {
    const crypto::KeyPair sender = crypto::KeyPair::from_seed(utils::as_view(std::string(32, 's')));
    std::vector<core::Transaction> txs;
    for (int i = 0; i < 1000; ++i) {
      core::Transaction tx(core::TxType::TRANSFER, i, sender.public_key_bytes(), address_of(7), 1,
                           protocol::MIN_GAS_PRICE, 21000, {}, {}, bc.clock.wall());
      tx.sign(sender);
      txs.push_back(std::move(tx));
    }
    core::BlockHeader h = bc.c->head()->header;
    h.set_height(1);
    h.set_previous_hash(bc.c->head()->hash());
    core::Block b(std::move(h), std::move(txs));
    b.finalize(founder(), bc.c->head()->header.state_root());
    bc.c->chain_db().put_block(b);
  }
  Served served(bc);
  Connection conn(served.server->port());
  const std::string call = request("eth_getBlockByNumber", json::Array{"0x1"});
  constexpr int kPer = 20;
  double served_s = 0, bare_s = 0;
  std::size_t bytes = 0;
  for (auto _ : state) {
    served.next_round();
    auto t0 = Clock::now();
    for (int i = 0; i < kPer; ++i) {
      std::optional<core::Block> b = bc.c->chain_db().get_block_by_height(1);
      bytes += json::to_json_compact(b->to_dict(), true).size();
    }
    bare_s += since(t0);
    t0 = Clock::now();
    for (int i = 0; i < kPer; ++i) bytes += conn.post(call);
    served_s += since(t0);
  }
  benchmark::DoNotOptimize(bytes);
  state.counters["served_ms"] =
      1000.0 * served_s / (static_cast<double>(state.iterations()) * kPer);
  state.counters["bare_ms"] = 1000.0 * bare_s / (static_cast<double>(state.iterations()) * kPer);
  state.counters["ratio"] = served_s / bare_s;
}
BENCHMARK(BM_BlockOfAThousandTransactionsVsBareRead)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_GasPriceAtAHundredThousandBlocksVsTen(benchmark::State& state) {
  BenchChain long_chain;
  long_chain.stored_heights(scaled(100000));
  BenchChain short_chain;
  short_chain.stored_heights(10);
  rpc_methods::RPCMethods long_table(long_chain.sources());
  rpc_methods::RPCMethods short_table(short_chain.sources());
  const json::Value none = json::Array{};
  constexpr int kPer = 200;
  double long_s = 0, short_s = 0;
  for (auto _ : state) {
    auto t0 = Clock::now();
    for (int i = 0; i < kPer; ++i)
      benchmark::DoNotOptimize(short_table.handle("eth_gasPrice", none));
    short_s += since(t0);
    t0 = Clock::now();
    for (int i = 0; i < kPer; ++i)
      benchmark::DoNotOptimize(long_table.handle("eth_gasPrice", none));
    long_s += since(t0);
  }
  state.counters["long_us"] = 1e6 * long_s / (static_cast<double>(state.iterations()) * kPer);
  state.counters["short_us"] = 1e6 * short_s / (static_cast<double>(state.iterations()) * kPer);
  state.counters["ratio"] = long_s / short_s;
}
BENCHMARK(BM_GasPriceAtAHundredThousandBlocksVsTen)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_AddressHistoryVsPlainScan(benchmark::State& state) {
  const int kBlocks = static_cast<int>(scaled(201));
  constexpr int kPerBlock = 1000;
  BenchChain bc;
  const crypto::KeyPair watched = crypto::KeyPair::from_seed(utils::as_view(std::string(32, 'w')));
  {
    // Unsigned rows: the history reads no signature. The watched address
    // sends one transaction and receives one in each block.
    std::vector<utils::Bytes> senders;
    for (int i = 0; i < kPerBlock; ++i) {
      utils::Bytes k(32, 0x11);
      k[0] = static_cast<std::uint8_t>(i >> 8);
      k[1] = static_cast<std::uint8_t>(i);
      senders.push_back(std::move(k));
    }
    senders[100] = watched.public_key_bytes();
    for (int height = 1; height <= kBlocks; ++height) {
      std::vector<core::Transaction> txs;
      txs.reserve(kPerBlock);
      for (int i = 0; i < kPerBlock; ++i) {
        utils::Bytes to = i == 700 ? watched.address().to_bytes()
                                   : address_of(static_cast<std::uint32_t>(height * kPerBlock + i));
        txs.emplace_back(core::TxType::TRANSFER, height, senders[static_cast<std::size_t>(i)],
                         std::move(to), 1, protocol::MIN_GAS_PRICE, 21000, utils::Bytes{},
                         utils::Bytes{}, core::Timestamp(bc.clock.wall()));
      }
      core::BlockHeader h = bc.c->head()->header;
      h.set_height(height);
      h.set_previous_hash(bc.c->head()->hash());
      core::Block b(std::move(h), std::move(txs));
      b.finalize(founder(), bc.c->head()->header.state_root());
      bc.c->chain_db().put_block(b);
      bc.c->publish_head(std::move(b));
    }
  }
  rpc_methods::RPCMethods table(bc.sources());
  const std::string address = watched.address().to_hex();
  const json::Value params = json::Array{address};
  // The history as recording every transaction of the window gives it.
  const auto plain_scan = [&] {
    wallet::TxHistoryTracker tracker;
    tracker.watch_address(std::string_view(address));
    const std::int64_t head = bc.c->height();
    for (std::int64_t h = std::max<std::int64_t>(0, head - 200); h <= head; ++h) {
      const std::optional<core::Block> b = bc.c->get_block(h);
      for (const core::Transaction& tx : b->transactions) {
        tracker.record_transaction(tx, h, tx.timestamp().seconds(), "confirmed");
      }
    }
    return tracker.get_history(std::string_view(address), std::nullopt, std::nullopt, 20).size();
  };
  if (table.handle("tessaron_getAddressHistory", params).as_array().size() != plain_scan()) {
    state.SkipWithError("the method and the scan disagree");
    return;
  }
  constexpr int kPer = 20;
  double method_s = 0, scan_s = 0;
  for (auto _ : state) {
    auto t0 = Clock::now();
    benchmark::DoNotOptimize(plain_scan());
    scan_s += since(t0);
    t0 = Clock::now();
    for (int i = 0; i < kPer; ++i) {
      benchmark::DoNotOptimize(table.handle("tessaron_getAddressHistory", params));
    }
    method_s += since(t0) / kPer;
  }
  state.counters["method_ms"] = 1000.0 * method_s / static_cast<double>(state.iterations());
  state.counters["scan_ms"] = 1000.0 * scan_s / static_cast<double>(state.iterations());
  state.counters["speedup"] = scan_s / method_s;
}
BENCHMARK(BM_AddressHistoryVsPlainScan)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(3);

void BM_TrustLeaderboardAtAMillionProfilesVsBareCall(benchmark::State& state) {
  const std::uint32_t kProfiles = scaled(1000000);
  std::vector<std::pair<chain::Slot, chain::ComponentFactory>> trust_only;
  trust_only.emplace_back(chain::Slot::TrustManager, [](chain::Blockchain& c) {
    auto trust = std::make_shared<core::TrustManager>(c.clock());
    return chain::InstalledComponent::of(trust,
                                         [trust] { return json::Value(trust->get_stats()); });
  });
  BenchChain bc(std::move(trust_only));
  core::TrustManager& trust = *bc.c->component<core::TrustManager>();
  const double day = protocol::GENESIS_TIMESTAMP;
  for (std::uint32_t i = 0; i < kProfiles; ++i) {
    const crypto::Address a = *crypto::Address::from_bytes(address_of(i));
    // Scores spread over a few values, so the top 20 is a real selection.
    for (std::uint32_t k = 0; k <= i % 5; ++k) trust.on_block_mined(a, day + 3600.0 * k);
  }
  Served served(bc);
  Connection conn(served.server->port());
  const std::string call = request("tessaron_getTrustLeaderboard", json::Array{20});
  constexpr int kPer = 10;
  double served_s = 0, bare_s = 0;
  std::size_t sink = 0;
  for (auto _ : state) {
    served.next_round();
    auto t0 = Clock::now();
    for (int i = 0; i < kPer; ++i) sink += trust.get_leaderboard(20).size();
    bare_s += since(t0);
    t0 = Clock::now();
    for (int i = 0; i < kPer; ++i) sink += conn.post(call);
    served_s += since(t0);
  }
  benchmark::DoNotOptimize(sink);
  state.counters["served_ms"] =
      1000.0 * served_s / (static_cast<double>(state.iterations()) * kPer);
  state.counters["bare_ms"] = 1000.0 * bare_s / (static_cast<double>(state.iterations()) * kPer);
  state.counters["ratio"] = served_s / bare_s;
}
BENCHMARK(BM_TrustLeaderboardAtAMillionProfilesVsBareCall)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace
