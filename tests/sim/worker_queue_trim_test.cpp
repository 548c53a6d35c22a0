// Capture stalls in a call: the blocks held up arrive at once and fill the
// output queue up to its hard bound; the worker brings the queue back to the
// level it played at before, in the speech's pauses, without cutting speech,
// and whatever it trims keeps the queue within the bound.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <memory>
#include <numbers>
#include <vector>

#include "dsp/frame_block.h"
#include "dsp/output_queue_bound.h"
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
    dropped += info.blocksRefused;
    processed += info.blocksProcessed;
    // A pass of one block that was stretched: the queue it was written to.
    if (info.blocksProcessed == 1 && info.blocksRefused == 0 &&
        info.trimmer.stretches > last.stretches) {
      highestStretchAtMs = std::max(highestStretchAtMs, info.outputQueuedMs);
    }
    last = info.trimmer;
    if (info.blocksProcessed == 0) return;
    samples.push_back({clock_.Now(), info.outputQueuedMs, info.blocksRefused});
  }

  struct Sample {
    MonoTime time;
    double queuedMs;
    std::uint32_t dropped;
  };
  std::uint64_t DroppedOutside(MonoTime from, MonoTime to) const {
    std::uint64_t n = 0;
    for (const Sample& s : samples) {
      if (s.time < from || s.time >= to) n += s.dropped;
    }
    return n;
  }
  // The lowest queue over [from, to): the level the trimmer holds.
  double MinMs(MonoTime from, MonoTime to) const {
    double least = -1.0;
    for (const Sample& s : samples) {
      if (s.time >= from && s.time < to && (least < 0.0 || s.queuedMs < least)) least = s.queuedMs;
    }
    return least;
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
  std::uint64_t processed = 0;
  double highestStretchAtMs = -1.0;  // the fullest queue a stretched block met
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
  rig.observer = &watch;
  auto mic = rig.AddCapture(L"Microphone", SampleType::kFloat32, kRateHz, 1);
  constexpr std::size_t kVoiceFrames = std::size_t{kRateHz} * 20;
  mic.SetSource(std::make_unique<platform::sim::BufferSource>(
      kRateHz, 1, eval::SpeechLikeNoise(kRateHz, kVoiceFrames, 3, 0.1f), true));
  auto speakers = rig.AddRender(L"Speakers", SampleType::kFloat32, kRateHz, 2);
  speakers.SetSource(platform::sim::MakeSineSource(kRateHz, 2, 300.0, 0.05f));
  auto cable = rig.AddRender(L"Cable", SampleType::kFloat32, kRateHz, 1);
  rig.At(kStallAt, [&mic] { mic.StallCapture(kStall); });
  rig.StopAt(kStallAt + kStall + kBackBy + 1s);
  rig.Start();
  rig.Join();

  const MonoTime t0 = rig.t0;
  const double late = watch.MaxMs(t0 + kStallAt, t0 + kStallAt + kStall + 100ms);
  const MonoTime backBy = t0 + kStallAt + kStall + kBackBy;
  // The trimmer holds the queue's lows over a window at its target, and
  // leaves a distance from it within its tolerance; the ups and downs above
  // the lows are the passes' own.
  constexpr MonoDuration kWindow = 500ms;
  constexpr double kToleranceMs = 1.0;
  const double targetMs = 1000.0 * watch.last.targetFrames / kRateHz;
  const double lowBefore = watch.MinMs(t0 + kStallAt - 1s, t0 + kStallAt);
  const double lowAfter = watch.MinMs(backBy - kWindow, backBy);
  ASSERT_GE(lowBefore, 0.0);
  // The output queue's hard bound, which the held-up blocks reach at once.
  constexpr double kQueueBoundMs = 40.0;
  EXPECT_GE(late, kQueueBoundMs) << "the stall's blocks arrived at once";
  EXPECT_GT(late, lowBefore + 30.0);
  EXPECT_NEAR(lowBefore, targetMs, kToleranceMs);
  EXPECT_NEAR(lowAfter, targetMs, kToleranceMs)
      << "late " << late << " ms, lowest before " << lowBefore << " ms";
  // Speech is never cut to shorten the queue: every cut lies in a pause.
  // Blocks are dropped only by the queue's hard bound, while the held-up
  // blocks arrive all at once, as before.
  EXPECT_EQ(watch.last.soundCuts, 0u);
  EXPECT_EQ(watch.DroppedOutside(t0 + kStallAt, t0 + kStallAt + kStall + 100ms), 0u)
      << watch.dropped << " dropped in all";
  EXPECT_GT(watch.last.quietCuts, 0u);
  // The pauses as the canceller leaves them reach the float output with
  // nothing an integer output could not carry either: exact zeros, no
  // denormals or dust below the finest integer step.
  constexpr float kFinestIntegerStep = 1.0f / 2147483648.0f;
  const platform::sim::Recording rec = cable.GetRecording();
  EXPECT_EQ(std::count_if(rec.samples.begin(), rec.samples.end(),
                          [](float v) { return v != 0.0f && std::fabs(v) <= kFinestIntegerStep; }),
            0);
}

