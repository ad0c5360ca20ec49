#pragma once

// Per-address request limits of the JSON-RPC server: a burst window, a
// sustained window (60 s) and a daily window, with a ban after repeated
// refusals.
//
// Burst and sustained limits are exact: a ring holds an address's last
// max(burst, sustained) admission times, and a window refuses exactly when its
// limit-th newest admission lies inside it. The daily limit counts 1,440
// one-minute buckets, so an admission may keep counting up to 60 s beyond its
// day. At most `max_addresses` addresses are tracked: when the table is full,
// the least recently seen address without a ban gives way.
//
// Reads only the monotonic clock; used from one thread. The clock must outlive
// the limiter.

#include <cstdint>
#include <deque>
#include <list>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "utils/clock.h"

namespace tessaron::rpc {

struct RateLimiterOptions {
  std::int64_t max_requests = 100;  // burst limit
  double window_seconds = 1.0;      // burst window
  std::int64_t max_daily = 50000;
  bool ban_enabled = true;
  std::size_t max_addresses = 100000;
  // Defaults to 5 x max_requests when left at 0.
  std::int64_t sustained_limit = 0;
};

class RateLimiter {
 public:
  static constexpr double kSustainedWindow = 60.0;
  static constexpr double kDailyWindow = 86400.0;
  static constexpr double kCleanupInterval = 60.0;
  static constexpr double kBanSeconds = 900.0;
  static constexpr int kViolationsToBan = 10;
  static constexpr std::size_t kMaxViolationHolders = 10000;

  explicit RateLimiter(RateLimiterOptions options = {},
                       const utils::Clock& clock = utils::system_clock());

  // One request from the address: true when admitted (and counted).
  bool is_allowed(std::string_view address);

  std::size_t tracked() const { return index_.size(); }
  std::size_t banned() const { return banned_.size(); }
  const RateLimiterOptions& options() const { return options_; }

 private:
  struct Bucket {
    std::uint32_t minute;  // monotonic seconds / 60
    std::uint32_t count;
  };
  struct Entry {
    std::string address;
    std::vector<double> ring;  // admission times; grows to its capacity, then wraps
    std::size_t next = 0;      // ring slot of the next admission once full
    std::deque<Bucket> minutes;
    std::int64_t daily = 0;  // sum of the buckets
    double ban_until = 0.0;  // 0: not banned
    std::int64_t violations = 0;
  };
  using List = std::list<Entry>;

  // The k-th newest admission (k >= 1), or nothing when there are fewer.
  static const double* kth_newest(const Entry& e, std::size_t k);
  bool refuse(List::iterator it, double now);
  void admit(Entry& e, double now);
  void expire_minutes(Entry& e, double now) const;
  void cleanup(double now);
  void erase(List& list, List::iterator it);

  RateLimiterOptions options_;
  const utils::Clock& clock_;
  std::size_t ring_capacity_;
  double last_cleanup_;
  // Unbanned addresses, most recently seen first; banned ones in ban order
  // (every ban lasts the same, so that is also the order they end in).
  List active_;
  List banned_;
  std::map<std::string, List::iterator, std::less<>> index_;
  std::size_t violation_holders_ = 0;
};

}  // namespace tessaron::rpc
