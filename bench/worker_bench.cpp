// The whole audio worker on simulated devices in virtual time:
// - what it costs per second of audio next to the echo canceller alone on
//   the same signals in the same run (goal: the worker adds under 10 %);
// - a simulated hour with the microphone unplugged now and then, whose heap
//   must stay flat.
#include <benchmark/benchmark.h>
#include <malloc.h>
#include <time.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "dsp/echo_canceller.h"
#include "dsp/frame_block.h"
#include "eval/synthetic_signals.h"
#include "sim/worker_rig.h"

namespace {

using platform::MonoDuration;
using platform::MonoTime;
using platform::sim::SampleType;
using namespace std::chrono_literals;

constexpr MonoDuration kStartDelay = 5s;
constexpr MonoDuration kPrimingWait = 200ms;

double ThreadCpuSeconds() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

// Processor time of one reading of the monotonic clock.
double ClockReadingSeconds() {
  constexpr int kReadings = 1000000;
  const double start = ThreadCpuSeconds();
  for (int k = 0; k < kReadings; ++k) benchmark::DoNotOptimize(std::chrono::steady_clock::now());
  return (ThreadCpuSeconds() - start) / kReadings;
}

// A far-end voice for a stereo loudspeaker and its echo at a mono
// microphone, both at one rate, `seconds` long; played in loops.
struct EchoSignals {
  EchoSignals(std::uint32_t rateHz, double seconds) : rate(rateHz) {
    const auto frames = static_cast<std::size_t>(rateHz * seconds);
    const std::vector<float> voice =
        eval::SpeechLikeNoise(static_cast<int>(rateHz), frames, 11, 0.1f);
    speaker = eval::InterleaveChannels({voice, voice});
    mic.assign(frames, 0.0f);
    eval::AddConvolved(voice,
                       eval::RoomImpulseResponse(static_cast<int>(rateHz), 120, 40, 0.4f, 12), mic);
  }
  std::uint32_t rate;
  std::vector<float> speaker;  // stereo
  std::vector<float> mic;      // mono
};

// Worker thread CPU time from the start of streaming to the close, the simulated
// devices' share of it, and the frames.
class CostWatch : public audio::WorkerObserver {
 public:
  explicit CostWatch(platform::sim::SimBackend& backend) : backend_(backend) {}
  void OnStreamsStarted(const audio::WorkerStreamsInfo& /*info*/) override {
    backend_.MeasureBusyTime(true);
    startCpu = ThreadCpuSeconds();
  }
  void OnPass(const audio::WorkerPassInfo& info) override { frames += info.blocksProcessed; }
  // Reading the thread's processor clock is a system call: once at each end.
  void OnStreamsClosed() override { endCpu = ThreadCpuSeconds(); }
  double startCpu = 0.0;
  double endCpu = 0.0;
  std::uint64_t frames = 0;

