/*
 * Holds the fixed slot tables and a process-wide list of component factories, and fills a chain's
 * slots from such a list. Factories are registered first, copied out with
 * registered_component_factories and handed to build, which runs at most one per slot. A mutex
 * guards the shared list; build works on its own copy and takes no lock.
 */
#include "chain/components.h"

#include <mutex>

namespace tessaron::chain {

namespace json = utils::json;

// A new slot needs a row here as well: too many rows fail to compile, but a missing one just
// leaves an empty entry at the end.
const std::array<SlotInfo, kSlotCount>& slot_table() {
  static const std::array<SlotInfo, kSlotCount> table{{
      {Slot::WalletRegistry, "wallet_registry", "wallet_registry", "wallet_registry"},
      {Slot::ForensicReporter, "forensic_reporter", "", "forensics"},
      {Slot::AIRankManager, "ai_rank_manager", "ai_ranks", "ai_ranks"},
      {Slot::NodeRanking, "node_ranking", "node_ranking", "node_ranking"},
      {Slot::ImmuneSystem, "immune_system", "immune_system", "immune_status"},
      {Slot::TokenGovernance, "token_governance", "governance", "governance"},
      {Slot::ModelGovernance, "model_governance", "model_governance", "model_governance"},
      {Slot::GameEngine, "game_engine", "game", "game_engine"},
      {Slot::PromotionManager, "promotion_manager", "play_to_mine", ""},
      {Slot::TrustManager, "trust_manager", "trust", "trust"},
      {Slot::TokenRegistry, "token_registry", "tokens", ""},
      {Slot::PaymasterRegistry, "paymaster_registry", "paymaster", "paymaster"},
      {Slot::SmartWalletRegistry, "smart_wallet_registry", "smart_wallets", "smart_wallets"},
      {Slot::OnchainGame, "onchain_game", "onchain_game", "onchain_game"},
      {Slot::AgentRegistry, "agent_registry", "ai_agents", "ai_agents"},
      {Slot::ZkManager, "zk_manager", "zk_privacy", "zk_privacy"},
      {Slot::Bridge, "bridge", "bridge", "bridge"},
      {Slot::LockMintBridge, "lock_mint_bridge", "bridge_v2", "bridge_v2"},
      {Slot::DepinRegistry, "depin_registry", "depin", "depin"},
      {Slot::PqManager, "pq_manager", "post_quantum", "post_quantum"},
      {Slot::DidRegistry, "did_registry", "did", "did"},
      {Slot::GameDb, "game_db", "", ""},
      {Slot::GameBridge, "game_bridge", "", ""},
      {Slot::GameTokenBridge, "game_token_bridge", "", ""},
  }};
  return table;
}

// Kept apart from the enum order, so a new slot stays out until it is added here.
// ForensicReporter, GameDb, GameBridge and GameTokenBridge are not listed.
const std::vector<Slot>& stats_order() {
  static const std::vector<Slot> order{
      Slot::WalletRegistry,  Slot::ImmuneSystem,      Slot::NodeRanking,
      Slot::AIRankManager,   Slot::GameEngine,        Slot::PromotionManager,
      Slot::TokenGovernance, Slot::ModelGovernance,   Slot::TrustManager,
      Slot::TokenRegistry,   Slot::PaymasterRegistry, Slot::SmartWalletRegistry,
      Slot::OnchainGame,     Slot::AgentRegistry,     Slot::ZkManager,
      Slot::Bridge,          Slot::LockMintBridge,    Slot::DepinRegistry,
      Slot::PqManager,       Slot::DidRegistry,
  };
  return order;
}

// Differs from stats_order in membership too: ForensicReporter is in, PromotionManager and
// TokenRegistry are out.
const std::vector<Slot>& health_order() {
  static const std::vector<Slot> order{
      Slot::ImmuneSystem,      Slot::NodeRanking,         Slot::AIRankManager,
      Slot::WalletRegistry,    Slot::GameEngine,          Slot::TokenGovernance,
      Slot::ModelGovernance,   Slot::ForensicReporter,    Slot::TrustManager,
      Slot::PaymasterRegistry, Slot::SmartWalletRegistry, Slot::OnchainGame,
      Slot::AgentRegistry,     Slot::ZkManager,           Slot::Bridge,
      Slot::LockMintBridge,    Slot::DepinRegistry,       Slot::PqManager,
      Slot::DidRegistry,
  };
  return order;
}

json::Value InstalledComponent::stats() const { return stats_ ? stats_() : json::Value(nullptr); }

// Falls back to stats, so a component with neither callback reports JSON null.
json::Value InstalledComponent::health() const { return health_ ? health_() : stats(); }

namespace {

struct FactoryTable {
  std::mutex mu;
  std::vector<std::pair<Slot, ComponentFactory>> factories;
};

// A function-local static is created on first use, so registration also works from another file's
// static initialisers, whatever order they run in.
FactoryTable& factory_table() {
  static FactoryTable table;
  return table;
}

}  // namespace

// Appends without looking for an earlier entry for the slot; build settles duplicates.
void register_component_factory(Slot slot, ComponentFactory factory) {
  FactoryTable& t = factory_table();
  std::lock_guard lock(t.mu);
  t.factories.emplace_back(slot, std::move(factory));
}

void clear_component_factories_for_tests() {
  FactoryTable& t = factory_table();
  std::lock_guard lock(t.mu);
  t.factories.clear();
}

// Returns a copy so that factories can run after the lock is released; one that registered another
// factory under the lock would deadlock.
std::vector<std::pair<Slot, ComponentFactory>> registered_component_factories() {
  FactoryTable& t = factory_table();
  std::lock_guard lock(t.mu);
  return t.factories;
}

void Components::build(Blockchain& chain,
                       std::vector<std::pair<Slot, ComponentFactory>> factories) {
  std::array<ComponentFactory, kSlotCount> chosen;
  for (auto& [slot, factory] : factories) {
    // The last non-empty factory for a slot wins, and an empty one does not displace it. The range
    // test comes first because the slot becomes an array index.
    if (slot < Slot::Count && factory) chosen[static_cast<std::size_t>(slot)] = std::move(factory);
  }
  // Construction follows slot order, not registration order, so a factory that looks at the
  // chain's components can find only lower slots filled by this call. A slot without a factory is
  // left as it was.
  for (std::size_t i = 0; i < kSlotCount; ++i) {
    if (chosen[i]) slots_[i] = chosen[i](chain);
  }
}

}  // namespace tessaron::chain
