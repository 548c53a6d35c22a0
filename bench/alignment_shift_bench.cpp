// How long the canceller takes to remove the echo again after the alignment
// of microphone and reference moves in the middle of a call, as a capture
// hiccup and the aligner's cut that follows can move it. The reference is
// read a fixed time earlier (the echo's delay shrinks) or later (it grows)
// from a given moment on; the echo reduction is measured per second.
//
// Reported per case: the seconds until the reduction is back at the
// threshold for good (the run's length when it never is) and the worst
// second after the shift.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <span>
#include <vector>

#include "dsp/echo_canceller.h"
#include "dsp/frame_block.h"
#include "eval/synthetic_signals.h"

namespace {

constexpr int kRateHz = 48000;
constexpr double kShiftAtS = 8.0;
constexpr double kAfterShiftS = 20.0;
constexpr double kRecoveredDb = 20.0;
constexpr int kRoomTailMs = 40;
constexpr float kEchoGain = 0.4f;
constexpr float kRightChannelGain = 0.6f;

double Rms(const std::vector<float>& v, std::size_t from, std::size_t to) {
  double sum = 0.0;
  for (std::size_t i = from; i < to; ++i)
    sum += static_cast<double>(v[i]) * static_cast<double>(v[i]);
  return std::sqrt(sum / static_cast<double>(to - from) + 1e-30);
}

struct ShiftResult {
  double recoveredS = 0.0;
  double worstDb = 0.0;
};

// One call: room of `roomMs`, the reference shifted by `shiftMs` (negative: the
// echo's delay shrinks by that much) at kShiftAtS.
ShiftResult RunShift(int roomMs, int shiftMs) {
  const std::size_t blockFrames = dsp::FramesPerBlock(kRateHz);
  const auto totalFrames = static_cast<std::size_t>((kShiftAtS + kAfterShiftS) * kRateHz);
  const std::size_t shiftFrames = static_cast<std::size_t>(std::abs(shiftMs)) * kRateHz / 1000;
  // The voice runs on past the end so that a later read stays inside it.
  const std::vector<float> voice =
      eval::SpeechLikeNoise(kRateHz, totalFrames + shiftFrames, 1, 0.1f);
  std::vector<std::vector<float>> loudspeaker(2);
  loudspeaker[0] = voice;
  loudspeaker[1].resize(voice.size());
  std::transform(voice.begin(), voice.end(), loudspeaker[1].begin(),
                 [](float s) { return kRightChannelGain * s; });
  std::vector<float> echo(voice.size(), 0.0f);
  for (std::size_t c = 0; c < loudspeaker.size(); ++c) {
    eval::AddConvolved(loudspeaker[c],
                       eval::RoomImpulseResponse(kRateHz, roomMs, kRoomTailMs, kEchoGain,
                                                 static_cast<std::uint64_t>(101 + c)),
                       echo);
  }

  dsp::EchoCanceller canceller;
  if (!canceller.Configure(kRateHz, 1, kRateHz, 2, kRateHz, 1)) return {};
  const std::size_t shiftAt =
      static_cast<std::size_t>(kShiftAtS * kRateHz) / blockFrames * blockFrames;
  std::vector<float> reference(2 * blockFrames);
  std::vector<float> output(totalFrames, 0.0f);
  for (std::size_t start = 0; start + blockFrames <= totalFrames; start += blockFrames) {
    for (std::size_t k = 0; k < blockFrames; ++k) {
      std::size_t at = start + k;
      if (start >= shiftAt)
        at = shiftMs < 0 ? (at >= shiftFrames ? at - shiftFrames : 0) : at + shiftFrames;
      reference[2 * k] = loudspeaker[0][at];
      reference[2 * k + 1] = loudspeaker[1][at];
    }
    canceller.ProcessFrame(std::span<const float>(echo).subspan(start, blockFrames), reference,
                           std::span<float>(output).subspan(start, blockFrames),
                           canceller.currentDelayMs);
  }

  ShiftResult result;
  result.recoveredS = kAfterShiftS;
  result.worstDb = 1000.0;
  bool recovered = false;
  for (int second = 0; second < static_cast<int>(kAfterShiftS); ++second) {
    const std::size_t from = shiftAt + static_cast<std::size_t>(second) * kRateHz;
    const std::size_t to = from + kRateHz;
    if (to > totalFrames) break;
    const double db = 20.0 * std::log10(Rms(echo, from, to) / Rms(output, from, to));
    result.worstDb = std::min(result.worstDb, db);
    if (db < kRecoveredDb) {
      recovered = false;
    } else if (!recovered) {
      recovered = true;
      result.recoveredS = second;
    }
  }
  if (!recovered) result.recoveredS = kAfterShiftS;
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
