#include "eval/echo_measurement.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

namespace {

constexpr int kRateHz = 16000;

// Talk in words of random length with random pauses between fromS and
// toS: noise, on and off, irregular so that no two talkers look alike.
std::vector<float> Talker(double seconds, double fromS, double toS, std::uint32_t seed) {
  std::vector<float> x(std::size_t(seconds * kRateHz), 0.0f);
  std::uint32_t state = seed;
  auto next = [&state] {
    state = state * 1664525u + 1013904223u;
    return double(state >> 8) / double(1u << 24);  // [0, 1)
  };
  for (double t = fromS; t < toS;) {
    const double wordS = 0.15 + 0.35 * next(), pauseS = 0.05 + 0.25 * next();
    for (std::size_t n = std::size_t(t * kRateHz);
         n < std::size_t(std::min(t + wordS, toS) * kRateHz) && n < x.size(); ++n)
      x[n] = float(next() - 0.5) * 0.5f;
    t += wordS + pauseS;
  }
  return x;
}

std::vector<float> Delayed(const std::vector<float>& x, long samples, std::size_t length) {
  std::vector<float> y(length, 0.0f);
  for (std::size_t n = 0; n < length; ++n) {
    const long m = long(n) - samples;
    if (m >= 0 && m < long(x.size())) y[n] = x[m];
  }
  return y;
}

struct Case {
  const char* name;
  double pathLagMs;  // output behind the microphone; negative: ahead
  bool afterMayLead;
};

class EchoMeasurementTest : public ::testing::TestWithParam<Case> {};

// A canceller that removes the echo weakly for its first seconds and by a
// known amount afterwards, passes the near end untouched and delays it all
// by a known lag: the measurement finds each of those figures.
TEST_P(EchoMeasurementTest, FindsReductionConvergenceNearEndAndLatency) {
  const Case c = GetParam();
  constexpr double kSeconds = 24.0;
  constexpr double kEchoDelayS = 0.15, kNearDelayS = 0.4;
  constexpr double kConvergedAtS = 2.0;
  constexpr float kEarlyGain = 0.3f, kLateGain = 0.01f;  // about 10 and 40 dB
  const std::size_t length = std::size_t(kSeconds * kRateHz);

  eval::EchoMeasurementInput in;
  in.rateHz = kRateHz;
  in.farSource = Talker(kSeconds, 0.5, 8.0, 1);
  const std::vector<float> farLater = Talker(kSeconds, 12.0, 20.0, 2);
  for (std::size_t n = 0; n < in.farSource.size(); ++n) in.farSource[n] += farLater[n];
  in.nearSource = Talker(kSeconds, 8.5, 11.5, 3);
  const std::vector<float> echo = Delayed(in.farSource, long(kEchoDelayS * kRateHz), length);
  const std::vector<float> near = Delayed(in.nearSource, long(kNearDelayS * kRateHz), length);

  std::vector<float> cleaned(length);
  in.before.resize(length);
  for (std::size_t n = 0; n < length; ++n) {
    in.before[n] = echo[n] + near[n];
    const double t = double(n) / kRateHz;
    cleaned[n] =
        echo[n] * (t < kEchoDelayS + 0.5 + kConvergedAtS ? kEarlyGain : kLateGain) + near[n];
  }
  in.after = Delayed(cleaned, long(c.pathLagMs * kRateHz / 1000.0), length);
  in.afterMayLead = c.afterMayLead;
  in.steadyFromS = 10.0;

  const eval::EchoMeasurement m = eval::MeasureEcho(in);
  ASSERT_TRUE(m.ok) << m.error;
  EXPECT_NEAR(m.echoOnsetS, 0.65, 0.11);
  EXPECT_NEAR(m.latencyMedianMs, c.pathLagMs, 0.1);
  EXPECT_GE(m.latencyReadings, 3u);
  EXPECT_NEAR(m.steadyErleDb, 40.0, 1.0);
  // Judged over a stretch of talk, so reached a little after the change.
  EXPECT_GE(m.timeToTargetS, kConvergedAtS);
  EXPECT_LE(m.timeToTargetS, kConvergedAtS + 1.0);
  EXPECT_NEAR(m.nearChangeDb, 0.0, 0.5);
  ASSERT_FALSE(m.windows.empty());
  EXPECT_NEAR(m.windows.back().startS, kSeconds - m.windowS, m.windowS);
}

INSTANTIATE_TEST_SUITE_P(Lags, EchoMeasurementTest,
                         ::testing::Values(Case{"OneClock", 23.5, false},
                                           Case{"SeparateRecordingsLagging", 180.0, true},
                                           Case{"SeparateRecordingsLeading", -70.0, true}),
                         [](const auto& p) { return p.param.name; });

struct DoubleTalkCase {
  const char* name;
  bool bothTalk;            // a stretch where both talkers talk at once
  float doubleTalkGain;     // what the canceller leaves of everything there
  double expectedChangeDb;  // NaN: no figure
};

class EchoMeasurementDoubleTalkTest : public ::testing::TestWithParam<DoubleTalkCase> {};

// The near end talks alone, then both talk while the canceller ducks its
// whole output there by a known gain (echo removed all the while, the near
// end at twice the far end's echo level): the double-talk figure is that
// gain, independent of the echo that the microphone holds there too.
TEST_P(EchoMeasurementDoubleTalkTest, FindsTheNearEndLevelWhileBothTalk) {
  const DoubleTalkCase c = GetParam();
  constexpr double kSeconds = 22.0;
  constexpr double kEchoDelayS = 0.1, kNearDelayS = 0.2;
  constexpr double kDuckFromS = 12.5, kDuckToS = 18.5;
  constexpr float kNearGain = 2.0f, kEchoLeft = 0.001f;
  const std::size_t length = std::size_t(kSeconds * kRateHz);

  eval::EchoMeasurementInput in;
  in.rateHz = kRateHz;
  in.farSource = Talker(kSeconds, 0.5, 8.0, 1);
  const std::vector<float> farLater = Talker(kSeconds, 13.0, 21.0, 2);
  for (std::size_t n = 0; n < length; ++n) in.farSource[n] += farLater[n];
  in.nearSource = Talker(kSeconds, 8.5, 11.5, 3);
  if (c.bothTalk) {
    const std::vector<float> nearLater = Talker(kSeconds, 13.0, 18.0, 4);
    for (std::size_t n = 0; n < length; ++n) in.nearSource[n] += nearLater[n];
  }
  const std::vector<float> echo = Delayed(in.farSource, long(kEchoDelayS * kRateHz), length);
  const std::vector<float> near = Delayed(in.nearSource, long(kNearDelayS * kRateHz), length);
  in.before.resize(length);
  in.after.resize(length);
  for (std::size_t n = 0; n < length; ++n) {
    in.before[n] = echo[n] + kNearGain * near[n];
    const double t = double(n) / kRateHz;
    const float gain = t >= kDuckFromS && t < kDuckToS ? c.doubleTalkGain : 1.0f;
    in.after[n] = gain * (kEchoLeft * echo[n] + kNearGain * near[n]);
  }

  const eval::EchoMeasurement m = eval::MeasureEcho(in);
  ASSERT_TRUE(m.ok) << m.error;
  EXPECT_NEAR(m.nearChangeDb, 0.0, 0.5);
  if (std::isnan(c.expectedChangeDb)) {
    EXPECT_TRUE(std::isnan(m.doubleTalkNearChangeDb)) << m.doubleTalkNearChangeDb;
  } else {
    EXPECT_NEAR(m.doubleTalkNearChangeDb, c.expectedChangeDb, 0.5);
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, EchoMeasurementDoubleTalkTest,
                         ::testing::Values(DoubleTalkCase{"NearEndKept", true, 1.0f, 0.0},
                                           DoubleTalkCase{"NearEndDucked", true, 0.316f, -10.0},
                                           DoubleTalkCase{
                                               "NobodyTalksAtOnce", false, 1.0f,
                                               std::numeric_limits<double>::quiet_NaN()}),
                         [](const auto& p) { return p.param.name; });

struct DropoutCase {
  const char* name;
  std::vector<double> gapsMs;  // runs of zeros cut into the near end's words
  double fromS;                // from here on
  std::size_t expectedDropouts;
  std::size_t expectedWhileBothTalk;
  double expectedLongestMs;
};

class EchoMeasurementDropoutTest : public ::testing::TestWithParam<DropoutCase> {};

// The talkers pause with exact silence, so the output is exact zeros
// between words all the same: only zeros cut into sound count, and only
// those longer than the shortest dropout. The far end talks again from
// 13 s on, while the near end still talks: cuts there count as while both
// talk.
TEST_P(EchoMeasurementDropoutTest, CountsZerosCutIntoSpeechOnly) {
  const DropoutCase c = GetParam();
  constexpr double kSeconds = 20.0, kNearDelayS = 0.2, kPathS = 0.03;
  const std::size_t length = std::size_t(kSeconds * kRateHz);
  eval::EchoMeasurementInput in;
  in.rateHz = kRateHz;
  in.farSource = Talker(kSeconds, 0.5, 8.0, 1);
  const std::vector<float> farLater = Talker(kSeconds, 13.0, 17.0, 2);
  for (std::size_t n = 0; n < length; ++n) in.farSource[n] += farLater[n];
  in.nearSource = Talker(kSeconds, 8.5, 16.0, 3);
  const std::vector<float> echo = Delayed(in.farSource, long(0.1 * kRateHz), length);
  const std::vector<float> near = Delayed(in.nearSource, long(kNearDelayS * kRateHz), length);
  in.before.resize(length);
  std::vector<float> cleaned(length);
  for (std::size_t n = 0; n < length; ++n) {
    in.before[n] = echo[n] + near[n];
    cleaned[n] = 0.01f * echo[n] + near[n];
  }
  // Each gap goes into the next word that is long enough to hold it.
  auto at = std::size_t(c.fromS * kRateHz);
  for (double gapMs : c.gapsMs) {
    const auto gap = std::size_t(gapMs * kRateHz / 1000.0);
    const std::size_t pad = kRateHz / 100;  // sound on both sides of the gap
    for (std::size_t run = 0; at < length && run < gap + 2 * pad; ++at)
      run = near[at] != 0.0f ? run + 1 : 0;
    ASSERT_LT(at, length);
    std::fill(cleaned.begin() + long(at - pad - gap), cleaned.begin() + long(at - pad), 0.0f);
    at += kRateHz / 2;
  }
  in.after = Delayed(cleaned, long(kPathS * kRateHz), length);

  const eval::EchoMeasurement m = eval::MeasureEcho(in);
  ASSERT_TRUE(m.ok) << m.error;
  EXPECT_EQ(m.dropoutsInSpeech, c.expectedDropouts);
  EXPECT_EQ(m.dropoutsWhileBothTalk, c.expectedWhileBothTalk);
  EXPECT_NEAR(m.longestDropoutMs, c.expectedLongestMs, 0.1);
}

INSTANTIATE_TEST_SUITE_P(
    Gaps, EchoMeasurementDropoutTest,
    ::testing::Values(DropoutCase{"NoneCut", {}, 9.0, 0, 0, 0.0},
                      DropoutCase{"TooShortToCount", {1.0, 2.0}, 9.0, 0, 0, 0.0},
                      DropoutCase{"OneCut", {5.0}, 9.0, 1, 0, 5.0},
                      DropoutCase{"SeveralCutLongestKept", {3.0, 40.0, 1.5, 12.5}, 9.0, 3, 0, 40.0},
                      DropoutCase{"CutWhileBothTalk", {5.0, 5.0}, 13.6, 2, 2, 5.0}),
    [](const auto& p) { return p.param.name; });

// Noise without pauses from fromS to toS, so that a talker talks in every
// block there.
std::vector<float> Steady(double seconds, double fromS, double toS, std::uint32_t seed) {
  std::vector<float> x(std::size_t(seconds * kRateHz), 0.0f);
  std::uint32_t state = seed;
  for (auto n = std::size_t(fromS * kRateHz); n < std::size_t(toS * kRateHz); ++n) {
    state = state * 1664525u + 1013904223u;
    x[n] = float(double(state >> 8) / double(1u << 24) - 0.5) * 0.5f;
  }
  return x;
}

struct SilenceCase {
  const char* name;
  float cutGain;  // what the canceller leaves of everything in the cut
  double expectedSilentS;
};

class EchoMeasurementSilenceTest : public ::testing::TestWithParam<SilenceCase> {};

// Both talk without a pause from 13 to 18 s; the canceller lowers its whole
// output from 14 to 16 s by a gain: to exact zeros or below what coding
// carries, that is time heard as cut; lowered deeply but still carried, it
// is not (the level figure tells that). The output lags by a path delay
// that is no whole number of blocks.
TEST_P(EchoMeasurementSilenceTest, CountsTheTimeCutWhileBothTalk) {
  const SilenceCase c = GetParam();
  constexpr double kSeconds = 22.0, kEchoDelayS = 0.1, kNearDelayS = 0.2, kPathS = 0.0234;
  constexpr double kBothFromS = 13.0, kBothToS = 18.0, kCutFromS = 14.0, kCutToS = 16.0;
  const std::size_t length = std::size_t(kSeconds * kRateHz);
  eval::EchoMeasurementInput in;
  in.rateHz = kRateHz;
  in.farSource = Talker(kSeconds, 0.5, 8.0, 1);
  const std::vector<float> farLater = Steady(kSeconds, kBothFromS - kEchoDelayS, kBothToS + 2.0, 2);
  in.nearSource = Talker(kSeconds, 8.5, 11.5, 3);
  const std::vector<float> nearLater =
      Steady(kSeconds, kBothFromS - kNearDelayS, kBothToS - kNearDelayS, 4);
  for (std::size_t n = 0; n < length; ++n) {
    in.farSource[n] += farLater[n];
    in.nearSource[n] += nearLater[n];
  }
  const std::vector<float> echo = Delayed(in.farSource, long(kEchoDelayS * kRateHz), length);
  const std::vector<float> near = Delayed(in.nearSource, long(kNearDelayS * kRateHz), length);
  in.before.resize(length);
  std::vector<float> cleaned(length);
  for (std::size_t n = 0; n < length; ++n) {
    in.before[n] = echo[n] + near[n];
    const double t = double(n) / kRateHz;
    const float gain = t >= kCutFromS && t < kCutToS ? c.cutGain : 1.0f;
    cleaned[n] = gain * (0.01f * echo[n] + near[n]);
  }
  in.after = Delayed(cleaned, long(kPathS * kRateHz), length);

  const eval::EchoMeasurement m = eval::MeasureEcho(in);
  ASSERT_TRUE(m.ok) << m.error;
  constexpr double kBlockS = 0.01;
  EXPECT_NEAR(m.doubleTalkS, kBothToS - kBothFromS, 2 * kBlockS);
  EXPECT_NEAR(m.doubleTalkSilentS, c.expectedSilentS, 2 * kBlockS);
}

INSTANTIATE_TEST_SUITE_P(
    Cuts, EchoMeasurementSilenceTest,
    ::testing::Values(SilenceCase{"NothingCut", 1.0f, 0.0},
                      SilenceCase{"LoweredButCarried", 1e-3f, 0.0},  // about -75 dBFS
                      SilenceCase{"ExactZeros", 0.0f, 2.0},
                      SilenceCase{"BelowWhatCodingCarries", 1e-5f, 2.0}),  // about -115 dBFS
    [](const auto& p) { return p.param.name; });

TEST(EchoMeasurement, NoDoubleTalkSilenceFigureWhenNobodyTalksAtOnce) {
  constexpr double kSeconds = 16.0;
  const std::size_t length = std::size_t(kSeconds * kRateHz);
  eval::EchoMeasurementInput in;
  in.rateHz = kRateHz;
  in.farSource = Talker(kSeconds, 0.5, 8.0, 1);
  in.nearSource = Talker(kSeconds, 9.0, 14.0, 3);
  const std::vector<float> echo = Delayed(in.farSource, long(0.1 * kRateHz), length);
  in.before.resize(length);
  for (std::size_t n = 0; n < length; ++n) in.before[n] = echo[n] + in.nearSource[n];
  in.after.assign(length, 0.0f);  // a canceller that lets nothing through
  const eval::EchoMeasurement m = eval::MeasureEcho(in);
  ASSERT_TRUE(m.ok) << m.error;
  EXPECT_TRUE(std::isnan(m.doubleTalkS));
  EXPECT_TRUE(std::isnan(m.doubleTalkSilentS));
}

TEST(EchoMeasurement, RefusesWhatCannotBeMeasured) {
  eval::EchoMeasurementInput in;
  in.rateHz = kRateHz;
  in.farSource = Talker(4.0, 0.5, 3.0, 1);
  in.nearSource = Talker(4.0, 1.0, 2.0, 2);
  in.before.assign(in.farSource.size(), 0.0f);  // the far end never reached the microphone
  in.after = in.before;
  eval::EchoMeasurement m = eval::MeasureEcho(in);
  EXPECT_FALSE(m.ok);
  EXPECT_FALSE(m.error.empty());

  in.before.resize(10);  // too short to hold a window
  m = eval::MeasureEcho(in);
  EXPECT_FALSE(m.ok);
  in.rateHz = 0;
  EXPECT_FALSE(eval::MeasureEcho(in).ok);
}

// Rates whose 10 ms block holds no whole frame, and rates past any device's,
// are refused with the rate named instead of being divided by.
TEST(EchoMeasurement, RefusesRatesItCannotUse) {
  for (const int rateHz : {-8000, 0, 50, 99, 192001}) {
    SCOPED_TRACE(rateHz);
    eval::EchoMeasurementInput in;
    in.rateHz = rateHz;
    const std::vector<float> second(48000, 0.1f);
    in.before = in.after = in.farSource = in.nearSource = second;
    const eval::EchoMeasurement m = eval::MeasureEcho(in);
    EXPECT_FALSE(m.ok);
    EXPECT_NE(m.error.find(std::to_string(rateHz) + " Hz"), std::string::npos) << m.error;
  }
}

}  // namespace
