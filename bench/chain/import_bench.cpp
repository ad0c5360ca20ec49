// Block import and production beside floors measured in the same loop, so
// machine load falls on both alike:
//  - a block of 1,000 transfers over 100,000 accounts through the import's
//    checks, execution and state root with 8 verify workers, against 8 x a
//    bare single-core verify (one core's 1,000 libsodium verifies over 8):
//    goal "speed" (floor / subject) >= 0.5 (the /6 run: 6 workers against
//    6 x bare, for a machine with only 6 cores free);
//  - its commit (block and transaction rows, undo record, state rows in one
//    transaction; the head's one statistics row aside) against bare prepared
//    statements writing the same rows: goal "ratio" <= 1.3;
//  - 10,000 pending in a mempool: the node's production pass (the pool's
//    selection, then create_block over it), and create_block over all,
//    against the AI gate alone scoring the same candidates: goal "ratio"
//    <= 1.3 and "ms" under 1,000.
// TESSARON_BENCH_ACCOUNTS, TESSARON_BENCH_TRANSFERS and TESSARON_BENCH_PENDING
// set the sizes (real runs: 100,000, 1,000 and 10,000; the smoke run uses
// small ones).
#include <benchmark/benchmark.h>
#include <sodium.h>
#include <sqlite3.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "ai/mev.h"
#include "ai/validation_gate.h"
#include "chain/block_undo.h"
#include "chain/blockchain.h"
#include "chain/worker_pool.h"
#include "core/account.h"
#include "crypto/address.h"
#include "crypto/hash.h"
#include "crypto/keys.h"
#include "mempool/mempool.h"
#include "protocol/amounts.h"
#include "protocol/genesis.h"
#include "storage/chain_db.h"
#include "storage/database.h"
#include "storage/row_json.h"
#include "storage/state_db.h"
#include "storage/wal_checkpointer.h"
#include "utils/clock.h"
#include "utils/config.h"
#include "utils/logging.h"

