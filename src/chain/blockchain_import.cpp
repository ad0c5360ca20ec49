// Block import and production of the chain object.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <exception>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <stdexcept>
#include <system_error>
#include <thread>
#include <unordered_set>
#include <utility>

#include "ai/ai_ranks.h"
#include "ai/immune_system.h"
#include "ai/mev.h"
#include "ai/model_governance.h"
#include "ai/quarantine.h"
#include "ai/trainer.h"
#include "ai/validation_gate.h"
#include "chain/blockchain.h"
#include "chain/treasury.h"
#include "consensus/slot_clock.h"
#include "core/block_roots.h"
#include "core/genesis.h"
#include "crypto/address.h"
#include "crypto/address_hash.h"
#include "protocol/chain.h"
#include "protocol/consensus.h"
#include "protocol/genesis.h"
#include "storage/chain_db.h"
#include "storage/checkpoints.h"
#include "storage/database.h"
#include "storage/state_db.h"
#include "utils/logging.h"

namespace tessaron::chain {

namespace json = utils::json;
using core::Block;
using core::Transaction;
using core::TxType;
using utils::BigInt;
using utils::Bytes;
using utils::ByteView;

namespace {

utils::Logger& log() { return utils::get_logger("tessaron.chain"); }

// Production's per-transaction work below this many goes on this thread:
// waking the pool costs more.
constexpr std::size_t kPooled = 64;
// Production reads the state before the block in chunks of this many
// survivors: small, so the gate seldom waits for the one it needs.
constexpr std::size_t kBeforeChunk = 8;
// An import's writes are hashed ahead in subtrees this many nibbles down.
constexpr std::size_t kAheadDepth = 2;

std::string hex_prefix(ByteView b, std::size_t digits) {
  return utils::to_hex(b).substr(0, digits);
}

std::string fixed(double v, int decimals) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.*f", decimals, v);
  return buf;
}

Bytes address_of_key(ByteView pubkey) {
  if (pubkey.size() != 32) return {};
  return crypto::address_from_pubkey(pubkey).to_bytes();
}

std::vector<const Transaction*> transfers_of(const Block& block) {
  std::vector<const Transaction*> t;
  for (const Transaction& tx : block.transactions) {
    if (tx.tx_type() == TxType::TRANSFER) t.push_back(&tx);
  }
  return t;
}

}  // namespace

std::int64_t Blockchain::slot_at_time(double timestamp) const {
  return consensus::SlotClock(protocol::GENESIS_TIMESTAMP, *clock_).slot_at_time(timestamp);
}

std::int64_t Blockchain::next_gas_limit(const Block* parent) {
  std::int64_t limit = parent && parent->header.gas_limit() > 0 ? parent->header.gas_limit()
                                                                : protocol::BLOCK_GAS_LIMIT;
  const std::int64_t used = parent ? parent->header.gas_used() : 0;
  const std::int64_t delta = limit / protocol::GAS_LIMIT_ADJUSTMENT_FACTOR;
  // 2 x used > limit is the utilisation test above one half, without a
  // rounding question.
  if (limit > 0 && used > 0) limit = used > limit - used ? limit + delta : limit - delta;
  return std::clamp(limit, protocol::MIN_BLOCK_GAS_LIMIT, protocol::MAX_BLOCK_GAS_LIMIT);
}

BlockEnvironment Blockchain::environment_for(const Block& block, Bytes validator) const {
  BlockEnvironment env;
  env.height = block.height();
  env.validator = crypto::Address::from_bytes(validator);
  env.timestamp = block.header.timestamp();
  if (consensus_) {
    try {
      for (const Bytes& a : consensus_->nvn_addresses()) {
        if (auto fixed = crypto::Address::from_bytes(a)) env.nvn_addresses.push_back(*fixed);
      }
    } catch (const std::exception& e) {
      log().debug(std::string("NVN address collection: ") + e.what());
      env.nvn_addresses.clear();
    }
  }
  return env;
}

ValidationResult Blockchain::check_block_alone(const Block& block,
                                               const utils::Bytes* ai_score_root) const {
  const core::BlockHeader& h = block.header;
  if (h.height() > 0) {
    const std::int64_t expected = slot_at_time(h.timestamp().seconds());
    if (h.slot() != expected) {
      return ValidationResult::fail("Slot " + std::to_string(h.slot()) +
                                    " does not match block time (expected " +
                                    std::to_string(expected) + ")");
    }
    if (h.epoch() != h.slot() / protocol::SLOTS_PER_EPOCH) {
      return ValidationResult::fail("Epoch " + std::to_string(h.epoch()) + " does not match slot " +
                                    std::to_string(h.slot()));
    }
    if (h.state_root().size() != 64) return ValidationResult::fail("Missing state root");
  }
  try {
    if (ai_score_root != nullptr ? *ai_score_root != h.ai_score_root()
                                 : block.compute_ai_score_root() != h.ai_score_root()) {
      return ValidationResult::fail("AI score root mismatch");
    }
  } catch (const std::invalid_argument&) {
    return ValidationResult::fail("AI score root mismatch");
  }
  return ValidationResult::ok();
}

ValidationResult Blockchain::check_proposer(const Block& block, bool elect) const {
  const core::BlockHeader& h = block.header;
  if (!consensus_ || h.height() <= 0) return ValidationResult::ok();
  if (h.validator_pubkey().size() != 32) return ValidationResult::fail("Missing proposer key");
  if (elect) {
    const_cast<Blockchain*>(this)->ensure_epoch_election(h.slot());
  } else if (!consensus_->has_election(h.slot() / protocol::SLOTS_PER_EPOCH)) {
    return ValidationResult::ok();
  }
  if (!consensus_->validate_block_proposer(h.slot(), h.validator_pubkey())) {
    return ValidationResult::fail("Proposer " +
                                  hex_prefix(address_of_key(h.validator_pubkey()), 16) +
                                  "... is not assigned for slot " + std::to_string(h.slot()));
  }
  return ValidationResult::ok();
}

// The calling thread takes tasks beside the pool's (WorkerPool::Caller::Joins),
// so the pool has one thread fewer than the verifiers asked for. Its loops
// are short bursts: each worker keeps a CPU of its own where there are
// enough, or a packing scheduler halves them.
WorkerPool& Blockchain::verify_pool() const {
  if (!verify_pool_) {
    std::size_t n = options_.verify_workers;
    if (n == 0) n = std::clamp<std::size_t>(std::thread::hardware_concurrency(), 1, 8);
    verify_pool_ = std::make_unique<WorkerPool>(std::max<std::size_t>(n, 2) - 1,
                                                WorkerPool::Placement::Spread);
  }
  return *verify_pool_;
}

