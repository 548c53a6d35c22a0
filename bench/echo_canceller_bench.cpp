// Cost of one block through the echo canceller, and the share of it
// that is the wrapper's own work (deinterleaving, interleaving, delay
// tuning) rather than the library's processing.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cmath>
#include <cstddef>
#include <span>
#include <vector>

#include "dsp/aec_core_access.h"
#include "dsp/echo_canceller.h"
#include "dsp/frame_block.h"
#include "dsp/planar_frames.h"
#include "eval/synthetic_signals.h"
#include "echo_canceller_probe.h"

namespace {

constexpr double kSignalSeconds = 10.0;
constexpr int kEchoDelayMs = 150;
constexpr int kOutRate = 48000;
constexpr int kOutChannels = 1;

struct BenchFormats {
  int micRate, micChannels, loopRate, loopChannels;
};

// A far-end voice at each stream's rate and the echo of it at the
// microphone, interleaved, looped over while benchmarking.
struct FrameSource {
  explicit FrameSource(const BenchFormats& f) : formats(f) {
    loop = Interleaved(f.loopRate, f.loopChannels, 0);
    mic = Interleaved(f.micRate, f.micChannels, kEchoDelayMs);
    micFrameSamples = dsp::FramesPerBlock(f.micRate) * static_cast<std::size_t>(f.micChannels);
    loopFrameSamples = dsp::FramesPerBlock(f.loopRate) * static_cast<std::size_t>(f.loopChannels);
    frames = std::min(mic.size() / micFrameSamples, loop.size() / loopFrameSamples);
  }
  static std::vector<float> Interleaved(int rateHz, int channels, int echoDelayMs) {
    const auto length = static_cast<std::size_t>(kSignalSeconds * rateHz);
    std::vector<float> voice = eval::SpeechLikeNoise(rateHz, length, 7);
    if (echoDelayMs > 0) {
      std::vector<float> echo(length, 0.0f);
      eval::AddConvolved(voice, eval::RoomImpulseResponse(rateHz, echoDelayMs, 40, 0.4f, 8), echo);
      voice = std::move(echo);
    }
    return eval::InterleaveChannels(
        std::vector<std::vector<float>>(static_cast<std::size_t>(channels), voice));
  }
  std::span<const float> Mic(std::size_t k) const {
    return std::span(mic).subspan((k % frames) * micFrameSamples, micFrameSamples);
  }
  std::span<const float> Loop(std::size_t k) const {
    return std::span(loop).subspan((k % frames) * loopFrameSamples, loopFrameSamples);
  }

