/*
 * Holds rival blocks in a map from height to a list in arrival order, and answers which of them
 * form the longest chain and whether that chain may replace the stored one. The finalized height
 * and the head height bound what store_fork_candidate admits, and moving either drops candidates
 * at once. Chain searches link a block to its parent by hash between neighbouring heights. They
 * read the map without changing it.
 */
#include "chain/fork_store.h"

#include <algorithm>
#include <string>

#include "utils/logging.h"

namespace tessaron::chain {

namespace json = utils::json;
using utils::ByteView;

namespace {

utils::Logger& log() { return utils::get_logger("tessaron.chain.fork"); }

std::string hash_prefix(const core::Block& b) {
  const utils::Bytes& h = b.hash();
  return h.empty() ? std::string("none") : utils::to_hex(h).substr(0, 16);
}

// Comparing both ends makes views of different lengths unequal instead of reading past the shorter
// one.
bool same(ByteView a, ByteView b) { return std::equal(a.begin(), a.end(), b.begin(), b.end()); }

}  // namespace

ForkManager::ForkManager(std::int64_t max_fork_depth, std::size_t max_per_height,
                         const utils::Clock* clock)
    : max_fork_depth_(max_fork_depth),
      max_per_height_(max_per_height),
      clock_(clock != nullptr ? clock : &utils::system_clock()) {}

void ForkManager::set_finalized_height(std::int64_t height) {
  if (height <= finalized_height_) return;
  finalized_height_ = height;
  candidates_.erase(candidates_.begin(), candidates_.upper_bound(height));
}

void ForkManager::set_head_height(std::int64_t head_height) {
  head_height_ = head_height;
  // A head that moves down also drops candidates, those now too far above it.
  std::erase_if(candidates_, [this](const auto& entry) { return !in_window(entry.first); });
}

// Until the first set_head_height call every height passes. With depth 64 and the head at 100 the
// window is 36 to 164: a fork based at 36 would replace 65 blocks and should_reorg refuses it,
// while one based at 37 replaces 64 and may pass.
bool ForkManager::in_window(std::int64_t height) const {
  if (!head_height_) return true;
  // One height below the deepest allowed base is kept, so a fork one block
  // too deep is refused by its depth rather than going unseen; a chain above
  // head + depth could only join through refused heights.
  return height >= *head_height_ - max_fork_depth_ && height <= *head_height_ + max_fork_depth_;
}

bool ForkManager::has_competing_block(std::int64_t height) const {
  auto it = candidates_.find(height);
  return it != candidates_.end() && !it->second.empty();
}

bool ForkManager::store_fork_candidate(const core::Block& block) {
  const std::int64_t h = block.height();
  // The finalized height starts at 0, so a block at height 0 is refused from the beginning.
  if (h <= finalized_height_) {
    log().debug("Rejecting fork at height " + std::to_string(h) + " (finalized at " +
                std::to_string(finalized_height_) + ")");
    return false;
  }
  if (!in_window(h)) {
    log().debug("Rejecting fork at height " + std::to_string(h) + " (head at " +
                std::to_string(head_height_.value_or(-1)) + ", depth " +
                std::to_string(max_fork_depth_) + ")");
    return false;
  }
  // This creates the list for a new height. With a limit of 0 per height the refusal below leaves
  // it empty, so a key in the map does not prove that a candidate exists.
  std::vector<ForkCandidate>& at = candidates_[h];
  for (const ForkCandidate& c : at) {
    if (c.block.hash() == block.hash()) return false;
  }
  if (at.size() >= max_per_height_) {
    log().debug("Rejecting fork at height " + std::to_string(h) + " (" +
                std::to_string(max_per_height_) + " candidates held)");
    return false;
  }
  at.push_back(ForkCandidate{block, clock_->wall()});
  log().info("Stored fork candidate at height " + std::to_string(h) +
             " (hash=" + hash_prefix(block) + "...)");
  return true;
}

bool ForkManager::should_reorg(std::int64_t canonical_height, std::int64_t fork_tip,
                               std::int64_t fork_base) const {
  if (fork_tip <= canonical_height) return false;
  if (fork_base <= finalized_height_) return false;
  // Both ends count: a head at 100 and a base at 98 replace blocks 98, 99 and 100, a depth of 3.
  const std::int64_t depth = canonical_height - fork_base + 1;
  if (depth > max_fork_depth_) {
    log().warning("Fork too deep (" + std::to_string(depth) + " > " +
                  std::to_string(max_fork_depth_) + "), rejecting");
    return false;
  }
  return true;
}

std::pair<std::int64_t, std::int64_t> ForkManager::get_reorg_range(std::int64_t canonical_height,
                                                                   std::int64_t fork_base) const {
  // With 50 finalized, a base of 48 and a head at 60 give 51 to 60.
  return {std::max(fork_base, finalized_height_ + 1), canonical_height};
}

// Scans the candidates of every height. The pointer leads into the store, so it must not be kept
// across a call that adds or drops candidates.
const core::Block* ForkManager::find(ByteView block_hash) const {
  for (const auto& [height, at] : candidates_) {
    for (const ForkCandidate& c : at) {
      if (same(c.block.hash(), block_hash)) return &c.block;
    }
  }
  return nullptr;
}

const core::Block* ForkManager::best_tip_from(ByteView block_hash) const {
  const core::Block* from = find(block_hash);
  if (from == nullptr || candidates_.empty()) return from;
  // Longest chain from each candidate, highest heights first: one pass over
  // the bounded store, the earlier arrival kept on equal lengths.
  struct Best {
    std::int64_t length;
    const core::Block* tip;
  };
  // Keyed by block hash: the longest chain starting at that block and its last block. Going down
  // from the highest height fills in every child before its parent asks for it, which best.at
  // relies on.
  std::map<utils::Bytes, Best, core::BytesLess> best;
  for (auto it = candidates_.rbegin(); it != candidates_.rend() && it->first >= from->height();
       ++it) {
    auto above = candidates_.find(it->first + 1);
    for (const ForkCandidate& c : it->second) {
      Best b{1, &c.block};
      if (above != candidates_.end()) {
        for (const ForkCandidate& child : above->second) {
          if (child.block.header.previous_hash() != c.block.hash()) continue;
          const Best& cb = best.at(child.block.hash());
          // Only a strictly longer chain replaces the current one, so the first child in arrival
          // order wins a tie. If A has children B and C, and D extends C, then B offers A a length
          // of 2, C offers 3, and the tip becomes D.
          if (cb.length + 1 > b.length) b = Best{cb.length + 1, cb.tip};
        }
      }
      best.emplace(c.block.hash(), b);
    }
  }
  return best.at(from->hash()).tip;
}

// Each step goes down exactly one height, so the walk ends. The first block returned is the one
// whose parent is not a candidate; the caller has to check where that parent is.
std::vector<core::Block> ForkManager::chain_to(ByteView tip_hash) const {
  std::vector<core::Block> chain;
  const core::Block* at = find(tip_hash);
  while (at != nullptr) {
    chain.push_back(*at);
    auto parent = candidates_.find(at->height() - 1);
    const core::Block* up = nullptr;
    if (parent != candidates_.end()) {
      for (const ForkCandidate& c : parent->second) {
        if (c.block.hash() == at->header.previous_hash()) up = &c.block;
      }
    }
    at = up;
  }
  std::reverse(chain.begin(), chain.end());
  return chain;
}

std::vector<core::Block> ForkManager::collect_fork_chain(std::int64_t start,
                                                         std::int64_t end) const {
  std::vector<core::Block> out;
  for (auto it = candidates_.lower_bound(start); it != candidates_.end() && it->first <= end;
       ++it) {
    // The front is the earliest arrival at its height. Neighbours in the result need not be parent
    // and child, unlike those from chain_to.
    if (!it->second.empty()) out.push_back(it->second.front().block);
  }
  return out;
}

std::vector<core::Block> ForkManager::get_fork_blocks(std::int64_t height) const {
  std::vector<core::Block> out;
  if (auto it = candidates_.find(height); it != candidates_.end()) {
    for (const ForkCandidate& c : it->second) out.push_back(c.block);
  }
  return out;
}

void ForkManager::clear_range(std::int64_t start, std::int64_t end) {
  // A reversed range could put the first iterator behind the second, which erase does not allow: 9
  // to 5 with a candidate at 7 would do so.
  if (end < start) return;
  candidates_.erase(candidates_.lower_bound(start), candidates_.upper_bound(end));
}

void ForkManager::clear_fork(std::int64_t height) { candidates_.erase(height); }

void ForkManager::remove(ByteView block_hash) {
  for (auto it = candidates_.begin(); it != candidates_.end(); ++it) {
    auto& at = it->second;
    auto found = std::find_if(at.begin(), at.end(), [&](const ForkCandidate& c) {
      return same(c.block.hash(), block_hash);
    });
    if (found == at.end()) continue;
    at.erase(found);
    // Erasing the entry invalidates the loop's iterator, so the function must return right after
    // it.
    if (at.empty()) candidates_.erase(it);
    return;
  }
}

std::size_t ForkManager::size() const {
  std::size_t n = 0;
  for (const auto& [height, at] : candidates_) n += at.size();
  return n;
}

json::Value ForkManager::get_stats() const {
  json::Array heights;
  for (const auto& [height, at] : candidates_) {
    if (!at.empty()) heights.emplace_back(static_cast<long long>(height));
  }
  json::Object o;
  o.set("finalized_height", static_cast<long long>(finalized_height_));
  // This counts blocks, while fork_heights lists heights: two rivals at one height give 2 here and
  // a single entry there.
  o.set("pending_forks", static_cast<unsigned long long>(size()));
  o.set("fork_heights", json::Value(std::move(heights)));
  o.set("max_fork_depth", static_cast<long long>(max_fork_depth_));
  return json::Value(std::move(o));
}

}  // namespace tessaron::chain
