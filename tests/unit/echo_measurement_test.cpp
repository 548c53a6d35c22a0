#include "eval/echo_measurement.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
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

}  // namespace
