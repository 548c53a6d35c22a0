// The audio worker on a private sound server, PulseAudio and PipeWire alike:
// echo of far-end speech is removed from the microphone, near-end speech
// passes, a microphone that is unplugged and plugged back in and a server
// that crashed and came back are picked up again without any action, and
// streams of different rates and channel counts work together. Where the
// backend provides the program's own microphone, the cleaned voice reaches
// programs that record it, and the microphone stays for them while the
// worker stops and starts again.
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <limits>
#include <sstream>
#include <string>
#include <thread>

#include "tools/headless_session.h"
#include "audio/worker.h"
#include "audio/worker_observer.h"
#include "audio/worker_shared.h"
#include "dsp/frame_block.h"
#include "live_util.h"

namespace livetest {
namespace {

constexpr char kFarEndText[] =
    "Good morning everyone, and thank you for joining the call today. Before we start, "
    "let me share the numbers from last week, which were better than we expected. "
    "The new build went out on Tuesday and nobody has reported a problem since then.";
constexpr char kNearEndText[] = "Yes, I can hear you well. Please go on with the numbers.";
// A room: the loudspeaker's sound reaches the microphone after this delay.
constexpr char kRoom[] =
    "load-module module-loopback source=speakers.monitor sink=micfeed latency_msec=30 "
    "source_dont_move=1 sink_dont_move=1\n";
constexpr std::uint32_t kRateHz = 48000;
// The far-end speech lasts somewhat longer than twice this; the echo is
// measured on its second half.
constexpr double kFarEndConvergedS = 6.0;
// The cleaned signal goes here, unless a test names another output.
constexpr wchar_t kCableOutput[] = L"Virtual Cable";
// The program's own microphone as the backend lists it among the outputs,
// and the name of its node on the server.
constexpr wchar_t kOwnMicrophoneOutput[] = L"Quietlark Microphone";
constexpr char kOwnMicrophoneNode[] = "quietlark_microphone";
constexpr char kNoOwnMicrophone[] = "only the native PipeWire backend has its own microphone";

// Counts what the worker reports.
class CountingObserver final : public audio::WorkerObserver {
 public:
  void OnStreamsStarted(const audio::WorkerStreamsInfo& info) override {
    micRateHz.store(info.mic.rate);
    loopbackRateHz.store(info.loopback.rate);
    started.fetch_add(1);
  }
  void OnPass(const audio::WorkerPassInfo& info) override {
    processed.fetch_add(info.blocksProcessed);
    const std::int32_t delay = info.currentDelayMs;
    if (delay < minDelayMs.load()) minDelayMs.store(delay);
    if (delay > maxDelayMs.load()) maxDelayMs.store(delay);
    paddedBlocks.store(info.aligner.paddedBlocks);
    alignerCuts.store(info.aligner.overflowCuts + info.aligner.immediateCuts +
                      info.aligner.windowCuts);
    micAlignerFrames.store(info.aligner.micCutFrames + info.aligner.micSkippedFrames);
    loopbackAlignerFrames.store(info.aligner.loopbackCutFrames +
                                info.aligner.loopbackSkippedFrames);
  }
  void OnStreamsClosed() override { closed.fetch_add(1); }
  // Starts a new range of the canceller's delay. Test thread.
  void ResetDelayRange() {
    minDelayMs.store(std::numeric_limits<std::int32_t>::max());
    maxDelayMs.store(std::numeric_limits<std::int32_t>::min());
  }
  // What the worker did, for the test's report: when echo is left over, the
  // cause is mostly here. The canceller cannot remove an echo that comes to
  // lie before its reference, so the report says how far the aligner's pads,
  // cuts and skips moved the microphone ahead of the reference in all.
  std::string Summary() const {
    const double micMs = 1000.0 * static_cast<double>(micAlignerFrames.load()) /
                         std::max<std::uint32_t>(micRateHz.load(), 1);
    const double loopbackMs = 1000.0 * static_cast<double>(loopbackAlignerFrames.load()) /
                              std::max<std::uint32_t>(loopbackRateHz.load(), 1);
    const double paddedMs =
        static_cast<double>(paddedBlocks.load()) * static_cast<double>(dsp::kBlockDurationMs);
    std::ostringstream out;
    out.setf(std::ios::fixed);
    out.precision(1);
    out << "canceller delay " << minDelayMs.load() << ".." << maxDelayMs.load()
        << " ms; reference padded " << paddedMs << " ms, " << alignerCuts.load()
        << " aligner cuts, dropped microphone " << micMs << " ms, reference " << loopbackMs
        << " ms: echo's delay shortened by " << micMs + paddedMs - loopbackMs << " ms";
    return out.str();
  }