// Called by the one writer only, like the verifies. Without threads the
// tasks run here: the root is the same.
core::TrieTaskRunner Blockchain::hash_runner() const {
  return [this](std::size_t count, const std::function<void(std::size_t)>& task) {
    WorkerPool* pool = nullptr;
    try {
      pool = &verify_pool();
    } catch (const std::system_error&) {
    }
    if (pool != nullptr) {
      pool->run(count, task, WorkerPool::Caller::Joins);
    } else {
      for (std::size_t i = 0; i < count; ++i) task(i);
    }
  };
}

// Whether a block's header is signed by the key its slot is known to be
// assigned to: only then are its transactions' signatures verified before
// its other rules ran, so nobody else can make this node verify a block's
// worth of them. Reads no more than check_proposer without an election.
bool Blockchain::signed_by_assigned_proposer(const Block& block) const {
  const core::BlockHeader& h = block.header;
  if (h.height() <= 0) return false;
  try {
    if (consensus_ && (h.validator_pubkey().size() != 32 ||
                       !consensus_->has_election(h.slot() / protocol::SLOTS_PER_EPOCH) ||
                       !consensus_->validate_block_proposer(h.slot(), h.validator_pubkey()))) {
      return false;
    }
    return signature_cache_.verify(h);
  } catch (const std::exception&) {
    return false;
  }
}

ValidationResult Blockchain::check_header_rules(const Block& block, const Block* parent,
                                                const core::StateManager& state,
                                                const core::BlockRoots* roots) const {
  const std::optional<Bytes> tx_root = roots ? roots->transactions_root() : std::nullopt;
  if (ValidationResult r =
          block_validator_->validate_header(block, parent, state, tx_root ? &*tx_root : nullptr);
      !r) {
    return r;
  }
  const core::BlockHeader& h = block.header;
  if (h.height() > 0 && parent && parent->height() > 0 && h.slot() <= parent->header.slot()) {
    return ValidationResult::fail("Slot " + std::to_string(h.slot()) + " not after parent slot " +
                                  std::to_string(parent->header.slot()));
  }
  const std::optional<Bytes> ai_root = roots ? roots->ai_score_root() : std::nullopt;
  if (ValidationResult r = check_block_alone(block, ai_root ? &*ai_root : nullptr); !r) return r;
  return check_proposer(block, true);
}

ValidationResult Blockchain::check_block(const Block& block, const Block* parent,
                                         const core::StateManager& state) const {
  if (ValidationResult r = block_validator_->check_timestamp(block, parent); !r) return r;
  // Every transaction is hashed on the pool, its piece of both roots with it,
  // and from a block of the slot's proposer its signature verified into the
  // cache and its own rules checked against the state before the block in
  // the same loop; other blocks' signatures and rules wait for the header
  // rules. The block's rules then read those answers in block order, so the
  // first failure is the serial one. A verdict that could not be made is
  // made there.
  const std::size_t n = block.transactions.size();
  if (n < 8) {
    if (ValidationResult r = check_header_rules(block, parent, state, nullptr); !r) return r;
    return block_validator_->validate_transactions(block, state);
  }
  const bool verified = signed_by_assigned_proposer(block);
  core::BlockRoots roots(block);
  std::vector<std::optional<ValidationResult>> verdicts(n);
  verify_pool().run(
      n,
      [&](std::size_t i) {
        roots.hash(i);
        if (verified) verdicts[i] = verify_and_check(block.transactions[i], state, block.height());
      },
      WorkerPool::Caller::Joins);
  if (!verified) return check_block_hashed(block, parent, state, roots);
  if (ValidationResult r = check_header_rules(block, parent, state, &roots); !r) return r;
  return block_validator_->validate_transactions(block, state, verdicts);
}

ValidationResult Blockchain::check_block_hashed(const Block& block, const Block* parent,
                                                const core::StateManager& state,
                                                const core::BlockRoots& roots) const {
  if (ValidationResult r = check_header_rules(block, parent, state, &roots); !r) return r;
  std::vector<std::optional<ValidationResult>> verdicts(block.transactions.size());
  verify_pool().run(
      verdicts.size(),
      [&](std::size_t i) {
        verdicts[i] = verify_and_check(block.transactions[i], state, block.height());
      },
      WorkerPool::Caller::Joins);
  return block_validator_->validate_transactions(block, state, verdicts);
}

// Its signature verified into the cache, then its own rules against `state`
// with that answer; absent when they could not be made (validate_transactions
// makes them again, where the error stands).
std::optional<ValidationResult> Blockchain::verify_and_check(const Transaction& tx,
                                                             const core::StateManager& state,
                                                             std::int64_t height) const {
  try {
    (void)tx.sender_address();
    const bool ok = signature_cache_.verify(tx);
    return block_validator_->transaction_validator().validate(tx, state, height, ok);
  } catch (...) {
    return std::nullopt;
  }
}

