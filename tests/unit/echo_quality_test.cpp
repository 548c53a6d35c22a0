// Echo reduction on generated signals: the far end alone, its echo delayed by
// a room, processed as the worker does it.
#include <gtest/gtest.h>

#include "eval/echo_scenario.h"
#include "eval/synthetic_signals.h"

namespace {

struct QualityCase {
  int echoDelayMs;
  int micChannels;
};

class EchoQuality : public testing::TestWithParam<QualityCase> {};

TEST_P(EchoQuality, ConvergesAndStaysConverged) {
  eval::EchoScenario scenario;  // 30 s, 48 kHz, stereo loudspeaker
  scenario.echoDelayMs = GetParam().echoDelayMs;
  scenario.micChannels = GetParam().micChannels;
  const auto run = eval::RunEchoScenario(scenario);
  ASSERT_TRUE(run.configured);
  ASSERT_TRUE(run.delayTuningActive) << "the echo-canceller core's layout was not recognised";

  const auto erle = [&](double fromS, double toS) {
    return eval::ErleDb(run.micEcho, run.output, run.FramesAt(fromS, scenario.rateHz),
                        run.FramesAt(toS, scenario.rateHz));
  };
  EXPECT_GE(erle(20.0, 30.0), 30.0) << "steady state";
  // Long delays are where the library, left alone, corrects late.
  if (scenario.echoDelayMs >= 150) {
    EXPECT_GE(erle(5.0, 15.0), 25.0) << "after the first seconds";
  }
}

INSTANTIATE_TEST_SUITE_P(DelaysAndMicrophones, EchoQuality,
                         testing::Values(QualityCase{60, 1}, QualityCase{60, 2},
                                         QualityCase{150, 1}, QualityCase{150, 2},
                                         QualityCase{300, 1}, QualityCase{300, 2}),
                         [](const testing::TestParamInfo<QualityCase>& param) {
                           return std::to_string(param.param.echoDelayMs) + "ms_" +
                                  std::to_string(param.param.micChannels) + "mic";
                         });

}  // namespace
