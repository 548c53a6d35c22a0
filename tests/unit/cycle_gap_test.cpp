#include "platform/server/cycle_gap.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace {

using platform::server::CycleGap;

constexpr std::uint32_t kGraphRateHz = 48000;
constexpr std::uint32_t kCycleFrames = 128;

// One call of the stream: how far the graph's time moved since the last
// one, and the frames the call brought.
struct Call {
  std::uint64_t stepTicks;
  std::uint32_t frames;
};

struct GapCase {
  const char* name;
  std::vector<Call> calls;
  std::vector<std::uint64_t> expectSilence;  // per call
};

class CycleGapCases : public testing::TestWithParam<GapCase> {};

TEST_P(CycleGapCases, SilenceGoesWhereCyclesWereLost) {
  const GapCase& c = GetParam();
  CycleGap gap;
  std::uint64_t ticks = 1'000'000;  // any graph position
  std::vector<std::uint64_t> silence;
  for (const Call& call : c.calls) {
    ticks += call.stepTicks;
    silence.push_back(gap.MissedFrames(ticks, 1, kGraphRateHz, call.frames, kGraphRateHz));
  }
  EXPECT_EQ(silence, c.expectSilence);
}

constexpr Call kCycle{kCycleFrames, kCycleFrames};
constexpr Call kFirst{0, kCycleFrames};

INSTANTIATE_TEST_SUITE_P(
    Cases, CycleGapCases,
    testing::Values(GapCase{"EveryCycleCame", {kFirst, kCycle, kCycle, kCycle}, {0, 0, 0, 0}},
                    // One cycle, then three, the graph ran without the stream: filled
                    // once the next call shows the stream still behind.
                    GapCase{"LostCyclesAreFilled",
                            {kFirst,
                             kCycle,
                             {2 * kCycleFrames, kCycleFrames},
                             kCycle,
                             kCycle,
                             {4 * kCycleFrames, kCycleFrames},
                             kCycle},
                            {0, 0, 0, kCycleFrames, 0, 0, 3 * kCycleFrames}},
                    // Handed over late and made up by the next call in the same cycle:
                    // no hole, nothing filled; a cycle lost later still is.
                    GapCase{"LateCycleMadeUpNextIsNoHole",
                            {kFirst,
                             {2 * kCycleFrames, kCycleFrames},
                             {0, kCycleFrames},
                             kCycle,
                             {2 * kCycleFrames, kCycleFrames},
                             kCycle},
                            {0, 0, 0, 0, 0, kCycleFrames}},
                    // A jump far beyond any hiccup is a new timeline, not a hole.
                    GapCase{"JumpStartsANewTimeline",
                            {kFirst, kCycle, {kGraphRateHz, kCycleFrames}, kCycle, kCycle},
                            {0, 0, 0, 0, 0}}),
    [](const auto& param) { return std::string(param.param.name); });

TEST(CycleGap, BackwardsTimeAndResyncStartAfresh) {
  CycleGap gap;
  EXPECT_EQ(gap.MissedFrames(10'000, 1, kGraphRateHz, kCycleFrames, kGraphRateHz), 0u);
  EXPECT_EQ(gap.MissedFrames(5'000, 1, kGraphRateHz, kCycleFrames, kGraphRateHz), 0u);
  EXPECT_EQ(gap.MissedFrames(5'000 + kCycleFrames, 1, kGraphRateHz, kCycleFrames, kGraphRateHz),
            0u);
  gap.Resync();
  EXPECT_EQ(gap.MissedFrames(90'000, 1, kGraphRateHz, kCycleFrames, kGraphRateHz), 0u);
  EXPECT_EQ(
      gap.MissedFrames(90'000 + 2 * kCycleFrames, 1, kGraphRateHz, kCycleFrames, kGraphRateHz), 0u);
  EXPECT_EQ(
      gap.MissedFrames(90'000 + 3 * kCycleFrames, 1, kGraphRateHz, kCycleFrames, kGraphRateHz),
      kCycleFrames);
}

// A stream at another rate than the graph's gets its frames resampled, a
// frame more or less from cycle to cycle: that is no lost cycle, over any
// length of time; a lost cycle is still found, in the stream's frames.
TEST(CycleGap, ResampledStreamIsNotTakenForLostCycles) {
  constexpr std::uint32_t kStreamRateHz = 44100;
  CycleGap gap;
  std::uint64_t ticks = 0;
  std::uint64_t streamFrames = 0;
  std::uint64_t silence = 0;
  for (int cycle = 0; cycle < 100'000; ++cycle) {
    const std::uint64_t due = (ticks + kCycleFrames) * kStreamRateHz / kGraphRateHz;
    const auto frames = static_cast<std::uint32_t>(due - streamFrames);
    streamFrames = due;
    silence += gap.MissedFrames(ticks, 1, kGraphRateHz, frames, kStreamRateHz);
    ticks += kCycleFrames;
  }
  EXPECT_EQ(silence, 0u);
  ticks += kCycleFrames;  // one cycle lost
  std::uint64_t lost = gap.MissedFrames(ticks, 1, kGraphRateHz, 118, kStreamRateHz);
  lost += gap.MissedFrames(ticks + kCycleFrames, 1, kGraphRateHz, 117, kStreamRateHz);
  EXPECT_NEAR(static_cast<double>(lost), kCycleFrames * 44100.0 / 48000.0, 2.0);
}

}  // namespace