namespace {

using namespace tessaron;
using utils::BigInt;
using utils::Bytes;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kWorkers = 8;

std::int64_t env_size(const char* name, std::int64_t fallback) {
  const char* v = std::getenv(name);
  return v ? std::max<std::int64_t>(1, std::atoll(v)) : fallback;
}
std::int64_t accounts() { return env_size("TESSARON_BENCH_ACCOUNTS", 100000); }
std::int64_t transfers() { return env_size("TESSARON_BENCH_TRANSFERS", 1000); }
std::int64_t pending_count() {
  return std::max(transfers(), env_size("TESSARON_BENCH_PENDING", 10000));
}

double seconds(Clock::time_point a, Clock::time_point b) {
  return std::chrono::duration<double>(b - a).count();
}

// Every thread's CPU time so far, waits that spin included.
double process_cpu_seconds() {
  timespec t{};
  ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

// Removed with everything in it at exit.
struct ScratchDir {
  std::filesystem::path path = std::filesystem::temp_directory_path() /
                               ("tessaron-import-bench-" + std::to_string(::getpid()));
  ScratchDir() { std::filesystem::create_directories(path); }
  ~ScratchDir() {
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
  }
};

const utils::MapEnvironment& env() {
  static const utils::MapEnvironment e{};
  return e;
}

// Spread over the trie as addresses made from keys are: numbered ones would
// all share one deep path and leave the trie's top nearly empty.
Bytes filler_address(std::int64_t i) {
  Bytes n(8, 0);
  for (int b = 0; b < 8; ++b) n[b] = static_cast<std::uint8_t>(i >> (8 * (7 - b)));
  Bytes a = crypto::sha256(n);
  a.resize(20);
  return a;
}

crypto::KeyPair sender_key(std::int64_t i) {
  Bytes seed(32, 0x33);
  for (int b = 0; b < 8; ++b) seed[b] = static_cast<std::uint8_t>(i >> (8 * b));
  return crypto::KeyPair::from_bytes(seed);
}

// A chain holding `accounts()` funded accounts and `senders` rich senders,
// committed, at the genesis head.
struct Node {
  utils::ManualClock clock{protocol::GENESIS_TIMESTAMP + 12.5};
  std::unique_ptr<chain::Blockchain> chain;

  Node(const std::filesystem::path& file, const crypto::KeyPair& founder,
       const std::vector<crypto::KeyPair>& senders, std::size_t workers = kWorkers) {
    chain::ChainOptions o;
    o.env = &env();
    o.clock = &clock;
    o.network_time = [] { return 4.0e9; };
    o.verify_workers = workers;
    chain = std::make_unique<chain::Blockchain>(file, std::nullopt, std::move(o));
    chain->initialize(&founder);
    core::StateManager& s = chain->state();
    for (std::int64_t i = 0; i < accounts(); ++i) s.add_balance(filler_address(i), 1000 + i);
    for (const crypto::KeyPair& k : senders) s.add_balance(k.address(), 1000 * protocol::BASE_UNIT);
    (void)s.compute_state_root();
    storage::WriteTransaction txn(chain->db());
    s.write_changes(chain->state_db());
    txn.commit();
    s.changes_saved(chain->state_db());
  }
};

struct World {
  ScratchDir dir;
  crypto::KeyPair founder = crypto::KeyPair::from_bytes(Bytes(32, 0x46));
  std::vector<crypto::KeyPair> senders;
  std::vector<core::Transaction> candidates;  // one transfer per sender
  std::unique_ptr<Node> node;
  core::Block block;  // the first 1,000 candidates, made by the node

  World() {
    utils::get_logger("chain").set_level(utils::LogLevel::ERROR);
    const std::int64_t n = pending_count();
    for (std::int64_t i = 0; i < n; ++i) senders.push_back(sender_key(i));
    node = std::make_unique<Node>(dir.path / "import.db", founder, senders);
    for (std::int64_t i = 0; i < n; ++i) {
      core::Transaction tx(core::TxType::TRANSFER, 0, senders[i].public_key_bytes(),
                           filler_address((i * 104729) % accounts()), BigInt(1000 + i),
                           protocol::MIN_GAS_PRICE, 21000, {}, {},
                           node->clock.wall() - 1.0 + 0.00001 * static_cast<double>(i));
      tx.sign(senders[i]);
      candidates.push_back(std::move(tx));
    }
    std::vector<core::Transaction> first(candidates.begin(), candidates.begin() + transfers());
    block = node->chain->create_block(first, founder);
    node->chain->signature_cache().clear();
  }
};

World& world() {
  static World w;
  return w;
}

// A copy as a peer's block arrives: no hash or address memo yet.
core::Block fresh_copy(const core::Block& b) {
  core::Block copy = b;
  for (auto& tx : copy.transactions) tx.set_chain_id(tx.chain_id());
  copy.header.set_chain_id(copy.header.chain_id());
  return copy;
}

const std::vector<Bytes>& signed_messages(const core::Block& block) {
  static std::vector<Bytes> messages;
  if (messages.empty()) {
    for (const auto& tx : block.transactions) messages.push_back(tx.signing_data());
  }
  return messages;
}

bool bare_verify(const core::Block& block, std::size_t i) {
  const auto& tx = block.transactions[i];
  const Bytes& m = signed_messages(block)[i];
  return crypto_sign_verify_detached(tx.signature().data(), m.data(), m.size(),
                                     tx.sender().data()) == 0;
}

// One core verifying every transfer's signature with libsodium.
double bare_single_core(const core::Block& block) {
  (void)signed_messages(block);
  const auto t0 = Clock::now();
  int ok = 0;
  for (std::size_t i = 1; i < block.transactions.size(); ++i) ok += bare_verify(block, i);
  benchmark::DoNotOptimize(ok);
  return seconds(t0, Clock::now());
}

// The same verifies shared by `workers` threads: where it stays above the
// single core's over `workers`, the machine's cores do not scale (shared
// cores, other load) and the goal's floor is out of reach for anyone.
double bare_on_threads(const core::Block& block, chain::WorkerPool& pool) {
  (void)signed_messages(block);
  std::atomic<int> ok{0};
  const auto t0 = Clock::now();
  pool.run(
      block.transactions.size() - 1,
      [&](std::size_t i) { ok.fetch_add(bare_verify(block, i + 1), std::memory_order_relaxed); },
      chain::WorkerPool::Caller::Joins);
  benchmark::DoNotOptimize(ok.load());
  return seconds(t0, Clock::now());
}

// Executes the block on the node's state under an open snapshot; answers the
// root.
Bytes execute(chain::Blockchain& c, const core::Block& b) {
  chain::BlockEnvironment e;
  e.height = b.height();
  e.block_hash = *crypto::Hash::from_bytes(b.hash());
  e.validator = crypto::address_from_pubkey(b.header.validator_pubkey());
  e.timestamp = b.header.timestamp();
  {
    chain::BlockExecution run = c.executor().begin_block(std::move(e));
    for (const auto& tx : b.transactions) run.execute(tx);
    run.finish();
  }
  return c.state().compute_state_root();
}

// The chain importing with `workers` verifiers: the world's own for 8, else
// a node of its own with the same state (and so the same genesis).
chain::Blockchain& importer(std::size_t workers) {
  World& w = world();
  if (workers == kWorkers) return *w.node->chain;
  static std::map<std::size_t, std::unique_ptr<Node>> others;
  std::unique_ptr<Node>& n = others[workers];
  if (!n) {
    n = std::make_unique<Node>(w.dir.path / ("import-" + std::to_string(workers) + ".db"),
                               w.founder, w.senders, workers);
  }
  return *n->chain;
}

void BM_ChecksThroughRootVsBareVerifies(benchmark::State& st) {
  World& w = world();
  const auto workers = static_cast<std::size_t>(st.range(0));
  chain::Blockchain& c = importer(workers);
  const std::shared_ptr<const core::Block> parent = c.head();
  // The caller joins and the workers are spread, as the chain's.
  chain::WorkerPool bare_pool(workers - 1, chain::WorkerPool::Placement::Spread);
  double subject = 0, floor = 0, serial_root = 0, threads = 0, cpu = 0, bare_cpu = 0;
  for (auto _ : st) {
    floor += bare_single_core(w.block) / static_cast<double>(workers);
    const double b0 = process_cpu_seconds();
    threads += bare_on_threads(w.block, bare_pool);
    bare_cpu += process_cpu_seconds() - b0;
    c.signature_cache().clear();  // a peer's block: nothing verified yet
    core::Block b = fresh_copy(w.block);
    const std::int64_t snap = c.state().snapshot();
    chain::Blockchain::ExecutedBlock done;
    const double c0 = process_cpu_seconds();
    const auto t0 = Clock::now();
    const chain::Blockchain::CheckedAndExecuted r = c.check_and_execute(b, parent.get(), done);
    const auto t1 = Clock::now();
    cpu += process_cpu_seconds() - c0;
    c.state().revert(snap);
    // The undo's root on this thread alone: what a like change costs serially.
    const core::TrieTaskRunner pooled = c.state().hash_runner();
    c.state().set_hash_runner({});
    const auto t2 = Clock::now();
    (void)c.state().compute_state_root();
    serial_root += seconds(t2, Clock::now());
    c.state().set_hash_runner(pooled);
    if (!r.checks || !r.refused.empty()) {
      st.SkipWithError(!r.checks ? r.checks.error.c_str() : r.refused.c_str());
      break;
    }
    subject += seconds(t0, t1);
  }
  const auto per_block_ms = [&](double s) {
    return s * 1e3 / static_cast<double>(std::max<benchmark::IterationCount>(st.iterations(), 1));
  };
  st.counters["speed"] = floor / subject;  // goal >= 0.5
  st.counters["ms"] = per_block_ms(subject);
  st.counters["serial_root_ms"] = per_block_ms(serial_root);
  st.counters["floor_ms"] = per_block_ms(floor);
  st.counters["bare_threads_ms"] = per_block_ms(threads);  // the machine's own parallel floor
  // How many cores the import and the bare verifies had on average (CPU time
  // over wall time, spinning waits included): below the workers, the machine
  // left some aside.
  st.counters["cores"] = cpu / subject;
  st.counters["bare_cores"] = bare_cpu / threads;
  st.counters["transactions"] = static_cast<double>(w.block.transactions.size());
}
BENCHMARK(BM_ChecksThroughRootVsBareVerifies)
    ->Arg(kWorkers)
    ->Arg(6)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// Prepared once on the node's connection.
struct Statement {
  sqlite3_stmt* s = nullptr;
  Statement(sqlite3* db, const char* sql) {
    if (sqlite3_prepare_v2(db, sql, -1, &s, nullptr) != SQLITE_OK) std::abort();
  }
  ~Statement() { sqlite3_finalize(s); }
  void text(int i, const std::string& v) {
    sqlite3_bind_text(s, i, v.data(), static_cast<int>(v.size()), SQLITE_STATIC);
  }
  void run() {
    if (sqlite3_step(s) != SQLITE_DONE) std::abort();
    sqlite3_reset(s);
  }
};

// The rows the block's commit writes, as bound values.
struct Rows {
  struct Tx {
    std::string hash, json, sender, sender_address, recipient, value;
    std::int64_t index, type, status;
    double score, timestamp;
  };
  struct Account {
    std::string address, balance, code_hash, storage_root, staked, delegated, json;
    std::int64_t nonce, validator, nvn, quarantine;
    double reputation;
  };
  std::string block_hash, header_json;
  std::vector<Tx> txs;
  std::vector<Account> after, before;  // before: absent rows are deleted
  std::vector<std::string> absent_before;
  Bytes undo;
};

Rows::Account account_row(const core::Account& a) {
  return {utils::to_hex(a.address),
          utils::to_string(a.balance),
          utils::to_hex(a.code_hash),
          utils::to_hex(a.storage_root),
          utils::to_string(a.staked_amount),
          utils::to_hex(a.delegated_to),
          storage::row_json(a.to_dict()),
          a.nonce,
          a.is_validator ? 1 : 0,
          a.is_nvn ? 1 : 0,
          a.quarantine_count,
          a.ai_reputation};
}

constexpr const char* kPutAccount =
    "INSERT INTO accounts (address, nonce, balance, code_hash, storage_root, staked_amount, "
    "delegated_to, is_validator, is_nvn, ai_reputation, quarantine_count, account_json) VALUES "
    "(?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?) ON CONFLICT(address) DO UPDATE SET nonce = "
    "excluded.nonce, balance = excluded.balance, code_hash = excluded.code_hash, storage_root = "
    "excluded.storage_root, staked_amount = excluded.staked_amount, delegated_to = "
    "excluded.delegated_to, is_validator = excluded.is_validator, is_nvn = excluded.is_nvn, "
    "ai_reputation = excluded.ai_reputation, quarantine_count = excluded.quarantine_count, "
    "account_json = excluded.account_json";

void put_accounts(Statement& put, const std::vector<Rows::Account>& rows) {
  for (const Rows::Account& a : rows) {
    put.text(1, a.address);
    sqlite3_bind_int64(put.s, 2, a.nonce);
    put.text(3, a.balance);
    put.text(4, a.code_hash);
    put.text(5, a.storage_root);
    put.text(6, a.staked);
    put.text(7, a.delegated);
    sqlite3_bind_int64(put.s, 8, a.validator);
    sqlite3_bind_int64(put.s, 9, a.nvn);
    sqlite3_bind_double(put.s, 10, a.reputation);
    sqlite3_bind_int64(put.s, 11, a.quarantine);
    put.text(12, a.json);
    put.run();
  }
}

void exec(sqlite3* db, const char* sql) {
  if (sqlite3_exec(db, sql, nullptr, nullptr, nullptr) != SQLITE_OK) std::abort();
}

void BM_CommitVsBarePreparedStatements(benchmark::State& st) {
  World& w = world();
  chain::Blockchain& c = *w.node->chain;
  core::StateManager& s = c.state();
  const core::Block& b = w.block;
  const std::int64_t h = b.height();

  // The rows, as the block's commit would write them.
  Rows rows;
  rows.block_hash = utils::to_hex(b.hash());
  rows.header_json = storage::row_json(b.header.to_dict());
  for (std::size_t i = 0; i < b.transactions.size(); ++i) {
    const core::Transaction& tx = b.transactions[i];
    rows.txs.push_back(
        {utils::to_hex(tx.tx_hash()), storage::row_json(tx.to_dict()), utils::to_hex(tx.sender()),
         tx.sender().empty() ? std::string() : utils::to_hex(tx.sender_address().view()),
         utils::to_hex(tx.recipient()), utils::to_string(tx.value()), static_cast<std::int64_t>(i),
         static_cast<std::int64_t>(tx.tx_type()), static_cast<std::int64_t>(tx.status()),
         tx.ai_score(), tx.timestamp().seconds()});
  }
  {
    const std::int64_t snap = s.snapshot();
    execute(c, b);
    core::StateUndo undo = s.changes_since(snap);
    rows.undo = chain::encode_undo(undo);
    for (const auto& [address, old] : undo.accounts) {
      rows.after.push_back(account_row(s.get_account(address)));
      if (old) {
        rows.before.push_back(account_row(*old));
      } else {
        rows.absent_before.push_back(utils::to_hex(address));
      }
    }
    s.revert(snap);
    (void)s.compute_state_root();
  }

  // The chain's own connection, so both arms write through the same page
  // cache and log as an importing node's one writer does.
  sqlite3* raw = c.db().connection().handle();
  storage::WalCheckpointer& checkpointer = c.db().wal_checkpointer();
  double subject = 0, floor = 0;
  {
    Statement put_block(raw,
                        "INSERT INTO blocks (height, hash, header_json, timestamp, tx_count, "
                        "gas_used) VALUES (?, ?, ?, ?, ?, ?)");
    Statement put_tx(raw,
                     "INSERT INTO transactions (tx_hash, block_hash, block_height, tx_index, "
                     "tx_json, sender, sender_address, recipient, value, tx_type, ai_score, "
                     "status, timestamp) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)");
    Statement put_account(raw, kPutAccount);
    Statement put_undo(raw, "INSERT INTO block_undo (height, block_hash, undo) VALUES (?, ?, ?)");
    Statement drop_account(raw, "DELETE FROM accounts WHERE address = ?");
    auto drop_block = [&] {
      exec(raw, "BEGIN");
      exec(raw, ("DELETE FROM blocks WHERE height = " + std::to_string(h)).c_str());
      exec(raw, ("DELETE FROM transactions WHERE block_hash = '" + rows.block_hash + "'").c_str());
      exec(raw, ("DELETE FROM block_undo WHERE height = " + std::to_string(h)).c_str());
      put_accounts(put_account, rows.before);
      for (const std::string& a : rows.absent_before) {
        drop_account.text(1, a);
        drop_account.run();
      }
      exec(raw, "COMMIT");
    };

    for (auto _ : st) {
      // The subject: what the import's commit runs, after executing (not timed).
      const std::int64_t snap = s.snapshot();
      execute(c, b);
      const core::StateUndo undo = s.changes_since(snap);
      // Neither arm waits for, or runs beside, the copying back of the log
      // the other arms' commits wrote.
      checkpointer.drain();
      const auto t0 = Clock::now();
      {
        storage::WriteTransaction txn(c.db());
        c.chain_db().put_block(b, false);
        c.undo_store().put(h, b.hash(), undo, c.fork_manager().max_fork_depth());
        s.write_changes(c.state_db());
        txn.commit();
      }
      s.changes_saved(c.state_db());
      const auto t1 = Clock::now();
      s.revert(snap);
      (void)s.compute_state_root();
      drop_block();

      // The floor: the same rows through bare prepared statements.
      checkpointer.drain();
      const auto t2 = Clock::now();
      exec(raw, "BEGIN");
      sqlite3_bind_int64(put_block.s, 1, h);
      put_block.text(2, rows.block_hash);
      put_block.text(3, rows.header_json);
      sqlite3_bind_double(put_block.s, 4, b.header.timestamp().seconds());
      sqlite3_bind_int64(put_block.s, 5, static_cast<std::int64_t>(b.tx_count()));
      sqlite3_bind_int64(put_block.s, 6, b.header.gas_used());
      put_block.run();
      for (const Rows::Tx& t : rows.txs) {
        put_tx.text(1, t.hash);
        put_tx.text(2, rows.block_hash);
        sqlite3_bind_int64(put_tx.s, 3, h);
        sqlite3_bind_int64(put_tx.s, 4, t.index);
        put_tx.text(5, t.json);
        put_tx.text(6, t.sender);
        put_tx.text(7, t.sender_address);
        put_tx.text(8, t.recipient);
        put_tx.text(9, t.value);
        sqlite3_bind_int64(put_tx.s, 10, t.type);
        sqlite3_bind_double(put_tx.s, 11, t.score);
        sqlite3_bind_int64(put_tx.s, 12, t.status);
        sqlite3_bind_double(put_tx.s, 13, t.timestamp);
        put_tx.run();
      }
      put_accounts(put_account, rows.after);
      sqlite3_bind_int64(put_undo.s, 1, h);
      put_undo.text(2, rows.block_hash);
      sqlite3_bind_blob(put_undo.s, 3, rows.undo.data(), static_cast<int>(rows.undo.size()),
                        SQLITE_STATIC);
      put_undo.run();
      exec(raw, "COMMIT");
      const auto t3 = Clock::now();
      drop_block();

      subject += seconds(t0, t1);
      floor += seconds(t2, t3);
    }
  }
  st.counters["ratio"] = subject / floor;  // goal <= 1.3
  st.counters["ms"] = subject * 1e3 / static_cast<double>(st.iterations());
  st.counters["bare_ms"] = floor * 1e3 / static_cast<double>(st.iterations());
}
BENCHMARK(BM_CommitVsBarePreparedStatements)->Unit(benchmark::kMillisecond)->UseRealTime();

// Production over the pending candidates. Each arm has a chain of its own
// with the same state, and each gate has scored the same admissions, as the
// gate keeps what it scored; the floor's chain lends only its gate.
void production(benchmark::State& st, bool select) {
  World& w = world();
  static const std::unique_ptr<Node> subject_node =
      std::make_unique<Node>(w.dir.path / "produce.db", w.founder, w.senders);
  static const std::unique_ptr<Node> floor_node =
      std::make_unique<Node>(w.dir.path / "gate.db", w.founder, w.senders);
  chain::Blockchain& c = *subject_node->chain;
  const core::StateManager& floor_state = floor_node->chain->state();
  ai::AIValidationGate& gate = floor_node->chain->ai_gate();
  // The pending pool as a node holds it: admitted through the chain's gate,
  // every signature verified into the chain's cache on the way.
  static const std::unique_ptr<mempool::Mempool> pool = [&] {
    auto p = std::make_unique<mempool::Mempool>();
    p->set_ai_gate(&c.ai_gate());
    p->set_quarantine_pool(&c.quarantine_pool());
    p->set_head_height([&c] { return c.height(); });
    for (const core::Transaction& tx : w.candidates) {
      c.signature_cache().verify(tx);
      const auto held = static_cast<std::int64_t>(p->size());
      p->add(tx);
      (void)gate.validate_transaction(tx, nullptr, {}, held);  // as the pool asked
    }
    return p;
  }();
  double subject = 0, floor = 0, selection = 0;
  std::size_t packed = 0;
  for (auto _ : st) {
    std::vector<core::Transaction> pending =
        select ? std::vector<core::Transaction>{} : w.candidates;
    const auto t0 = Clock::now();
    // The node's production pass: the pool's selection, then the block.
    std::vector<core::Transaction> candidates =
        select ? pool->get_pending_transactions() : std::move(pending);
    const auto ts = Clock::now();
    selection += seconds(t0, ts);
    const core::Block b = c.create_block(candidates, w.founder);
    const auto t1 = Clock::now();
    // The floor: the gate scoring the same candidates in order over one view.
    const std::vector<core::Transaction> view(candidates.begin(), candidates.end());
    const auto t2 = Clock::now();
    const ai::PendingIndex index(view);
    for (const core::Transaction& tx : view) {
      benchmark::DoNotOptimize(
          gate.validate_indexed(tx, floor_state.find_account(tx.sender_address()), index,
                                static_cast<std::int64_t>(view.size())));
    }
    const auto t3 = Clock::now();
    subject += seconds(t0, t1);
    floor += seconds(t2, t3);
    packed = b.transactions.size();
  }
  st.counters["ratio"] = subject / floor;                                    // goal <= 1.3
  st.counters["ms"] = subject * 1e3 / static_cast<double>(st.iterations());  // goal < 1000
  st.counters["gate_ms"] = floor * 1e3 / static_cast<double>(st.iterations());
  st.counters["packed"] = static_cast<double>(packed);
  st.counters["selection_ms"] = selection * 1e3 / static_cast<double>(st.iterations());
}

void BM_SelectionAndCreateBlockVsGate(benchmark::State& st) { production(st, true); }
BENCHMARK(BM_SelectionAndCreateBlockVsGate)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_CreateBlockOverAllVsGate(benchmark::State& st) { production(st, false); }
BENCHMARK(BM_CreateBlockOverAllVsGate)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