Blockchain::CheckedAndExecuted Blockchain::check_and_execute(const Block& block,
                                                             const Block* parent,
                                                             ExecutedBlock& out) {
  const std::size_t n = block.transactions.size();
  // `made`: the roots this import's loop made, for a block it did not verify.
  const auto serially = [&](const core::BlockRoots* made) {
    CheckedAndExecuted r{made ? check_block_hashed(block, parent, state_, *made)
                              : check_block(block, parent, state_),
                         {}};
    if (r.checks) r.refused = execute_block(block, out);
    return r;
  };
  if (n < 8) return serially(nullptr);
  WorkerPool& pool = verify_pool();
  // Inside a loop of the pool the tasks below would run before the answer
  // they wait for.
  if (pool.runs_beside_here()) return serially(nullptr);
  if (ValidationResult r = block_validator_->check_timestamp(block, parent); !r) return {r, {}};
  // One loop on the pool: every transaction hashed (its memos filled by the
  // one thread that hashes it, and published by its flag), then, for a block
  // signed by its slot's proposer, every signature verified, touching no
  // state. Meanwhile this thread checks the header's signer, then each
  // transaction's rules against the state before the block (each signature
  // taken as good) as its hash comes, then the header rules, which need the
  // roots; when all pass it executes the block, takes the undo and hashes
  // what it wrote until the last signature is taken. A bad signature undoes
  // the execution: the rules then answer as they would have with it known.
  // The answers are the serial reading's: the header's refusal before any
  // transaction's, the first failing transaction's before the rest.
  core::BlockRoots roots(block);
  std::vector<std::atomic<char>> hashed(n);
  const auto await_hash = [&](std::size_t i) {
    while (hashed[i].load(std::memory_order_acquire) == 0) std::this_thread::yield();
  };
  const TransactionValidator& rules = block_validator_->transaction_validator();
  std::vector<std::optional<ValidationResult>> verdicts(n);
  std::vector<char> signed_ok(n, 0);
  std::atomic<std::size_t> taken{0};
  // Whether the verifies go on: decided by the header's signer, so nobody
  // else makes this node verify a block's worth of signatures, and dropped
  // when the header is refused.
  enum Verifying : char { kUndecided, kVerify, kSkip };
  std::atomic<char> verifying{kUndecided};
  bool assigned = false;
  ValidationResult header = ValidationResult::ok();
  bool header_checked = false;
  ValidationResult passed = ValidationResult::ok();
  std::optional<std::int64_t> executed;  // its snapshot
  std::exception_ptr failed;
  pool.run_beside(
      2 * n,
      [&](std::size_t j) {
        if (j < n) {
          roots.hash(j);
          try {
            (void)block.transactions[j].sender_address();
          } catch (...) {
            // The rules meet it again.
          }
          hashed[j].store(1, std::memory_order_release);
          return;
        }
        const std::size_t i = j - n;
        taken.fetch_add(1, std::memory_order_relaxed);
        char go;
        while ((go = verifying.load(std::memory_order_acquire)) == kUndecided) {
          std::this_thread::yield();
        }
        if (go == kSkip) return;
        await_hash(i);  // taken n tasks after its hash: all but never waits
        try {
          signed_ok[i] = signature_cache_.verify(block.transactions[i]) ? 1 : 0;
        } catch (...) {
        }
      },
      [&] {
        try {
          assigned = signed_by_assigned_proposer(block);
        } catch (...) {
        }
        verifying.store(assigned ? kVerify : kSkip, std::memory_order_release);
        if (!assigned) return;
        try {
          std::size_t i = 0;
          for (; i < n; ++i) {
            await_hash(i);
            try {
              verdicts[i] = rules.validate(block.transactions[i], state_, block.height(), true);
            } catch (...) {
              // Made again below, where its error stands.
            }
            if (verdicts[i] && !*verdicts[i]) break;
          }
          for (; i < n; ++i) await_hash(i);
          header = check_header_rules(block, parent, state_, &roots);
          header_checked = true;
          if (!header) {
            verifying.store(kSkip, std::memory_order_relaxed);
            return;
          }
          passed = block_validator_->validate_transactions(block, state_, verdicts);
          if (!passed) return;
          executed = state_.snapshot();
          execute_transactions(block, out, *executed);
        } catch (...) {
          failed = std::current_exception();
          return;
        }
        try {
          for (const Transaction& tx : block.transactions) {
            if (taken.load(std::memory_order_relaxed) >= n) break;  // the root takes the pool
            if (tx.tx_type() != TxType::TRANSFER) continue;
            state_.hash_ahead(tx.sender_address(), kAheadDepth);
            state_.hash_ahead(tx.recipient(), kAheadDepth);
          }
        } catch (...) {
          // Left for the root, which meets the error again if it stands.
        }
      });
  if (!assigned) return serially(&roots);
  if (failed && !header_checked) std::rethrow_exception(failed);  // before any other answer
  if (!header) return {header, {}};
  bool all_signed = true;
  for (std::size_t i = 0; i < n; ++i) {
    if (!signed_ok[i] && TransactionValidator::checks_signature(block.transactions[i].tx_type())) {
      all_signed = false;
      verdicts[i].reset();  // made again, signature and all
    }
  }
  if (!all_signed) {
    if (executed) state_.revert(*executed);
    out = {};
    return {block_validator_->validate_transactions(block, state_, verdicts), {}};
  }
  if (failed) std::rethrow_exception(failed);
  if (!passed) return {passed, {}};
  return {ValidationResult::ok(), finish_execution(block, out, *executed)};
}

bool Blockchain::import_genesis(const Block& block) {
  if (ValidationResult r = check_block(block, nullptr, state_); !r) {
    log().warning("Block validation failed: " + r.error);
    return false;
  }
  // A peer's genesis carries no state: its allocations are those of the
  // founder key it names, and its root must say so.
  core::GenesisAllocations allocations = core::get_genesis_allocations(
      address_of_key(block.header.validator_pubkey()), network_type(), *env_);
  core::StateManager fresh;
  fresh.set_hash_runner(hash_runner());
  for (const auto& [address, account] : allocations) fresh.set_account(address, account);
  const Bytes root = fresh.compute_state_root();
  if (root != block.header.state_root()) {
    log().warning("Block validation failed: Genesis state root does not match its allocations");
    return false;
  }
  std::shared_ptr<const json::Value> stats;
  try {
    storage::WriteTransaction txn(*db_);
    chain_db_->put_block(block, false);
    fresh.write_changes(*state_db_);
    stats = stage_head_stats(block, fresh, fresh.snapshot_count());
    txn.commit();  // block rows and state together
    fresh.changes_saved(*state_db_);
  } catch (const std::exception& e) {
    db_->rollback();
    log().error(std::string("Block execution failed: ") + e.what());
    return false;
  }
  state_ = std::move(fresh);
  executor_ = std::make_unique<TransactionExecutor>(state_);
  if (consensus_) executor_->set_validator_registry(consensus_->registry());
  checkpoint_manager_->create_checkpoint(0, block.hash(), root, {}, {}, state_.get_total_supply(),
                                         static_cast<std::int64_t>(state_.accounts().size()));
  publish_head(block, std::move(stats));
  if (!founder_pubkey_) {
    founder_pubkey_ = block.header.validator_pubkey();
    build_validators();
  }
  if (!consensus_ && founder_pubkey_) {
    build_consensus({GenesisValidator{*founder_pubkey_, BigInt(protocol::MIN_STAKE), 0.05, false}});
  }
  run_hooks(block);
  return true;
}

void Blockchain::execute_transactions(const Block& block, ExecutedBlock& out, std::int64_t snap) {
  BlockEnvironment env = environment_for(block, address_of_key(block.header.validator_pubkey()));
  env.block_hash = crypto::Hash::from_bytes(block.hash()).value_or(crypto::Hash{});
  BlockExecution run = executor_->begin_block(std::move(env));
  out.outcomes.reserve(block.transactions.size());
  for (std::size_t i = 0; i < block.transactions.size(); ++i) {
    out.outcomes.push_back(run.execute(block.transactions[i]));
    out.outcomes.back().receipt.tx_index = static_cast<std::int64_t>(i);
  }
  run.finish();
  out.undo = state_.changes_since(snap);
}

std::string Blockchain::finish_execution(const Block& block, ExecutedBlock& out,
                                         std::int64_t snap) {
  const std::int64_t h = block.height();
  out.root = state_.compute_state_root();
  if (out.root != block.header.state_root()) {
    return "State root mismatch at height " + std::to_string(h) +
           ": block=" + hex_prefix(block.header.state_root(), 32) +
           "... computed=" + hex_prefix(out.root, 32) + "...";
  }
  std::int64_t gas = 0;
  for (const ExecutionOutcome& o : out.outcomes) gas += o.receipt.gas_used;
  if (gas > block.header.gas_limit()) {
    return "Block gas overflow at height " + std::to_string(h) + ": used=" + std::to_string(gas) +
           " limit=" + std::to_string(block.header.gas_limit());
  }
  state_.commit_snapshot(snap);  // the caller's snapshot still holds it
  return {};
}

