/*
 * Builds the chain object, brings it up from a new genesis or a stored file, and answers lookups
 * and statistics about the published head. The constructor wires stores, validators, AI members
 * and components and leaves the chain empty; initialize, load_chain or, on a read-only file,
 * inspect_head then gives it a head. Each of these holds StateWrite while it works on the world
 * state, and a head goes out through publish_head only once its data is in the database. The
 * consensus engine comes last, because replaying a stored chain needs the founder's key and the
 * head. Readers share the head, its height and its statistics under head_mu_, while ReceiptStore
 * has a lock of its own.
 */
#include "chain/blockchain.h"

#include <algorithm>
#include <stdexcept>

#include "ai/agents.h"
#include "ai/ai_ranks.h"
#include "ai/gate_models.h"
#include "ai/immune_system.h"
#include "ai/model_governance.h"
#include "ai/models/package.h"
#include "ai/quarantine.h"
#include "ai/trainer.h"
#include "ai/training/neural_training.h"
#include "ai/validation_gate.h"
#include "chain/treasury.h"
#include "consensus/election.h"
#include "core/genesis.h"
#include "crypto/address.h"
#include "protocol/amounts.h"
#include "protocol/chain.h"
#include "protocol/consensus.h"
#include "protocol/genesis.h"
#include "storage/chain_db.h"
#include "storage/checkpoints.h"
#include "storage/database.h"
#include "storage/state_db.h"
#include "utils/bytes.h"
#include "utils/logging.h"

