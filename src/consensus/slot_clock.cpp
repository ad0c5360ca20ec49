/*
 * Converts between Unix time and slot or epoch numbers, counting fixed-length slots from a genesis
 * time. slot_at_time turns a time into a slot, and the epoch, current-slot and time-into-slot
 * queries build on it. In the other direction, slot and epoch numbers become times by adding a
 * whole number of seconds to genesis. The only state is the genesis time and a pointer to the
 * clock, which is read only when the caller gives no time.
 */
#include "consensus/slot_clock.h"

#include <cmath>
#include <limits>
#include <stdexcept>

#include "consensus/dict_util.h"
#include "protocol/chain.h"

namespace tessaron::consensus {

namespace json = utils::json;

namespace {

// Signed 64-bit, like the slot numbers, so that the remainder and overflow arithmetic below works
// for negative slots too.
constexpr std::int64_t kSlotsPerEpoch = protocol::SLOTS_PER_EPOCH;
constexpr std::int64_t kBlockTime = protocol::BLOCK_TIME;

// Offsets are formed exactly in 128 bits and rounded to a double once.
double offset_seconds(__int128 slot) { return static_cast<double>(slot * kBlockTime); }

}  // namespace

bool SlotInfo::is_last_in_epoch() const { return slot_in_epoch == kSlotsPerEpoch - 1; }

json::Value SlotInfo::to_dict() const {
  json::Object o;
  o.set("slot", json::Value(static_cast<long long>(slot)));
  o.set("epoch", json::Value(static_cast<long long>(epoch)));
  o.set("slot_in_epoch", json::Value(static_cast<long long>(slot_in_epoch)));
  o.set("start_time", json::Value(start_time));
  o.set("end_time", json::Value(end_time));
  return json::Value(std::move(o));
}

// The fields are taken as stored; nothing here recomputes the epoch or the times from the slot.
SlotInfo SlotInfo::from_dict(const json::Value& obj) {
  SlotInfo info;
  info.slot = detail::require_member(obj, "slot").as_int64();
  info.epoch = detail::require_member(obj, "epoch").as_int64();
  info.slot_in_epoch = detail::require_member(obj, "slot_in_epoch").as_int64();
  info.start_time = detail::require_member(obj, "start_time").as_number();
  info.end_time = detail::require_member(obj, "end_time").as_number();
  return info;
}

SlotClock::SlotClock(double genesis_time, const utils::Clock& clock)
    : genesis_time_(genesis_time), clock_(&clock) {
  // Written so that NaN is refused as well.
  if (!(genesis_time > 0)) {
    throw std::invalid_argument("genesis_time must be a positive Unix timestamp");
  }
}

// Times before genesis count as slot 0. With a genesis of 1000 and 12-second blocks, time 1030
// gives q = 2.5 and so slot 2; the cast truncates, which equals rounding down because q is not
// negative here.
std::int64_t SlotClock::slot_at_time(std::optional<double> ts) const {
  double t = now_or(ts);
  if (t < genesis_time_) return 0;
  double q = (t - genesis_time_) / static_cast<double>(kBlockTime);
  // A NaN time or one beyond any slot number cannot come from a real clock;
  // keep the cast defined rather than trust the caller.
  if (std::isnan(q)) return 0;
  // The literal rounds to 2^63 as a double, the first value the cast cannot hold, hence >= rather
  // than >. Positive infinity ends here as well.
  if (q >= 9223372036854775807.0) return std::numeric_limits<std::int64_t>::max();
  return static_cast<std::int64_t>(q);
}

std::int64_t SlotClock::epoch_at_time(std::optional<double> ts) const {
  return slot_to_epoch(slot_at_time(ts));
}

// The C++ remainder takes the sign of the slot, so it is shifted into 0..kSlotsPerEpoch-1. With 32
// slots per epoch, slot -1 gives -1, then 31, then 31.
std::int64_t SlotClock::slot_in_epoch(std::int64_t slot) {
  return ((slot % kSlotsPerEpoch) + kSlotsPerEpoch) % kSlotsPerEpoch;
}

// Subtracting the position first makes the division exact, so negative slots round down: with 32
// slots per epoch, slot -1 gives (-1 - 31) / 32 = -1, not 0.
std::int64_t SlotClock::slot_to_epoch(std::int64_t slot) {
  return (slot - slot_in_epoch(slot)) / kSlotsPerEpoch;
}

std::int64_t SlotClock::epoch_start_slot(std::int64_t epoch) {
  std::int64_t out = 0;
  if (__builtin_mul_overflow(epoch, kSlotsPerEpoch, &out)) {
    throw std::out_of_range("epoch out of range");
  }
  return out;
}

std::int64_t SlotClock::epoch_end_slot(std::int64_t epoch) {
  std::int64_t out = epoch_start_slot(epoch);
  // The first slot of an epoch can fit in 64 bits while its last does not, so this addition needs
  // its own check.
  if (__builtin_add_overflow(out, kSlotsPerEpoch - 1, &out)) {
    throw std::out_of_range("epoch out of range");
  }
  return out;
}

double SlotClock::slot_start_time(std::int64_t slot) const {
  return genesis_time_ + offset_seconds(slot);
}

// Computed as the start of the following slot, so adjacent slots share exactly the same boundary
// value. The addition is done in 128 bits because the largest slot number has no 64-bit successor.
double SlotClock::slot_end_time(std::int64_t slot) const {
  return genesis_time_ + offset_seconds(static_cast<__int128>(slot) + 1);
}

double SlotClock::epoch_start_time(std::int64_t epoch) const {
  return genesis_time_ + offset_seconds(static_cast<__int128>(epoch) * kSlotsPerEpoch);
}

double SlotClock::epoch_end_time(std::int64_t epoch) const {
  return genesis_time_ + offset_seconds((static_cast<__int128>(epoch) + 1) * kSlotsPerEpoch);
}

// The time is resolved once and passed on, so the slot and the subtraction refer to the same
// instant. Before genesis the slot is 0, so the answer exceeds one block time.
double SlotClock::time_until_next_slot(std::optional<double> ts) const {
  double t = now_or(ts);
  return genesis_time_ + offset_seconds(static_cast<__int128>(slot_at_time(t)) + 1) - t;
}

// Negative before genesis, since slot 0 is assumed there.
double SlotClock::time_into_slot(std::optional<double> ts) const {
  double t = now_or(ts);
  return t - slot_start_time(slot_at_time(t));
}

SlotInfo SlotClock::info_for_slot(std::int64_t slot) const {
  return SlotInfo{slot, slot_to_epoch(slot), slot_in_epoch(slot), slot_start_time(slot),
                  slot_end_time(slot)};
}

SlotInfo SlotClock::current_slot(std::optional<double> ts) const {
  return info_for_slot(slot_at_time(ts));
}

std::int64_t SlotClock::current_epoch(std::optional<double> ts) const { return epoch_at_time(ts); }

std::vector<SlotInfo> SlotClock::slots_in_epoch(std::int64_t epoch) const {
  std::int64_t first = epoch_start_slot(epoch);
  epoch_end_slot(epoch);  // range check of the last slot
  std::vector<SlotInfo> out;
  out.reserve(kSlotsPerEpoch);
  // first + i cannot overflow, because the last slot was checked above.
  for (std::int64_t i = 0; i < kSlotsPerEpoch; ++i) out.push_back(info_for_slot(first + i));
  return out;
}

bool SlotClock::is_slot_current(std::int64_t slot, std::optional<double> ts) const {
  return slot_at_time(ts) == slot;
}

// The window includes its start and excludes its end; tolerance extends only the end, so a slot is
// never accepted early.
bool SlotClock::is_within_slot_window(std::int64_t slot, std::optional<double> ts,
                                      double tolerance) const {
  double t = now_or(ts);
  return slot_start_time(slot) <= t && t < slot_end_time(slot) + tolerance;
}

json::Value SlotClock::to_dict() const {
  json::Object o;
  o.set("genesis_time", json::Value(genesis_time_));
  return json::Value(std::move(o));
}

// Goes through the constructor, so a stored genesis time that is not positive is refused. The
// clock is not part of the stored form and comes from the caller.
SlotClock SlotClock::from_dict(const json::Value& obj, const utils::Clock& clock) {
  return SlotClock(detail::require_member(obj, "genesis_time").as_number(), clock);
}

}  // namespace tessaron::consensus
