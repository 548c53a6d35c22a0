/*
 * Checks the virtual clock's rule that time moves when a test sleeps: due events run during the
 * sleep, and the clock reads each event's own time while it runs. The second test reaches the same
 * clock through the process-wide current one.
 */
#include "platform/sim/virtual_clock.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using platform::sim::VirtualClock;
using namespace std::chrono_literals;

TEST(VirtualClock, SleepRunsDueEventsInTimeOrderAtTheirOwnTimes) {
  VirtualClock clock;
  const auto t0 = clock.Start();
  std::vector<std::string> log;
  auto note = [&](std::string what) {
    // `what` is copied because the parameter is gone once note returns; the log, clock and t0 are
    // the test's own locals.
    return [&, what] { log.push_back(what + "@" + std::to_string((clock.Now() - t0) / 1ms)); };
  };
  clock.ScheduleAt(t0 + 30ms, note("c"));
  clock.ScheduleAt(t0 + 10ms, note("a"));
  clock.ScheduleAt(t0 + 10ms, note("b"));  // same time: scheduling order
  clock.ScheduleAt(t0 + 50ms, note("late"));
  // An event may schedule another, due within the same sleep.
  clock.ScheduleAt(t0 + 20ms, [&] { clock.ScheduleAfter(5ms, note("child")); });

  clock.SleepUntil(t0 + 40ms);
  EXPECT_EQ(log, (std::vector<std::string>{"a@10", "b@10", "child@25", "c@30"}));
  EXPECT_EQ(clock.Now(), t0 + 40ms);
  // Only "late", due at 50 ms, lies beyond the sleep's end at 40 ms.
  EXPECT_EQ(clock.PendingEvents(), 1u);

  // Time never goes back; an event in the past runs at the next sleep.
  clock.SleepUntil(t0 + 5ms);
  EXPECT_EQ(clock.Now(), t0 + 40ms);
  clock.ScheduleAt(t0, note("past"));
  clock.AdvanceBy(20ms);
  EXPECT_EQ(log.back(), "late@50");
  EXPECT_EQ(log[log.size() - 2], "past@40");
  EXPECT_EQ(clock.Now(), t0 + 60ms);
  // The sleep to a past time and AdvanceBy count too.
  EXPECT_EQ(clock.SleepCount(), 3u);
}

TEST(VirtualClock, SleepForOnTheCurrentClockAdvancesVirtualTime) {
  VirtualClock clock;
  platform::sim::ScopedCurrentClock use(clock);
  EXPECT_EQ(&platform::CurrentClock(), &clock);
  platform::SleepFor(2s);
  EXPECT_EQ(clock.Now(), clock.Start() + 2s);
}

}  // namespace
