#pragma once

// The block producer's order over the pending transactions: (lane, higher gas
// price, older timestamp, admission number). It is held as consecutive sorted
// runs of a few dozen items, each item carrying what a selection reads, so a
// selection walks memory in order instead of chasing one tree node per
// transaction across the heap (the cache misses of that chase were most of a
// selection's time). An insertion or removal binary-searches the runs and
// moves at most one run's items.

#include <cstddef>
#include <cstdint>
#include <vector>

#include "chain/lanes.h"
#include "core/transaction.h"

namespace tessaron::mempool {

struct SelectionItem {
  chain::LaneKey key;
  std::uint64_t seq = 0;  // admission number: unique, breaks ties
  std::int64_t gas_limit = 0;
  const core::Transaction* tx = nullptr;
};

class SelectionIndex {
 public:
  // A run keeps a copy of its last item beside the others' copies, so the
  // search for a run reads one array.
  struct Run {
    SelectionItem last;
    std::vector<SelectionItem> items;  // never empty
  };

  // A run above MAX_RUN items splits in two; one below MIN_RUN joins a
  // neighbour, so a walk meets at most one short run per MIN_RUN items.
  static constexpr std::size_t MAX_RUN = 64;
  static constexpr std::size_t MIN_RUN = 16;

  // The (key, seq) pair must not be held yet.
  void insert(const SelectionItem& item);
  // Removes the item of (key, seq); false when none is held.
  bool erase(const chain::LaneKey& key, std::uint64_t seq);

  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  // The runs in order; walking their items in turn gives the order.
  const std::vector<Run>& runs() const { return runs_; }

 private:
  std::vector<Run>::iterator run_for(const SelectionItem& probe);
  void split(std::vector<Run>::iterator run);
  static void refresh(Run& run) { run.last = run.items.back(); }

  std::vector<Run> runs_;
  std::size_t size_ = 0;
};

}  // namespace tessaron::mempool
