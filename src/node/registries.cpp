/*
 * Builds the list of slots and factories from which a chain makes its node-side registries. Each
 * factory creates one registry on the chain's clock, wraps it with a function that reports its
 * statistics, and attaches block hooks where blocks must change it. The lambdas hold the registry
 * by shared pointer, so it lives as long as any of them does. Nothing is created until a factory
 * is called with a chain.
 */
#include "node/registries.h"

#include <memory>
#include <optional>

#include "chain/blockchain.h"
#include "consensus/node_ranks.h"
#include "core/sponsors.h"
#include "core/trust.h"
#include "crypto/types.h"
#include "protocol/chain.h"
#include "wallet/smart_account.h"

namespace tessaron::node {

namespace json = utils::json;
using chain::BlockHook;
using chain::BlockHookContext;
using chain::InstalledComponent;
using chain::Slot;

namespace {

// The proposer of the block; absent for a block without a key.
std::optional<crypto::Address> proposer_of(const BlockHookContext& ctx) {
  return crypto::Address::from_bytes(ctx.validator);
}

}  // namespace

std::vector<std::pair<Slot, chain::ComponentFactory>> registry_factories() {
  std::vector<std::pair<Slot, chain::ComponentFactory>> f;
  f.emplace_back(Slot::NodeRanking, [](chain::Blockchain& chain) {
    auto ranks = std::make_shared<consensus::NodeRankingManager>(chain.clock());
    InstalledComponent c =
        InstalledComponent::of(ranks, [ranks] { return json::Value(ranks->get_stats()); });
    c.on(BlockHook::ProposerRank, [ranks](const BlockHookContext& ctx) {
      const std::optional<crypto::Address> v = proposer_of(ctx);
      // A block without a proposer address credits nobody.
      if (!v) return;
      // One block feeds all three records of its proposer, with BLOCK_TIME as the heartbeat's
      // amount; no other validator is credited here.
      ranks->record_heartbeat(*v, static_cast<double>(protocol::BLOCK_TIME), ctx.now.seconds());
      ranks->record_block_validated(*v);
      ranks->record_block_proposed(*v);
    });
    c.on(BlockHook::NodeEvaluation, [ranks](const BlockHookContext& ctx) {
      // Zero is a multiple of every interval, so the first test keeps height 0 out; evaluation
      // runs at 648000, 1296000 and so on.
      if (ctx.height > 0 && ctx.height % kNodeEvaluationInterval == 0) {
        ranks->evaluate_all(ctx.height, ctx.now.seconds());
      }
    });
    return c;
  });
  f.emplace_back(Slot::TrustManager, [](chain::Blockchain& chain) {
    auto trust = std::make_shared<core::TrustManager>(chain.clock());
    InstalledComponent c =
        InstalledComponent::of(trust, [trust] { return json::Value(trust->get_stats()); });
    // Trust moves on block time, so a node that syncs fast awards what a
    // live node awarded.
    c.on(BlockHook::ProposerRank, [trust](const BlockHookContext& ctx) {
      if (const std::optional<crypto::Address> v = proposer_of(ctx)) {
        trust->on_block_mined(*v, ctx.now.seconds());
      }
    });
    c.on(BlockHook::HighRisk, [trust](const BlockHookContext& ctx) {
      for (const core::Transaction* tx : ctx.transfers) {
        // The threshold is inclusive and applies per transaction: 0.7 is reported, 0.69 is not,
        // and a sender with two such transfers in one block is reported twice.
        if (tx->ai_score() >= 0.7) trust->on_suspicious_tx(tx->sender_address(), ctx.now.seconds());
      }
    });
    return c;
  });
  f.emplace_back(Slot::PaymasterRegistry, [](chain::Blockchain& chain) {
    auto sponsors = std::make_shared<core::PaymasterRegistry>(chain.clock());
    // No hooks are attached, so blocks do not move this registry through the component; it
    // contributes its statistics.
    return InstalledComponent::of(sponsors,
                                  [sponsors] { return json::Value(sponsors->get_stats()); });
  });
  f.emplace_back(Slot::SmartWalletRegistry, [](chain::Blockchain& chain) {
    auto wallets = std::make_shared<wallet::SmartWalletRegistry>(chain.clock());
    InstalledComponent c =
        InstalledComponent::of(wallets, [wallets] { return json::Value(wallets->get_stats()); });
    c.on(BlockHook::SessionCleanup, [wallets](const BlockHookContext& ctx) {
      // Sweeps at heights 0, 100, 200; unlike the rank evaluation, height 0 is included. The call
      // passes no block time, unlike the rank and trust hooks.
      if (ctx.height % 100 == 0) wallets->clean_all_expired_sessions();
    });
    return c;
  });
  return f;
}

}  // namespace tessaron::node