std::string Blockchain::execute_block(const Block& block, ExecutedBlock& out) {
  // Its own snapshot: the journal from here is the block's undo record.
  const std::int64_t snap = state_.snapshot();
  execute_transactions(block, out, snap);
  return finish_execution(block, out, snap);
}

void Blockchain::record_committed(const Block& block, ExecutedBlock& done) {
  const std::int64_t h = block.height();
  for (ExecutionOutcome& o : done.outcomes) receipts_.put(o.receipt);
  if (storage::CheckpointManager::should_create_checkpoint(h)) {
    checkpoint_manager_->create_checkpoint(h, block.hash(), done.root, {}, {},
                                           state_.get_total_supply(),
                                           static_cast<std::int64_t>(state_.accounts().size()));
  }
  try {
    applied_registry_.record(
        h, block.hash(),
        executor_->apply_registry_changes(done.outcomes, block.header.timestamp()));
  } catch (const std::exception& e) {
    log().error(std::string("Registry changes failed: ") + e.what());
  }
  on_treasury_committed(block);
}

bool Blockchain::commit_or_revert(const Block& tip, std::string_view failure,
                                  const std::function<bool()>& execute,
                                  const std::function<void()>& write_rows,
                                  std::shared_ptr<const json::Value>& stats) {
  const std::size_t open_before = state_.snapshot_count();
  const std::int64_t snap = state_.snapshot();
  auto revert = [&] {
    try {
      state_.revert(snap);
    } catch (...) {
    }
    db_->rollback();
  };
  try {
    if (!execute()) {
      revert();
      return false;
    }
    storage::WriteTransaction txn(*db_);
    write_rows();
    state_.write_changes(*state_db_);
    stats = stage_head_stats(tip, state_, open_before);
    txn.commit();  // rows and state together
    state_.changes_saved(*state_db_);
  } catch (const std::exception& e) {
    revert();
    log().error(std::string(failure) + e.what());
    return false;
  }
  state_.commit_snapshot(snap);
  return true;
}

bool Blockchain::add_block(const Block& block) {
  const StateWrite writing(*this);
  const std::int64_t h = block.height();
  const std::int64_t current = height();
  if (h == 0 && current < 0) return import_genesis(block);

  std::shared_ptr<const Block> parent = head();
  if (h > 0 && parent &&
      (h <= current || (block.header.previous_hash() != parent->hash() &&
                        fork_manager_.find(block.header.previous_hash()) != nullptr))) {
    return offer_fork_block(block);
  }
  ExecutedBlock done;
  std::shared_ptr<const json::Value> stats;
  const bool committed = commit_or_revert(
      block, "Block execution failed: ",
      [&] {
        const CheckedAndExecuted r = check_and_execute(block, parent.get(), done);
        if (!r.checks) {
          log().warning("Block validation failed: " + r.checks.error);
        } else if (!r.refused.empty()) {
          log().error(r.refused);
        }
        return r.checks && r.refused.empty();
      },
      [&] {
        chain_db_->put_block(block, false);
        undo_store_->put(h, block.hash(), done.undo, fork_manager_.max_fork_depth());
        registry_changes_->put(h, block.hash(), block.header.timestamp(),
                               registry_changes_of(done.outcomes));
      },
      stats);
  if (!committed) return false;
  // Committed: nothing below can undo the block.
  record_committed(block, done);
  publish_head(block, std::move(stats));
  chain_time_.set(block.header.timestamp().seconds());
  run_hooks(block);
  return true;
}

bool Blockchain::offer_fork_block(const Block& block) {
  const std::int64_t h = block.height();
  const std::int64_t current = height();
  if (h <= current) {
    // The stored chain's own block competes with nothing.
    try {
      std::optional<Block> stored = chain_db_->get_block_by_height(h);
      if (stored && stored->hash() == block.hash()) return false;
    } catch (const std::exception& e) {
      log().error(std::string("Block execution failed: ") + e.what());
      return false;
    }
  }
  ValidationResult r = block_validator_->validate_standalone(block);
  if (r) r = check_block_alone(block);
  if (r) r = check_proposer(block, false);
  if (!r) {
    log().warning("Block validation failed: " + r.error);
    return false;
  }
  if (!fork_manager_.store_fork_candidate(block)) return false;
  log().info("Competing block at height " + std::to_string(h) + " stored as fork candidate");

  // The longest candidate chain through this block, back to where it joins.
  std::vector<Block> fork;
  {
    const Block* tip = fork_manager_.best_tip_from(block.hash());
    if (tip == nullptr || tip->height() <= current) return false;
    fork = fork_manager_.chain_to(tip->hash());
  }
  if (fork.empty() || fork.front().height() > current + 1) return false;
  const std::int64_t base = fork.front().height();
  if (!fork_manager_.should_reorg(current, fork.back().height(), base)) return false;
  return execute_reorg(fork);
}