 private:
  platform::sim::SimBackend& backend_;
};

// The simulated devices work on the worker's thread, inside its calls; the
// time they spend there is measured and taken out, as a real system's audio
// engine does that work elsewhere.
void BM_WorkerCostPerAudioSecond(benchmark::State& state) {
  constexpr std::uint32_t kRate = 48000;
  constexpr MonoDuration kStreaming = 30s;
  const EchoSignals signals(kRate, 10.0);
  std::uint64_t outliers = 0;
  double totalUs = 0.0;
  double devicesUs = 0.0;
  double workerUs = 0.0;
  double cancellerUs = 0.0;
  double audioSeconds = 0.0;
  for (auto _ : state) {
    simtest::WorkerRig rig;
    CostWatch watch(*rig.backend);
    rig.observer = &watch;
    auto mic = rig.AddCapture(L"Microphone", SampleType::kFloat32, kRate, 1);
    mic.SetSource(std::make_unique<platform::sim::BufferSource>(kRate, 1, signals.mic, true));
    auto speakers = rig.AddRender(L"Speakers", SampleType::kFloat32, kRate, 2, 0.0, false);
    speakers.SetSource(
        std::make_unique<platform::sim::BufferSource>(kRate, 2, signals.speaker, true));
    rig.AddRender(L"Cable", SampleType::kFloat32, kRate, 1, 0.0, false);
    rig.StopAt(kStartDelay + kPrimingWait + kStreaming);
    rig.Start();
    rig.Join();
    const double frames = static_cast<double>(watch.frames);
    audioSeconds = frames / dsp::kBlocksPerSecond;
    // Each measured call costs about two readings of the clock, one counted
    // inside the devices' time and one outside it.
    const double clockS = ClockReadingSeconds();
    const double calls = static_cast<double>(rig.backend->BusyCalls());
    outliers = rig.backend->BusyOutliers();
    const double devicesS =
        std::chrono::duration<double>(rig.backend->BusyTime()).count() - calls * clockS;
    const double threadS = watch.endCpu - watch.startCpu - 2.0 * calls * clockS;
    totalUs = threadS * 1e6 / audioSeconds;
    devicesUs = devicesS * 1e6 / audioSeconds;
    workerUs = totalUs - devicesUs;

    // The canceller alone, on as many frames of the same signals.
    dsp::EchoCanceller canceller;
    if (!canceller.Configure(kRate, 1, kRate, 2, kRate, 1)) {
      state.SkipWithError("Configure failed");
      return;
    }
    const std::size_t block = dsp::FramesPerBlock(kRate);
    const std::size_t blocks = signals.mic.size() / block;
    std::vector<float> out(block);
    const double start = ThreadCpuSeconds();
    for (std::uint64_t k = 0; k < watch.frames; ++k) {
      const std::size_t at = (k % blocks) * block;
      canceller.ProcessFrame(std::span(signals.mic).subspan(at, block),
                             std::span(signals.speaker).subspan(2 * at, 2 * block), out,
                             canceller.currentDelayMs);
      benchmark::DoNotOptimize(out.data());
    }
    cancellerUs = (ThreadCpuSeconds() - start) * 1e6 / audioSeconds;
  }
  state.counters["audio_s"] = audioSeconds;
  state.counters["thread_us_per_s"] = totalUs;
  state.counters["clock_ns"] = ClockReadingSeconds() * 1e9;
  state.counters["preempted_calls"] = static_cast<double>(outliers);
  state.counters["devices_us_per_s"] = devicesUs;
  state.counters["worker_us_per_s"] = workerUs;
  state.counters["canceller_us_per_s"] = cancellerUs;
  state.counters["worker_adds_pct"] = 100.0 * (workerUs - cancellerUs) / cancellerUs;
  state.SetLabel("48 kHz mono mic, 48 kHz stereo loopback, 48 kHz mono output, float");
}
BENCHMARK(BM_WorkerCostPerAudioSecond)->Unit(benchmark::kMillisecond)->Iterations(1);

// Heap in use, sampled once a simulated minute on the worker thread.
class HeapWatch : public audio::WorkerObserver {
 public:
  explicit HeapWatch(platform::Clock& clock) : clock_(clock) { heapBytes.reserve(128); }
  void OnPass(const audio::WorkerPassInfo& info) override {
    frames += info.blocksProcessed;
    const MonoTime now = clock_.Now();
    if (now < next_) return;
    next_ = now + 1min;
    if (heapBytes.size() < heapBytes.capacity())
      heapBytes.push_back(static_cast<double>(mallinfo2().uordblks));
  }
  std::vector<double> heapBytes;
  std::uint64_t frames = 0;

 private:
  platform::Clock& clock_;
  MonoTime next_{};
};

// A simulated hour of streaming with a drifting microphone; with argument 1
// it is unplugged for a few seconds every ten minutes (six cycles), with 0
// it never is. The heap after the first minutes must not grow.
// At 16 kHz, where the canceller is cheapest, so that the hour takes
// seconds; the worker's own path is the same at every rate.
void BM_WorkerSoakHour(benchmark::State& state) {
  constexpr std::uint32_t kRate = 16000;
  const EchoSignals signals(kRate, 10.0);
  for (auto _ : state) {
    simtest::WorkerRig rig;
    HeapWatch watch(rig.clock);
    rig.observer = &watch;
    auto mic = rig.AddCapture(L"Microphone", SampleType::kPcm16, kRate, 1, 200.0);
    mic.SetSource(std::make_unique<platform::sim::BufferSource>(kRate, 1, signals.mic, true));
    auto speakers = rig.AddRender(L"Speakers", SampleType::kFloat32, kRate, 2, 0.0, false);
    speakers.SetSource(
        std::make_unique<platform::sim::BufferSource>(kRate, 2, signals.speaker, true));
    rig.AddRender(L"Cable", SampleType::kPcm16, kRate, 2, 0.0, false);
    const bool unplug = state.range(0) != 0;
    for (MonoDuration at = 10min; unplug && at < 60min; at += 10min) {
      rig.At(at, [mic]() mutable { mic.SetPresent(false); });
      rig.At(at + 3s, [mic]() mutable { mic.SetPresent(true); });
    }
    rig.StopAt(60min);
    rig.Start();
    rig.Join();
    if (watch.heapBytes.size() < 3) {
      state.SkipWithError("too few samples");
      return;
    }
    double highest = 0.0;
    for (std::size_t k = 2; k < watch.heapBytes.size(); ++k)
      highest = std::max(highest, watch.heapBytes[k]);
    const double settled = watch.heapBytes[2];
    state.counters["minutes"] = static_cast<double>(watch.heapBytes.size());
    state.counters["frames"] = static_cast<double>(watch.frames);
    state.counters["heap_min2_kB"] = settled / 1024.0;
    state.counters["heap_min30_kB"] =
        watch.heapBytes[std::min<std::size_t>(30, watch.heapBytes.size() - 1)] / 1024.0;
    state.counters["heap_last_kB"] = watch.heapBytes.back() / 1024.0;
    state.counters["heap_growth_kB"] = (highest - settled) / 1024.0;
    state.SetLabel(unplug ? "microphone unplugged every 10 min" : "no unplugging");
  }
}
BENCHMARK(BM_WorkerSoakHour)->Arg(1)->Arg(0)->Unit(benchmark::kSecond)->Iterations(1);

}  // namespace
