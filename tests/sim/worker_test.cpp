// The audio worker on simulated endpoints in virtual time: start delay,
// set-up retries (the echo canceller's included), broken streams, shared
// endpoints, formats, the status it publishes, and the discontinuities that
// priming forgets.
#include "audio/worker.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "dsp/frame_block.h"
#include "sim/worker_rig.h"

namespace {

using audio::StreamStatus;
using audio::WorkerPassInfo;
using audio::WorkerStreamsInfo;
using platform::MonoDuration;
using platform::MonoTime;
using platform::sim::SampleType;
using platform::sim::SimCall;
using platform::sim::SimEndpoint;
using namespace std::chrono_literals;

// The worker's own timing, as the tests expect to see it.
constexpr MonoDuration kStartDelay = 5s;
constexpr MonoDuration kRetryWait = 2s;
constexpr MonoDuration kPrimingWait = 200ms;

bool IsZero(const StreamStatus& s) {
  return s.sampleRate == 0 && s.channels == 0 && s.bufferMs == 0.0;
}

// Records what the worker reports, with the virtual time of each report.
// Runs on the worker thread; the test reads it after joining.
class Log : public audio::WorkerObserver {
 public:
  explicit Log(platform::Clock& clock) : clock_(clock) { passes.reserve(1 << 16); }

  void OnStreamsStarted(const WorkerStreamsInfo& info) override {
    started.push_back(clock_.Now());
    formats.push_back(info);
  }
  void OnPass(const WorkerPassInfo& info) override {
    if (info.blocksProcessed > 0) {
      ++processingPasses;
    } else {
      ++idlePasses;
    }
    frames += info.blocksProcessed;
    if (passes.size() < passes.capacity()) passes.push_back(info);
  }
  void OnStreamsClosed() override { closed.push_back(clock_.Now()); }

  std::vector<MonoTime> started;
  std::vector<WorkerStreamsInfo> formats;
  std::vector<MonoTime> closed;
  std::vector<WorkerPassInfo> passes;
  std::uint64_t processingPasses = 0;
  std::uint64_t idlePasses = 0;
  std::uint64_t frames = 0;

 private:
  platform::Clock& clock_;
};

class WorkerTest : public ::testing::Test {
 protected:
  WorkerTest() : log(rig.clock) { rig.observer = &log; }

  // A 48 kHz mono microphone hearing a tone, a 48 kHz stereo loudspeaker
  // playing another, and a 48 kHz stereo cable as output.
  void AddEndpoints(std::uint32_t micRateHz = 48000, std::uint16_t micChannels = 1) {
    mic = rig.AddCapture(L"Microphone", SampleType::kPcm16, micRateHz, micChannels);
    mic.SetSource(platform::sim::MakeSineSource(micRateHz, micChannels, 440.0, 0.3f));
    speakers = rig.AddRender(L"Speakers", SampleType::kFloat32, 48000, 2);
    speakers.SetSource(platform::sim::MakeSineSource(48000, 2, 1000.0, 0.2f));
    cable = rig.AddRender(L"Cable", SampleType::kPcm16, 48000, 2);
  }

  MonoDuration Since0(MonoTime t) const { return t - rig.t0; }

  simtest::WorkerRig rig;
  Log log;
  SimEndpoint mic;
  SimEndpoint speakers;
  SimEndpoint cable;
};

// A stop request in the start delay is seen at the end of the current 100 ms
// step, and no endpoint has been looked at.
TEST(Worker, StopDuringStartDelayEndsBeforeAnyEndpointIsTouched) {
  struct Case {
    MonoDuration stopAt;
    MonoDuration exitAt;
  } cases[] = {{0ms, 100ms}, {2350ms, 2400ms}, {4950ms, 5000ms}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::chrono::duration_cast<std::chrono::milliseconds>(c.stopAt).count());
    simtest::WorkerRig run;
    SimEndpoint m = run.AddCapture(L"Microphone", SampleType::kPcm16, 48000, 1);
    SimEndpoint s = run.AddRender(L"Speakers", SampleType::kFloat32, 48000, 2);
    run.StopAt(c.stopAt);
    run.Start();
    run.Join();
    EXPECT_EQ(run.Elapsed(), c.exitAt);
    EXPECT_FALSE(run.shared.running.load());
    for (const SimEndpoint& e : {m, s}) {
      EXPECT_EQ(e.CallCount(SimCall::kCollectionItem), 0u);
      EXPECT_EQ(e.CallCount(SimCall::kActivate), 0u);
    }
    EXPECT_EQ(run.backend->LiveObjects(), 0);
    EXPECT_TRUE(IsZero(run.MicStatus()));
    EXPECT_TRUE(IsZero(run.SpeakerStatus()));
  }
}

