// A capture stall early in a call: the blocks held up arrive at once and
// fill the output queue beyond its hard bound; the worker brings the queue back to the level it
// played at before, in the speech's pauses, without cutting speech.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <memory>
#include <vector>

#include "eval/synthetic_signals.h"
#include "sim/worker_rig.h"

namespace {

using platform::MonoDuration;
using platform::MonoTime;
using platform::sim::SampleType;
using namespace std::chrono_literals;

// The output queue before the last write of every pass that wrote, by time.
class QueueWatch : public audio::WorkerObserver {
 public:
  explicit QueueWatch(platform::Clock& clock) : clock_(clock) { samples.reserve(200'000); }

  void OnPass(const audio::WorkerPassInfo& info) override {
    dropped += info.framesDropped;
    last = info.trimmer;
    if (info.framesProcessed == 0) return;
    samples.push_back({clock_.Now(), info.outputQueuedMs, info.framesDropped});
  }

  struct Sample {
    MonoTime time;
    double queuedMs;
    std::uint32_t dropped;
  };
  // The median queue over [from, to).
  double MedianMs(MonoTime from, MonoTime to) const {
    std::vector<double> in;
    for (const Sample& s : samples) {
      if (s.time >= from && s.time < to) in.push_back(s.queuedMs);
    }
    if (in.empty()) return -1.0;
    std::nth_element(in.begin(), in.begin() + static_cast<std::ptrdiff_t>(in.size() / 2), in.end());
    return in[in.size() / 2];
  }
  std::uint64_t DroppedOutside(MonoTime from, MonoTime to) const {
    std::uint64_t n = 0;
    for (const Sample& s : samples) {
      if (s.time < from || s.time >= to) n += s.dropped;
    }
    return n;
  }
  double MaxMs(MonoTime from, MonoTime to) const {
    double most = 0.0;
    for (const Sample& s : samples) {
      if (s.time >= from && s.time < to) most = std::max(most, s.queuedMs);
    }
    return most;
  }

  std::vector<Sample> samples;
  std::uint64_t dropped = 0;
  dsp::QueueTrimmer::Counters last;

 private:
  platform::Clock& clock_;
};

TEST(WorkerQueueTrim, OutputQueueReturnsToItsLevelAfterACaptureStall) {
  constexpr std::uint32_t kRateHz = 48000;
  // Five seconds of start delay and the priming wait come first.
  constexpr MonoDuration kStreaming = 5s + 200ms;
  constexpr MonoDuration kStallAt = kStreaming + 2s;
  constexpr MonoDuration kStall = 60ms;
  constexpr MonoDuration kBackBy = 3s;

  simtest::WorkerRig rig;
  QueueWatch watch(rig.clock);
  simtest::ScopedWorkerObserver useWatch(&watch);
  auto mic = rig.AddCapture(L"Microphone", SampleType::kFloat32, kRateHz, 1);
  constexpr std::size_t kVoiceFrames = std::size_t{kRateHz} * 20;
  mic.SetSource(std::make_unique<platform::sim::BufferSource>(
      kRateHz, 1, eval::SpeechLikeNoise(kRateHz, kVoiceFrames, 3, 0.1f), true));
  auto speakers = rig.AddRender(L"Speakers", SampleType::kFloat32, kRateHz, 2);
  speakers.SetSource(platform::sim::MakeSineSource(kRateHz, 2, 300.0, 0.05f));
  rig.AddRender(L"Cable", SampleType::kFloat32, kRateHz, 1);
  rig.At(kStallAt, [&mic] { mic.StallCapture(kStall); });
  rig.StopAt(kStallAt + kStall + kBackBy + 1s);
  rig.Start();
  rig.Join();

  const MonoTime t0 = rig.t0;
  const double before = watch.MedianMs(t0 + kStallAt - 1s, t0 + kStallAt);
  const double late = watch.MaxMs(t0 + kStallAt, t0 + kStallAt + kStall + 100ms);
  const MonoTime backBy = t0 + kStallAt + kStall + kBackBy;
  const double after = watch.MedianMs(backBy - 500ms, backBy);
  ASSERT_GE(before, 0.0);
  // The output queue's hard bound, which the held-up blocks reach at once.
  constexpr double kQueueBoundMs = 40.0;
  EXPECT_GE(late, kQueueBoundMs) << "the stall's blocks arrived at once";
  EXPECT_GT(late, before + 30.0);
  EXPECT_NEAR(after, before, 5.0) << "late " << late << " ms, target "
                                  << 1000.0 * watch.last.targetFrames / kRateHz << " ms";
  // Speech is never cut to shorten the queue: every cut lies in a pause.
  // Blocks are dropped only by the queue's hard bound, while the held-up
  // blocks arrive all at once, as before.
  EXPECT_EQ(watch.last.soundCuts, 0u);
  EXPECT_EQ(watch.DroppedOutside(t0 + kStallAt, t0 + kStallAt + kStall + 100ms), 0u)
      << watch.dropped << " dropped in all";
  EXPECT_GT(watch.last.quietCuts, 0u);
}

}  // namespace
