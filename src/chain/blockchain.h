#pragma once

// The chain object: the ledger's stores, the world state, the executor and
// rule validators, the AI gate with its quarantine pool and trainer, the
// consensus engine, checkpoints, and the registries of chain/components.h.
//
// One writer: loading, import, production's dry run and the hooks run on the
// node's loop, one at a time. Readers on any thread (head, blocks,
// transactions, receipts, balances, nonces) see a committed head and exactly
// its state: accounts are read from the database, whose write-ahead journal
// shows every reader the last COMMIT and never a half-written block, and the
// head is published only after its COMMIT returned (committed_balance reads
// the world state instead while it is known to hold just that commit's
// accounts). Every genesis, import and reorganisation is one SQLite
// transaction; memory follows after the COMMIT, so after a crash the file
// opens on the last committed head.

#include <atomic>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "ai/chain_time.h"
#include "chain/block_undo.h"
#include "chain/components.h"
#include "chain/consensus_engine.h"
#include "chain/executor.h"
#include "chain/fork_store.h"
#include "chain/head_stats.h"
#include "chain/registry_log.h"
#include "chain/rewards.h"
#include "chain/signature_cache.h"
#include "chain/validation.h"
#include "chain/worker_pool.h"
#include "core/block.h"
#include "core/state.h"
#include "core/transaction.h"
#include "crypto/keys.h"
#include "utils/bytes.h"
#include "utils/clock.h"
#include "utils/config.h"
#include "utils/json.h"
#include "utils/numeric.h"

namespace tessaron::ai {
class AIValidationGate;
class QuarantinePool;
class AITrainer;
namespace training {
class NeuralTraining;
}  // namespace training
}  // namespace tessaron::ai
namespace tessaron::storage {
class Database;
class ChainDB;
class StateDB;
class CheckpointManager;
}  // namespace tessaron::storage
namespace tessaron::core {
class BlockRoots;
}  // namespace tessaron::core

namespace tessaron::chain {

// Receipts of imported transactions by hash, at most `capacity`, the oldest
// dropped first; a reorganisation drops the receipts of replaced blocks, at
// the cost of those receipts, not of the whole store. Thread-safe.
class ReceiptStore {
 public:
  static constexpr std::size_t kDefaultCapacity = 100000;
  explicit ReceiptStore(std::size_t capacity = kDefaultCapacity) : capacity_(capacity) {}

  // A later receipt for the same hash replaces the earlier one.
  void put(core::TransactionReceipt receipt);
  std::optional<core::TransactionReceipt> get(utils::ByteView tx_hash) const;
  void drop_block(utils::ByteView block_hash);
  std::size_t size() const;

 private:
  struct Kept {
    core::TransactionReceipt receipt;
    std::uint64_t seq;  // its entry in order_
  };
  using HashSet = std::set<utils::Bytes, core::BytesLess>;
  void erase(std::map<utils::Bytes, Kept, core::BytesLess>::iterator it);

  std::size_t capacity_;
  mutable std::mutex mu_;
  std::map<utils::Bytes, Kept, core::BytesLess> by_hash_;
  std::map<utils::Bytes, HashSet, core::BytesLess> by_block_;  // tx hashes kept per block
  // Insertion order; an entry whose sequence number is no longer its hash's
  // (dropped, or put again later) is stale and skipped. Compacted when it
  // outgrows twice the capacity.
  std::deque<std::pair<std::uint64_t, utils::Bytes>> order_;
  std::uint64_t next_seq_ = 0;
};

// One administrative treasury movement, logged when its block is imported.
struct TreasuryTransfer {
  double timestamp = 0.0;  // the carrying block's
  std::string from_wallet;
  utils::Bytes from_address;
  utils::Bytes to_address;
  utils::BigInt amount = 0;
  std::int64_t block_height = 0;
  utils::Bytes tx_hash;

