// The audio worker's passes allocate nothing once the streams run steadily.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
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
    if (!counter_ && since >= from_) counter_.emplace();
    if (!counter_) return;
    ++passes;
    frames += info.framesProcessed;
    if (since >= to_) {
      allocations = counter_->count();
      counter_.reset();
      done_ = true;
    }
  }

  std::uint64_t passes = 0;
  std::uint64_t frames = 0;
  std::size_t allocations = 0;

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
// occasional capture discontinuities.
TEST(WorkerAllocation, PassesAllocateNothingInSteadyState) {
  simtest::WorkerRig rig;
  AllocationWindow window(rig.clock, 10s, 70s);
  simtest::ScopedWorkerObserver useWindow(&window);
  auto mic = rig.AddCapture(L"Microphone", SampleType::kPcm16, 44100, 1, 300.0);
  mic.SetSource(platform::sim::MakeSineSource(44100, 1, 440.0, 0.3f));
  // The simulated devices keep nothing of what is played, so that what is
  // counted is the worker's own doing.
  auto speakers = rig.AddRender(L"Speakers", SampleType::kFloat32, 48000, 2, 0.0, false);
  speakers.SetSource(platform::sim::MakeSineSource(48000, 2, 1000.0, 0.2f));
  rig.AddRender(L"Cable", SampleType::kPcm16, 48000, 2, 0.0, false);
  for (MonoDuration at = 20s; at < 70s; at += 10s) {
    rig.At(at, [mic]() mutable { mic.FlagPackets(AUDCLNT_BUFFERFLAGS_DATA_DISCONTINUITY, 1); });
  }
  // Events scheduled inside the window run on the worker thread too; these
  // are scheduled before it, so running them allocates nothing new.
  rig.StopAt(5s + 200ms + 75s);
  rig.Start();
  rig.Join();

  EXPECT_GT(window.passes, 59000u);
  EXPECT_NEAR(static_cast<double>(window.frames), 6000.0, 20.0);
  EXPECT_EQ(window.allocations, 0u);
}

}  // namespace
