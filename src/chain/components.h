#pragma once

// The registries the chain object owns beside its ledger: compliance, ranks,
// the immune system, governance, games, tokens, bridges and the rest. Each
// has a slot; the chain builds the installed factories in slot order,
// whatever order they were registered in, so a member built later may look
// up one built earlier. Modules above the chain register their factories and
// implement the hook interfaces of chain/hooks.h, so adding one needs no edit
// here. A slot without a factory stays empty: component<T>() answers null.

#include <array>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>
#include <typeindex>
#include <utility>
#include <vector>

#include "chain/hooks.h"
#include "utils/json.h"

namespace tessaron::chain {

class Blockchain;

// In the chain object's member order.
enum class Slot : std::size_t {
  WalletRegistry,
  ForensicReporter,
  AIRankManager,
  NodeRanking,
  ImmuneSystem,
  TokenGovernance,
  ModelGovernance,
  GameEngine,
  PromotionManager,
  TrustManager,
  TokenRegistry,
  PaymasterRegistry,
  SmartWalletRegistry,
  OnchainGame,
  AgentRegistry,
  ZkManager,
  Bridge,
  LockMintBridge,
  DepinRegistry,
  PqManager,
  DidRegistry,
  GameDb,
  GameBridge,
  GameTokenBridge,
  Count
};

inline constexpr std::size_t kSlotCount = static_cast<std::size_t>(Slot::Count);

struct SlotInfo {
  Slot slot;
  std::string_view member;      // the member's name
  std::string_view stats_key;   // its key in get_stats; empty: not there
  std::string_view health_key;  // its key in get_network_health; empty: not there
};

// One row per slot, in slot order.
const std::array<SlotInfo, kSlotCount>& slot_table();
// get_stats and get_network_health list the components in orders of their
// own; these are those orders.
const std::vector<Slot>& stats_order();
const std::vector<Slot>& health_order();

// A built member: the object and how it reports itself.
class InstalledComponent {
 public:
  InstalledComponent() = default;

  // `stats` answers the component's statistics map; `health` its entry in
  // get_network_health (the stats when empty).
  template <typename T>
  static InstalledComponent of(std::shared_ptr<T> object, std::function<utils::json::Value()> stats,
                               std::function<utils::json::Value()> health = {}) {
    InstalledComponent c;
    c.type_ = std::type_index(typeid(T));
    c.object_ = std::move(object);
    c.stats_ = std::move(stats);
    c.health_ = std::move(health);
    return c;
  }

  // What the chain calls in it, all optional.
  InstalledComponent& on(BlockHook hook, BlockHookFn fn) {
    hooks_.emplace_back(hook, std::move(fn));
    return *this;
  }
  InstalledComponent& with_candidate_filter(CandidateFilterFn fn) {
    candidate_filter_ = std::move(fn);
    return *this;
  }
  InstalledComponent& with_treasury_spends(TreasurySpendFn fn) {
    treasury_spends_ = std::move(fn);
    return *this;
  }
  InstalledComponent& with_pending_rewards(PendingRewards rewards) {
    pending_rewards_ = std::move(rewards);
    return *this;
  }

  const std::vector<std::pair<BlockHook, BlockHookFn>>& hooks() const { return hooks_; }
  const CandidateFilterFn& candidate_filter() const { return candidate_filter_; }
  const std::optional<PendingRewards>& pending_rewards() const { return pending_rewards_; }
  const TreasurySpendFn& treasury_spends() const { return treasury_spends_; }

  bool empty() const { return !object_; }
  std::type_index type() const { return type_; }
  void* get() const { return object_.get(); }
  utils::json::Value stats() const;
  utils::json::Value health() const;

 private:
  std::type_index type_ = std::type_index(typeid(void));
  std::shared_ptr<void> object_;
  std::function<utils::json::Value()> stats_;
  std::function<utils::json::Value()> health_;
  std::vector<std::pair<BlockHook, BlockHookFn>> hooks_;
  CandidateFilterFn candidate_filter_;
  std::optional<PendingRewards> pending_rewards_;
  TreasurySpendFn treasury_spends_;
};

// Builds one member; it may read the chain's ledger members and the members
// of earlier slots.
using ComponentFactory = std::function<InstalledComponent(Blockchain& chain)>;

// Factories every chain object built afterwards uses (a module above the
// chain registers its own once, before the node builds the chain). A second
// registration for a slot replaces the first. Thread-safe.
void register_component_factory(Slot slot, ComponentFactory factory);
void clear_component_factories_for_tests();
std::vector<std::pair<Slot, ComponentFactory>> registered_component_factories();

class Components {
 public:
  // Runs the factories in slot order; a later entry for a slot wins.
  void build(Blockchain& chain, std::vector<std::pair<Slot, ComponentFactory>> factories);

  const InstalledComponent& at(Slot slot) const { return slots_[static_cast<std::size_t>(slot)]; }

  // The member of type T, or null until one is installed.
  template <typename T>
  T* component() const {
    for (const InstalledComponent& c : slots_) {
      if (!c.empty() && c.type() == std::type_index(typeid(T))) return static_cast<T*>(c.get());
    }
    return nullptr;
  }
  template <typename T>
  T* component(Slot slot) const {
    const InstalledComponent& c = at(slot);
    if (c.empty() || c.type() != std::type_index(typeid(T))) return nullptr;
    return static_cast<T*>(c.get());
  }

 private:
  std::array<InstalledComponent, kSlotCount> slots_;
};

}  // namespace tessaron::chain
