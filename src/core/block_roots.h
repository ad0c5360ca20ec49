#pragma once

// A block's transactions root and AI score root made from pieces that may be
// hashed on several threads at once, so block import hashes its
// transactions beside the signature checks instead of before them.
//
// hash(i) once for every transaction, from any threads; the roots once all
// have returned (and their writes are visible, as after a worker pool's
// loop). The roots equal Block::compute_transactions_root and
// compute_ai_score_root. A root is absent when a piece failed (a score the
// AI root cannot encode, a hash of another size, no memory): the caller then
// computes it serially, with that function's errors.

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "core/block.h"
#include "utils/bytes.h"

namespace tessaron::core {

// A transaction's leaf of the AI score root: SHA-512 over its hash and its
// scaled score (scale_ai_score), big-endian.
void ai_score_leaf(utils::ByteView tx_hash, std::uint32_t scaled, std::span<std::uint8_t, 64> out);

class BlockRoots {
 public:
  // The block must outlive this and keep its transactions meanwhile.
  explicit BlockRoots(const Block& block);

  // Hashes transaction i, filling its hash memo: no other thread may touch
  // that transaction meanwhile. The thread that hashes the last piece of a
  // group of neighbours also hashes the group up to one node per root.
  void hash(std::size_t i) noexcept;

  std::optional<utils::Bytes> transactions_root() const;
  std::optional<utils::Bytes> ai_score_root() const;

 private:
  using Digest = std::array<std::uint8_t, 64>;
  static constexpr unsigned kGroupLevels = 5;  // 32 leaves a group
  static constexpr std::size_t kGroup = std::size_t{1} << kGroupLevels;

  std::optional<utils::Bytes> root(const std::vector<Digest>& nodes, bool failed) const;

  const Block& block_;
  std::size_t groups_;  // 1: the roots hash the leaves themselves
  // Leaves; with several groups each group's node sits at its first leaf.
  std::vector<Digest> tx_;
  std::vector<Digest> ai_;
  std::unique_ptr<std::atomic<std::uint32_t>[]> pending_;  // leaves to go, per group
  std::atomic<bool> tx_failed_{false};
  std::atomic<bool> ai_failed_{false};
};

}  // namespace tessaron::core
