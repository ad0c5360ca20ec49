#include "mempool/selection_index.h"

#include <algorithm>
#include <iterator>
#include <utility>

namespace tessaron::mempool {

namespace {

struct Before {
  bool operator()(const SelectionItem& a, const SelectionItem& b) const noexcept {
    if (a.key < b.key) return true;
    if (b.key < a.key) return false;
    return a.seq < b.seq;
  }
};
constexpr Before before;

// Room for a full run and the item that splits it: an insertion never
// reallocates a run.
std::vector<SelectionItem> make_items() {
  std::vector<SelectionItem> items;
  items.reserve(SelectionIndex::MAX_RUN + 1);
  return items;
}

}  // namespace

std::vector<SelectionIndex::Run>::iterator SelectionIndex::run_for(const SelectionItem& probe) {
  // The first run whose last item is not before the probe; the last run for
  // a probe after everything.
  auto it = std::partition_point(runs_.begin(), runs_.end(),
                                 [&](const Run& r) { return before(r.last, probe); });
  if (it == runs_.end() && !runs_.empty()) --it;
  return it;
}

void SelectionIndex::split(std::vector<Run>::iterator run) {
  const auto half = static_cast<std::ptrdiff_t>(run->items.size() / 2);
  Run tail{run->last, make_items()};
  tail.items.assign(run->items.begin() + half, run->items.end());
  run->items.erase(run->items.begin() + half, run->items.end());
  refresh(*run);
  runs_.insert(std::next(run), std::move(tail));
}

void SelectionIndex::insert(const SelectionItem& item) {
  ++size_;
  if (runs_.empty()) {
    runs_.push_back(Run{item, make_items()});
    runs_.back().items.push_back(item);
    return;
  }
  auto it = run_for(item);
  it->items.insert(std::upper_bound(it->items.begin(), it->items.end(), item, before), item);
  refresh(*it);
  if (it->items.size() > MAX_RUN) split(it);
}

bool SelectionIndex::erase(const chain::LaneKey& key, std::uint64_t seq) {
  const SelectionItem probe{key, seq, 0, nullptr};
  auto it = run_for(probe);
  if (it == runs_.end()) return false;
  auto pos = std::lower_bound(it->items.begin(), it->items.end(), probe, before);
  if (pos == it->items.end() || before(probe, *pos)) return false;
  it->items.erase(pos);
  --size_;
  if (it->items.empty()) {
    runs_.erase(it);
    return true;
  }
  refresh(*it);
  if (it->items.size() < MIN_RUN && runs_.size() > 1) {
    // Joins the next run (the previous one for the last), splitting again
    // when the two are too long for one.
    auto first = std::next(it) != runs_.end() ? it : std::prev(it);
    auto second = std::next(first);
    first->items.insert(first->items.end(), second->items.begin(), second->items.end());
    first->last = second->last;
    runs_.erase(second);
    if (first->items.size() > MAX_RUN) split(first);
  }
  return true;
}

}  // namespace tessaron::mempool