  utils::json::Value to_dict() const;
};

struct ChainOptions {
  // Local time only (log records, the gate's and pool's bookkeeping); state
  // reads the block's timestamp. Must outlive the chain.
  const utils::Clock* clock = nullptr;
  // The process environment when null. Must outlive the chain.
  const utils::Environment* env = nullptr;
  // Beside the registered factories; an entry here wins for its slot.
  std::vector<std::pair<Slot, ComponentFactory>> components;
  // Builds the consensus engine; without one the chain runs without engine.
  ConsensusFactory consensus_factory;
  // Network time for the block rules' future bound.
  TimeSource network_time;
  std::size_t max_receipts = ReceiptStore::kDefaultCapacity;
  // Threads that verify a block's signatures before its rules run (0: the
  // machine's, at most 8).
  std::size_t verify_workers = 0;
  // Competing blocks held at one height.
  std::size_t fork_candidates_per_height = ForkManager::kDefaultMaxPerHeight;
  // The inspection open, beside a node that may be writing the file: the
  // database opened read-only (nothing created, migrated or written); call
  // inspect_head(), never initialize() or load_chain().
  bool read_only = false;
};

class Blockchain {
 public:
  // Opens the database (creating its folder and tables) and builds every
  // member in order; the state is empty and there is no head. Database
  // errors reach the caller.
  explicit Blockchain(std::filesystem::path db_path = "./data/tessaron.db",
                      std::optional<utils::NodeConfig> config = std::nullopt,
                      ChainOptions options = {});
  ~Blockchain();
  Blockchain(const Blockchain&) = delete;
  Blockchain& operator=(const Blockchain&) = delete;

  // On a stored chain: loads it and answers its head (no second genesis,
  // nothing written). Otherwise makes the canonical genesis of the founder
  // (the given key, else the founder seed), compares its hash with the
  // network's expected one before writing anything (std::runtime_error on a
  // mismatch), writes the block and the allocated state in one commit,
  // records checkpoint 0 and builds the consensus engine. The founder key is
  // kept for treasury movements.
  std::optional<core::Block> initialize(const crypto::KeyPair* founder = nullptr,
                                        std::vector<GenesisValidator> validators = {});
  // The head by the greatest stored height, the state streamed in, its root
  // checked against the head's (std::runtime_error on a mismatch, leaving the
  // chain empty); the consensus engine for the genesis founder with every
  // stored block's registry changes replayed in height order. Answers the
  // head, absent for an empty database.
  std::optional<core::Block> load_chain();
  // For a read-only chain: the head by the greatest stored height and its
  // state's kept statistics, in one read transaction (the caller's when it
  // holds one), and the consensus engine for the genesis founder; the state
  // is not loaded, so the chain answers lookups and statistics only. A file
  // written before the statistics were kept has its state loaded once to
  // count them. Answers the head, absent for an empty database.
  std::optional<core::Block> inspect_head();
  // Without an engine nothing; else elects the slot's epoch unless it has a
  // result, with the seed of the head's hash (64 zero bytes without a head).
  // An election error reaches the caller.
  void ensure_epoch_election(std::int64_t slot);

  // --- Lookups: any thread.
  std::int64_t height() const;
  std::shared_ptr<const core::Block> head() const;
  std::optional<core::Block> get_block(std::int64_t height);
  std::optional<core::Block> get_block_by_hash(utils::ByteView hash);
  std::optional<core::Transaction> get_transaction(utils::ByteView tx_hash);
  std::optional<core::TransactionReceipt> get_receipt(utils::ByteView tx_hash) const;
  // Committed balance (stake included) and nonce; 0 without an account.
  utils::BigInt get_balance(utils::ByteView address);
  std::int64_t get_nonce(utils::ByteView address);
  // The balance as of the last commit through this thread's kept snapshot
  // (Database::read_committed): a run of reads pays for one read
  // transaction. Never this thread's uncommitted writes.
  utils::BigInt kept_snapshot_balance(utils::ByteView address);
  // The balance as of the last commit, from the world state while it holds
  // exactly that commit's accounts (no block, reorganisation or dry run under
  // way, nothing changed since its save), else as kept_snapshot_balance.
  utils::BigInt committed_balance(utils::ByteView address);
  // The committed height with these accounts' balances, read together.
  struct CommittedBalances {
    std::int64_t height = -1;
    std::vector<utils::BigInt> balances;
  };
  CommittedBalances committed_balances(const std::vector<utils::Bytes>& addresses);

