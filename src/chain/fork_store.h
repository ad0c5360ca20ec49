#pragma once

// Blocks that compete with the stored chain, by height, in memory only.
//
// Peers choose what arrives here, so the store is bounded: only heights
// within the maximum fork depth of the head (below and above it), at most
// `max_per_height` blocks at one height (later ones are refused), and the
// chain object offers only blocks that pass the header rules that need no
// parent. A fork chain is found by following `previous_hash`, never by
// taking whatever block sits at the next height.

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <utility>
#include <vector>

#include "core/block.h"
#include "core/state.h"
#include "utils/bytes.h"
#include "utils/clock.h"
#include "utils/json.h"

namespace tessaron::chain {

struct ForkCandidate {
  core::Block block;
  double received_at = 0.0;  // local wall-clock time when stored
};

class ForkManager {
 public:
  static constexpr std::int64_t kDefaultMaxForkDepth = 64;
  static constexpr std::size_t kDefaultMaxPerHeight = 8;

  // The clock stamps `received_at` (the system clock when null); it must
  // outlive the store.
  explicit ForkManager(std::int64_t max_fork_depth = kDefaultMaxForkDepth,
                       std::size_t max_per_height = kDefaultMaxPerHeight,
                       const utils::Clock* clock = nullptr);

  std::int64_t max_fork_depth() const { return max_fork_depth_; }
  std::int64_t finalized_height() const { return finalized_height_; }
  // Raises the finalized height (never lowers it) and drops every candidate
  // at or below it.
  void set_finalized_height(std::int64_t height);
  // The stored chain's head moved: candidates that can no longer take part
  // in a fork of at most the maximum depth are dropped.
  void set_head_height(std::int64_t head_height);

  bool has_competing_block(std::int64_t height) const;
  // True when stored. Refused: at or below the finalized height, outside the
  // window around the head, a block already held, a full height.
  bool store_fork_candidate(const core::Block& block);
  // A fork from `fork_base` to `fork_tip` replaces a chain whose head is at
  // `canonical_height` when the tip is higher, the base above the finalized
  // height, and depth = canonical height - base + 1 (the blocks it replaces)
  // at most the maximum (else "Fork too deep (%d > %d), rejecting").
  bool should_reorg(std::int64_t canonical_height, std::int64_t fork_tip,
                    std::int64_t fork_base) const;
  // (the larger of the base and finalized height + 1, the canonical height).
  std::pair<std::int64_t, std::int64_t> get_reorg_range(std::int64_t canonical_height,
                                                        std::int64_t fork_base) const;

  const core::Block* find(utils::ByteView block_hash) const;
  // The highest block of the longest candidate chain that starts at the
  // given candidate (itself when nothing extends it); earliest arrival wins
  // between chains of one length.
  const core::Block* best_tip_from(utils::ByteView block_hash) const;
  // The candidates from the tip back along `previous_hash` while the parent
  // is a candidate, in ascending height; empty when the tip is not held.
  std::vector<core::Block> chain_to(utils::ByteView tip_hash) const;
  // The first candidate at each height from start to end, skipping heights
  // without one.
  std::vector<core::Block> collect_fork_chain(std::int64_t start, std::int64_t end) const;
  std::vector<core::Block> get_fork_blocks(std::int64_t height) const;
  void clear_range(std::int64_t start, std::int64_t end);
  void clear_fork(std::int64_t height);
  // Drops one candidate.
  void remove(utils::ByteView block_hash);
  std::size_t size() const;
  // {"finalized_height", "pending_forks", "fork_heights", "max_fork_depth"}.
  utils::json::Value get_stats() const;

 private:
  bool in_window(std::int64_t height) const;

  std::int64_t max_fork_depth_;
  std::size_t max_per_height_;
  const utils::Clock* clock_;
  std::int64_t finalized_height_ = 0;
  std::optional<std::int64_t> head_height_;
  std::map<std::int64_t, std::vector<ForkCandidate>> candidates_;
};

}  // namespace tessaron::chain