  std::atomic<int> started{0};
  std::atomic<int> closed{0};
  std::atomic<std::uint64_t> processed{0};
  std::atomic<std::uint32_t> micRateHz{0};
  std::atomic<std::uint32_t> loopbackRateHz{0};
  std::atomic<std::int32_t> minDelayMs{std::numeric_limits<std::int32_t>::max()};
  std::atomic<std::int32_t> maxDelayMs{std::numeric_limits<std::int32_t>::min()};
  std::atomic<std::uint64_t> paddedBlocks{0};
  std::atomic<std::uint64_t> alignerCuts{0};
  // Frames the aligner cut or squeezed out of each stream.
  std::atomic<std::uint64_t> micAlignerFrames{0};
  std::atomic<std::uint64_t> loopbackAlignerFrames{0};
};

// A worker on the rig's microphone and speakers, playing into `output`, for
// the scope of the object, with the observer installed.
class WorkerRun {
 public:
  explicit WorkerRun(CountingObserver& observer, const wchar_t* output = kCableOutput) {
    shared_.Start(L"Microphone", L"Speakers", output, &observer);
  }
  ~WorkerRun() { shared_.Stop(); }
  audio::WorkerShared& shared() { return shared_; }

 private:
  audio::WorkerShared shared_;
};

template <typename Done>
bool WaitFor(Done done, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

double Db(double ratio) {
  return 20.0 * std::log10(ratio);
}

// The recorder's capture buffers: the two recordings are compared frame by
// frame, so neither may lose a frame when the test thread is late on a
// loaded machine or pipewire-pulse delivers in bursts.
constexpr REFERENCE_TIME kHnsPerSecond = 10'000'000;
constexpr REFERENCE_TIME kRecorderBufferHns = 2 * kHnsPerSecond;

// Records the microphone and what is played into the worker's output side by
// side, 48 kHz, for as long as the test keeps calling Poll. The output is
// recorded by a loopback stream on its render endpoint (for the program's
// own microphone: a capture stream on its node).
class Recorder {
 public:
  explicit Recorder(const wchar_t* output = kCableOutput) {
    Ref<IMMDevice> mic = FindEndpoint(eCapture, L"Microphone");
    Ref<IMMDevice> cable = FindEndpoint(eRender, output);
    ok_ = mic && cable && SUCCEEDED(Open(mic.get(), 0, kRecorderBufferHns, &mic_)) &&
          SUCCEEDED(Open(cable.get(), AUDCLNT_STREAMFLAGS_LOOPBACK, kRecorderBufferHns, &cable_)) &&
          SUCCEEDED(mic_.client->Start()) && SUCCEEDED(cable_.client->Start());
  }
  bool ok() const { return ok_; }
  HRESULT Poll() {
    if (HRESULT hr = CaptureFrames(mic_.capture.get(), mic_.format->nChannels, 0, 0ms, &micSamples);
        FAILED(hr))
      return hr;
    return CaptureFrames(cable_.capture.get(), cable_.format->nChannels, 0, 0ms, &cableSamples);
  }
  // Polls for `duration`.
  HRESULT PollFor(std::chrono::milliseconds duration) {
    const auto end = std::chrono::steady_clock::now() + duration;
    while (std::chrono::steady_clock::now() < end) {
      if (HRESULT hr = Poll(); FAILED(hr)) return hr;
      std::this_thread::sleep_for(5ms);
    }
    return S_OK;
  }
  std::size_t MicFrames() const { return micSamples.size() / mic_.format->nChannels; }
  std::size_t CableFrames() const { return cableSamples.size() / cable_.format->nChannels; }
  std::uint32_t MicRate() const { return mic_.format->nSamplesPerSec; }
  double MicSeconds() const { return static_cast<double>(MicFrames()) / MicRate(); }
  // RMS between two times since recording began, for each side at its rate.
  double MicRmsBetween(double fromS, double toS) const {
    const double rate = mic_.format->nSamplesPerSec;
    return MicRms(static_cast<std::size_t>(fromS * rate), static_cast<std::size_t>(toS * rate));
  }
  double CableRmsBetween(double fromS, double toS) const {
    const double rate = cable_.format->nSamplesPerSec;
    return CableRms(static_cast<std::size_t>(fromS * rate), static_cast<std::size_t>(toS * rate));
  }
  double MicRms(std::size_t from, std::size_t to) const {
    return Rms(micSamples, mic_.format->nChannels, 0, from, to);
  }
  double CableRms(std::size_t from, std::size_t to) const {
    return Rms(cableSamples, cable_.format->nChannels, 0, from, to);
  }

  std::vector<float> micSamples;
  std::vector<float> cableSamples;

 private:
  Stream mic_;
  Stream cable_;
  bool ok_ = false;
};

class WorkerLiveTest : public SharedServerFixture {
 protected:
  explicit WorkerLiveTest(std::string rig = StandardRig() + kRoom)
      : SharedServerFixture(std::move(rig)) {}

  // Speech made now by the speech synthesiser, as a WAV file.
  std::string Speech(const std::string& name, const char* text) {
    const std::string path = server().Folder() + "/" + name + ".wav";
    EXPECT_TRUE(server().Shell("espeak-ng -w '" + path + "' '" + text + "'"));
    return path;
  }
  // Plays a file into a sink on a thread of its own; `done` is set at the end.
  std::thread Play(const std::string& sink, const std::string& path, std::atomic<bool>* done) {
    return std::thread([this, sink, path, done] {
      server().Shell("paplay -d " + sink + " '" + path + "'");
      done->store(true);
    });
  }
  void CheckEchoRemovedAndNearEndPasses(const wchar_t* output);
};

INSTANTIATE_TEST_SUITE_P(Targets, WorkerLiveTest, testing::ValuesIn(LiveTargets()), LiveTargetName);

// The worker playing into `output`: far-end speech played on the speakers
// reaches the microphone as echo and is removed from what the output gets;
// near-end speech into the microphone reaches the output at its level.
void WorkerLiveTest::CheckEchoRemovedAndNearEndPasses(const wchar_t* output) {
  const std::string far = Speech("far", kFarEndText);
  const std::string near = Speech("near", kNearEndText);
  CountingObserver observer;
  WorkerRun worker(observer, output);
  ASSERT_TRUE(WaitFor([&] { return observer.processed.load() > 0; }, 10s));
  Recorder recorder(output);
  ASSERT_TRUE(recorder.ok());

  std::atomic<bool> farDone{false};
  std::thread farPlayer = Play("speakers", far, &farDone);
  HRESULT hr = S_OK;
  bool rangeReset = false;
  while (!farDone.load() && SUCCEEDED(hr)) {
    hr = recorder.PollFor(20ms);
    // The report's delay range covers about the part the echo is measured on.
    if (!rangeReset && recorder.MicSeconds() >= kFarEndConvergedS) {
      observer.ResetDelayRange();
      rangeReset = true;
    }
  }
  farPlayer.join();
  const std::string farReport = observer.Summary();
  ASSERT_EQ(hr, S_OK);
  // Each recording is measured on its own frame count: a stream of a loaded
  // server may deliver less than the other (a glitch, a later start), so
  // equal frame numbers need not be equal times.
  const std::size_t farEnd = recorder.MicFrames();
  const std::size_t farEndOut = recorder.CableFrames();
  ASSERT_EQ(recorder.PollFor(500ms), S_OK);

  std::atomic<bool> nearDone{false};
  const std::size_t nearStart = recorder.MicFrames();
  const std::size_t nearStartOut = recorder.CableFrames();
  std::thread nearPlayer = Play("micfeed", near, &nearDone);
  while (!nearDone.load() && SUCCEEDED(hr)) hr = recorder.PollFor(20ms);
  nearPlayer.join();
  ASSERT_EQ(hr, S_OK);
  const std::size_t nearEnd = recorder.MicFrames();
  const std::size_t nearEndOut = recorder.CableFrames();
  ASSERT_EQ(recorder.PollFor(300ms), S_OK);

  // Echo: the second half of the far-end speech, after convergence.
  const std::size_t echoFrames = farEnd - farEnd / 2;
  ASSERT_GE(farEndOut, echoFrames) << "the output recording lacks the far-end speech";
  const double echoAtMic = recorder.MicRms(farEnd - echoFrames, farEnd);
  const double echoOut = recorder.CableRms(farEndOut - echoFrames, farEndOut);
  ASSERT_GT(echoAtMic, 0.01) << "no echo reached the microphone";
  const double erleDb = Db(echoAtMic / std::max(echoOut, 1e-9));
  std::printf(
      "[ measured ] %s: echo reduction %.1f dB (far end %.1f s recorded from the microphone, "
      "%.1f s from the output; %s)\n",
      GetParam().name.c_str(), erleDb, static_cast<double>(farEnd) / kRateHz,
      static_cast<double>(farEndOut) / kRateHz, farReport.c_str());
  EXPECT_GE(erleDb, 25.0);

  const double nearAtMic = recorder.MicRms(nearStart, nearEnd);
  const double nearOut = recorder.CableRms(nearStartOut, nearEndOut);
  ASSERT_GT(nearAtMic, 0.01);
  const double nearChangeDb = Db(std::max(nearOut, 1e-9) / nearAtMic);
  std::printf("[ measured ] %s: near-end level change %.1f dB\n", GetParam().name.c_str(),
              nearChangeDb);
  EXPECT_LE(std::abs(nearChangeDb), 6.0);
  EXPECT_EQ(observer.started.load(), 1) << "the streams broke during the run";
}

TEST_P(WorkerLiveTest, FarEndEchoIsRemovedAndNearEndSpeechPasses) {
  CheckEchoRemovedAndNearEndPasses(kCableOutput);
}

// The whole path into the program's own microphone, as a conferencing
// program records it.
TEST_P(WorkerLiveTest, OwnMicrophoneGetsTheVoiceWithoutTheEcho) {
  if (!GetParam().ownMicrophone) GTEST_SKIP() << kNoOwnMicrophone;
  CheckEchoRemovedAndNearEndPasses(kOwnMicrophoneOutput);
}

// A recording program of its own (parecord through the server's PulseAudio
// side) on the program's own microphone, 48 kHz mono 32-bit float into a
// file, for the scope of the object. Thread: the test thread; blocks.
class MicrophoneRecording {
 public:
  // The latency the recorder asks the server for: what it may still hold,
  // not yet in the file, when it is told to stop.
  static constexpr std::chrono::milliseconds kLatency{10};

  MicrophoneRecording(const PrivateServer& server, const std::string& file) : file_(file) {
    const std::string pidFile = file + ".pid";
    if (!server.Shell(std::string("parecord -d ") + kOwnMicrophoneNode +
                      " --raw --format=float32le --rate=48000 --channels=1 --latency-msec=" +
                      std::to_string(kLatency.count()) + " '" + file +
                      "' >/dev/null 2>&1 & echo $! > '" + pidFile + "'"))
      return;
    std::ifstream(pidFile) >> pid_;
  }
  ~MicrophoneRecording() { Stop(); }
  MicrophoneRecording(const MicrophoneRecording&) = delete;
  MicrophoneRecording& operator=(const MicrophoneRecording&) = delete;

  bool Running() const { return pid_ > 0 && kill(pid_, 0) == 0; }
  // Frames in the file so far.
  std::size_t Frames() const {
    std::error_code error;
    const auto bytes = std::filesystem::file_size(file_, error);
    return error ? 0 : static_cast<std::size_t>(bytes / sizeof(float));
  }
  // Ends the recorder and waits until it is gone.
  void Stop() {
    if (pid_ <= 0) return;
    kill(pid_, SIGTERM);
    const auto deadline = std::chrono::steady_clock::now() + 2s;
    while (Running() && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(10ms);
    if (Running()) kill(pid_, SIGKILL);
    pid_ = 0;
  }
  std::vector<float> Samples() const {
    std::ifstream in(file_, std::ios::binary);
    std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::vector<float> samples(bytes.size() / sizeof(float));
    std::memcpy(samples.data(), bytes.data(), samples.size() * sizeof(float));
    return samples;
  }

 private:
  const std::string file_;
  int pid_ = 0;
};

// The RMS of the loudest tenth of a second in frames [from, to) of a mono
// recording at kRateHz.
double LoudestRms(const std::vector<float>& samples, std::size_t from, std::size_t to) {
  constexpr std::size_t kWindowFrames = kRateHz / 10;
  constexpr std::size_t kStepFrames = kWindowFrames / 2;
  double loudest = 0.0;
  for (std::size_t at = from; at + kWindowFrames <= std::min(to, samples.size()); at += kStepFrames)
    loudest = std::max(loudest, Rms(samples, 1, 0, at, at + kWindowFrames));
  return loudest;
}

// A conferencing program keeps recording the program's own microphone while
// the worker stops and starts again: the node is the same one throughout,
// the recorder goes on without a gap, gets silence while nothing is
// processed, and the voice both before the stop and after the new start.
TEST_P(WorkerLiveTest, OwnMicrophoneStaysForARecorderWhileTheWorkerRestarts) {
  if (!GetParam().ownMicrophone) GTEST_SKIP() << kNoOwnMicrophone;
  const std::string near = Speech("near", kNearEndText);
  const auto nodeIndex = [this] {
    return server().Pactl(std::string("list short sources | awk '$2 == \"") + kOwnMicrophoneNode +
                          "\" {print $1}'");
  };
  const std::string node = nodeIndex();
  ASSERT_FALSE(node.empty()) << "the backend made no microphone of its own";
  MicrophoneRecording recording(server(), server().Folder() + "/own-microphone.raw");
  ASSERT_TRUE(WaitFor([&] { return recording.Frames() > 0; }, 3s)) << "the recorder did not start";
  const auto recordingFrom = std::chrono::steady_clock::now();
  // What came before the clock here started does not count.
  const std::size_t framesBefore = recording.Frames();

  // Runs the worker into the microphone until near-end speech has passed
  // through it once.
  const auto speakThroughWorker = [&] {
    CountingObserver observer;
    WorkerRun worker(observer, kOwnMicrophoneOutput);
    ASSERT_TRUE(WaitFor([&] { return observer.processed.load() > 0; }, 10s));
    std::atomic<bool> done{false};
    Play("micfeed", near, &done).join();
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(observer.started.load(), 1) << "the streams broke during the run";
  };
  speakThroughWorker();
  ASSERT_FALSE(HasFatalFailure());
  const std::size_t stoppedAt = recording.Frames();
  std::this_thread::sleep_for(1500ms);
  const std::size_t restartedAt = recording.Frames();
  EXPECT_TRUE(recording.Running()) << "the recorder ended when the worker stopped";
  EXPECT_EQ(nodeIndex(), node) << "the microphone did not stay while the worker was stopped";
  speakThroughWorker();
  ASSERT_FALSE(HasFatalFailure());
  EXPECT_TRUE(recording.Running()) << "the recorder ended across the restart";
  EXPECT_EQ(nodeIndex(), node) << "the microphone was made again";
  const double recordedS =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - recordingFrom).count();
  recording.Stop();

  const std::vector<float> got = recording.Samples();
  const double gotS =
      static_cast<double>(got.size() - std::min(framesBefore, got.size())) / kRateHz;
  std::printf("[ measured ] %s: %.3f s recorded in %.3f s across the restart\n",
              GetParam().name.c_str(), gotS, recordedS);
  // The recorder writes what it gets in pieces of its latency, so at either
  // end of the clock's time the file may lag by the piece being filled and
  // the one on its way; the two ends' lags cancel but for that. A stretch
  // lost anywhere, the stopped worker's time or any part of it longer than
  // those pieces, breaks the first bound.
  constexpr double kInFlightS =
      std::chrono::duration<double>(2 * MicrophoneRecording::kLatency).count();
  EXPECT_GE(gotS, recordedS - kInFlightS) << "the recording has gaps";
  EXPECT_LE(gotS, recordedS + kInFlightS) << "the recording holds more than the time it ran";
  const double before = LoudestRms(got, 0, stoppedAt);
  const double stopped = Rms(got, 1, 0, stoppedAt + kRateHz / 2, restartedAt);
  const double after = LoudestRms(got, restartedAt, got.size());
  std::printf(
      "[ measured ] %s: loudest voice %.3f before the stop, %.3f after the restart; "
      "%.5f while stopped\n",
      GetParam().name.c_str(), before, after, stopped);
  EXPECT_GT(before, 0.01) << "no voice before the stop";
  EXPECT_GT(after, 0.01) << "no voice after the restart";
  EXPECT_LT(stopped, 0.001) << "the microphone was not silent while nothing was processed";
}

TEST_P(WorkerLiveTest, UnpluggedMicrophoneIsPickedUpAgainWhenItReturns) {
  CountingObserver observer;
  WorkerRun worker(observer);
  ASSERT_TRUE(WaitFor([&] { return observer.processed.load() > 100; }, 10s));

  bool ok = false;
  server().Pactl("unload-module module-remap-source", &ok);
  ASSERT_TRUE(ok);
  ASSERT_TRUE(WaitFor([&] { return observer.closed.load() >= 1; }, 2s))
      << "the worker did not notice that the microphone went away";
  std::this_thread::sleep_for(1s);
  EXPECT_EQ(observer.started.load(), 1);

  server().Pactl(
      "load-module module-remap-source source_name=mic master=micfeed.monitor "
      "source_properties=device.description=Microphone",
      &ok);
  ASSERT_TRUE(ok);
  ASSERT_TRUE(WaitFor([&] { return observer.started.load() >= 2; }, 6s))
      << "the worker did not reopen the microphone";
  const std::uint64_t before = observer.processed.load();
  EXPECT_TRUE(WaitFor([&] { return observer.processed.load() > before + 100; }, 3s))
      << "no frames processed after the microphone came back";
  EXPECT_TRUE(worker.shared().running.load());
}

// The server crashes and comes back with its devices: processing resumes by
// itself.
TEST_P(WorkerLiveTest, ACrashedServerIsFoundAgainWhenItReturns) {
  CountingObserver observer;
  WorkerRun worker(observer);
  ASSERT_TRUE(WaitFor([&] { return observer.processed.load() > 100; }, 10s));
  const auto killed = std::chrono::steady_clock::now();
  ASSERT_TRUE(server().KillServer());
  ASSERT_TRUE(WaitFor([&] { return observer.closed.load() >= 1; }, 2s))
      << "the worker did not notice that the server went away";
  ASSERT_TRUE(server().Restart()) << server().Error();
  const auto back = std::chrono::steady_clock::now();
  ASSERT_TRUE(server().WakeSinks(StandardSinks()));
  ASSERT_TRUE(WaitFor([&] { return observer.started.load() >= 2; }, 6s))
      << "the worker did not reopen its streams on the new server";
  const std::uint64_t before = observer.processed.load();
  EXPECT_TRUE(WaitFor([&] { return observer.processed.load() > before; }, 3s));
  const auto resumed = std::chrono::steady_clock::now();
  const auto ms = [](auto duration) {
    return static_cast<long long>(
        std::chrono::duration_cast<std::chrono::milliseconds>(duration).count());
  };
  std::printf(
      "[ measured ] %s: processing resumed %lld ms after the kill, %lld ms after the server "
      "answered again\n",
      GetParam().name.c_str(), ms(resumed - killed), ms(resumed - back));
  EXPECT_TRUE(WaitFor([&] { return observer.processed.load() > before + 100; }, 3s));
}

// A rig without a room: the loudspeaker and the microphone each run on a
// clock of their own, as a real microphone and a real loudspeaker do, so the
// program's streams sit in two graphs and its own microphone in whichever
// one its reader finds first.
class OwnMicrophoneApartTest : public WorkerLiveTest {
 protected:
  OwnMicrophoneApartTest() : WorkerLiveTest(StandardRig()) {}
};

INSTANTIATE_TEST_SUITE_P(Targets, OwnMicrophoneApartTest, testing::ValuesIn(LiveTargets()),
                         LiveTargetName);

// A conferencing program that records the program's own microphone from the
// moment it appears, while the user already talks, before the worker opened
// its streams (the usual order at login): once they open, it records the
// voice, and the rig's microphone still reaches other readers.
TEST_P(OwnMicrophoneApartTest, RecorderThatCameFirstGetsTheVoiceOnceTheStreamsOpen) {
  if (!GetParam().ownMicrophone) GTEST_SKIP() << kNoOwnMicrophone;
  // One long stream of talk, as a person on a call makes it: a player that
  // ends and starts again moves the microphone's graph each time, which can
  // hide a graph that stands still.
  const std::string near = Speech("near", kNearEndText);
  const std::string talk = server().Folder() + "/talk.wav";
  ASSERT_TRUE(server().Shell("sox '" + near + "' '" + near + "' '" + near + "' '" + near + "' '" +
                             near + "' '" + near + "' '" + talk + "'"));
  std::atomic<bool> stopTalking{false};
  std::thread talker([&] {
    while (!stopTalking.load()) server().Shell("paplay -d micfeed '" + talk + "'");
  });
  struct Stopper {
    std::atomic<bool>& stop;
    std::thread& thread;
    ~Stopper() {
      stop.store(true);
      if (thread.joinable()) thread.join();
    }
  } stopper{stopTalking, talker};
  // The user talks before anybody records, so the microphone's graph runs
  // already when the recorder comes.
  ASSERT_TRUE(WaitFor([&] { return !server().Pactl("list short sink-inputs").empty(); }, 3s))
      << "the talker did not start";

  MicrophoneRecording recording(server(), server().Folder() + "/first-recorder.raw");
  ASSERT_TRUE(WaitFor([&] { return recording.Frames() > 0; }, 3s)) << "the recorder did not start";
  CountingObserver observer;
  WorkerRun worker(observer, kOwnMicrophoneOutput);
  ASSERT_TRUE(WaitFor([&] { return observer.processed.load() > 0; }, 10s))
      << "nothing processed: the microphone delivered nothing";
  const std::size_t openedAt = recording.Frames();
  std::this_thread::sleep_for(4s);
  const std::vector<float> got = recording.Samples();
  const double voice = LoudestRms(got, openedAt, got.size());

  const std::string other = server().Folder() + "/other-reader.raw";
  server().Shell("timeout 3 parecord -d mic --raw --format=float32le --rate=48000 --channels=1 '" +
                 other + "'; true");
  std::error_code error;
  const auto otherBytes = std::filesystem::file_size(other, error);
  std::printf(
      "[ measured ] %s: loudest voice %.3f in the recorder that came first; another reader of "
      "the rig's microphone got %lld bytes in 3 s\n",
      GetParam().name.c_str(), voice, error ? -1LL : static_cast<long long>(otherBytes));
  EXPECT_GT(voice, 0.01) << "the recorder that came first got no voice";
  EXPECT_FALSE(error);
  EXPECT_GT(otherBytes, std::uintmax_t{48000}) << "the rig's microphone stopped for other readers";
  EXPECT_EQ(observer.started.load(), 1) << "the streams broke during the run";
}

class MixedFormatsLiveTest : public LiveFixture {
 protected:
  MixedFormatsLiveTest()
      : LiveFixture(
            "load-module module-null-sink sink_name=speakers rate=48000 channels=2 "
            "sink_properties=device.description=Speakers\n"
            "load-module module-null-sink sink_name=cable rate=48000 channels=2 "
            "sink_properties=device.description=\"Virtual\\ Cable\"\n"
            "load-module module-null-sink sink_name=micfeed rate=44100 channels=1 "
            "sink_properties=device.description=\"Mic\\ Feed\"\n"
            "load-module module-remap-source source_name=mic master=micfeed.monitor "
            "source_properties=device.description=Microphone\n") {}
};

// The headless program's run on a 44.1 kHz mono microphone, a 48 kHz stereo
// speaker and a 48 kHz stereo output: the status lines show both formats and
// speech into the microphone comes out of the cable at its level.
TEST_F(MixedFormatsLiveTest, HeadlessRunWithA44kMonoMicAndA48kStereoSpeaker) {
  tools::HeadlessOptions options{L"Microphone", L"Speakers", L"Virtual Cable", 12};
  std::string error;
  ASSERT_EQ(tools::CheckDeviceNames(options, &error), tools::kHeadlessOk) << error;
  std::FILE* out = std::tmpfile();
  ASSERT_NE(out, nullptr);
  std::atomic<bool> stop{false};
  std::thread run([&] { tools::RunHeadless(options, stop, out); });
  // Stops the run early when an assertion leaves the test.
  struct Joiner {
    std::atomic<bool>& stop;
    std::thread& run;
    ~Joiner() {
      stop.store(true);
      if (run.joinable()) run.join();
    }
  } joiner{stop, run};

  const std::string speech = server_.Folder() + "/near.wav";
  ASSERT_TRUE(server_.Shell("espeak-ng -w '" + speech + "' '" + kNearEndText + "'"));
  Recorder recorder;
  ASSERT_TRUE(recorder.ok());
  ASSERT_EQ(recorder.MicRate(), 44100u);
  // Speech into the microphone once the worker streams.
  ASSERT_EQ(recorder.PollFor(7000ms), S_OK);
  const double speechFromS = recorder.MicSeconds();
  std::atomic<bool> done{false};
  std::thread player([&] {
    server_.Shell("paplay -d micfeed '" + speech + "'");
    done.store(true);
  });
  HRESULT hr = S_OK;
  while (!done.load() && SUCCEEDED(hr)) hr = recorder.PollFor(20ms);
  player.join();
  ASSERT_EQ(hr, S_OK);
  const double speechToS = recorder.MicSeconds();
  ASSERT_EQ(recorder.PollFor(200ms), S_OK);
  ASSERT_EQ(recorder.Poll(), S_OK);
  run.join();

  const double atMic = recorder.MicRmsBetween(speechFromS, speechToS);
  const double out_ = recorder.CableRmsBetween(speechFromS, speechToS);
  ASSERT_GT(atMic, 0.01);
  const double changeDb = Db(std::max(out_, 1e-9) / atMic);
  std::printf("speech level change from the 44.1 kHz microphone to the cable: %.1f dB\n", changeDb);
  EXPECT_LE(std::abs(changeDb), 6.0);

  std::rewind(out);
  std::string text;
  char line[256];
  while (std::fgets(line, sizeof(line), out) != nullptr) text += line;
  std::fclose(out);
  EXPECT_NE(text.find("Status: Running\nMic: 44100 Hz, 1 Ch, Buffer: "), std::string::npos) << text;
  EXPECT_NE(text.find("Spk: 48000 Hz, 2 Ch, Buffer: "), std::string::npos) << text;
  EXPECT_NE(text.find("Status: Stopped\nMic: Inactive\nSpk: Inactive\n"), std::string::npos);
}

}  // namespace
}  // namespace livetest
