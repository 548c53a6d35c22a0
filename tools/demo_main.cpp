// Offline demonstration of the echo canceller: a generated far-end voice
// plays through a stereo loudspeaker into a room, its echo reaches the
// microphone after a delay, a near-end talker joins at the end, and the
// microphone is cleaned 10 ms at a time exactly as the audio worker does it.
// Prints how much of the echo each phase removed.
#include <cstdio>

#include "eval/echo_scenario.h"
#include "eval/synthetic_signals.h"

namespace {

constexpr int kEchoDelaysMs[] = {60, 150, 300};
constexpr double kFarEndAloneS = 30.0;
constexpr double kDoubleTalkS = 5.0;
constexpr float kNearEndRms = 0.05f;

struct Phase {
  const char* title;
  double fromS;
  double toS;
};
constexpr Phase kPhases[] = {{"0-5 s", 0.0, 5.0}, {"5-15 s", 5.0, 15.0}, {"15-30 s", 15.0, 30.0}};

}  // namespace

int main() {
  std::printf(
      "Quietlark echo canceller, offline: generated far-end voice on a 48 kHz stereo loudspeaker,\n"
      "room echo at a mono microphone, %.0f s of far end alone, then %.0f s with a near-end "
      "talker.\n\n",
      kFarEndAloneS, kDoubleTalkS);
  std::printf("echo delay |  echo removed (ERLE), far end alone    | near end kept\n");
  std::printf("           |");
  for (const Phase& phase : kPhases) std::printf(" %10s ", phase.title);
  std::printf("  | %4.0f-%2.0f s\n", kFarEndAloneS, kFarEndAloneS + kDoubleTalkS);
  bool ok = true;
  for (int delayMs : kEchoDelaysMs) {
    eval::EchoScenario scenario;
    scenario.echoDelayMs = delayMs;
    scenario.seconds = kFarEndAloneS + kDoubleTalkS;
    scenario.nearEndFromS = kFarEndAloneS;
    scenario.nearEndToS = scenario.seconds;
    scenario.nearEndRms = kNearEndRms;
    const eval::EchoScenarioResult run = eval::RunEchoScenario(scenario);
    if (!run.configured) {
      std::fprintf(stderr, "the echo canceller could not be configured\n");
      return 1;
    }
    ok = ok && run.delayTuningActive;
    const auto at = [&](double seconds) { return run.FramesAt(seconds, scenario.rateHz); };
    std::printf("%7d ms |", delayMs);
    for (const Phase& phase : kPhases)
      std::printf(" %7.1f dB ",
                  eval::ErleDb(run.micEcho, run.output, at(phase.fromS), at(phase.toS)));
    // Negative ERLE of the near-end voice alone: how much of it comes through.
    const double keptDb =
        -eval::ErleDb(run.nearEnd, run.output, at(kFarEndAloneS), at(scenario.seconds));
    std::printf("  | %6.1f dB\n", keptDb);
  }
  if (!ok)
    std::printf(
        "\nnote: the library's echo-canceller core was not recognised; delay tuning was off\n");
  return 0;
}