  // --- Consensus pass-throughs; without an engine false / absent.
  bool submit_attestation(std::int64_t slot, utils::ByteView block_hash,
                          utils::ByteView validator_address, utils::ByteView signature);
  bool is_finalized(std::int64_t slot, utils::ByteView block_hash) const;
  bool report_double_sign(utils::ByteView validator_address, utils::ByteView block_hash_a,
                          utils::ByteView block_hash_b, std::int64_t slot,
                          utils::ByteView signature_a, utils::ByteView signature_b);
  std::optional<utils::json::Value> get_consensus_status() const;

  // --- Treasury (the node's loop). Movements travel as founder-signed
  // AI_TREASURY transactions queued for the next blocks, so every node
  // checks and applies them; nothing moves outside a block.
  utils::json::Value get_team_vesting_status() const;
  utils::json::Value get_treasury_balances() const;
  // {"success": false, "error"} on a refusal (queued movements count);
  // else the movement's fields and "tx_hash" of the queued transaction.
  utils::json::Value admin_transfer(std::string_view wallet, utils::ByteView recipient,
                                    const utils::BigInt& amount);
  // A spend the model governance executed, from "ai_treasury", queued the
  // same way; absent when refused.
  std::optional<utils::json::Value> execute_treasury_spend(std::int64_t proposal_id);
  // Newest first, at most `limit`.
  utils::json::Value get_treasury_transactions(std::int64_t limit = 50) const;
  // Queued treasury transactions, oldest first (block production packs the
  // first after the reward).
  const std::vector<core::Transaction>& pending_treasury_transactions() const {
    return pending_treasury_;
  }
  // After a committed block: logs its treasury movements and drops them,
  // and any the founder's nonce has passed, from the queue.
  void on_treasury_committed(const core::Block& block);

  // --- Import and production (the node's loop).

  // Every rule before any state change, cheap first: time, header rules,
  // slot and epoch against the block time, AI score root, state root
  // present, proposer (whenever an engine exists), then the transaction
  // rules against `state`. Serves import, forks and reorganisations.
  ValidationResult check_block(const core::Block& block, const core::Block* parent,
                               const core::StateManager& state) const;
  // One block executed on the state (under a snapshot the caller holds).
  struct ExecutedBlock {
    std::vector<ExecutionOutcome> outcomes;
    utils::Bytes root;
    core::StateUndo undo;
  };
  struct CheckedAndExecuted {
    ValidationResult checks;
    std::string refused;  // the execution's error line, when checks passed
  };
  // The import's work on a child of the head up to its root: check_block
  // against the state, then the execution, root and gas (execute_block)
  // under a snapshot the caller holds and reverts on any failure. A block
  // signed by its slot's proposer executes while its signatures are
  // verified, once its rules passed against the state before it; the
  // answers are those of the one after the other.
  CheckedAndExecuted check_and_execute(const core::Block& block, const core::Block* parent,
                                       ExecutedBlock& out);
  // True when the block became the head, or completed a fork that replaced
  // it. Checks, executes on a snapshot, compares root and gas, writes rows,
  // state and the block's undo record in one commit (any error rolls back
  // both), publishes the head, then runs the hooks, each guarded (a hook's
  // failure is logged and the rest run).
  //
  // A block at or below the head, or one whose parent is a fork candidate,
  // goes to the fork store once it passes the header rules that need no
  // parent (and the proposer check where its epoch is elected). When the
  // longest candidate chain through it joins the stored chain and ends above
  // the head, the chain reorganises onto it.
  bool add_block(const core::Block& block);
  // Switches the head to these blocks (ascending, each the child of the one
  // before, the first a child of a stored block). Undoes the stored blocks
  // from the head down to the fork base with their undo records, then puts
  // each fork block through the import's checks and execution; one commit
  // writes the new blocks (replacing the old rows), the state (erasing rows
  // the undo removed), their undo records and registry changes. After the
  // commit the replaced blocks' registry changes are taken back, newest
  // first, and the new blocks' applied. A failure changes nothing.
  bool execute_reorg(const std::vector<core::Block>& fork_blocks);
  // The next block over the candidates (their scores written into them),
  // signed with `key`. The header time is one clock reading, which also
  // gives the reward's timestamp and the slot; a caller's slot must be that
  // slot (std::invalid_argument "Slot %d is not the slot of the block time
  // (%d)"), as must the key be the slot's proposer when an engine has one.
  // The dry run always reverts.
  core::Block create_block(std::vector<core::Transaction>& candidates, const crypto::KeyPair& key,
                           std::optional<std::int64_t> slot = std::nullopt);
  // The transaction rules against the committed state.
  bool validate_transaction(const core::Transaction& tx) const;
  // Releases and expires quarantined transactions at `height`.
  void review_quarantine(std::int64_t height);
  // The gas limit of the block after `parent` (none: the first).
  static std::int64_t next_gas_limit(const core::Block* parent);
  std::int64_t slot_at_time(double timestamp) const;