bool Blockchain::execute_reorg(const std::vector<Block>& fork) {
  const StateWrite writing(*this);
  if (fork.empty()) return false;
  const std::int64_t current = height();
  const std::int64_t base = fork.front().height();
  const std::int64_t tip = fork.back().height();
  if (base <= fork_manager_.finalized_height()) {
    log().warning("Reorg rejected: fork_base " + std::to_string(base) + " <= finalized_height " +
                  std::to_string(fork_manager_.finalized_height()));
    return false;
  }
  if (!fork_manager_.should_reorg(current, tip, base)) return false;
  for (std::size_t i = 1; i < fork.size(); ++i) {
    if (fork[i].height() != fork[i - 1].height() + 1 ||
        fork[i].header.previous_hash() != fork[i - 1].hash()) {
      log().warning("Reorg rejected: fork blocks do not form a chain");
      return false;
    }
  }

  std::optional<Block> join;
  std::vector<Block> replaced;
  std::vector<core::StateUndo> undos;
  try {
    join = chain_db_->get_block_by_height(base - 1);
    if (!join || join->hash() != fork.front().header.previous_hash()) {
      log().warning("Reorg rejected: fork does not join the stored chain at height " +
                    std::to_string(base - 1));
      return false;
    }
    for (std::int64_t at = base; at <= current; ++at) {
      std::optional<Block> b = chain_db_->get_block_by_height(at);
      if (!b) throw std::runtime_error("stored block " + std::to_string(at) + " unreadable");
      std::optional<core::StateUndo> undo = undo_store_->get(at, b->hash());
      if (!undo) {
        log().warning("Reorg rejected: no undo record for height " + std::to_string(at));
        return false;
      }
      replaced.push_back(std::move(*b));
      undos.push_back(std::move(*undo));
    }
  } catch (const std::exception& e) {
    log().error(std::string("Reorg execution failed: ") + e.what());
    return false;
  }

  std::vector<ExecutedBlock> done(fork.size());
  std::shared_ptr<const json::Value> stats;
  auto give_up = [&](const std::string& why, const Block* bad) {
    log().warning("Reorg failed: " + why);
    // A candidate that failed would fail every later attempt through it.
    if (bad != nullptr) fork_manager_.remove(bad->hash());
    return false;
  };
  auto undo_and_replay = [&] {
    for (std::size_t i = undos.size(); i-- > 0;) state_.restore(undos[i]);
    const Bytes& join_root = join->header.state_root();
    if (!join_root.empty() && state_.compute_state_root() != join_root) {
      return give_up("undo records do not reach the state of height " + std::to_string(base - 1),
                     nullptr);
    }
    const Block* parent = &*join;
    for (std::size_t i = 0; i < fork.size(); ++i) {
      if (ValidationResult r = check_block(fork[i], parent, state_); !r) {
        return give_up("block at height " + std::to_string(fork[i].height()) + ": " + r.error,
                       &fork[i]);
      }
      if (std::string refused = execute_block(fork[i], done[i]); !refused.empty()) {
        return give_up(refused, &fork[i]);
      }
      parent = &fork[i];
    }
    return true;
  };
  auto write_fork = [&] {
    registry_changes_->erase_from(base);
    for (std::size_t i = 0; i < fork.size(); ++i) {
      chain_db_->put_block(fork[i], false);  // replaces the old block and its rows
      undo_store_->put(fork[i].height(), fork[i].hash(), done[i].undo,
                       fork_manager_.max_fork_depth());
      registry_changes_->put(fork[i].height(), fork[i].hash(), fork[i].header.timestamp(),
                             registry_changes_of(done[i].outcomes));
    }
  };
  // The whole switch is one transaction.
  if (!commit_or_revert(fork.back(), "Reorg execution failed: ", undo_and_replay, write_fork,
                        stats)) {
    return false;
  }

  for (const Block& b : replaced) receipts_.drop_block(b.hash());
  // The replaced blocks' registry changes go, newest first, before the
  // fork's own are applied.
  for (auto it = replaced.rbegin(); it != replaced.rend(); ++it) {
    executor_->undo_registry_changes(applied_registry_.take(it->height(), it->hash()));
  }
  for (std::size_t i = 0; i < fork.size(); ++i) record_committed(fork[i], done[i]);
  fork_manager_.clear_range(base, tip);
  publish_head(fork.back(), std::move(stats));
  chain_time_.set(fork.back().header.timestamp().seconds());
  // The old branch may outgrow this one again.
  for (const Block& b : replaced) fork_manager_.store_fork_candidate(b);

  std::set<Bytes, core::BytesLess> kept;
  for (const Block& b : fork) {
    for (const Transaction& tx : b.transactions) kept.insert(tx.tx_hash());
  }
  std::size_t orphaned = 0;
  std::size_t returnable = 0;
  for (const Block& b : replaced) {
    for (const Transaction& tx : b.transactions) {
      ++orphaned;
      if (!kept.contains(tx.tx_hash()) && tx.tx_type() != TxType::REWARD &&
          tx.tx_type() != TxType::AI_TREASURY) {
        ++returnable;
      }
    }
  }
  log().info("Reorg successful: switched to fork chain heights " + std::to_string(base) + "-" +
             std::to_string(tip) + " (orphaned " + std::to_string(orphaned) + " txs, returned " +
             std::to_string(returnable) + " to mempool)");
  for (const Block& b : fork) run_hooks(b);
  return true;
}

void Blockchain::run_hooks(const Block& block) {
  const std::int64_t h = block.height();
  const Bytes validator = address_of_key(block.header.validator_pubkey());
  const std::vector<const Transaction*> transfers = transfers_of(block);
  const BlockHookContext ctx{block, h, validator, transfers, block.header.timestamp()};
  auto guarded = [&](std::string_view what, const std::function<void()>& fn) {
    try {
      fn();
    } catch (const std::exception& e) {
      log().error("Block hook " + std::string(what) + " failed at height " + std::to_string(h) +
                  ": " + e.what());
    }
  };
  auto* immune = components_.component<ai::NeuralImmuneSystem>(Slot::ImmuneSystem);

  for (int n = 1; n <= kBlockHookCount; ++n) {
    const BlockHook hook = static_cast<BlockHook>(n);
    switch (hook) {
      case BlockHook::ConsensusRecord:
        if (consensus_ && h > 0) {
          guarded("consensus", [&] {
            ConsensusBlockOutcome out = consensus_->process_block(
                block.header.slot(), validator, block.hash(), block.header.timestamp().seconds(),
                static_cast<std::int64_t>(transfers.size()));
            if (!out.new_epoch || immune == nullptr) return;
            for (const auto& [address, rate] : out.censors) {
              const double severity = std::clamp(1.0 - rate, 0.1, 1.0);
              immune->report_anomaly(crypto::Address::from_bytes(address), severity,
                                     "Censorship detected: inclusion rate " + fixed(rate * 100, 1) +
                                         "% at epoch " + std::to_string(*out.new_epoch),
                                     h);
            }
          });
        }
        break;
      case BlockHook::CensorshipRecord:
      case BlockHook::EpochChange:
        break;  // the engine's process_block runs all three
      case BlockHook::Training:
        if (!transfers.empty()) {
          guarded("training", [&] {
            std::vector<Transaction> t;
            for (const Transaction* tx : transfers) t.push_back(*tx);
            ai_trainer_->add_training_data(t);
            if (ai_trainer_->should_train()) ai_trainer_->train_step();
          });
        }
        break;
      case BlockHook::AIRanks:
        if (auto* ranks = components_.component<ai::AIRankManager>(Slot::AIRankManager);
            ranks && consensus_) {
          guarded("ai ranks", [&] {
            std::vector<bool> flags;
            for (const Transaction* tx : transfers) {
              if (tx->ai_score() > 0) flags.push_back(tx->ai_score() < 0.85);
            }
            if (flags.empty()) return;
            std::vector<crypto::Address> nvns;
            for (const Bytes& a : consensus_->nvn_addresses()) {
              if (auto addr = crypto::Address::from_bytes(a)) nvns.push_back(*addr);
            }
            ranks->record_scores(nvns, flags, block.header.timestamp().seconds());
          });
        }
        break;
      case BlockHook::HighRisk:
        if (immune != nullptr) {
          guarded("high risk", [&] {
            for (const Transaction* tx : transfers) {
              if (tx->ai_score() < 0.7) continue;
              immune->report_anomaly(tx->sender_address(), tx->ai_score(),
                                     "High-risk TX in block " + std::to_string(h) +
                                         ": score=" + fixed(tx->ai_score(), 3),
                                     h);
            }
          });
        }
        break;
      case BlockHook::GameCredits:
        if (h % 100 == 0) {
          // Credited outside any block, as the games' rewards are defined.
          for (std::size_t i = 0; i < kSlotCount; ++i) {
            const auto& pr = components_.at(static_cast<Slot>(i)).pending_rewards();
            if (!pr) continue;
            guarded("game credits", [&] {
              auto owed = pr->get();
              for (const auto& [address, amount] : owed) state_.add_balance(address, amount);
              if (!owed.empty()) pr->clear();
            });
          }
        }
        break;
      case BlockHook::ThreatCleanup:
        if (immune != nullptr && h % 1000 == 0)
          guarded("threats", [&] { immune->clear_old_threats(); });
        break;
      case BlockHook::ModelActivations:
        if (auto* gov = components_.component<ai::ModelGovernance>(Slot::ModelGovernance)) {
          guarded("model activations", [&] { gov->check_pending_activations(h, ai_gate_.get()); });
        }
        break;
      case BlockHook::QuarantineReview:
        if (h % 100 == 0) guarded("quarantine review", [&] { review_quarantine(h); });
        break;
      default:
        break;
    }
    // The components' own handlers for this hook, in slot order.
    for (std::size_t i = 0; i < kSlotCount; ++i) {
      for (const auto& entry : components_.at(static_cast<Slot>(i)).hooks()) {
        if (entry.first == hook) guarded(slot_table()[i].member, [&] { entry.second(ctx); });
      }
    }
  }
}

