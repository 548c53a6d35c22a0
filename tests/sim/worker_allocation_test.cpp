// The audio worker's passes allocate nothing once the streams run steadily.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <memory>
#include <numbers>
#include <optional>

#include "allocation_counter.h"
#include "sim/worker_rig.h"

namespace {

using platform::MonoDuration;
using platform::MonoTime;
using platform::sim::SampleType;
using namespace std::chrono_literals;

// Counts the worker thread's allocations from `from` to `to` after the
// streams started, between the worker's own steps.
class AllocationWindow : public audio::WorkerObserver {
 public:
  AllocationWindow(platform::Clock& clock, MonoDuration from, MonoDuration to)
      : clock_(clock), from_(from), to_(to) {}

  void OnStreamsStarted(const audio::WorkerStreamsInfo& /*info*/) override {
    if (!started_) started_ = clock_.Now();
  }
  void OnPass(const audio::WorkerPassInfo& info) override {
    if (!started_ || done_) return;
    const MonoDuration since = clock_.Now() - *started_;
    if (!counter_ && since >= from_) {
      counter_.emplace();
      trimmedBefore = info.trimmer;
    }
    if (!counter_) return;
    ++passes;
    frames += info.blocksProcessed;
    trimmedBy = info.trimmer;
    if (since >= to_) {
      allocations = counter_->count();
      counter_.reset();
      done_ = true;
    }
  }

  std::uint64_t passes = 0;
  std::uint64_t frames = 0;
  std::size_t allocations = 0;
  // The output queue trimmer's totals as the window opened and closed.
  dsp::QueueTrimmer::Counters trimmedBefore;
  dsp::QueueTrimmer::Counters trimmedBy;

 private:
  platform::Clock& clock_;
  const MonoDuration from_;
  const MonoDuration to_;
  std::optional<MonoTime> started_;
  std::optional<testing_support::AllocationCounter> counter_;
  bool done_ = false;
};

// A simulated minute of passes after ten seconds of warming up, with
// formats that need conversion on every stream (16-bit microphone at
// 44.1 kHz, float stereo loopback, 16-bit stereo output), a microphone
// clock off by 300 ppm so that the alignment cuts, skips and pads, and
// occasional capture discontinuities. The microphone hears a tone broken by
// pauses; the output's clock runs faster still, so that its queue falls
// short and is stretched in the pauses, and stalls of both captured streams
// now and then fill the queue beyond its level, so that it is cut there as
// well: both of the output queue trimmer's changes run inside the window.
// The two streams stall together because a microphone held up alone moves
// against its reference, and the canceller library allocates on its own
// when the delay it is told jumps that far.
TEST(WorkerAllocation, PassesAllocateNothingInSteadyState) {
  simtest::WorkerRig rig;
  AllocationWindow window(rig.clock, 10s, 70s);
  rig.observer = &window;
  // Packets of one size, so that the held-up packets of a stall find the
  // simulator's spare packets as large as they need: what is counted is the
  // worker's own doing.
  platform::sim::EndpointConfig micConfig;
  micConfig.name = L"Microphone";
  micConfig.format = {SampleType::kPcm16, 44100, 1, true};
  micConfig.clockPpm = 300.0;
  micConfig.packets.minMs = 10.0;
  micConfig.packets.maxMs = micConfig.packets.minMs;
  auto mic = rig.backend->AddCapture(micConfig);
  mic.SetSource(std::make_unique<platform::sim::FunctionSource>(
      44100, 1, [](std::uint64_t frame, std::uint16_t) {
        constexpr std::uint64_t kSecondFrames = 44100;
        constexpr double kStep = 2.0 * std::numbers::pi * 440.0 / 44100.0;
        return frame % (2 * kSecondFrames) < 3 * kSecondFrames / 2
                   ? static_cast<float>(0.3 * std::sin(kStep * static_cast<double>(frame)))
                   : 0.0f;
      }));
  // The simulated devices keep nothing of what is played, so that what is
  // counted is the worker's own doing.
  platform::sim::EndpointConfig speakersConfig;
  speakersConfig.name = L"Speakers";
  speakersConfig.format = {SampleType::kFloat32, 48000, 2, true};
  speakersConfig.packets = micConfig.packets;
  speakersConfig.record = false;
  auto speakers = rig.backend->AddRender(speakersConfig);
  speakers.SetSource(platform::sim::MakeSineSource(48000, 2, 1000.0, 0.2f));
  rig.AddRender(L"Cable", SampleType::kPcm16, 48000, 2, 900.0, false);
  // A longer stall while warming up lets the simulated devices grow their
  // own buffers for held-up packets and a full output queue.
  rig.At(10s, [mic, speakers]() mutable {
    mic.StallCapture(100ms);
    speakers.StallCapture(100ms);
  });
  for (MonoDuration at = 20s; at < 70s; at += 10s) {
    rig.At(at, [mic]() mutable { mic.FlagPackets(AUDCLNT_BUFFERFLAGS_DATA_DISCONTINUITY, 1); });
    rig.At(at + 5s, [mic, speakers]() mutable {
      mic.StallCapture(60ms);
      speakers.StallCapture(60ms);
    });
  }
  // Events scheduled inside the window run on the worker thread too; these
  // are scheduled before it, so running them allocates nothing new.
  rig.StopAt(5s + 200ms + 75s);
  rig.Start();
  rig.Join();

  EXPECT_GT(window.passes, 59000u);
  EXPECT_NEAR(static_cast<double>(window.frames), 6000.0, 20.0);
  EXPECT_EQ(window.allocations, 0u);
  EXPECT_GT(window.trimmedBy.quietCuts, window.trimmedBefore.quietCuts);
  EXPECT_GT(window.trimmedBy.stretches, window.trimmedBefore.stretches);
}

}  // namespace
