// Cost of cutting one 10 ms stereo frame at 48 kHz from a FIFO, plain and
// squeezed by one or two frames; each iteration first appends the packet it
// then cuts, as the worker does.
#include <benchmark/benchmark.h>

#include <vector>

#include "dsp/frame_block.h"
#include "dsp/sample_fifo.h"
#include "eval/synthetic_signals.h"

namespace {

constexpr int kChannels = 2;
constexpr int kRateHz = 48000;
constexpr std::size_t kFrames = dsp::FramesPerBlock(kRateHz);

void BM_PopFrames(benchmark::State& state) {
  const auto srcFrames = static_cast<std::size_t>(state.range(0));
  const std::vector<float> packet = eval::SpeechLikeNoise(kRateHz, srcFrames * kChannels, 5);
  dsp::SampleFifo fifo;
  fifo.Reserve(8192);
  std::vector<float> frame(kFrames * kChannels);
  for (auto _ : state) {
    fifo.Append(packet.data(), packet.size());
    const bool popped = dsp::PopFrames(fifo, frame, kFrames, srcFrames, kChannels);
    benchmark::DoNotOptimize(popped);
    benchmark::DoNotOptimize(frame.data());
  }
}
BENCHMARK(BM_PopFrames)->Arg(480)->Arg(481)->Arg(482);

}  // namespace