namespace tessaron::chain {

namespace json = utils::json;
using utils::BigInt;
using utils::Bytes;
using utils::ByteView;

namespace {

utils::Logger& log() { return utils::get_logger("tessaron.chain"); }

std::string hex0x(ByteView b) { return "0x" + utils::to_hex(b); }

// Without a configuration the defaults of GateThresholds stand; with one, only these two
// thresholds are replaced.
ai::GateThresholds thresholds_of(const std::optional<utils::NodeConfig>& config) {
  ai::GateThresholds t;
  if (config) {
    t.accept_threshold = config->ai.accept_threshold;
    t.quarantine_threshold = config->ai.quarantine_threshold;
  }
  return t;
}

template <typename T>
json::Value stats_of(const T& component) {
  return json::Value(component.get_stats());
}

// The members of the AI defences, built by the chain itself; a registered
// factory for one of these slots replaces it.
std::vector<std::pair<Slot, ComponentFactory>> ai_factories() {
  // The lambdas run later, inside components_.build, and may use only the members the constructor
  // has made by then. Each stats callback captures the shared pointer, so it keeps its component
  // alive as long as the callback exists.
  std::vector<std::pair<Slot, ComponentFactory>> f;
  f.emplace_back(Slot::AIRankManager, [](Blockchain& chain) {
    auto ranks = std::make_shared<ai::AIRankManager>(chain.clock());
    return InstalledComponent::of(ranks, [ranks] { return stats_of(*ranks); });
  });
  f.emplace_back(Slot::ImmuneSystem, [](Blockchain& chain) {
    // This component takes the chain's time, the head's timestamp, where the rank manager and the
    // agent registry take the local clock.
    auto immune = std::make_shared<ai::NeuralImmuneSystem>(chain.chain_time());
    // The validator's check holds only a weak pointer, so it does not keep a replaced immune
    // system alive. Once the component is gone, or when the bytes do not form an address, the
    // check answers that the address is not blocked.
    std::weak_ptr<ai::NeuralImmuneSystem> weak = immune;
    chain.tx_validator().set_blocked_check([weak](utils::ByteView address) {
      std::shared_ptr<ai::NeuralImmuneSystem> im = weak.lock();
      std::optional<crypto::Address> a = crypto::Address::from_bytes(address);
      return im && a && im->is_address_blocked(*a);
    });
    return InstalledComponent::of(immune, [immune] { return json::Value(immune->get_status()); });
  });
  f.emplace_back(Slot::ModelGovernance, [](Blockchain&) {
    auto governance = std::make_shared<ai::ModelGovernance>();
    InstalledComponent c =
        InstalledComponent::of(governance, [governance] { return stats_of(*governance); });
    c.with_treasury_spends(
        [governance](std::int64_t id, std::int64_t height) -> std::optional<TreasurySpend> {
          // The proposal has to execute at this height before its parameters are asked for; a null
          // result, or a proposal without spend parameters, yields no spend.
          if (governance->execute_proposal(id, height) == nullptr) return std::nullopt;
          std::optional<ai::TreasurySpendTxParams> p = governance->get_treasury_spend_tx_params(id);
          if (!p) return std::nullopt;
          return TreasurySpend{p->proposal_id, p->recipient.to_bytes(), p->amount, p->title};
        });
    return c;
  });
  f.emplace_back(Slot::AgentRegistry, [](Blockchain& chain) {
    auto agents = std::make_shared<ai::AgentRegistry>(chain.clock());
    return InstalledComponent::of(agents, [agents] { return stats_of(*agents); });
  });
  return f;
}

}  // namespace

// --- ReceiptStore

void ReceiptStore::erase(std::map<Bytes, Kept, core::BytesLess>::iterator it) {
  // The block index is cleaned first, since it is found through the receipt that the last line
  // destroys. A block's set is removed with its last hash, so by_block_ holds no empty sets. The
  // entry in order_ stays behind and turns stale, unless put stores the hash again under the same
  // number.
  auto block = by_block_.find(it->second.receipt.block_hash);
  if (block != by_block_.end()) {
    block->second.erase(it->first);
    if (block->second.empty()) by_block_.erase(block);
  }
  by_hash_.erase(it);
}

void ReceiptStore::put(core::TransactionReceipt receipt) {
  std::lock_guard lock(mu_);
  // Copied out before the receipt is moved into the map; the hash is needed afterwards for both
  // indexes.
  Bytes key = receipt.tx_hash;
  std::uint64_t seq = 0;
  if (auto it = by_hash_.find(key); it != by_hash_.end()) {
    // A later receipt replaces the earlier one and keeps its place.
    seq = it->second.seq;
    // Erased rather than overwritten because the earlier receipt may name another block, whose set
    // must lose this hash. The entry already in order_ stays valid, as the new receipt takes over
    // its number.
    erase(it);
  } else {
    seq = next_seq_++;
    order_.emplace_back(seq, key);
  }
  by_block_[receipt.block_hash].insert(key);
  by_hash_.emplace(std::move(key), Kept{std::move(receipt), seq});
  // Drops from the front until the store fits. With capacity 2 and entries (0,a), (1,b), (2,c),
  // the third put erases a. A stale front entry is popped without erasing anything, and the loop
  // goes on to the next live one.
  while (by_hash_.size() > capacity_ && !order_.empty()) {
    auto front = by_hash_.find(order_.front().second);
    if (front != by_hash_.end() && front->second.seq == order_.front().first) erase(front);
    order_.pop_front();
  }
  // Dropped blocks leave stale entries that the loop above removes only when the store is over
  // capacity, so the queue could grow without end. At a capacity of 100000 this pass starts above
  // 200016 entries. At most one live entry per kept hash survives it, so at least capacity + 17
  // new entries must come before the next pass, which keeps the cost per put small.
  if (order_.size() > 2 * capacity_ + 16) {
    std::erase_if(order_, [&](const std::pair<std::uint64_t, Bytes>& e) {
      auto f = by_hash_.find(e.second);
      return f == by_hash_.end() || f->second.seq != e.first;
    });
  }
}

std::optional<core::TransactionReceipt> ReceiptStore::get(ByteView tx_hash) const {
  std::lock_guard lock(mu_);
  auto it = by_hash_.find(tx_hash);
  if (it == by_hash_.end()) return std::nullopt;
  return it->second.receipt;
}

void ReceiptStore::drop_block(ByteView block_hash) {
  std::lock_guard lock(mu_);
  auto block = by_block_.find(block_hash);
  if (block == by_block_.end()) return;
  // The set is moved out first, so the loop can walk it after its map entry is gone. Calling the
  // member erase here would change the set during the walk.
  const HashSet hashes = std::move(block->second);
  by_block_.erase(block);
  // Their entries in order_ turn stale and are skipped.
  for (const Bytes& h : hashes) by_hash_.erase(h);
}

std::size_t ReceiptStore::size() const {
  std::lock_guard lock(mu_);
  return by_hash_.size();
}

json::Value TreasuryTransfer::to_dict() const {
  json::Object o;
  o.set("timestamp", timestamp);
  o.set("from_wallet", from_wallet);
  o.set("from_address", hex0x(from_address));
  o.set("to_address", hex0x(to_address));
  o.set("amount", amount);
  o.set("block_height", static_cast<long long>(block_height));
  o.set("tx_hash", hex0x(tx_hash));
  return json::Value(std::move(o));
}

// --- Construction

Blockchain::Blockchain(std::filesystem::path db_path, std::optional<utils::NodeConfig> config,
                       ChainOptions options)
    : db_path_(std::move(db_path)),
      config_(std::move(config)),
      options_(std::move(options)),
      clock_(options_.clock ? options_.clock : &utils::system_clock()),
      env_(options_.env ? options_.env : &utils::process_environment()),
      receipts_(options_.max_receipts),
      fork_manager_(ForkManager::kDefaultMaxForkDepth, options_.fork_candidates_per_height,
                    clock_) {
  // Must precede build_validators, which hands this key to the block validator. Without a
  // configured key it stays absent until initialize or a stored genesis supplies one.
  if (config_ && config_->network.founder_pubkey) founder_pubkey_ = config_->network.founder_pubkey;
  // Opened before the stores below, which are all built on this one connection object and so take
  // part in the same transactions.
  db_ = std::make_unique<storage::Database>(db_path_.string(), *clock_,
                                            options_.read_only
                                                ? storage::Database::Access::kReadOnly
                                                : storage::Database::Access::kReadWrite);
  chain_db_ = std::make_unique<storage::ChainDB>(*db_);
  state_db_ = std::make_unique<storage::StateDB>(*db_);
  undo_store_ = std::make_unique<UndoStore>(*db_);
  registry_changes_ = std::make_unique<RegistryChangeStore>(*db_);
  head_stats_ = std::make_unique<HeadStatsStore>(*db_);
  // The runner belongs to the StateManager object, so every place that puts a fresh one into
  // state_ has to set it again.
  state_.set_hash_runner(hash_runner());
  executor_ = std::make_unique<TransactionExecutor>(state_);
  build_validators();
  // Starts with an empty blocked check; the immune system's factory installs the real one, so the
  // validator must exist before components_.build runs.
  tx_validator_ = std::make_unique<TransactionValidator>(BlockedCheck{}, &signature_cache_);
  ai_gate_ =
      ai::make_validation_gate(thresholds_of(config_), *clock_, ai::models::learned_networks());
  quarantine_pool_ = std::make_unique<ai::QuarantinePool>(nullptr, *clock_);
  // Made before the trainer, which receives its learner and pretrainer ports, and after the gate,
  // whose detector and ensemble it trains.
  neural_training_ = std::make_unique<ai::training::NeuralTraining>(
      ai_gate_->anomaly_detector(), ai::models::shared_meta_of(ai_gate_->meta_ensemble()), *clock_);
  ai_gate_->set_online_learner(neural_training_->learner_port());
  ai_trainer_ = std::make_unique<ai::AITrainer>(
      ai_gate_->anomaly_detector(), ai_gate_->feature_extractor(), *clock_,
      neural_training_->learner_port(), neural_training_->pretrainer_port());
  // The order decides who fills a slot: the chain's own factories come first, then the registered
  // ones, then those of the options, and a later entry for the same slot wins.
  std::vector<std::pair<Slot, ComponentFactory>> factories = ai_factories();
  for (auto& f : registered_component_factories()) factories.push_back(std::move(f));
  for (auto& f : options_.components) factories.push_back(std::move(f));
  // The entries were moved from, so the emptied shells are removed instead of being kept in
  // options_ for the chain's lifetime.
  options_.components.clear();
  components_.build(*this, std::move(factories));
  checkpoint_manager_ =
      std::make_unique<storage::CheckpointManager>(std::nullopt, std::nullopt, *clock_);
}

Blockchain::~Blockchain() = default;

// Runs again whenever the founder key becomes known, since both the expected genesis hash and the
// validator's founder key can depend on it. A failed resolution is kept in genesis_error_ instead
// of being thrown, and initialize raises it before it writes a new chain. Without a configuration
// no hash is expected.
void Blockchain::build_validators() {
  BlockValidatorOptions o;
  if (config_) {
    core::ExpectedGenesisHash expected = core::resolve_expected_genesis_hash(
        config_->network, founder_ ? &*founder_ : nullptr, *env_);
    if (expected.ok) {
      expected_genesis_ = expected.hash;
      genesis_error_.clear();
    } else {
      genesis_error_ = expected.error;
    }
  }
  o.expected_genesis_hash = expected_genesis_;
  if (founder_pubkey_) o.founder_pubkey = crypto::PublicKey::from_bytes(*founder_pubkey_);
  o.network_time = options_.network_time;
  o.signature_cache = &signature_cache_;
  block_validator_ = std::make_unique<BlockValidator>(std::move(o));
}

std::string Blockchain::network_type() const {
  return config_ ? config_->network.network_type : std::string("main");
}

std::filesystem::path Blockchain::game_db_path() const {
  const std::filesystem::path dir = db_path_.parent_path();
  return dir.empty() ? std::filesystem::path("game_data.db") : dir / "game_data.db";
}

// --- Genesis and loading

std::optional<core::Block> Blockchain::initialize(const crypto::KeyPair* founder,
                                                  std::vector<GenesisValidator> validators) {
  // Taken before the stored height is looked at. The nested StateWrite in load_chain finds this
  // thread already registered as the writer and does nothing, so the lock is held until this
  // function returns.
  const StateWrite writing(*this);
  if (chain_db_->get_chain_height() >= 0) return load_chain();

  std::optional<crypto::KeyPair> key;
  if (founder != nullptr) {
    key = *founder;
  } else {
    core::FounderKeyResult r = core::get_genesis_founder_keypair(
        *env_, config_ ? config_->validator.founder_seed_path : std::nullopt);
    if (!r) throw std::runtime_error(r.error);
    key = std::move(r.keypair);
  }
  // A configured founder key binds the seed: a different key is refused here, before founder_ and
  // founder_pubkey_ are replaced.
  if (founder_pubkey_ && *founder_pubkey_ != key->public_key_bytes()) {
    throw std::runtime_error("Founder key does not match network.founder_pubkey");
  }

  core::CanonicalGenesis genesis = core::get_canonical_genesis(*key, network_type(), *env_);
  // Compared before anything is written: a wrong seed leaves no private chain.
  founder_ = key;
  founder_pubkey_ = key->public_key_bytes();
  // Resolves the expected hash anew, now with the founder key at hand, so the two checks below use
  // the final answer.
  build_validators();
  if (config_ && !genesis_error_.empty()) throw std::runtime_error(genesis_error_);
  if (!core::verify_genesis_hash(genesis.block, expected_genesis_)) {
    throw std::runtime_error("Genesis hash " + utils::to_hex(genesis.block.hash()).substr(0, 16) +
                             "... is not the network's genesis");
  }

  for (const auto& [address, account] : genesis.allocations) state_.set_account(address, account);
  const Bytes root = state_.compute_state_root();
  // The allocations are already in state_ at this point, so a mismatch has to empty it again
  // before the error leaves.
  if (root != genesis.block.header.state_root()) {
    reset_empty();
    throw std::runtime_error("Genesis state root does not match its allocations");
  }
  std::shared_ptr<const json::Value> stats;
  try {
    storage::WriteTransaction txn(*db_);
    chain_db_->put_block(genesis.block, false);
    state_.write_changes(*state_db_);
    // No snapshot is folded in after a genesis commit, so the current count is already the one the
    // head will show.
    stats = stage_head_stats(genesis.block, state_, state_.snapshot_count());
    txn.commit();  // block rows and state together
    // Only after the commit may the state count its accounts as saved; marking them earlier would
    // let committed_balance answer from accounts that a failed commit never stored.
    state_.changes_saved(*state_db_);
  } catch (...) {
    reset_empty();
    throw;
  }

  checkpoint_manager_->create_checkpoint(0, genesis.block.hash(), root, {}, {},
                                         state_.get_total_supply(),
                                         static_cast<std::int64_t>(state_.accounts().size()));
  publish_head(genesis.block, std::move(stats));

  // With no validators given, the founder stands alone, staked with its genesis balance or
  // MIN_STAKE, whichever is greater. A single validator leaves multi_validator_mode_ false.
  if (validators.empty()) {
    const BigInt balance = state_.get_balance(key->address().view());
    validators.push_back(GenesisValidator{
        key->public_key_bytes(), std::max(balance, BigInt(protocol::MIN_STAKE)), 0.05, false});
  }
  multi_validator_mode_ = validators.size() > 1;
  build_consensus(std::move(validators));
  return genesis.block;
}

void Blockchain::build_consensus(std::vector<GenesisValidator> validators) {
  if (!options_.consensus_factory) {
    log().warning("No consensus engine: blocks are imported without a proposer check");
    return;
  }
  consensus_ = options_.consensus_factory(protocol::GENESIS_TIMESTAMP, validators);
  // The factory may answer null; the executor then gets no registry, and the callers that go on
  // test consensus_ again.
  executor_->set_validator_registry(consensus_ ? consensus_->registry() : nullptr);
}

// An engine that already exists is left alone, so loading a second time does not replay the same
// registry changes on top of themselves.
void Blockchain::build_stored_consensus(const core::Block& head) {
  if (consensus_ || !founder_pubkey_) return;
  build_consensus({GenesisValidator{*founder_pubkey_, BigInt(protocol::MIN_STAKE), 0.05, false}});
  if (!consensus_) return;
  // A head at height 0 counts as epoch 0 whatever slot its header carries, and epoch 0 has no
  // first block to look up.
  const std::int64_t epoch = head.height() > 0 ? head.header.slot() / protocol::SLOTS_PER_EPOCH : 0;
  const std::optional<core::Block> first = first_block_of_epoch(head, epoch);
  const std::vector<BlockRegistryChanges> rows = registry_changes_->up_to(head.height());
  auto row = rows.begin();
  // The iterator is shared between calls, so each call continues where the last one stopped and no
  // row is applied twice. With rows at heights 90, 100 and 105 and the epoch's first block at 100,
  // the calls apply 90 before the election, 100 after it and 105 at the end. What each row did is
  // recorded so that a reorganisation can take it back.
  auto replay_to = [&](std::int64_t height) {
    for (; row != rows.end() && row->height <= height; ++row) {
      applied_registry_.record(row->height, row->block_hash,
                               executor_->apply_registry_changes(row->changes, row->block_time));
    }
  };
  if (first) {
    // A running node elected the epoch with its head then (the first
    // block's parent) to check that block, and after committing it changed
    // epoch with the block's own hash; so does the reload, each over the
    // registry of that moment.
    replay_to(first->height() - 1);
    try {
      // The parent's hash was the head's hash when ensure_epoch_election ran for that block, so
      // this gives the same seed.
      consensus_->run_election(epoch, consensus::ValidatorElection::derive_epoch_seed(
                                          first->header.previous_hash(), epoch));
      replay_to(first->height());
      consensus_->resume_epoch(epoch, first->hash(), first->header.timestamp().seconds());
    } catch (const std::invalid_argument& e) {
      // A running node kept what it had then too; the next block retries.
      log().warning("Epoch " + std::to_string(epoch) + " not entered on load: " + e.what());
    }
  }
  // Also picks up the first block's row when the election threw before reaching it, because the
  // iterator had not moved past it.
  replay_to(head.height());
}

std::optional<core::Block> Blockchain::first_block_of_epoch(const core::Block& head,
                                                            std::int64_t epoch) {
  if (epoch <= 0) return std::nullopt;
  // Slots grow by at least one a height, so the epoch's first block lies no
  // further below the head than the head's slot lies inside the epoch.
  const std::int64_t start = epoch * protocol::SLOTS_PER_EPOCH;
  // If an epoch starts at slot 300 and the head is height 250 at slot 320, the search begins at
  // 250 - 20 = 230: block 229 is 21 heights down, so its slot is at most 299. The lower limit of 1
  // keeps the genesis block out.
  std::int64_t lo = std::max<std::int64_t>(1, head.height() - (head.header.slot() - start));
  std::int64_t hi = head.height();
  // The head lies in the epoch itself, so it is the answer when no lower block does.
  std::optional<core::Block> found = head;
  while (lo < hi) {
    // Blocks below lo are before the epoch, and found is the block at hi, inside it. As mid is
    // always less than hi, the range shrinks on each pass and ends on the epoch's first block.
    const std::int64_t mid = lo + (hi - lo) / 2;
    std::optional<core::Block> b = chain_db_->get_block_by_height(mid);
    if (!b) {
      log().warning("Block " + std::to_string(mid) + " unreadable: epoch " + std::to_string(epoch) +
                    " not entered on load");
      return std::nullopt;
    }
    if (b->header.slot() >= start) {
      hi = mid;
      found = std::move(b);
    } else {
      lo = mid + 1;
    }
  }
  return found;
}

// Callers hold StateWrite, since state_ is replaced here. The head, height and statistics are
// cleared under one lock, so no reader sees a height without its head. The consensus engine and
// the chain time are not touched.
void Blockchain::reset_empty() {
  applied_registry_.clear();
  state_ = core::StateManager();
  state_.set_hash_runner(hash_runner());
  std::unique_lock lock(head_mu_);
  state_stats_.reset();
  head_.reset();
  height_ = -1;
}

std::optional<core::Block> Blockchain::load_chain() {
  const StateWrite writing(*this);
  const std::int64_t h = chain_db_->get_chain_height();
  if (h < 0) {
    reset_empty();
    return std::nullopt;
  }
  std::optional<core::Block> head = chain_db_->get_block_by_height(h);
  if (!head) throw std::runtime_error("Head block at height " + std::to_string(h) + " unreadable");
  // At height 0 the head is the genesis block, so it is not read twice.
  std::optional<core::Block> genesis = h == 0 ? head : chain_db_->get_block_by_height(0);
  if (!genesis) throw std::runtime_error("Genesis block unreadable");
  if (const auto& expected = expected_genesis_; expected && genesis->hash() != *expected) {
    throw std::runtime_error("Stored genesis is not the network's genesis");
  }

  // Loaded into a local object, so an error while reading leaves the present state as it was;
  // state_ is replaced only after the root check.
  core::StateManager loaded;
  loaded.set_hash_runner(hash_runner());
  loaded.load_from_db(*state_db_);
  const Bytes root = loaded.compute_state_root();
  const Bytes& stored_root = head->header.state_root();
  if (!stored_root.empty() && root != stored_root) {
    reset_empty();
    throw std::runtime_error("Stored state root mismatch at height " + std::to_string(h) +
                             ": block=" + utils::to_hex(stored_root).substr(0, 32) +
                             "... computed=" + utils::to_hex(root).substr(0, 32) + "...");
  }
  state_ = std::move(loaded);
  executor_ = std::make_unique<TransactionExecutor>(state_);
  // The executor was just made anew and knows no registry. On a repeated load
  // build_stored_consensus returns early and would not supply it, so it is set here.
  if (consensus_) executor_->set_validator_registry(consensus_->registry());

  // The founder of a stored chain is its genesis signer (the expected genesis
  // hash, checked above, commits to that key).
  if (!founder_pubkey_ && genesis->header.validator_pubkey().size() == 32) {
    // The block validator took its founder key when it was built, so it has to be rebuilt for the
    // new key to count.
    founder_pubkey_ = genesis->header.validator_pubkey();
    build_validators();
  }
  publish_head(*head);
  chain_time_.set(head->header.timestamp().seconds());
  // Comes after the founder key is settled, because without one no engine is built.
  build_stored_consensus(*head);
  return head;
}

void Blockchain::ensure_epoch_election(std::int64_t slot) {
  if (!consensus_) return;
  const std::int64_t epoch = slot / protocol::SLOTS_PER_EPOCH;
  // The first call for an epoch fixes its result, and the seed is the hash of the head at that
  // moment. The call therefore belongs before the epoch's first block is committed;
  // build_stored_consensus repeats the election with that block's parent hash.
  if (consensus_->has_election(epoch)) return;
  std::shared_ptr<const core::Block> h = head();
  const Bytes last = h ? h->hash() : Bytes(64, 0);
  consensus_->run_election(epoch, consensus::ValidatorElection::derive_epoch_seed(last, epoch));
}

std::shared_ptr<const json::Value> Blockchain::stage_head_stats(const core::Block& block,
                                                                const core::StateManager& state,
                                                                std::size_t open_after) {
  json::Value v = state.get_stats();
  // The block's own snapshot may still be open while the statistics are staged, so the count is
  // overwritten with the one that will hold after the commit. The value written to the table is
  // also the one returned for publish_head, so file and memory agree.
  v.as_object().set("snapshots", static_cast<unsigned long long>(open_after));
  head_stats_->put(block.header.height(), block.hash(), v);
  return std::make_shared<const json::Value>(std::move(v));
}

std::optional<core::Block> Blockchain::inspect_head() {
  const StateWrite writing(*this);
  // One transaction covers the height, the block and its statistics; without it a node writing
  // beside this reader could commit a new head between two reads.
  const bool own = !db_->in_transaction();
  if (own) db_->begin();
  // Ends the read on every return and on every exception, but only if it was begun here; a
  // caller's transaction stays open.
  struct EndRead {
    storage::Database& db;
    bool own;
    ~EndRead() {
      if (own) db.rollback();
    }
  } end{*db_, own};
  const std::int64_t h = chain_db_->get_chain_height();
  if (h < 0) {
    reset_empty();
    return std::nullopt;
  }
  std::optional<core::Block> head = chain_db_->get_block_by_height(h);
  if (!head) throw std::runtime_error("Head block at height " + std::to_string(h) + " unreadable");
  std::optional<json::Value> kept = head_stats_->get(h, head->hash());
  // Counted from a temporary state that is dropped afterwards, so state_ stays empty. No hash
  // runner is set because no root is computed here.
  if (!kept) {
    core::StateManager loaded;
    loaded.load_from_db(*state_db_);
    kept = loaded.get_stats();
  }
  if (!founder_pubkey_) {
    std::optional<core::Block> genesis = h == 0 ? head : chain_db_->get_block_by_height(0);
    // Unlike load_chain, an unreadable genesis block is no error here: the founder stays unknown
    // and no engine is built.
    if (genesis && genesis->header.validator_pubkey().size() == 32) {
      founder_pubkey_ = genesis->header.validator_pubkey();
      build_validators();
    }
  }
  // The statistics must be passed in; left out, publish_head would count the empty state_.
  publish_head(*head, std::make_shared<const json::Value>(std::move(*kept)));
  chain_time_.set(head->header.timestamp().seconds());
  if (options_.consensus_factory) build_stored_consensus(*head);
  return head;
}

// The block and its statistics are prepared before the exclusive lock is taken, so readers wait
// only for three assignments and see them change together. The height is read from next before
// head_ takes it over.
void Blockchain::publish_head(core::Block block, std::shared_ptr<const json::Value> stats) {
  auto next = std::make_shared<const core::Block>(std::move(block));
  // Taken once per head from the state's kept totals, so neither a block nor
  // get_stats costs more at a larger state.
  if (!stats) stats = std::make_shared<const json::Value>(state_.get_stats());
  fork_manager_.set_head_height(next->header.height());
  std::unique_lock lock(head_mu_);
  state_stats_ = std::move(stats);
  height_ = next->header.height();
  head_ = std::move(next);
}

// --- Lookups

std::int64_t Blockchain::height() const {
  std::shared_lock lock(head_mu_);
  return height_;
}

std::shared_ptr<const core::Block> Blockchain::head() const {
  std::shared_lock lock(head_mu_);
  return head_;
}

std::optional<core::Block> Blockchain::get_block(std::int64_t h) {
  return chain_db_->get_block_by_height(h);
}

std::optional<core::Block> Blockchain::get_block_by_hash(ByteView hash) {
  return chain_db_->get_block_by_hash(hash);
}

std::optional<core::Transaction> Blockchain::get_transaction(ByteView tx_hash) {
  return chain_db_->get_transaction(tx_hash);
}

std::optional<core::TransactionReceipt> Blockchain::get_receipt(ByteView tx_hash) const {
  return receipts_.get(tx_hash);
}

BigInt Blockchain::get_balance(ByteView address) { return state_db_->get_balance(address); }

std::int64_t Blockchain::get_nonce(ByteView address) { return state_db_->get_nonce(address); }

BigInt Blockchain::kept_snapshot_balance(ByteView address) {
  return state_db_->get_committed_balance(address);
}

BigInt Blockchain::committed_balance(ByteView address) {
  // Never waits for a writer; on the writing thread inside a change too,
  // the count is not 0.
  if (state_writes_.load() == 0) {
    // The counter is tested first because a thread that already holds this mutex exclusively must
    // not try to lock it again; the standard leaves that undefined. A writer arriving after the
    // test either makes the try fail or waits until the shared lock is released.
    std::shared_lock lock(state_mu_, std::try_to_lock);
    // Holding the lock is not enough: accounts changed since their last save are not committed, so
    // the database answers in that case.
    if (lock.owns_lock() && state_.accounts_saved_to(*state_db_)) {
      const core::Account* a = state_.accounts().find(address);
      return a != nullptr ? a->balance : BigInt(0);
    }
  }
  return state_db_->get_committed_balance(address);
}

Blockchain::CommittedBalances Blockchain::committed_balances(const std::vector<Bytes>& addresses) {
  CommittedBalances out;
  db_->begin();  // one read transaction: one committed snapshot of the file
  try {
    out.height = db_->get_chain_height();
    out.balances.reserve(addresses.size());
    for (const Bytes& a : addresses) out.balances.push_back(state_db_->get_balance(a));
  } catch (...) {
    db_->rollback();
    throw;
  }
  // Nothing was written, so the rollback merely ends the read.
  db_->rollback();
  return out;
}

// --- Consensus pass-throughs

bool Blockchain::submit_attestation(std::int64_t slot, ByteView block_hash,
                                    ByteView validator_address, ByteView signature) {
  return consensus_ &&
         consensus_->submit_attestation(slot, block_hash, validator_address, signature);
}

bool Blockchain::is_finalized(std::int64_t slot, ByteView block_hash) const {
  return consensus_ && consensus_->is_finalized(slot, block_hash);
}

bool Blockchain::report_double_sign(ByteView validator_address, ByteView block_hash_a,
                                    ByteView block_hash_b, std::int64_t slot, ByteView signature_a,
                                    ByteView signature_b) {
  return consensus_ && consensus_->report_double_sign(validator_address, block_hash_a, block_hash_b,
                                                      slot, signature_a, signature_b);
}

std::optional<json::Value> Blockchain::get_consensus_status() const {
  if (!consensus_) return std::nullopt;
  return consensus_->get_status();
}

// --- Statistics

json::Value Blockchain::get_network_health() const {
  json::Object o;
  for (Slot s : health_order()) {
    // The slot's numeric value is the index, so the table's rows must stand in the order of the
    // enum; health_order decides only the order of the output.
    const SlotInfo& info = slot_table()[static_cast<std::size_t>(s)];
    o.set(std::string(info.health_key), components_.at(s).health());
  }
  return json::Value(std::move(o));
}

json::Value Blockchain::get_stats() const {
  json::Object o;
  o.set("chain_id", static_cast<long long>(protocol::CHAIN_ID));
  // Taken once, so height and hash describe the same block even if a new head is published
  // meanwhile. Without a head they are -1 and null.
  std::shared_ptr<const core::Block> h = head();
  o.set("height", static_cast<long long>(h ? h->header.height() : -1));
  o.set("head_hash", h ? json::Value(hex0x(h->hash())) : json::Value(nullptr));
  {
    std::shared_lock lock(head_mu_);
    // Statistics are absent only while no head is published, as after reset_empty; the state is
    // then counted directly.
    o.set("state", state_stats_ ? *state_stats_ : state_.get_stats());
  }
  o.set("ai", json::Value(ai_gate_->get_stats()));
  o.set("quarantine", json::Value(quarantine_pool_->get_stats()));
  o.set("training", json::Value(ai_trainer_->get_stats()));
  for (Slot s : stats_order()) {
    const SlotInfo& info = slot_table()[static_cast<std::size_t>(s)];
    o.set(std::string(info.stats_key), components_.at(s).stats());
  }
  // The key is left out altogether when the chain runs without an engine.
  if (consensus_) o.set("consensus", consensus_->get_status());
  return json::Value(std::move(o));
}

}  // namespace tessaron::chain