  utils::json::Value get_network_health() const;
  utils::json::Value get_stats() const;

  // "game_data.db" in the directory of the database path (the working
  // directory for a bare file name).
  std::filesystem::path game_db_path() const;

  // --- Members (the node's loop).
  const std::optional<utils::NodeConfig>& config() const { return config_; }
  storage::Database& db() { return *db_; }
  storage::ChainDB& chain_db() { return *chain_db_; }
  storage::StateDB& state_db() { return *state_db_; }
  core::StateManager& state() { return state_; }
  const core::StateManager& state() const { return state_; }
  TransactionExecutor& executor() { return *executor_; }
  BlockValidator& block_validator() { return *block_validator_; }
  TransactionValidator& tx_validator() { return *tx_validator_; }
  const RewardCalculator& reward_calculator() const { return reward_calculator_; }
  VerifiedSignatureCache& signature_cache() { return signature_cache_; }
  ai::AIValidationGate& ai_gate() { return *ai_gate_; }
  ai::QuarantinePool& quarantine_pool() { return *quarantine_pool_; }
  ai::AITrainer& ai_trainer() { return *ai_trainer_; }
  storage::CheckpointManager& checkpoint_manager() { return *checkpoint_manager_; }
  const storage::CheckpointManager& checkpoint_manager() const { return *checkpoint_manager_; }
  ReceiptStore& receipts() { return receipts_; }
  ForkManager& fork_manager() { return fork_manager_; }
  UndoStore& undo_store() { return *undo_store_; }
  RegistryChangeStore& registry_changes() { return *registry_changes_; }
  ConsensusEngine* consensus() { return consensus_.get(); }
  const ConsensusEngine* consensus() const { return consensus_.get(); }
  bool multi_validator_mode() const { return multi_validator_mode_; }
  const Components& components() const { return components_; }
  template <typename T>
  T* component() const {
    return components_.component<T>();
  }
  const utils::Clock& clock() const { return *clock_; }
  // The head's timestamp: "now" of the AI defences.
  ai::ChainTime& chain_time() { return chain_time_; }
  const std::optional<crypto::KeyPair>& founder_keypair() const { return founder_; }
  std::string network_type() const;

  // Makes `block` the head (after its COMMIT returned); `state_stats` are
  // the statistics kept with it (the state's own when null).
  void publish_head(core::Block block,
                    std::shared_ptr<const utils::json::Value> state_stats = nullptr);