// The most frames that waited in a render endpoint just after a release,
// from what was released when and the device's clock (which takes one frame
// per frame period from `epoch`, the endpoint's start, and plays silence
// while nothing waits).
std::uint64_t MostQueuedAfterARelease(const platform::sim::Recording& rec, MonoTime epoch) {
  const auto position = [&](MonoTime t) {
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t - epoch).count();
    return static_cast<std::uint64_t>(
        std::floor(static_cast<double>(ns) * rec.rateHz / 1'000'000'000.0));
  };
  std::uint64_t queued = 0;
  std::uint64_t most = 0;
  std::uint64_t at = 0;
  for (const platform::sim::ReleaseRecord& r : rec.releases) {
    const std::uint64_t now = position(r.time);
    const std::uint64_t played = now - std::min(now, at);
    queued = queued - std::min(queued, played) + r.frames;
    at = now;
    most = std::max(most, queued);
  }
  return most;
}

// A stall after the queue ran below its level in sound: the held-up blocks
// fill the queue to its bound while a shortfall is still due, and the
// speech pauses about then. Whatever the trimmer does there, no more than
// the output's bound plus one block ever waits, and what its counters say it
// cut and added is what reached the output. The stall and the pause come at
// a range of moments, so that quiet blocks meet every level the held-up
// blocks leave the queue at, those at the bound included.
TEST(WorkerQueueTrim, TrimmingKeepsTheQueueWithinItsBoundAndCountsOnlyWhatWasWritten) {
  constexpr std::uint32_t kRateHz = 48000;
  constexpr std::size_t kBlockFrames = dsp::FramesPerBlock(kRateHz);
  constexpr MonoDuration kStreaming = 5s + 200ms;
  constexpr MonoDuration kStall = 60ms;
  constexpr std::uint64_t kQueueBoundFrames = dsp::OutputQueueLimitFrames(kRateHz) + kBlockFrames;

  // A stretch adds at most this much: a queue closer to the bound than that
  // is where an unchecked stretch passes it.
  constexpr double kMaxStretchMs = 2.0;
  double highestStretchAtMs = -1.0;
  for (MonoDuration pauseAfter : {-25ms, -15ms}) {
    for (MonoDuration stallAt = kStreaming + 2s; stallAt < kStreaming + 2s + 10ms; stallAt += 1ms) {
      SCOPED_TRACE(testing::Message() << "stall at " << stallAt.count() << " ns, pause after "
                                      << pauseAfter.count() << " ns");
      simtest::WorkerRig rig;
      QueueWatch watch(rig.clock);
      rig.observer = &watch;
      auto mic = rig.AddCapture(L"Microphone", SampleType::kFloat32, kRateHz, 1);
      const auto pauseFrame = static_cast<std::uint64_t>(
          std::chrono::duration<double>(stallAt + kStall + pauseAfter).count() * kRateHz);
      mic.SetSource(std::make_unique<platform::sim::FunctionSource>(
          kRateHz, 1, [pauseFrame](std::uint64_t frame, std::uint16_t) {
            constexpr double kStep = 2.0 * std::numbers::pi * 440.0 / kRateHz;
            return frame < pauseFrame
                       ? static_cast<float>(0.3 * std::sin(kStep * static_cast<double>(frame)))
                       : 0.0f;
          }));
      auto speakers = rig.AddRender(L"Speakers", SampleType::kFloat32, kRateHz, 2);
      speakers.SetSource(platform::sim::MakeSineSource(kRateHz, 2, 300.0, 0.05f));
      auto cable = rig.AddRender(L"Cable", SampleType::kFloat32, kRateHz, 1);
      rig.At(stallAt, [&mic] { mic.StallCapture(kStall); });
      rig.StopAt(stallAt + kStall + 1500ms);
      rig.Start();
      rig.Join();

      const platform::sim::Recording rec = cable.GetRecording();
      const std::uint64_t most = MostQueuedAfterARelease(rec, rig.t0);
      EXPECT_LE(most, kQueueBoundFrames);
      EXPECT_GT(watch.dropped, 0u) << "the held-up blocks reached the bound";
      const std::uint64_t writtenBlocks = watch.processed - watch.dropped;
      EXPECT_EQ(rec.Frames(),
                writtenBlocks * kBlockFrames - watch.last.framesCut + watch.last.framesAdded)
          << watch.last.framesCut << " cut, " << watch.last.framesAdded << " added";
      highestStretchAtMs = std::max(highestStretchAtMs, watch.highestStretchAtMs);
    }
  }
  EXPECT_GT(highestStretchAtMs, 40.0 - kMaxStretchMs)
      << "no stretched block met a queue close to the bound: the case was not reached";
}

}  // namespace
