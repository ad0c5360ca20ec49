/*
 * Decides per address whether a request passes, judging by the times of its earlier admissions.
 * is_allowed finds the entry through index_, moves it to the front of active_, checks the burst,
 * sustained and daily limits in that order, and then either records the admission or lets refuse
 * count a violation. An entry sits in exactly one of active_ and banned_, with ban_until nonzero
 * while it is in banned_; moves between them are splices, which keep the iterators in index_
 * valid. cleanup is driven by is_allowed itself, so idle entries stay until some request arrives.
 */
#include "rpc/rate_limiter.h"

#include <algorithm>
#include <cmath>

#include "utils/logging.h"

namespace tessaron::rpc {
namespace {

utils::Logger& limiter_logger() {
  static utils::Logger& l = utils::get_logger("rpc.server");
  return l;
}

// Clamped at both ends because casting an out-of-range double to an integer is undefined; the
// negated test sends NaN to 0 too.
std::uint32_t minute_of(double t) {
  const double m = std::floor(t / 60.0);
  if (!(m > 0.0)) return 0;
  return m >= 4294967295.0 ? 4294967295u : static_cast<std::uint32_t>(m);
}

}  // namespace

RateLimiter::RateLimiter(RateLimiterOptions options, const utils::Clock& clock)
    : options_(options), clock_(clock), last_cleanup_(clock.monotonic()) {
  if (options_.sustained_limit <= 0) options_.sustained_limit = 5 * options_.max_requests;
  // The larger limit sets the capacity so that kth_newest can look back far enough for either
  // window: limits of 100 and 500 give 500 slots. The floor of 1 keeps the modulo in admit
  // defined.
  ring_capacity_ = static_cast<std::size_t>(
      std::max<std::int64_t>({options_.max_requests, options_.sustained_limit, 1}));
}

const double* RateLimiter::kth_newest(const Entry& e, std::size_t k) {
  // `next` stays 0 until the ring is full, then names the oldest slot; either
  // way the newest admission sits just before it.
  const std::size_t n = e.ring.size();
  if (k == 0 || k > n) return nullptr;
  // With five full slots and next at 2, k = 1 gives (2 + 5 - 1) % 5 = 1, the slot written last.
  return &e.ring[(e.next + n - k) % n];
}

void RateLimiter::admit(Entry& e, double now) {
  if (e.ring.size() < ring_capacity_) {
    e.ring.push_back(now);
  } else {
    e.ring[e.next] = now;
    e.next = (e.next + 1) % ring_capacity_;
  }
  const std::uint32_t minute = minute_of(now);
  if (!e.minutes.empty() && e.minutes.back().minute == minute) {
    ++e.minutes.back().count;
  } else {
    e.minutes.push_back(Bucket{minute, 1});
  }
  ++e.daily;
}

void RateLimiter::expire_minutes(Entry& e, double now) const {
  const std::uint32_t minute = minute_of(now);
  // A bucket of minute 10 goes once the clock reaches minute 1450, and its count leaves daily with
  // it.
  while (!e.minutes.empty() && e.minutes.front().minute + 1440u <= minute) {
    e.daily -= e.minutes.front().count;
    e.minutes.pop_front();
  }
}

bool RateLimiter::refuse(List::iterator it, double now) {
  if (!options_.ban_enabled) return false;
  Entry& e = *it;
  // violation_holders_ counts the entries with a nonzero count. Admissions do not reset that
  // count, so refusals far apart also add up to a ban.
  if (e.violations++ == 0) ++violation_holders_;
  if (e.violations >= kViolationsToBan) {
    e.ban_until = now + kBanSeconds;
    e.violations = 0;
    --violation_holders_;
    banned_.splice(banned_.end(), active_, it);
    limiter_logger().warning(
        utils::strprintf("IP %s banned for 15 min (repeated rate limit violations)",
                         utils::log_text(e.address).c_str()));
  }
  return false;
}

void RateLimiter::erase(List& list, List::iterator it) {
  if (it->violations > 0) --violation_holders_;
  // The key is read from the entry, so the index must be cleared before the entry is freed.
  index_.erase(it->address);
  list.erase(it);
}

void RateLimiter::cleanup(double now) {
  while (!banned_.empty() && banned_.front().ban_until <= now) {
    banned_.front().ban_until = 0.0;
    active_.splice(active_.end(), banned_, banned_.begin());
  }
  for (auto it = active_.begin(); it != active_.end();) {
    auto cur = it++;
    const double* newest = kth_newest(*cur, 1);
    if (newest != nullptr && *newest > now - kDailyWindow) continue;
    if (cur->violations == 0) {
      erase(active_, cur);
    } else {
      // Its count outlives its admissions; their memory does not.
      cur->ring = {};
      cur->next = 0;
      cur->minutes = {};
      cur->daily = 0;
    }
  }
  // Entries kept only for their count could pile up, so past the bound all counts are forgotten
  // and the next cleanup can erase the emptied ones.
  if (violation_holders_ > kMaxViolationHolders) {
    for (auto* list : {&active_, &banned_}) {
      for (auto& e : *list) e.violations = 0;
    }
    violation_holders_ = 0;
  }
  last_cleanup_ = now;
}

bool RateLimiter::is_allowed(std::string_view address) {
  const double now = clock_.monotonic();
  if (now - last_cleanup_ > kCleanupInterval) cleanup(now);

  const std::size_t burst =
      static_cast<std::size_t>(std::max<std::int64_t>(options_.max_requests, 0));
  const std::size_t sustained =
      static_cast<std::size_t>(std::max<std::int64_t>(options_.sustained_limit, 0));
  if (auto f = index_.find(address); f != index_.end()) {
    List::iterator it = f->second;
    if (it->ban_until != 0.0) {
      if (now < it->ban_until) return false;  // not counted as a violation
      it->ban_until = 0.0;
      active_.splice(active_.begin(), banned_, it);
    } else {
      active_.splice(active_.begin(), active_, it);
    }
    Entry& e = *it;
    const double* p = burst == 0 ? nullptr : kth_newest(e, burst);
    // With a burst of 100 in 1 s, a request at 10.5 is refused if the 100th newest admission was
    // at 9.6, and passes if it was at 9.5.
    if (burst == 0 || (p != nullptr && *p > now - options_.window_seconds)) return refuse(it, now);
    p = sustained == 0 ? nullptr : kth_newest(e, sustained);
    if (sustained == 0 || (p != nullptr && *p > now - kSustainedWindow)) return refuse(it, now);
    expire_minutes(e, now);
    if (e.daily >= options_.max_daily) return refuse(it, now);
    admit(e, now);
    return true;
  }

  if (burst == 0 || sustained == 0 || options_.max_daily <= 0) return false;
  if (index_.size() >= options_.max_addresses) {
    while (!banned_.empty() && banned_.front().ban_until <= now) {
      banned_.front().ban_until = 0.0;
      active_.splice(active_.end(), banned_, banned_.begin());
    }
    // Every tracked address is banned: serve the newcomer untracked rather
    // than let banned addresses lock everyone else out.
    if (active_.empty()) return true;
    erase(active_, std::prev(active_.end()));
  }
  active_.push_front(Entry{std::string(address), {}, 0, {}, 0, 0.0, 0});
  index_.emplace(active_.front().address, active_.begin());
  admit(active_.front(), now);
  return true;
}

}  // namespace tessaron::rpc