  BenchFormats formats;
  std::vector<float> mic, loop;
  std::size_t micFrameSamples = 0, loopFrameSamples = 0, frames = 0;
};

const BenchFormats kFormats[] = {
    {48000, 2, 48000, 2},  // stereo microphone, stereo loudspeaker
    {44100, 1, 48000, 2},  // mono microphone at 44.1 kHz
};

void Label(benchmark::State& state, const BenchFormats& f) {
  state.SetLabel(std::to_string(f.micRate) + "Hz x" + std::to_string(f.micChannels) + " mic, " +
                 std::to_string(f.loopRate) + "Hz x" + std::to_string(f.loopChannels) +
                 " loop, 48000Hz mono out");
}

void BM_ProcessFrame(benchmark::State& state) {
  const BenchFormats& f = kFormats[state.range(0)];
  const FrameSource source(f);
  dsp::EchoCanceller canceller;
  if (!canceller.Configure(f.micRate, f.micChannels, f.loopRate, f.loopChannels, kOutRate,
                           kOutChannels)) {
    state.SkipWithError("Configure failed");
    return;
  }
  std::vector<float> out(dsp::FramesPerBlock(kOutRate) * kOutChannels);
  std::size_t k = 0;
  for (auto _ : state) {
    canceller.ProcessFrame(source.Mic(k), source.Loop(k), out, canceller.currentDelayMs);
    benchmark::DoNotOptimize(out.data());
    ++k;
  }
  Label(state, f);
}
BENCHMARK(BM_ProcessFrame)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

// Each iteration processes one frame, then repeats the wrapper's own steps on
// the same data and the same core, timing both parts apart. wrapper_pct is
// the wrapper's cost relative to the library's share of the frame.
void BM_WrapperShare(benchmark::State& state) {
  using Clock = std::chrono::steady_clock;
  const BenchFormats& f = kFormats[state.range(0)];
  const FrameSource source(f);
  dsp::EchoCanceller canceller;
  if (!canceller.Configure(f.micRate, f.micChannels, f.loopRate, f.loopChannels, kOutRate,
                           kOutChannels) ||
      !canceller.delayTuningActive()) {
    state.SkipWithError("Configure failed or delay tuning off");
    return;
  }
  AecCore* core = dsp::EchoCancellerProbe::Core(canceller);
  const std::size_t micFrames = dsp::FramesPerBlock(f.micRate);
  const std::size_t loopFrames = dsp::FramesPerBlock(f.loopRate);
  const std::size_t outFrames = dsp::FramesPerBlock(kOutRate);
  std::vector<float> micPlanar(source.micFrameSamples), loopPlanar(source.loopFrameSamples);
  std::vector<float*> micPtrs(static_cast<std::size_t>(f.micChannels));
  std::vector<float*> loopPtrs(static_cast<std::size_t>(f.loopChannels));
  std::vector<float> out(outFrames * kOutChannels), outPlane(outFrames);

  Clock::duration frameTime{}, wrapperTime{};
  std::size_t k = 0;
  for (auto _ : state) {
    const auto start = Clock::now();
    canceller.ProcessFrame(source.Mic(k), source.Loop(k), out, canceller.currentDelayMs);
    const auto processed = Clock::now();
    dsp::Deinterleave(source.Loop(k), loopFrames, f.loopChannels, loopPtrs, loopPlanar);
    dsp::Deinterleave(source.Mic(k), micFrames, f.micChannels, micPtrs, micPlanar);
    benchmark::DoNotOptimize(dsp::TuneCoreDelay(core, canceller.currentDelayMs));
    dsp::InterleavePlanes(outPlane, 1, outFrames, out, kOutChannels);
    benchmark::DoNotOptimize(out.data());
    const auto wrapped = Clock::now();
    frameTime += processed - start;
    wrapperTime += wrapped - processed;
    ++k;
  }
  const double frameUs = std::chrono::duration<double, std::micro>(frameTime).count();
  const double wrapperUs = std::chrono::duration<double, std::micro>(wrapperTime).count();
  const auto n = static_cast<double>(state.iterations());
  state.counters["frame_us"] = frameUs / n;
  state.counters["wrapper_us"] = wrapperUs / n;
  state.counters["wrapper_pct"] = 100.0 * wrapperUs / (frameUs - wrapperUs);
  Label(state, f);
}
BENCHMARK(BM_WrapperShare)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

// How far the canceller's output lags the microphone on its own, with
// nothing playing: the library's echo canceller and noise suppressor work
// on overlapping blocks, and that delay is part of every path through the
// program. Reported as the counter `delay_ms` (the lag of the strongest
// correlation between near-end talk in and out).
void BM_CancellerOwnDelay(benchmark::State& state) {
  // A microphone at the output's rate, so that the talk in and out compare
  // sample for sample.
  const BenchFormats& f = kFormats[0];
  dsp::EchoCanceller canceller;
  if (!canceller.Configure(f.micRate, f.micChannels, f.loopRate, f.loopChannels, kOutRate,
                           kOutChannels)) {
    state.SkipWithError("configure failed");
    return;
  }
  const std::size_t micFrames = dsp::FramesPerBlock(f.micRate);
  const std::size_t outFrames = dsp::FramesPerBlock(kOutRate);
  const auto frames = static_cast<std::size_t>(kSignalSeconds * dsp::kBlocksPerSecond);
  const std::vector<float> talk = eval::SpeechLikeNoise(kOutRate, frames * outFrames, 11);
  const std::vector<float> mic = eval::InterleaveChannels(
      std::vector<std::vector<float>>(static_cast<std::size_t>(f.micChannels), talk));
  const std::vector<float> silence(dsp::FramesPerBlock(f.loopRate) *
                                   static_cast<std::size_t>(f.loopChannels));
  std::vector<float> out(frames * outFrames);

  constexpr int kMaxLagMs = 50;
  constexpr std::size_t kSettleFrames = dsp::kBlocksPerSecond;  // the first second
  const std::size_t maxLag = static_cast<std::size_t>(kOutRate / 1000 * kMaxLagMs);
  std::size_t bestLag = 0;
  for (auto _ : state) {
    for (std::size_t k = 0; k < frames; ++k) {
      const std::size_t micSamples = micFrames * static_cast<std::size_t>(f.micChannels);
      canceller.ProcessFrame(std::span(mic).subspan(k * micSamples, micSamples), silence,
                             std::span(out).subspan(k * outFrames, outFrames),
                             canceller.currentDelayMs);
    }
    double best = -1.0;
    for (std::size_t lag = 0; lag < maxLag; ++lag) {
      double dot = 0.0, in2 = 0.0, out2 = 0.0;
      for (std::size_t i = kSettleFrames * outFrames; i + lag < out.size(); ++i) {
        const double in = talk[i];
        const double lagged = out[i + lag];
        dot += in * lagged;
        in2 += in * in;
        out2 += lagged * lagged;
      }
      const double correlation = dot / std::sqrt(in2 * out2 + 1e-12);
      if (correlation > best) {
        best = correlation;
        bestLag = lag;
      }
    }
  }
  state.counters["delay_ms"] = 1000.0 * static_cast<double>(bestLag) / kOutRate;
  Label(state, f);
}
BENCHMARK(BM_CancellerOwnDelay)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