// A set-up that fails is tried again every 2 s from the end of the start
// delay until it succeeds; nothing is held while the worker waits after a
// failed name search, and the status stays empty until the streams open.
TEST(Worker, FailedSetUpIsRetriedEveryTwoSecondsUntilItSucceeds) {
  enum class Fault { kOutputAbsent, kMicActivate, kEnumerator, kOutputInitialize };
  struct Case {
    const char* name;
    Fault fault;
    MonoDuration startedAt;
    bool nothingHeldWhileWaiting;
  } cases[] = {
      // Plugged in at 10 s, found by the search at 11 s.
      {"OutputAbsent", Fault::kOutputAbsent, 11s, true},
      {"MicActivateFailsTwice", Fault::kMicActivate, 9s, false},
      // Creatable again from 8.5 s.
      {"EnumeratorFails", Fault::kEnumerator, 9s, true},
      // Both buffer attempts of the first open fail.
      {"OutputInitializeFails", Fault::kOutputInitialize, 7s, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    simtest::WorkerRig run;
    Log runLog(run.clock);
    run.observer = &runLog;
    SimEndpoint m = run.AddCapture(L"Microphone", SampleType::kPcm16, 48000, 1);
    run.AddRender(L"Speakers", SampleType::kFloat32, 48000, 2);
    SimEndpoint out = run.AddRender(L"Cable", SampleType::kPcm16, 48000, 2);
    switch (c.fault) {
      case Fault::kOutputAbsent:
        out.SetPresent(false);
        run.At(10s, [out]() mutable { out.SetPresent(true); });
        break;
      case Fault::kMicActivate:
        m.FailCall(SimCall::kActivate, E_FAIL, 2);
        break;
      case Fault::kEnumerator:
        run.backend->FailCreateEnumerator(E_FAIL);
        run.At(8500ms, [&run] { run.backend->FailCreateEnumerator(S_OK); });
        break;
      case Fault::kOutputInitialize:
        out.FailCall(SimCall::kInitialize, E_FAIL, 2);
        break;
    }
    std::vector<int> liveWhileWaiting;
    std::vector<StreamStatus> statusWhileWaiting;
    for (MonoDuration at = kStartDelay + 1s; at < c.startedAt; at += kRetryWait) {
      run.At(at, [&] {
        liveWhileWaiting.push_back(run.backend->LiveObjects());
        statusWhileWaiting.push_back(run.MicStatus());
      });
    }
    run.StopAt(c.startedAt + 1s);
    run.Start();
    run.Join();

    ASSERT_EQ(runLog.started.size(), 1u);
    EXPECT_EQ(runLog.started[0] - run.t0, c.startedAt);
    EXPECT_GT(runLog.frames, 0u);
    ASSERT_FALSE(statusWhileWaiting.empty());
    for (const StreamStatus& s : statusWhileWaiting) EXPECT_TRUE(IsZero(s));
    if (c.nothingHeldWhileWaiting) {
      for (int live : liveWhileWaiting) EXPECT_EQ(live, 0);
    }
    EXPECT_EQ(run.backend->LiveObjects(), 0);
  }
}

// The echo canceller refuses the microphone's format (too slow a rate for a
// single frame in 10 ms): the cycle ends after its 2 s wait and closes its
// streams, and each new cycle opens everything again, until the name belongs
// to an endpoint the canceller accepts and streaming begins.
TEST(Worker, RefusedEchoCancellerSetUpIsRetriedEveryTwoSeconds) {
  constexpr std::uint32_t kUnusableRateHz = 50;
  simtest::WorkerRig run;
  Log runLog(run.clock);
  run.observer = &runLog;
  SimEndpoint unusable = run.AddCapture(L"Microphone", SampleType::kPcm16, kUnusableRateHz, 1);
  SimEndpoint usable = run.AddCapture(L"Spare Microphone", SampleType::kPcm16, 48000, 1);
  SimEndpoint speakers = run.AddRender(L"Speakers", SampleType::kFloat32, 48000, 2);
  speakers.SetSource(platform::sim::MakeSineSource(48000, 2, 1000.0, 0.2f));
  SimEndpoint cable = run.AddRender(L"Cable", SampleType::kPcm16, 48000, 2);
  // Refused at 5, 7 and 9 s; the name moves to the usable endpoint at 10 s,
  // so the cycle at 11 s streams.
  constexpr MonoDuration kRenamedAt = 10s;
  constexpr MonoDuration kStreamingAt = 11s;
  run.At(kRenamedAt, [unusable, usable]() mutable {
    unusable.SetName(L"Old Microphone");
    usable.SetName(L"Microphone");
  });

  struct Seen {
    std::uint64_t unusableOpens;
    int unusableClients;
    int speakerClients;
    int cableClients;
    StreamStatus mic;
  };
  std::vector<Seen> seen;
  for (MonoDuration at = kStartDelay + 500ms; at < kStreamingAt + 1s; at += 1s) {
    run.At(at, [&] {
      seen.push_back({unusable.CallCount(SimCall::kInitialize), unusable.LiveClients(),
                      speakers.LiveClients(), cable.LiveClients(), run.MicStatus()});
    });
  }
  run.StopAt(kStreamingAt + 2s);
  testing::internal::CaptureStderr();
  run.Start();
  run.Join();
  // The canceller's own line for each refusal, and nothing else.
  std::string refusals;
  for (int k = 0; k < 3; ++k) refusals += "Failed to initialize WebRTC APM with config.\n";
  EXPECT_EQ(testing::internal::GetCapturedStderr(), refusals);

  // One open of the refused microphone per cycle, every 2 s from 5 s, each
  // reaching the canceller (the formats were published); no cycle keeps the
  // streams of an earlier one.
  const std::vector<std::uint64_t> opensExpected = {1, 1, 2, 2, 3, 3, 3};
  ASSERT_EQ(seen.size(), opensExpected.size());
  for (std::size_t k = 0; k < seen.size(); ++k) {
    SCOPED_TRACE(k);
    EXPECT_EQ(seen[k].unusableOpens, opensExpected[k]);
    EXPECT_EQ(seen[k].speakerClients, seen[0].speakerClients);
    EXPECT_EQ(seen[k].cableClients, 1);
  }
  for (std::size_t k = 0; k + 1 < seen.size(); ++k) {
    EXPECT_EQ(seen[k].unusableClients, 1);
    EXPECT_EQ(seen[k].mic.sampleRate, static_cast<std::int32_t>(kUnusableRateHz));
  }
  EXPECT_EQ(seen.back().unusableClients, 0);
  EXPECT_EQ(seen.back().mic.sampleRate, 48000);

  ASSERT_EQ(runLog.started.size(), 1u);
  EXPECT_EQ(runLog.started[0] - run.t0, kStreamingAt);
  EXPECT_GT(runLog.frames, 150u);
  EXPECT_GT(cable.GetRecording().Frames(), 48000u);
  EXPECT_EQ(run.backend->LiveObjects(), 0);
}

// The microphone is unplugged while streaming: the cycle ends, the name
// search fails in the 2 s rhythm, the status keeps the last published values
// and `running` stays true; once the microphone is back the worker streams
// again by itself.
TEST_F(WorkerTest, UnplugWhileStreamingKeepsStatusAndResumesByItself) {
  AddEndpoints();
  StreamStatus micAtUnplug;
  StreamStatus speakerAtUnplug;
  std::vector<StreamStatus> micWhileGone;
  std::vector<StreamStatus> speakerWhileGone;
  std::vector<bool> runningWhileGone;
  rig.At(8s, [&] {
    micAtUnplug = rig.MicStatus();
    speakerAtUnplug = rig.SpeakerStatus();
    mic.SetPresent(false);
  });
  for (MonoDuration at : {MonoDuration(8100ms), MonoDuration(9s), MonoDuration(9900ms)}) {
    rig.At(at, [&] {
      micWhileGone.push_back(rig.MicStatus());
      speakerWhileGone.push_back(rig.SpeakerStatus());
      runningWhileGone.push_back(rig.shared.running.load());
    });
  }
  rig.At(10s, [&] { mic.SetPresent(true); });
  rig.StopAt(12s);
  rig.Start();
  rig.Join();

  EXPECT_EQ(micAtUnplug.sampleRate, 48000);
  EXPECT_EQ(micAtUnplug.channels, 1);
  EXPECT_EQ(speakerAtUnplug.channels, 2);
  ASSERT_EQ(micWhileGone.size(), 3u);
  for (std::size_t k = 0; k < micWhileGone.size(); ++k) {
    EXPECT_EQ(micWhileGone[k].sampleRate, micAtUnplug.sampleRate);
    EXPECT_EQ(micWhileGone[k].channels, micAtUnplug.channels);
    EXPECT_EQ(micWhileGone[k].bufferMs, micAtUnplug.bufferMs);
    EXPECT_EQ(speakerWhileGone[k].sampleRate, speakerAtUnplug.sampleRate);
    EXPECT_EQ(speakerWhileGone[k].channels, speakerAtUnplug.channels);
    EXPECT_EQ(speakerWhileGone[k].bufferMs, speakerAtUnplug.bufferMs);
    EXPECT_TRUE(runningWhileGone[k]);
  }

  // The broken cycle closed its streams at the first pass after the unplug;
  // the next cycle began at once, missed the microphone, and the one 2 s
  // later found it again.
  ASSERT_EQ(log.started.size(), 2u);
  ASSERT_GE(log.closed.size(), 1u);
  EXPECT_GE(Since0(log.closed[0]), 8s);
  EXPECT_LE(Since0(log.closed[0]), 8s + 1ms);
  EXPECT_EQ(log.started[1] - log.closed[0], kRetryWait);

  // Output reached the cable again after the resumption.
  const platform::sim::Recording played = cable.GetRecording();
  std::uint64_t framesAfterResume = 0;
  for (const auto& release : played.releases) {
    if (release.time > log.started[1]) framesAfterResume += release.frames;
  }
  EXPECT_GT(framesAfterResume, 48000u);
  EXPECT_EQ(rig.backend->LiveObjects(), 0);
}

// The same name chosen as loudspeaker and output: the worker holds that
// endpoint once per cycle and gives every reference back, over two cycles.
TEST_F(WorkerTest, SpeakerAndOutputOnOneEndpointAreReleasedOnce) {
  AddEndpoints();
  rig.At(7s, [&] { mic.SetPresent(false); });
  rig.At(7500ms, [&] { mic.SetPresent(true); });
  rig.StopAt(11s);
  rig.Start(L"Microphone", L"Speakers", L"Speakers");
  rig.Join();

  ASSERT_EQ(log.started.size(), 2u);
  EXPECT_EQ(rig.backend->LiveObjects(), 0);
  EXPECT_EQ(speakers.LiveClients(), 0);
  // The cleaned frames went to the loudspeaker (beside its keep-alive silence).
  std::uint64_t outputFrames = 0;
  for (const auto& release : speakers.GetRecording().releases) {
    if (release.flags == 0 && release.frames == 480) outputFrames += release.frames;
  }
  // Two cycles of 1.8 s streaming each.
  EXPECT_GT(outputFrames, 48000u * 3);
  EXPECT_EQ(cable.GetRecording().Frames(), 0u);
}

// Each stream keeps its own mix format: 10 ms blocks of 441 mono samples,
// 960 and 960 stereo samples, and the status shows the captured formats.
TEST_F(WorkerTest, StreamsOfDifferentRatesAndChannelsKeepTheirFormats) {
  AddEndpoints(44100, 1);
  StreamStatus micStatus;
  StreamStatus speakerStatus;
  rig.At(7s, [&] {
    micStatus = rig.MicStatus();
    speakerStatus = rig.SpeakerStatus();
  });
  rig.StopAt(8s);
  rig.Start();
  rig.Join();

  ASSERT_EQ(log.formats.size(), 1u);
  EXPECT_EQ(log.formats[0].mic.BlockSamples(), 441u);
  EXPECT_EQ(log.formats[0].loopback.BlockSamples(), 960u);
  EXPECT_EQ(log.formats[0].output.BlockSamples(), 960u);
  EXPECT_EQ(micStatus.sampleRate, 44100);
  EXPECT_EQ(micStatus.channels, 1);
  EXPECT_EQ(speakerStatus.sampleRate, 48000);
  EXPECT_EQ(speakerStatus.channels, 2);

  // One 480-frame stereo block per processed frame, about 100 a second from
  // the end of priming to the stop.
  const platform::sim::Recording played = cable.GetRecording();
  EXPECT_EQ(played.channels, 2);
  ASSERT_FALSE(played.releases.empty());
  for (const auto& release : played.releases) ASSERT_EQ(release.frames, 480u);
  const double streamingS = std::chrono::duration<double>(8s - kStartDelay - kPrimingWait).count();
  EXPECT_NEAR(static_cast<double>(log.frames), dsp::kBlocksPerSecond * streamingS, 5.0);
  EXPECT_EQ(played.releases.size(), log.frames);
}

// bufferMs is written on every 10th pass that processed a frame, first on
// the 10th, with the FIFO levels after that pass; formats come before.
TEST_F(WorkerTest, BufferLevelsArePublishedEveryTenthProcessingPass) {
  AddEndpoints();
  {
    std::lock_guard lock(rig.shared.statusMutex);
    rig.shared.micStatus.bufferMs = -1.0;
    rig.shared.speakerStatus.bufferMs = -1.0;
  }
  struct Seen {
    std::uint64_t processingPass;
    WorkerPassInfo pass;
    StreamStatus mic;
    StreamStatus speaker;
  };
  std::vector<Seen> seen;
  seen.reserve(1000);
  // A second observer that looks at the status after each pass.
  class Watcher : public audio::WorkerObserver {
   public:
    Watcher(simtest::WorkerRig& rig, std::vector<Seen>& seen) : rig_(rig), seen_(seen) {}
    void OnPass(const WorkerPassInfo& info) override {
      if (info.blocksProcessed == 0) return;
      ++count_;
      if (seen_.size() < seen_.capacity())
        seen_.push_back({count_, info, rig_.MicStatus(), rig_.SpeakerStatus()});
    }

   private:
    simtest::WorkerRig& rig_;
    std::vector<Seen>& seen_;
    std::uint64_t count_ = 0;
  } watcher(rig, seen);
  rig.observer = &watcher;
  rig.StopAt(kStartDelay + kPrimingWait + 3s);
  rig.Start();
  rig.Join();

  ASSERT_GE(seen.size(), 250u);
  double micWritten = -1.0;
  double speakerWritten = -1.0;
  for (const Seen& s : seen) {
    SCOPED_TRACE(s.processingPass);
    EXPECT_EQ(s.mic.sampleRate, 48000);
    EXPECT_EQ(s.speaker.channels, 2);
    if (s.processingPass % 10 == 0) {
      micWritten = s.pass.micBufferMs;
      speakerWritten = s.pass.loopbackBufferMs;
    }
    ASSERT_EQ(s.mic.bufferMs, micWritten);
    ASSERT_EQ(s.speaker.bufferMs, speakerWritten);
  }
  // Levels after a pass stay below a block or so when both streams flow.
  EXPECT_LT(micWritten, 15.0);
  EXPECT_LT(speakerWritten, 15.0);
}

// A stop while streaming is seen after the current pass; the worker clears
// `running` and every status field as it exits and leaves nothing open.
TEST_F(WorkerTest, StopWhileStreamingClearsRunningAndStatus) {
  AddEndpoints();
  StreamStatus micBeforeStop;
  rig.At(6900ms, [&] { micBeforeStop = rig.MicStatus(); });
  rig.StopAt(7s);
  rig.Start();
  rig.Join();

  EXPECT_EQ(micBeforeStop.sampleRate, 48000);
  EXPECT_LE(rig.Elapsed(), 7s + 1ms);
  EXPECT_FALSE(rig.shared.running.load());
  EXPECT_TRUE(IsZero(rig.MicStatus()));
  EXPECT_TRUE(IsZero(rig.SpeakerStatus()));
  ASSERT_EQ(log.closed.size(), 1u);
  EXPECT_EQ(rig.backend->LiveObjects(), 0);
  EXPECT_GT(cable.GetRecording().Frames(), 0u);
}

// A stop request during the wait after the streams started ends the cycle
// when the wait is over, before any pass.
TEST_F(WorkerTest, StopWhileStreamsStartRunsNoPass) {
  AddEndpoints();
  rig.StopAt(kStartDelay + kPrimingWait / 2);
  rig.Start();
  rig.Join();

  ASSERT_EQ(log.started.size(), 1u);
  EXPECT_EQ(rig.Elapsed(), kStartDelay + kPrimingWait);
  EXPECT_EQ(log.processingPasses + log.idlePasses, 0u);
  EXPECT_EQ(rig.backend->LiveObjects(), 0);
}

// What the endpoints flagged as a discontinuity while the streams started is
// forgotten with the audio that priming throws away; only one flagged after
// priming lets the aligner correct a small difference at once. The
// microphone delivers 16 ms packets and the loopback 1 ms ones, so the first
// frame leaves the microphone's FIFO 6 ms ahead: enough for a correction
// after a discontinuity, too little for one without.
TEST(Worker, DiscontinuityBeforePrimingTriggersNoImmediateCorrection) {
  using platform::sim::EndpointConfig;
  constexpr MonoDuration kPrimedAt = kStartDelay + kPrimingWait;
  struct Case {
    const char* name;
    bool flagMic;  // else the loudspeaker's loopback
    MonoDuration flagAt;
    std::uint64_t immediateCuts;
  } cases[] = {
      {"MicBeforePriming", true, kStartDelay + kPrimingWait / 2, 0},
      {"LoopbackBeforePriming", false, kStartDelay + kPrimingWait / 2, 0},
      // The same flags after priming show what the first kind would do.
      {"MicAfterPriming", true, kPrimedAt + 500us, 1},
      {"LoopbackAfterPriming", false, kPrimedAt + 500us, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    simtest::WorkerRig run;
    Log runLog(run.clock);
    run.observer = &runLog;
    auto config = [](const wchar_t* name, SampleType type, std::uint16_t channels,
                     double packetMs) {
      EndpointConfig endpoint;
      endpoint.name = name;
      endpoint.format = {type, 48000, channels, true};
      endpoint.packets.minMs = packetMs;
      endpoint.packets.maxMs = packetMs;
      return endpoint;
    };
    SimEndpoint m = run.backend->AddCapture(config(L"Microphone", SampleType::kPcm16, 1, 16.0));
    m.SetSource(platform::sim::MakeSineSource(48000, 1, 440.0, 0.3f));
    SimEndpoint s = run.backend->AddRender(config(L"Speakers", SampleType::kFloat32, 2, 1.0));
    s.SetSource(platform::sim::MakeSineSource(48000, 2, 1000.0, 0.2f));
    run.backend->AddRender(config(L"Cable", SampleType::kPcm16, 2, 1.0));
    SimEndpoint flagged = c.flagMic ? m : s;
    run.At(c.flagAt,
           [flagged]() mutable { flagged.FlagPackets(AUDCLNT_BUFFERFLAGS_DATA_DISCONTINUITY, 1); });
    run.StopAt(kPrimedAt + 1s);
    run.Start();
    run.Join();

    const WorkerPassInfo* first = nullptr;
    for (const WorkerPassInfo& pass : runLog.passes) {
      if (pass.blocksProcessed > 0) {
        first = &pass;
        break;
      }
    }
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(first->aligner.immediateCuts, c.immediateCuts);
    ASSERT_FALSE(runLog.passes.empty());
    EXPECT_EQ(runLog.passes.back().aligner.immediateCuts, c.immediateCuts);
  }
}

// A hard error of the output stream ends the cycle, and the next one opens
// everything again at once, without the retry wait.
TEST_F(WorkerTest, HardOutputErrorReopensAtOnce) {
  AddEndpoints();
  cable.FailCall(SimCall::kRenderGetBuffer, E_FAIL, 1, 100);
  rig.StopAt(8s);
  rig.Start();
  rig.Join();

  ASSERT_EQ(log.started.size(), 2u);
  ASSERT_GE(log.closed.size(), 1u);
  EXPECT_EQ(log.started[1], log.closed[0]);
  // The first cycle processed 101 frames, the last of which broke it.
  EXPECT_GT(Since0(log.closed[0]), kStartDelay + kPrimingWait + 1s);
  EXPECT_EQ(rig.backend->LiveObjects(), 0);
}

}  // namespace