void Blockchain::review_quarantine(std::int64_t h) {
  const StateWrite writing(*this);  // its lookups mark the accounts changed
  quarantine_pool_->review(h, [this](Transaction& tx) {
    const core::Account* account = state_.find_account(tx.sender_address());
    return ai_gate_->validate_transaction(tx, account).final_score;
  });
}

bool Blockchain::validate_transaction(const Transaction& tx) const {
  return tx_validator_->validate(tx, state_, height()).valid;
}

Block Blockchain::create_block(std::vector<Transaction>& candidates, const crypto::KeyPair& key,
                               std::optional<std::int64_t> slot_arg) {
  const StateWrite writing(*this);
  const double now = clock_->wall();
  const std::int64_t slot = slot_at_time(now);
  if (slot_arg && *slot_arg != slot) {
    throw std::invalid_argument("Slot " + std::to_string(*slot_arg) +
                                " is not the slot of the block time (" + std::to_string(slot) +
                                ")");
  }
  const Bytes proposer = key.address().to_bytes();
  if (consensus_ && slot > 0) {
    ensure_epoch_election(slot);
    if (std::optional<Bytes> elected = consensus_->get_proposer(slot);
        elected && *elected != proposer) {
      throw std::invalid_argument("Proposer " + hex_prefix(proposer, 16) +
                                  "... is not assigned to slot " + std::to_string(slot) +
                                  ". Expected " + hex_prefix(*elected, 16) + "...");
    }
  }

  // Pre-filter, then score in order over one pending view.
  auto* immune = components_.component<ai::NeuralImmuneSystem>(Slot::ImmuneSystem);
  std::vector<Transaction*> survivors;
  survivors.reserve(candidates.size());
  for (Transaction& tx : candidates) {
    if (immune && immune->is_address_blocked(tx.sender_address())) continue;
    bool refused = false;
    for (std::size_t i = 0; i < kSlotCount && !refused; ++i) {
      const CandidateFilterFn& f = components_.at(static_cast<Slot>(i)).candidate_filter();
      if (f && !f(tx).empty()) refused = true;
    }
    if (!refused) survivors.push_back(&tx);
  }
  // The view is the candidates themselves when none was refused, a copy of
  // the survivors otherwise. Verdicts go into the candidates only once all
  // are scored, so the view reads every one unscored, as a copy would.
  std::vector<Transaction> copied;
  std::span<const Transaction> pending(candidates);
  if (survivors.size() != candidates.size()) {
    copied.reserve(survivors.size());
    for (const Transaction* tx : survivors) copied.push_back(*tx);
    pending = copied;
  }
  const std::size_t n = survivors.size();

  // Per survivor, before the dry run changes anything: the hash every step
  // below reads, then what scoring and packing read of the state before the
  // block: the sender's account the gate is given, and the rules. A failed
  // memo is left empty for the serial reading to fill, or throw, where it
  // did; any other error is kept for the step that would have met it.
  struct Before {
    std::optional<core::Account> sender;
    bool recipient_held = false;
    bool rules_pass = false;
    std::exception_ptr account_error;
    std::exception_ptr rules_error;
  };
  const auto pool = [this]() -> WorkerPool* {
    try {
      return &verify_pool();
    } catch (const std::system_error&) {
      return nullptr;
    }
  };
  std::vector<Before> before(n);
  const std::int64_t chain_height = height();
  const auto read_before = [&](std::size_t i) {
    const Transaction& tx = *survivors[i];
    Before& b = before[i];
    try {
      (void)tx.tx_hash();
      // The const look-up: the other marks the record changed,
      // for the next root to rehash and the next save to write.
      const core::Account* a = std::as_const(state_).find_account(tx.sender_address());
      if (a != nullptr) b.sender = *a;
      b.recipient_held = std::as_const(state_).find_account(tx.recipient()) != nullptr;
    } catch (...) {
      b.account_error = std::current_exception();
    }
    try {
      b.rules_pass = tx_validator_->validate(tx, state_, chain_height).valid;
    } catch (...) {
      b.rules_error = std::current_exception();
    }
  };
  const std::int64_t next_height = chain_height + 1;
  WorkerPool* const side = n >= kPooled ? pool() : nullptr;

  std::shared_ptr<const Block> parent = head();
  const std::int64_t gas_limit = next_gas_limit(parent.get());
  core::BlockHeader header;
  header.set_version(1);
  header.set_height(next_height);
  header.set_timestamp(now);
  header.set_previous_hash(parent ? parent->hash() : Bytes(64, 0));
  header.set_slot(slot);
  header.set_epoch(slot / protocol::SLOTS_PER_EPOCH);
  header.set_gas_limit(gas_limit);
  header.set_chain_id(protocol::CHAIN_ID);
  Block block(std::move(header));
  std::vector<Transaction>& list = block.transactions;
  // Room for what can be packed: a candidate past the rules asks at least the
  // base gas; the reward and a treasury movement come beside.
  const std::size_t most =
      std::min<std::size_t>(n, static_cast<std::size_t>(std::max<std::int64_t>(gas_limit, 0) /
                                                        protocol::TX_BASE_GAS)) +
      2;
  list.reserve(most);
  // Both only answer membership (their order reaches nothing), keyed so that
  // offered transactions cannot crowd one bucket.
  std::unordered_set<crypto::Hash, crypto::KeyedDigestHash> seen;
  seen.reserve(most);
  const auto digest = [](const Bytes& h) { return *crypto::Hash::from_bytes(h); };
  // Every transaction is checked against the state before the block, so two
  // of one sender (the same nonce twice) would both pass here and make the
  // block invalid: the first of a sender is packed, the rest wait.
  std::unordered_set<crypto::Address, crypto::KeyedAddressHash> senders;
  senders.reserve(most);
  if (auto reward = reward_calculator_.create_reward_transaction(next_height, proposer, now)) {
    seen.insert(digest(reward->tx_hash()));
    list.push_back(std::move(*reward));
  }
  // One queued treasury movement after the reward; one the rules would now
  // refuse is dropped, or every block this node makes would be invalid.
  while (!pending_treasury_.empty()) {
    const Transaction& t = pending_treasury_.front();
    const std::string wallet = treasury_wallet_from_data(t.data()).value_or("");
    std::string why = check_treasury_movement(wallet, t.value(), next_height, state_);
    if (why.empty() && t.nonce() != state_.get_nonce(t.sender_address())) why = "stale nonce";
    if (why.empty()) {
      seen.insert(digest(t.tx_hash()));
      senders.insert(t.sender_address());
      list.push_back(t);
      break;
    }
    log().warning("Treasury movement " + hex_prefix(t.tx_hash(), 16) + "... dropped: " + why);
    pending_treasury_.erase(pending_treasury_.begin());
  }

  // The pool's workers read the survivors' state in chunks, in order, while
  // this thread indexes the view and then scores the survivors one at a time,
  // in order (the gate is stateful and its tables are warm here), each once
  // its chunk is read, taking a chunk itself rather than wait. Once every
  // chunk is read, a worker packs each verdict as it comes and runs the
  // packed transaction at once on the dry run's snapshot: by the last verdict
  // the block is built and executed. The gate reads only the accounts read
  // before, so the dry run's changes never reach a score. Without workers
  // the steps follow one another here.
  std::vector<std::optional<ai::ValidationResult>> verdicts(n);
  constexpr std::size_t kGateFailed = std::numeric_limits<std::size_t>::max();
  std::atomic<std::size_t> scored{0};
  std::exception_ptr gate_error;
  std::unique_ptr<const ai::PendingIndex> pending_index;
  const std::size_t chunks = (n + kBeforeChunk - 1) / kBeforeChunk;
  std::atomic<std::size_t> next_chunk{0};
  std::atomic<std::size_t> chunks_left{chunks};
  std::vector<std::atomic<bool>> chunk_read(chunks);
  const auto read_chunk = [&](std::size_t c) {
    const std::size_t end = std::min(n, (c + 1) * kBeforeChunk);
    for (std::size_t i = c * kBeforeChunk; i < end; ++i) read_before(i);
    chunk_read[c].store(true, std::memory_order_release);
    chunks_left.fetch_sub(1, std::memory_order_acq_rel);
  };
  const auto read_chunks = [&] {
    for (std::size_t c = next_chunk++; c < chunks; c = next_chunk++) read_chunk(c);
  };
  const auto wait_until_read = [&](std::size_t i) {
    const std::size_t c = i / kBeforeChunk;
    while (!chunk_read[c].load(std::memory_order_acquire)) {
      const std::size_t other = next_chunk++;
      if (other < chunks) {
        read_chunk(other);
      } else {
        std::this_thread::yield();
      }
    }
  };
  const auto score_all = [&]() {
    try {
      pending_index = std::make_unique<const ai::PendingIndex>(pending);
      for (std::size_t i = 0; i < n; ++i) {
        wait_until_read(i);
        const Transaction& tx = *survivors[i];
        const Before& b = before[i];
        if (b.account_error) std::rethrow_exception(b.account_error);
        const core::Account* account = b.sender ? &*b.sender : nullptr;
        ai::ValidationResult r = ai_gate_->validate_indexed(
            tx, account, *pending_index, static_cast<std::int64_t>(pending.size()));
        if (r.status == core::TxStatus::QUARANTINED) {
          Transaction held = tx;
          r.write_into(held);
          quarantine_pool_->add(held, r.final_score, next_height);
        }
        verdicts[i] = std::move(r);
        scored.store(i + 1, std::memory_order_release);
      }
      // Read no more: freed here, while the packing finishes, rather than
      // where this thread would be waited for.
      pending_index.reset();
    } catch (...) {
      gate_error = std::current_exception();
      scored.store(kGateFailed, std::memory_order_release);
    }
  };
  // Always reverted: the trie keeps what it hashes, to put back with the
  // accounts.
  const std::int64_t snap = state_.snapshot_to_revert();
  std::exception_ptr dry_run_error;
  std::optional<BlockExecution> run;
  BlockEnvironment env = environment_for(block, proposer);

  // The root after the dry run is hashed ahead as far as can be, below the
  // levels most of the block writes again: each of the ~2n accounts written
  // falls under its own node of a level with 4n or more. With workers to
  // spare, when every survivor is a transfer between accounts that exist
  // (which writes only those two and, at the end, the block's credits, and
  // adds no account), they hash each subtree there once no later survivor
  // can write it, and stop before the credits. Otherwise the packing worker
  // hashes what it wrote while it waits. The packing worker lays out the
  // subtrees once every chunk is read; the helpers wait for them.
  std::size_t depth = 1;
  for (std::size_t room = 16; room < 4 * n; room *= 16) ++depth;
  struct Ahead {
    std::int64_t last;    // the last survivor that may write the subtree; n: the credits
    crypto::Address key;  // one written under it
  };
  std::vector<Ahead> ahead;
  constexpr std::int64_t kUnwritten = -2;
  const auto lay_out_ahead = [&] {
    const std::size_t d = std::min<std::size_t>(depth, 4);
    for (std::size_t i = 0; i < n; ++i) {
      const Transaction& tx = *survivors[i];
      if (tx.tx_type() != TxType::TRANSFER || tx.sender().size() != 32 ||
          tx.recipient().size() != 20 || !before[i].sender || !before[i].recipient_held) {
        return;
      }
    }
    depth = d;
    const auto subtree = [&](ByteView a) {
      return static_cast<std::size_t>(((a[0] << 8) | a[1]) >> (16 - 4 * d));
    };
    std::vector<Ahead> last(std::size_t{1} << (4 * d), Ahead{kUnwritten, {}});
    const auto writes = [&](ByteView a, std::int64_t i) {
      Ahead& at = last[subtree(a)];
      at.last = std::max(at.last, i);
      std::memcpy(at.key.data(), a.data(), crypto::Address::kSize);
    };
    for (const Transaction& tx : list) {
      if (tx.recipient().size() == 20) writes(tx.recipient(), -1);
    }
    for (std::size_t i = 0; i < n; ++i) {
      writes(survivors[i]->sender_address(), static_cast<std::int64_t>(i));
      writes(survivors[i]->recipient(), static_cast<std::int64_t>(i));
    }
    for (const Ahead& a : last) {
      if (a.last != kUnwritten) ahead.push_back(a);
    }
    std::stable_sort(ahead.begin(), ahead.end(),
                     [](const Ahead& a, const Ahead& b) { return a.last < b.last; });
  };
  // Two keep up with the subtrees as they become final; more would only
  // wait, and waiting costs the others' cores.
  const std::size_t helpers =
      side != nullptr && side->size() >= 2 ? std::min<std::size_t>(side->size() - 1, 2) : 0;
  std::vector<core::MerklePatriciaTrie::Beside> besides;
  for (std::size_t h = 0; h < helpers; ++h) besides.push_back(state_.hashing_beside());
  std::atomic<bool> laid_out{false};  // `ahead` is final
  // -1: nothing run yet; k >= 0: the reward and treasury movement run, and
  // the first k survivors packed and run or passed over.
  std::atomic<std::int64_t> done{-1};
  // Set before the credits (which may add accounts) or on failure; the
  // packing worker then waits for `hashing` to fall to zero.
  std::atomic<bool> stop{false};
  std::atomic<int> hashing{0};
  std::atomic<std::size_t> next_ahead{0};
  const auto hash_final = [&](std::size_t h) {
    while (!laid_out.load(std::memory_order_acquire)) {
      if (stop.load()) return;
      std::this_thread::sleep_for(std::chrono::microseconds(20));
    }
    for (std::size_t k = next_ahead++; k < ahead.size(); k = next_ahead++) {
      while (done.load(std::memory_order_acquire) <= ahead[k].last) {
        if (stop.load()) return;
        std::this_thread::sleep_for(std::chrono::microseconds(20));
      }
      ++hashing;
      if (stop.load()) {
        --hashing;
        return;
      }
      try {
        state_.hash_ahead_beside(ahead[k].key, depth, besides[h]);
      } catch (...) {
        // Left for the root, which meets the error again if it stands.
      }
      --hashing;
    }
  };
  // What the rest of the dry run writes no helper may be hashing; and the
  // helpers' hashes are noted before anything the rest changes.
  const auto stop_hashing = [&] {
    stop.store(true);
    while (hashing.load() != 0) std::this_thread::yield();
  };

  std::vector<const Transaction*> written;
  const auto pack_and_run = [&] {
    try {
      if (helpers > 0) lay_out_ahead();
      laid_out.store(true, std::memory_order_release);
      const bool hashes_written = ahead.empty();
      if (hashes_written) written.reserve(most);
      run.emplace(executor_->begin_block(std::move(env)));
      for (const Transaction& tx : list) run->execute(tx);
      done.store(0, std::memory_order_release);
      std::int64_t packed = 0;
      std::size_t hashed = 0;
      for (std::size_t i = 0; i < n; ++i) {
        // Survivors [0, i) are behind: their subtrees may be final.
        if (i > 0) done.store(static_cast<std::int64_t>(i), std::memory_order_release);
        std::size_t have = scored.load(std::memory_order_acquire);
        while (have <= i) {
          if (hashed < written.size()) {
            const Transaction& w = *written[hashed++];
            state_.hash_ahead(w.sender_address(), depth);
            state_.hash_ahead(w.recipient(), depth);
          } else {
            std::this_thread::yield();
          }
          have = scored.load(std::memory_order_acquire);
        }
        if (have == kGateFailed) {
          stop_hashing();
          return;
        }
        const ai::ValidationResult& r = *verdicts[i];
        if (r.status != core::TxStatus::ACCEPTED) continue;
        const Transaction& tx = *survivors[i];
        // What does not fit is passed over first: the cheapest of the
        // readings, none of which changes anything.
        if (packed + tx.gas_limit() > gas_limit) continue;
        const crypto::Hash hash = digest(tx.tx_hash());
        if (seen.contains(hash) || senders.contains(tx.sender_address())) continue;
        const Before& b = before[i];
        if (b.rules_error) std::rethrow_exception(b.rules_error);
        if (!b.rules_pass) continue;
        packed += tx.gas_limit();
        seen.insert(hash);
        senders.insert(tx.sender_address());
        list.push_back(tx);
        r.write_into(list.back());
        run->execute(list.back());
        if (hashes_written) written.push_back(&tx);
      }
      // The root's tasks take what is left, on every worker.
      stop_hashing();
      run->finish();
    } catch (...) {
      stop_hashing();
      dry_run_error = std::current_exception();
    }
  };
  if (side != nullptr) {
    // Lane 0, the first a worker takes, packs once every chunk is read;
    // lanes 1.. `helpers` hash ahead; every lane first reads chunks.
    side->run_beside(
        side->size(),
        [&](std::size_t lane) {
          read_chunks();
          if (lane == 0) {
            while (chunks_left.load(std::memory_order_acquire) != 0) std::this_thread::yield();
            pack_and_run();
          } else if (lane <= helpers) {
            hash_final(lane - 1);
          }
        },
        score_all);
  } else {
    read_chunks();
    score_all();
    pack_and_run();
  }
  for (core::MerklePatriciaTrie::Beside& b : besides) state_.join_hashing(std::move(b));
  // A gate that failed midway leaves every candidate unscored; verdicts are
  // written once all are made.
  const auto abandon = [&](const std::exception_ptr& e) {
    run.reset();
    state_.revert(snap);
    std::rethrow_exception(e);
  };
  if (gate_error) abandon(gate_error);
  for (std::size_t i = 0; i < n; ++i) verdicts[i]->write_into(*survivors[i]);
  if (dry_run_error) abandon(dry_run_error);
  block.header.set_ai_model_version(ai_gate_->model_version());

  Bytes root;
  try {
    run.reset();
    root = state_.compute_state_root();
  } catch (...) {
    state_.revert(snap);
    throw;
  }
  // The block's own roots need only the block: a large one's are hashed on
  // the pool while this thread reverts the state, and a worker frees what
  // the scoring built, read no more, which this thread would only wait for.
  if (side == nullptr || list.size() < kPooled) {
    state_.revert(snap);
    block.finalize(key, root);
    return block;
  }
  core::BlockRoots roots(block);
  const auto free_scoring = [&] {
    verdicts = {};
    copied = {};
    before = {};
  };
  side->run_beside(
      list.size() + 1,
      [&](std::size_t i) {
        if (i == 0) {
          free_scoring();
        } else {
          roots.hash(i - 1);
        }
      },
      [&] { state_.revert(snap); });
  std::optional<Bytes> tx_root = roots.transactions_root();
  std::optional<Bytes> ai_root = roots.ai_score_root();
  if (tx_root && ai_root) {
    block.finalize(key, root, std::move(*tx_root), std::move(*ai_root));
  } else {
    block.finalize(key, root);  // with the serial roots' errors
  }
  return block;
}

}  // namespace tessaron::chain