 private:
  // Held across every change of state_, from its first write until it is
  // committed or reverted, so committed_balance never reads one under way.
  // Nested on the writing thread. Readers only try the lock, and step aside
  // from the moment a writer asks for it, so none keeps a writer waiting.
  class StateWrite {
   public:
    explicit StateWrite(Blockchain& c) : c_(c) {
      if (c_.state_writer_.load(std::memory_order_relaxed) == std::this_thread::get_id()) return;
      c_.state_writes_.fetch_add(1);
      try {
        lock_ = std::unique_lock<std::shared_mutex>(c_.state_mu_);
      } catch (...) {
        c_.state_writes_.fetch_sub(1);
        throw;
      }
      c_.state_writer_.store(std::this_thread::get_id(), std::memory_order_relaxed);
    }
    ~StateWrite() {
      if (!lock_.owns_lock()) return;
      c_.state_writer_.store(std::thread::id{}, std::memory_order_relaxed);
      lock_.unlock();
      c_.state_writes_.fetch_sub(1);
    }
    StateWrite(const StateWrite&) = delete;
    StateWrite& operator=(const StateWrite&) = delete;

   private:
    Blockchain& c_;
    std::unique_lock<std::shared_mutex> lock_;
  };

  void build_validators();
  void run_hooks(const core::Block& block);
  // Executes, compares root and gas; empty on success, else the error line
  // (the state is then left for the caller to revert). Errors of components
  // reach the caller.
  std::string execute_block(const core::Block& block, ExecutedBlock& out);
  // execute_block's two halves: the transactions under `snap`, a snapshot
  // the caller took, with the undo since it (the import takes it while its
  // verifies go on), then root and gas.
  void execute_transactions(const core::Block& block, ExecutedBlock& out, std::int64_t snap);
  std::string finish_execution(const core::Block& block, ExecutedBlock& out, std::int64_t snap);
  // check_block after its time check for a block of 8 or more transactions
  // whose `roots` are made (every transaction hashed, its memos with it) and
  // whose signer is not its slot's known proposer: its signatures wait for
  // the header rules.
  ValidationResult check_block_hashed(const core::Block& block, const core::Block* parent,
                                      const core::StateManager& state,
                                      const core::BlockRoots& roots) const;
  std::optional<ValidationResult> verify_and_check(const core::Transaction& tx,
                                                   const core::StateManager& state,
                                                   std::int64_t height) const;
  // check_block's rules from the header to the proposer, `roots` holding
  // every transaction's hash (absent: the header computes its own).
  ValidationResult check_header_rules(const core::Block& block, const core::Block* parent,
                                      const core::StateManager& state,
                                      const core::BlockRoots* roots) const;
  // What follows a block's commit before the hooks: receipts, checkpoint,
  // registry changes (what they did kept for a reorganisation to take
  // back), the treasury log.
  void record_committed(const core::Block& block, ExecutedBlock& done);
  // Runs `execute` on a snapshot of the state (false: it refused and logged
  // why), then, in one transaction, `write_rows`, the state's changes and the
  // statistics of the head `tip` (into `stats`). A refusal or error (logged
  // after `failure`) reverts the state and rolls the rows back; true once
  // COMMIT returned and the snapshot is folded in.
  bool commit_or_revert(const core::Block& tip, std::string_view failure,
                        const std::function<bool()>& execute,
                        const std::function<void()>& write_rows,
                        std::shared_ptr<const utils::json::Value>& stats);
  bool offer_fork_block(const core::Block& block);
  // Slot and epoch against the block time, state root present, AI score root
  // (`ai_score_root`, when given, is the block's computed one).
  ValidationResult check_block_alone(const core::Block& block,
                                     const utils::Bytes* ai_score_root = nullptr) const;
  // Whenever an engine exists; `elect` runs a missing election, else a slot
  // without one passes (fork candidates).
  ValidationResult check_proposer(const core::Block& block, bool elect) const;
  bool signed_by_assigned_proposer(const core::Block& block) const;
  // The signature verifiers' pool, started on first use; it also hashes
  // large state roots (hash_runner), the two never running at once.
  WorkerPool& verify_pool() const;
  core::TrieTaskRunner hash_runner() const;
  BlockEnvironment environment_for(const core::Block& block, utils::Bytes validator) const;
  bool import_genesis(const core::Block& block);
  void build_consensus(std::vector<GenesisValidator> validators);
  // The engine of a stored chain: the genesis founder's, with every stored
  // block's registry changes up to the head replayed in height order, and
  // the head's epoch elected and entered as a running node did it when the
  // epoch's first block came.
  void build_stored_consensus(const core::Block& head);
  // The lowest stored block in the head's epoch (above height 0); absent in
  // epoch 0 or when a block it needs is unreadable.
  std::optional<core::Block> first_block_of_epoch(const core::Block& head, std::int64_t epoch);
  utils::BigInt queued_from(std::string_view wallet) const;
  utils::json::Value queue_treasury_movement(std::string_view wallet, utils::ByteView recipient,
                                             const utils::BigInt& amount);
  void reset_empty();
  // Stages the state's statistics as its head will show them (with
  // `open_after` snapshots open once the block's own is folded in) in the
  // caller's transaction.
  std::shared_ptr<const utils::json::Value> stage_head_stats(const core::Block& block,
                                                             const core::StateManager& state,
                                                             std::size_t open_after);

