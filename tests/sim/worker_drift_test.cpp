// Clock drift between microphone and loopback: the worker's alignment keeps
// both FIFOs short for as long as the drift lasts.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>

#include "dsp/frame_block.h"
#include "sim/worker_rig.h"

namespace {

using platform::MonoDuration;
using platform::MonoTime;
using platform::sim::SampleType;
using namespace std::chrono_literals;

// Largest FIFO levels after each pass that processed frames (the levels the
// alignment works on and the status shows), from a moment on. In a pass
// that processes nothing one stream may briefly hold a packet more while
// the other's next packet is on its way.
class LevelWatch : public audio::WorkerObserver {
 public:
  LevelWatch(platform::Clock& clock, MonoDuration settle) : clock_(clock), settle_(settle) {}

  void OnStreamsStarted(const audio::WorkerStreamsInfo& /*info*/) override {
    ++starts;
    from_ = clock_.Now() + settle_;
  }
  void OnPass(const audio::WorkerPassInfo& info) override {
    frames += info.blocksProcessed;
    last = info.aligner;
    if (clock_.Now() < from_) return;
    if (info.blocksProcessed == 0) return;
    maxMicMs = std::max(maxMicMs, info.micBufferMs);
    maxLoopbackMs = std::max(maxLoopbackMs, info.loopbackBufferMs);
  }

  int starts = 0;
  std::uint64_t frames = 0;
  double maxMicMs = 0.0;
  double maxLoopbackMs = 0.0;
  audio::StreamAligner::Counters last;

 private:
  platform::Clock& clock_;
  const MonoDuration settle_;
  MonoTime from_ = MonoTime::max();
};

// Ten minutes each way; under the sanitizers, which look for races and
// memory errors rather than drift and run many times slower, three.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr MonoDuration kDriftTime = 3min;
#else
constexpr MonoDuration kDriftTime = 10min;
#endif

struct DriftCase {
  const char* name;
  double micPpm;
};

class WorkerDrift : public testing::TestWithParam<DriftCase> {};

// The microphone's converter runs 500 ppm fast or slow against the
// loudspeaker for ten simulated minutes: half a millisecond of surplus a second on one
// side, which the alignment has to take away again and again.
TEST_P(WorkerDrift, FifosStayShort) {
  constexpr MonoDuration kStreamingTime = kDriftTime;
  constexpr MonoDuration kSettle = 1min;
  constexpr double kLimitMs = 20.0;
  constexpr std::uint32_t kRateHz = 16000;
  constexpr std::uint64_t kBlockFrames = dsp::FramesPerBlock(kRateHz);
  const DriftCase& c = GetParam();
  // All three endpoints at 16 kHz, where the echo canceller is cheapest:
  // the alignment does not depend on the rate.

  simtest::WorkerRig rig;
  LevelWatch watch(rig.clock, kSettle);
  rig.observer = &watch;
  auto mic = rig.AddCapture(L"Microphone", SampleType::kPcm16, kRateHz, 1, c.micPpm);
  mic.SetSource(platform::sim::MakeSineSource(kRateHz, 1, 440.0, 0.3f));
  auto speakers = rig.AddRender(L"Speakers", SampleType::kFloat32, kRateHz, 2);
  speakers.SetSource(platform::sim::MakeSineSource(kRateHz, 2, 1000.0, 0.2f));
  rig.AddRender(L"Cable", SampleType::kFloat32, kRateHz, 1);
  // Five seconds of start delay and the priming wait come first.
  rig.StopAt(5s + 200ms + kStreamingTime);
  rig.Start();
  rig.Join();

  ASSERT_EQ(watch.starts, 1);
  // Processing keeps the slower clock's pace: one frame a block less the
  // drift.
  const double seconds = std::chrono::duration<double>(kStreamingTime).count();
  const double blocks = dsp::kBlocksPerSecond * seconds;
  EXPECT_NEAR(static_cast<double>(watch.frames), blocks, blocks * 1e-3 + 5.0);
  EXPECT_LT(watch.maxMicMs, kLimitMs);
  EXPECT_LT(watch.maxLoopbackMs, kLimitMs);
  // The drift was taken out as it built up, from the microphone by cuts and
  // skipped frames or by silence blocks padded into the reference, from the
  // loopback by cuts and skipped frames: 8 frames a second in all.
  const audio::StreamAligner::Counters& done = watch.last;
  const double micAheadFrames =
      static_cast<double>(done.micCutFrames + done.micSkippedFrames +
                          done.paddedBlocks * kBlockFrames) -
      static_cast<double>(done.loopbackCutFrames + done.loopbackSkippedFrames);
  EXPECT_NEAR(micAheadFrames, kRateHz * c.micPpm * 1e-6 * seconds, 2.0 * kBlockFrames);
  EXPECT_EQ(watch.last.overflowCuts, 0u);
}

INSTANTIATE_TEST_SUITE_P(Worker, WorkerDrift,
                         testing::Values(DriftCase{"MicFast", 500.0}, DriftCase{"MicSlow", -500.0}),
                         [](const testing::TestParamInfo<DriftCase>& param) {
                           return std::string(param.param.name);
                         });

}  // namespace
