// Stopping the audio worker while a set-up call hangs on a server that does
// not answer: the hanging call gives up at the stop, so the stop takes no
// longer than the worker's retry wait, whenever it comes; a hang that nobody
// interrupts keeps the worker's own rhythm of set-up and retry.
#include <gtest/gtest.h>

#include <chrono>

#include "audio/worker.h"
#include "sim/worker_rig.h"

namespace {

using platform::MonoDuration;
using platform::sim::SampleType;
using platform::sim::SimCall;
using platform::sim::SimEndpoint;
using namespace std::chrono_literals;

constexpr MonoDuration kStartDelay = 5s;
constexpr MonoDuration kRetryWait = 2s;
// How long a hanging set-up call waits for its server before it gives up.
constexpr MonoDuration kServerHang = 2s;
// What a stop may take beyond the worker's own longest wait.
constexpr MonoDuration kStopMargin = 500ms;

struct Rig {
  simtest::WorkerRig run;
  SimEndpoint mic = run.AddCapture(L"Microphone", SampleType::kPcm16, 48000, 1);
  SimEndpoint speakers = run.AddRender(L"Speakers", SampleType::kFloat32, 48000, 2);
  SimEndpoint cable = run.AddRender(L"Cable", SampleType::kPcm16, 48000, 2);
};

// Every Initialize of the output hangs and then fails, so that a cycle is
// two hanging calls (the first buffer size and the fallback) and a retry
// wait: 5-7 s, 7-9 s, wait 9-11 s, then 11-13 s, ...
TEST(WorkerStop, StopDuringAHangingSetUpCallReturnsWithinTheRetryWait) {
  struct Case {
    const char* name;
    MonoDuration stopAt;
  } cases[] = {
      {"FirstCallJustBegun", kStartDelay + 10ms},
      {"FirstCallHalfWay", kStartDelay + kServerHang / 2},
      {"FallbackCall", kStartDelay + kServerHang + 300ms},
      {"RetryWait", kStartDelay + 2 * kServerHang + 1s},
      {"SecondCycle", kStartDelay + 2 * kServerHang + kRetryWait + 1500ms},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig;
    rig.cable.HangCall(SimCall::kInitialize, kServerHang);
    rig.run.StopAt(c.stopAt);
    rig.run.Start();
    rig.run.Join();

    const MonoDuration took = rig.run.Elapsed() - c.stopAt;
    EXPECT_LE(took, kRetryWait + kStopMargin)
        << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms";
    EXPECT_FALSE(rig.run.shared.running.load());
    EXPECT_EQ(rig.run.backend->LiveObjects(), 0);
  }
}

// Nobody stops the worker: both calls wait out the server, the retry wait
// follows, and the set-up that finds the server answering again streams.
TEST(WorkerStop, HangingSetUpWithoutStopKeepsTheRetryRhythm) {
  Rig rig;
  rig.cable.HangCall(SimCall::kInitialize, kServerHang, AUDCLNT_E_SERVICE_NOT_RUNNING, 2);
  const MonoDuration streamsAt = kStartDelay + 2 * kServerHang + kRetryWait;
  audio::StreamStatus micBefore;
  audio::StreamStatus micAfter;
  rig.run.At(streamsAt - 1ms, [&] { micBefore = rig.run.MicStatus(); });
  rig.run.At(streamsAt + 1s, [&] { micAfter = rig.run.MicStatus(); });
  rig.run.StopAt(streamsAt + 1s);
  rig.run.Start();
  rig.run.Join();

  EXPECT_EQ(micBefore.sampleRate, 0) << "no stream before the set-up after the retry wait";
  EXPECT_EQ(micAfter.sampleRate, 48000) << "streaming after the retry wait";
  EXPECT_EQ(rig.cable.CallCount(SimCall::kInitialize), 3u);
}

}  // namespace
