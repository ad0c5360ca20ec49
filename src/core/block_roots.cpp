/*
 * Builds the two Merkle roots of a block from leaves that separate threads can hash. The
 * constructor sizes the leaf arrays and gives each group a countdown; each hash call fills one
 * slot in both arrays and lowers its group's countdown, and the call that brings it to zero folds
 * the group when there are several. The root methods then join the group nodes, or the leaves of a
 * lone group, into one digest. Failures travel as flags, so a root comes back empty instead of
 * throwing.
 */
#include "core/block_roots.h"

#include <cstring>
#include <exception>

#include "crypto/hash.h"

namespace tessaron::core {

namespace {

using Digest = std::array<std::uint8_t, 64>;

// One level up, in place, as crypto::merkle_root pairs them: an odd last
// node is paired with itself. Answers the nodes left.
std::size_t pair_up(Digest* nodes, std::size_t count) {
  // Rounds up so an odd node survives: 5 nodes give 3, the last made from node 4 twice.
  const std::size_t up = (count + 1) / 2;
  std::array<std::uint8_t, 128> pair;
  for (std::size_t k = 0; k < up; ++k) {
    const Digest& left = nodes[2 * k];
    const Digest& right = 2 * k + 1 < count ? nodes[2 * k + 1] : left;
    std::memcpy(pair.data(), left.data(), 64);
    std::memcpy(pair.data() + 64, right.data(), 64);
    // Writing in place is sound because k never exceeds 2k and both inputs are already copied into
    // pair.
    crypto::sha512_into(pair, nodes[k]);
  }
  return up;
}

}  // namespace

void ai_score_leaf(utils::ByteView tx_hash, std::uint32_t scaled, std::span<std::uint8_t, 64> out) {
  std::array<std::uint8_t, 68> small;  // a SHA-512 hash's leaf needs no allocation
  utils::Bytes large;
  std::uint8_t* leaf = small.data();
  if (tx_hash.size() != 64) {
    large.resize(tx_hash.size() + 4);
    leaf = large.data();
  }
  std::memcpy(leaf, tx_hash.data(), tx_hash.size());
  std::uint8_t* score = leaf + tx_hash.size();
  score[0] = static_cast<std::uint8_t>(scaled >> 24);
  score[1] = static_cast<std::uint8_t>(scaled >> 16);
  score[2] = static_cast<std::uint8_t>(scaled >> 8);
  score[3] = static_cast<std::uint8_t>(scaled);
  crypto::sha512_into(utils::ByteView(leaf, tx_hash.size() + 4), out);
}

BlockRoots::BlockRoots(const Block& block)
    : block_(block),
      groups_((block.transactions.size() + kGroup - 1) / kGroup),
      tx_(block.transactions.size()),
      ai_(block.transactions.size()) {
  // An empty block would give zero groups; one group with a zero countdown keeps pending_
  // non-empty.
  if (groups_ < 2) groups_ = 1;
  const std::size_t n = block.transactions.size();
  pending_ = std::make_unique<std::atomic<std::uint32_t>[]>(groups_);
  for (std::size_t g = 0; g < groups_; ++g) {
    // With 70 transactions the three groups start at 32, 32 and 6.
    const std::size_t size = groups_ == 1 ? n : std::min(kGroup, n - g * kGroup);
    pending_[g].store(static_cast<std::uint32_t>(size), std::memory_order_relaxed);
  }
}

void BlockRoots::hash(std::size_t i) noexcept {
  try {
    const Transaction& tx = block_.transactions[i];
    const utils::Bytes& h = tx.tx_hash();
    if (h.size() != tx_[i].size()) {
      tx_failed_.store(true, std::memory_order_relaxed);
      ai_failed_.store(true, std::memory_order_relaxed);
    } else {
      std::memcpy(tx_[i].data(), h.data(), h.size());
      if (const std::optional<std::uint32_t> scaled = scale_ai_score(tx.ai_score())) {
        ai_score_leaf(h, *scaled, ai_[i]);
      } else {
        // The transaction leaf is already stored, so a score that cannot be scaled costs only the
        // AI root.
        ai_failed_.store(true, std::memory_order_relaxed);
      }
    }
  } catch (...) {
    tx_failed_.store(true, std::memory_order_relaxed);
    ai_failed_.store(true, std::memory_order_relaxed);
  }
  const std::size_t g = groups_ == 1 ? 0 : i / kGroup;
  // The last piece of a group sees every other one (acquire) and, with
  // several groups, hashes the group: its levels lie below the top level, so
  // its nodes are the serial tree's.
  if (pending_[g].fetch_sub(1, std::memory_order_acq_rel) != 1 || groups_ == 1) return;
  try {
    const std::size_t begin = g * kGroup;
    const std::size_t size = std::min(kGroup, tx_.size() - begin);
    // All five levels run even for a short last group, so its node reaches the same height as the
    // others: 6 leaves go 3, 2, 1, 1, 1, the lone node being paired with itself each time.
    for (std::size_t count = size, level = 0; level < kGroupLevels; ++level) {
      count = pair_up(&tx_[begin], count);
    }
    for (std::size_t count = size, level = 0; level < kGroupLevels; ++level) {
      count = pair_up(&ai_[begin], count);
    }
  } catch (...) {
    tx_failed_.store(true, std::memory_order_relaxed);
    ai_failed_.store(true, std::memory_order_relaxed);
  }
}

std::optional<utils::Bytes> BlockRoots::root(const std::vector<Digest>& nodes, bool failed) const {
  if (failed || nodes.empty()) return std::nullopt;
  for (std::size_t g = 0; g < groups_; ++g) {
    // Zero means every leaf was handled, not that the group is folded, since hash lowers the
    // countdown first; callers must still wait for all hash calls to return.
    if (pending_[g].load(std::memory_order_acquire) != 0) return std::nullopt;
  }
  try {
    // A single leaf is hashed once on its own, not doubled as pair_up would do.
    if (nodes.size() == 1) {
      utils::Bytes out(64);
      crypto::sha512_into(nodes[0], std::span<std::uint8_t, 64>(out.data(), 64));
      return out;
    }
    std::vector<Digest> level;
    if (groups_ == 1) {
      // Works on a copy because pair_up overwrites its input, leaving the leaves intact for
      // another call.
      level = nodes;
    } else {
      level.reserve(groups_);
      for (std::size_t g = 0; g < groups_; ++g) level.push_back(nodes[g * kGroup]);
    }
    std::size_t count = level.size();
    while (count > 1) count = pair_up(level.data(), count);
    return utils::Bytes(level[0].begin(), level[0].end());
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

std::optional<utils::Bytes> BlockRoots::transactions_root() const {
  return root(tx_, tx_failed_.load(std::memory_order_relaxed));
}

std::optional<utils::Bytes> BlockRoots::ai_score_root() const {
  return root(ai_, ai_failed_.load(std::memory_order_relaxed));
}

}  // namespace tessaron::core
