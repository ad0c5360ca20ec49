#pragma once

#include <atomic>
#include <chrono>

namespace tessaron::utils {

// Time comes in through this interface so every rule can be tested with a
// manual clock and every time-out shortened.
class Clock {
 public:
  virtual ~Clock() = default;
  // Seconds since the Unix epoch, with fraction.
  virtual double wall() const = 0;
  // Seconds on a clock that never jumps; only differences are meaningful.
  virtual double monotonic() const = 0;
};

class SystemClock final : public Clock {
 public:
  double wall() const override {
    using namespace std::chrono;
    return duration<double>(system_clock::now().time_since_epoch()).count();
  }
  double monotonic() const override {
    using namespace std::chrono;
    return duration<double>(steady_clock::now().time_since_epoch()).count();
  }
};

// The process-wide system clock, the default wherever a clock is optional.
inline Clock& system_clock() {
  static SystemClock clock;
  return clock;
}

// A clock that moves only when told; for tests.
class ManualClock final : public Clock {
 public:
  explicit ManualClock(double wall_start = 1750000000.0, double mono_start = 1000.0)
      : wall_(wall_start), mono_(mono_start) {}
  double wall() const override { return wall_.load(); }
  double monotonic() const override { return mono_.load(); }
  void set_wall(double t) { wall_.store(t); }
  void set_monotonic(double t) { mono_.store(t); }
  // Moves both clocks forward by dt seconds.
  void advance(double dt) {
    wall_.store(wall_.load() + dt);
    mono_.store(mono_.load() + dt);
  }

 private:
  std::atomic<double> wall_;
  std::atomic<double> mono_;
};

}  // namespace tessaron::utils
