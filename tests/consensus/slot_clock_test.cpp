/*
 * Checks the arithmetic that turns Unix times into slots and epochs and back, with slots of 12
 * seconds and epochs of 32 slots, or 384 seconds. Tests build a clock from a fixed genesis time
 * and mostly pass the time to ask about, leaving it out where the injected clock is to be read.
 * Times before genesis are clamped to slot 0, while negative slot numbers are computed as they
 * are, and the tests keep these two rules apart.
 */
#include "consensus/slot_clock.h"

#include <gtest/gtest.h>

#include <stdexcept>

#include "utils/clock.h"

namespace tessaron::consensus {
namespace {

constexpr double kClockGenesis = 1750000000.0;

TEST(SlotClock, TimeToSlotAndEpochEdges) {
  SlotClock clock(kClockGenesis);
  struct Case {
    double ts;
    std::int64_t slot;
    std::int64_t epoch;
  };
  // Edges belong to the later slot: 383.9 seconds after genesis is still slot 31 of epoch 0, and
  // 384 is slot 32, the first of epoch 1. A time 1000 seconds before genesis gives slot 0, not a
  // negative slot.
  const Case cases[] = {
      {1750000000.0, 0, 0},  {1750000011.999, 0, 0}, {1750000012.0, 1, 0},    {1750000383.9, 31, 0},
      {1750000384.0, 32, 1}, {1749999000.0, 0, 0},   {1750000767.999, 63, 1}, {1750000768.0, 64, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.ts);
    EXPECT_EQ(clock.slot_at_time(c.ts), c.slot);
    EXPECT_EQ(clock.epoch_at_time(c.ts), c.epoch);
    EXPECT_EQ(clock.current_epoch(c.ts), c.epoch);
    EXPECT_EQ(clock.current_slot(c.ts).slot, c.slot);
  }
  EXPECT_TRUE(clock.current_slot(1750000383.9).is_last_in_epoch());
  EXPECT_FALSE(clock.current_slot(1750000383.9).is_first_in_epoch());
  EXPECT_TRUE(clock.current_slot(1750000384.0).is_first_in_epoch());
}

// Five seconds before genesis, slot 0 is current but has not begun: the time into it is -5, the
// next slot is 12 + 5 = 17 seconds away, and the slot window is still closed.
TEST(SlotClock, BeforeGenesisCountsAsSlotZero) {
  SlotClock clock(kClockGenesis);
  EXPECT_DOUBLE_EQ(clock.time_into_slot(1749999995.0), -5.0);
  EXPECT_DOUBLE_EQ(clock.time_until_next_slot(1749999995.0), 17.0);
  EXPECT_TRUE(clock.is_slot_current(0, 1749999995.0));
  EXPECT_FALSE(clock.is_within_slot_window(0, 1749999995.0));
  EXPECT_DOUBLE_EQ(clock.time_into_slot(1750000030.0), 6.0);
  EXPECT_DOUBLE_EQ(clock.time_until_next_slot(1750000030.0), 6.0);
}

// Division rounds down, where the C++ operators round towards zero: slot -1 belongs to epoch -1 at
// position -1 + 32 = 31, and slot -33 to epoch -2 at position -33 + 64 = 31.
TEST(SlotClock, NegativeSlotsFloor) {
  struct Case {
    std::int64_t slot, epoch, in_epoch;
  };
  const Case cases[] = {{-1, -1, 31}, {-32, -1, 0}, {-33, -2, 31},
                        {0, 0, 0},    {31, 0, 31},  {32, 1, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.slot);
    EXPECT_EQ(SlotClock::slot_to_epoch(c.slot), c.epoch);
    EXPECT_EQ(SlotClock::slot_in_epoch(c.slot), c.in_epoch);
  }
  SlotClock clock(kClockGenesis);
  SlotInfo info = clock.info_for_slot(-1);
  EXPECT_EQ(info.epoch, -1);
  EXPECT_EQ(info.slot_in_epoch, 31);
  EXPECT_DOUBLE_EQ(info.start_time, kClockGenesis - 12.0);
  EXPECT_DOUBLE_EQ(info.end_time, kClockGenesis);
}

// The default tolerance of one second extends the end of the window and not its start: slot 0
// accepts offsets from 0 up to, but not including, 13 seconds.
TEST(SlotClock, WindowTolerance) {
  SlotClock clock(kClockGenesis);
  EXPECT_TRUE(clock.is_within_slot_window(0, 1750000012.5));
  EXPECT_FALSE(clock.is_within_slot_window(0, 1750000013.0));
  EXPECT_FALSE(clock.is_within_slot_window(0, 1749999999.999));
  EXPECT_TRUE(clock.is_within_slot_window(0, 1750000000.0));
  // Tolerance 0: exactly the half-open slot interval.
  EXPECT_FALSE(clock.is_within_slot_window(5, 1750000059.999, 0.0));
  EXPECT_TRUE(clock.is_within_slot_window(5, 1750000060.0, 0.0));
  EXPECT_TRUE(clock.is_within_slot_window(5, 1750000071.999, 0.0));
  EXPECT_FALSE(clock.is_within_slot_window(5, 1750000072.0, 0.0));
  // The window of slot k overlaps the first second of slot k + 1.
  EXPECT_TRUE(clock.is_within_slot_window(5, 1750000072.999));
  EXPECT_FALSE(clock.is_within_slot_window(5, 1750000073.0));
}

TEST(SlotClock, EpochLayout) {
  SlotClock clock(kClockGenesis);
  auto slots = clock.slots_in_epoch(1);
  ASSERT_EQ(slots.size(), 32u);
  EXPECT_EQ(slots.front().slot, 32);
  EXPECT_EQ(slots.back().slot, 63);
  EXPECT_DOUBLE_EQ(slots.front().start_time, 1750000384.0);
  EXPECT_DOUBLE_EQ(slots.back().end_time, 1750000768.0);
  for (const SlotInfo& s : slots) EXPECT_DOUBLE_EQ(s.duration(), 12.0);
  EXPECT_EQ(SlotClock::epoch_start_slot(3), 96);
  EXPECT_EQ(SlotClock::epoch_end_slot(3), 127);
  EXPECT_DOUBLE_EQ(clock.epoch_start_time(2), kClockGenesis + 768.0);
  EXPECT_DOUBLE_EQ(clock.epoch_end_time(2), kClockGenesis + 1152.0);
  // 2^62 epochs of 32 slots would need slot 2^67, beyond 64 bits, so the call throws and does not
  // wrap around.
  EXPECT_THROW(SlotClock::epoch_start_slot(std::int64_t{1} << 62), std::out_of_range);
}

// The slot clock reads the injected clock at each call that omits the time, so moving it forward
// shows at once. The injected clock must outlive the slot clock and is therefore declared first.
TEST(SlotClock, DefaultsReadTheInjectedClock) {
  utils::ManualClock now(1750000030.0);
  SlotClock clock(kClockGenesis, now);
  EXPECT_EQ(clock.slot_at_time(), 2);
  EXPECT_TRUE(clock.is_slot_current(2));
  EXPECT_DOUBLE_EQ(clock.time_into_slot(), 6.0);
  now.set_wall(1750000384.0);
  EXPECT_EQ(clock.current_epoch(), 1);
  EXPECT_EQ(clock.current_slot().slot, 32);
  EXPECT_TRUE(clock.is_within_slot_window(31));  // inside the tolerance
}

TEST(SlotClock, RejectsNonPositiveGenesis) {
  for (double g : {0.0, -1.0}) {
    try {
      SlotClock clock(g);
      FAIL() << "accepted " << g;
    } catch (const std::invalid_argument& e) {
      EXPECT_STREQ(e.what(), "genesis_time must be a positive Unix timestamp");
    }
  }
}

TEST(SlotClock, DictionaryForms) {
  SlotClock clock(kClockGenesis);
  SlotClock back = SlotClock::from_dict(clock.to_dict());
  EXPECT_EQ(back.genesis_time(), kClockGenesis);
  EXPECT_EQ(utils::json::to_json(clock.to_dict()), "{\"genesis_time\": 1750000000.0}");

  SlotInfo info = clock.info_for_slot(33);
  EXPECT_EQ(utils::json::to_json_compact(info.to_dict()),
            "{\"slot\":33,\"epoch\":1,\"slot_in_epoch\":1,\"start_time\":1750000396.0,"
            "\"end_time\":1750000408.0}");
  EXPECT_EQ(SlotInfo::from_dict(info.to_dict()), info);

  utils::json::Value partial = info.to_dict();
  partial.as_object().erase("end_time");
  // A missing key and a bad value are told apart by exception type; loading a clock applies the
  // same genesis rule as constructing one.
  EXPECT_THROW(SlotInfo::from_dict(partial), std::out_of_range);
  utils::json::Value bad = utils::json::from_json("{\"genesis_time\": 0.0}");
  EXPECT_THROW(SlotClock::from_dict(bad), std::invalid_argument);
}

}  // namespace
}  // namespace tessaron::consensus
