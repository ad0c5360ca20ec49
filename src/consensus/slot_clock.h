#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "utils/clock.h"
#include "utils/json.h"

namespace tessaron::consensus {

// One slot as the clock hands it out; a plain value.
struct SlotInfo {
  std::int64_t slot = 0;
  std::int64_t epoch = 0;
  std::int64_t slot_in_epoch = 0;
  double start_time = 0.0;
  double end_time = 0.0;

  double duration() const { return end_time - start_time; }
  bool is_first_in_epoch() const { return slot_in_epoch == 0; }
  bool is_last_in_epoch() const;

  utils::json::Value to_dict() const;
  // Requires all five members.
  static SlotInfo from_dict(const utils::json::Value& obj);

  bool operator==(const SlotInfo&) const = default;
};

// Wall-clock time <-> slot and epoch numbers. Pure arithmetic over the genesis
// time; "now" (used only where a time is omitted) comes from the injected clock.
class SlotClock {
 public:
  // Throws std::invalid_argument when genesis_time <= 0. The clock must
  // outlive this object.
  explicit SlotClock(double genesis_time, const utils::Clock& clock = utils::system_clock());

  double genesis_time() const { return genesis_time_; }

  std::int64_t slot_at_time(std::optional<double> ts = std::nullopt) const;
  std::int64_t epoch_at_time(std::optional<double> ts = std::nullopt) const;

  static std::int64_t slot_to_epoch(std::int64_t slot);
  static std::int64_t slot_in_epoch(std::int64_t slot);
  // These throw std::out_of_range when the slot number does not fit 64 bits.
  static std::int64_t epoch_start_slot(std::int64_t epoch);
  static std::int64_t epoch_end_slot(std::int64_t epoch);

  double slot_start_time(std::int64_t slot) const;
  double slot_end_time(std::int64_t slot) const;
  double epoch_start_time(std::int64_t epoch) const;
  double epoch_end_time(std::int64_t epoch) const;

  double time_until_next_slot(std::optional<double> ts = std::nullopt) const;
  double time_into_slot(std::optional<double> ts = std::nullopt) const;

  SlotInfo info_for_slot(std::int64_t slot) const;
  SlotInfo current_slot(std::optional<double> ts = std::nullopt) const;
  std::int64_t current_epoch(std::optional<double> ts = std::nullopt) const;
  std::vector<SlotInfo> slots_in_epoch(std::int64_t epoch) const;

  bool is_slot_current(std::int64_t slot, std::optional<double> ts = std::nullopt) const;
  bool is_within_slot_window(std::int64_t slot, std::optional<double> ts = std::nullopt,
                             double tolerance = 1.0) const;

  utils::json::Value to_dict() const;
  static SlotClock from_dict(const utils::json::Value& obj,
                             const utils::Clock& clock = utils::system_clock());

 private:
  double now_or(std::optional<double> ts) const { return ts ? *ts : clock_->wall(); }

  double genesis_time_;
  const utils::Clock* clock_;
};

}  // namespace tessaron::consensus