  std::filesystem::path db_path_;
  std::optional<utils::NodeConfig> config_;
  ChainOptions options_;
  const utils::Clock* clock_;
  const utils::Environment* env_;

  std::unique_ptr<storage::Database> db_;
  std::unique_ptr<storage::ChainDB> chain_db_;
  std::unique_ptr<storage::StateDB> state_db_;
  core::StateManager state_;
  mutable VerifiedSignatureCache signature_cache_;  // thread-safe
  std::unique_ptr<TransactionExecutor> executor_;
  std::unique_ptr<BlockValidator> block_validator_;
  std::unique_ptr<TransactionValidator> tx_validator_;
  RewardCalculator reward_calculator_;
  std::unique_ptr<ai::AIValidationGate> ai_gate_;
  std::unique_ptr<ai::QuarantinePool> quarantine_pool_;
  // The learned networks' training, fed by the trainer; outlives it.
  std::unique_ptr<ai::training::NeuralTraining> neural_training_;
  std::unique_ptr<ai::AITrainer> ai_trainer_;
  ai::ChainTime chain_time_;
  Components components_;
  std::unique_ptr<ConsensusEngine> consensus_;
  bool multi_validator_mode_ = false;
  std::unique_ptr<storage::CheckpointManager> checkpoint_manager_;
  std::optional<crypto::KeyPair> founder_;
  std::optional<utils::Bytes> founder_pubkey_;
  std::optional<utils::Bytes> expected_genesis_;  // absent: any genesis passes
  std::string genesis_error_;                     // why none could be resolved

  std::shared_mutex state_mu_;                   // see StateWrite
  std::atomic<std::thread::id> state_writer_{};  // the holder of state_mu_
  std::atomic<int> state_writes_{0};             // writers holding or waiting for it

  mutable std::shared_mutex head_mu_;  // guards head_, height_ and state_stats_
  std::shared_ptr<const core::Block> head_;
  std::int64_t height_ = -1;
  std::shared_ptr<const utils::json::Value> state_stats_;  // of the published head

  ReceiptStore receipts_;
  ForkManager fork_manager_;
  std::unique_ptr<UndoStore> undo_store_;
  std::unique_ptr<RegistryChangeStore> registry_changes_;
  AppliedRegistryLog applied_registry_{ForkManager::kDefaultMaxForkDepth};
  std::unique_ptr<HeadStatsStore> head_stats_;
  mutable std::unique_ptr<WorkerPool> verify_pool_;  // started by the first large block
  std::vector<core::Transaction> pending_treasury_;
  std::vector<TreasuryTransfer> treasury_log_;
};

}  // namespace tessaron::chain
