// How long the canceller takes to remove the echo again after the alignment
// of microphone and reference moves in the middle of a call, as a capture
// hiccup and the aligner's cut or pad that follows can move it: the offline
// echo scenario with its reference shifted from a given moment on, the echo
// reduction measured per second afterwards.
//
// Reported per case: the seconds until the reduction is back at the
// threshold for good (the time measured when it never is) and the worst
// second after the shift.
#include <benchmark/benchmark.h>

#include <algorithm>

#include "eval/echo_scenario.h"
#include "eval/synthetic_signals.h"

namespace {

constexpr double kShiftAtS = 8.0;
constexpr int kAfterShiftS = 20;
constexpr double kRecoveredDb = 20.0;

struct ShiftResult {
  double recoveredS = 0.0;
  double worstDb = 0.0;
};

// One call in a room of `roomMs`; from kShiftAtS on the echo's delay as the
// canceller sees it changes by `shiftMs` (negative: it shrinks).
ShiftResult RunShift(int roomMs, int shiftMs) {
  eval::EchoScenario scenario;
  scenario.echoDelayMs = roomMs;
  scenario.seconds = kShiftAtS + kAfterShiftS;
  scenario.referenceShiftAtS = kShiftAtS;
  scenario.referenceShiftMs = shiftMs;
  const eval::EchoScenarioResult run = eval::RunEchoScenario(scenario);
  if (!run.configured) return {};

  ShiftResult result{static_cast<double>(kAfterShiftS), 1000.0};
  bool recovered = false;
  for (int second = 0; second < kAfterShiftS; ++second) {
    const std::size_t from = run.FramesAt(kShiftAtS + second, scenario.rateHz);
    const std::size_t to = run.FramesAt(kShiftAtS + second + 1, scenario.rateHz);
    const double db = eval::ErleDb(run.micEcho, run.output, from, to);
    result.worstDb = std::min(result.worstDb, db);
    if (db < kRecoveredDb) {
      recovered = false;
      result.recoveredS = kAfterShiftS;
    } else if (!recovered) {
      recovered = true;
      result.recoveredS = second;
    }
  }
  return result;
}

void BM_EchoAfterAlignmentShift(benchmark::State& state) {
  const auto roomMs = static_cast<int>(state.range(0));
  const auto shiftMs = static_cast<int>(state.range(1));
  ShiftResult result;
  for (auto _ : state) result = RunShift(roomMs, shiftMs);
  state.counters["recovered_s"] = result.recoveredS;
  state.counters["worst_db"] = result.worstDb;
}

BENCHMARK(BM_EchoAfterAlignmentShift)
    ->ArgNames({"room_ms", "shift_ms"})
    ->ArgsProduct({{30, 60, 150}, {-40, -20, -10, 10, 20, 40}})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

}  // namespace
