/*
 * Checks how readings of the echo canceller's core are turned into a tuning decision, and which
 * delay is reported for a stream. DecideDelayTuning takes the readings and the current delay and
 * returns what to write back; an empty optional means that the field is left as it is. The tables
 * put values on both sides of each limit, so a changed comparison shows up as one failing row.
 * Most readings keep a frame count of 2000, past the waiting period, so that the counter has no
 * part in the result.
 */
#include "dsp/delay_tuning.h"

#include <gtest/gtest.h>

#include <optional>

namespace {

using dsp::CoreDelayReadings;
using dsp::DecideDelayTuning;

// Counts from 150 to 1499 jump to 1500. Below 150 and from 1500 on the counter is left alone, so a
// count that was moved once is not moved again.
TEST(DelayTuning, MovesTheFrameCounterOnlyWithinTheWaitingPeriod) {
  const struct {
    int frameCount;
    std::optional<int> written;
  } cases[] = {
      {0, std::nullopt}, {149, std::nullopt},  {150, 1500},
      {1499, 1500},      {1500, std::nullopt}, {40000, std::nullopt},
  };
  for (const auto& c : cases) {
    CoreDelayReadings core;
    core.frameCount = c.frameCount;
    EXPECT_EQ(DecideDelayTuning(core, 35).frameCount, c.written) << "frame count " << c.frameCount;
  }
}

// One correction is enough to ask for the previous delay to be reset, whatever the threshold. The
// threshold itself is only ever lowered to 0.025: 0.07 comes down, 0.01 stays.
TEST(DelayTuning, AfterACorrectionReopensTheCoreToNewEstimates) {
  const struct {
    int corrections;
    float threshold;
    bool resetPrevious;
    std::optional<float> written;
  } cases[] = {
      {0, 0.07f, false, std::nullopt},  // before any correction nothing changes
      {1, 0.01f, true, std::nullopt},   //
      {1, 0.025f, true, std::nullopt},  // exactly at the cap: left alone
      {1, 0.0251f, true, 0.025f},       //
      {3, 0.07f, true, 0.025f},         //
  };
  for (const auto& c : cases) {
    CoreDelayReadings core;
    core.frameCount = 2000;
    core.delayCorrectionCount = c.corrections;
    core.delayQualityThreshold = c.threshold;
    const auto decision = DecideDelayTuning(core, 35);
    SCOPED_TRACE(testing::Message() << c.corrections << " corrections, threshold " << c.threshold);
    EXPECT_EQ(decision.resetPreviousDelay, c.resetPrevious);
    EXPECT_EQ(decision.delayQualityThreshold, c.written);
  }
}

// 48 kHz core: mult 2, so 1600 buffered samples are 100 ms.
CoreDelayReadings Estimator(int lastDelayBlocks, float quality, int systemDelaySamples = 1600) {
  CoreDelayReadings core;
  core.frameCount = 2000;
  core.systemDelaySamples = systemDelaySamples;
  core.mult = 2;
  core.hasEstimator = true;
  core.lastDelayBlocks = lastDelayBlocks;
  core.lookaheadBlocks = 15;
  core.lastDelayQuality = quality;
  return core;
}

// The estimate is the buffered time plus 4 ms for each block beyond the lookahead: 1600 / 16 + (25
// - 15) * 4 = 140. Fewer blocks than the lookahead subtract, as in 100 - 15 * 4 = 40. Estimates
// from 10 to 400 ms are taken if the quality is above 0.02; otherwise the delay stays at 35.
TEST(DelayTuning, TakesOnlyGoodEstimatesWithinBounds) {
  const struct {
    const char* what;
    CoreDelayReadings core;
    std::int32_t expected;  // current delay afterwards, starting from 35
  } cases[] = {
      {"100 ms buffered + 10 blocks", Estimator(25, 0.5f), 140},
      {"estimate 9 ms", Estimator(15, 0.5f, 144), 35},
      {"estimate 10 ms", Estimator(15, 0.5f, 160), 10},
      {"estimate 400 ms", Estimator(90, 0.5f), 400},
      {"estimate 401 ms", Estimator(15, 0.5f, 6416), 35},
      {"estimate behind the lookahead", Estimator(0, 0.5f), 40},
      {"quality exactly at the limit", Estimator(25, 0.02f), 35},
      {"quality just above the limit", Estimator(25, 0.0201f), 140},
      {"no estimate yet", Estimator(-1, 0.9f), 35},
      {"16 kHz core (mult 1)",
       [] {
         // With mult 1 a millisecond is 8 samples instead of 16, so 800 samples are the same 100
         // ms.
         auto core = Estimator(25, 0.5f, 800);
         core.mult = 1;
         return core;
       }(),
       140},
      {"no estimator",
       [] {
         auto core = Estimator(25, 0.5f);
         core.hasEstimator = false;
         return core;
       }(),
       35},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(DecideDelayTuning(c.core, 35).currentDelayMs, c.expected) << c.what;
  }
}

TEST(DelayTuning, BufferedMillisecondsTruncateTowardZero) {
  // 1599 samples at 16 kHz are 99.94 ms: 99 ms, plus 10 blocks of 4 ms.
  EXPECT_EQ(DecideDelayTuning(Estimator(25, 0.5f, 1599), 35).currentDelayMs, 139);
}

// Zero and negative values mean that the caller gives no delay, and the second argument is
// reported. A given delay passes unchanged, even 600, which is beyond the 400 ms limit on
// estimates.
TEST(DelayTuning, ReportsTheCallersDelayWhenItGivesOne) {
  const struct {
    int delayMs;
    std::int32_t reported;
  } cases[] = {{-5, 120}, {0, 120}, {1, 1}, {35, 35}, {600, 600}};
  for (const auto& c : cases)
    EXPECT_EQ(dsp::StreamDelayMs(c.delayMs, 120), c.reported) << "delayMs " << c.delayMs;
}

}  // namespace
