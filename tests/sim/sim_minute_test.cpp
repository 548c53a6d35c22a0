// The simulator in virtual time gives the same results on every run.
#include "sim/sim_minute.h"

#include <gtest/gtest.h>

namespace {

TEST(SimulatedMinute, RunsTheSameEveryTime) {
  const simtest::MinuteResult first = simtest::RunSimulatedMinute();
  const simtest::MinuteResult second = simtest::RunSimulatedMinute();
  EXPECT_EQ(first.digest, second.digest);
  EXPECT_EQ(first.passes, second.passes);

  // The unplugged microphone broke the first cycle; the next ones failed
  // to find it until it was back, then streaming resumed.
  EXPECT_EQ(first.cycles, 2u);
  // About 57 s of blocks were played (20 s, then 37 s after the
  // 2 s retry rhythm found the microphone again), none dropped for long.
  EXPECT_NEAR(static_cast<double>(first.written), 5500.0, 150.0);
  EXPECT_EQ(first.recordedFrames, first.written * 480);
  EXPECT_LT(first.dropped, first.written / 10);
}

}  // namespace
