// The audio worker on a private sound server, PulseAudio and PipeWire alike:
// echo of far-end speech is removed from the microphone, near-end speech
// passes, a microphone that is unplugged and plugged back in and a server
// that crashed and came back are picked up again without any action, and
// streams of different rates and channel counts work together.
#include <atomic>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <thread>

#include "tools/headless_session.h"
#include "audio/worker.h"
#include "audio/worker_observer.h"
#include "audio/worker_shared.h"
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

// Counts what the worker reports.
class CountingObserver final : public audio::WorkerObserver {
 public:
  void OnStreamsStarted(const audio::WorkerStreamsInfo&) override { started.fetch_add(1); }
  void OnPass(const audio::WorkerPassInfo& info) override {
    processed.fetch_add(info.framesProcessed);
  }
  void OnStreamsClosed() override { closed.fetch_add(1); }

  std::atomic<int> started{0};
  std::atomic<int> closed{0};
  std::atomic<std::uint64_t> processed{0};
};

// A worker on the three rig devices for the scope of the object, with the
// observer installed.
class WorkerRun {
 public:
  explicit WorkerRun(CountingObserver& observer) {
    audio::SetWorkerObserver(&observer);
    shared_.running.store(true);
    shared_.thread = std::thread(audio::AudioWorkerThread, &shared_, L"Microphone", L"Speakers",
                                 L"Virtual Cable");
  }
  ~WorkerRun() {
    shared_.running.store(false);
    if (shared_.thread.joinable()) shared_.thread.join();
    audio::SetWorkerObserver(nullptr);
  }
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

// Records the microphone and the cable side by side, 48 kHz, for as long as
// the test keeps calling Poll.
class Recorder {
 public:
  Recorder() {
    Ref<IMMDevice> mic = FindEndpoint(eCapture, L"Microphone");
    Ref<IMMDevice> cable = FindEndpoint(eRender, L"Virtual Cable");
    ok_ = mic && cable && SUCCEEDED(Open(mic.get(), 0, 0, &mic_)) &&
          SUCCEEDED(Open(cable.get(), AUDCLNT_STREAMFLAGS_LOOPBACK, 0, &cable_)) &&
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
  WorkerLiveTest() : SharedServerFixture(StandardRig() + kRoom) {}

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
};

INSTANTIATE_TEST_SUITE_P(Targets, WorkerLiveTest, testing::ValuesIn(LiveTargets()), LiveTargetName);

TEST_P(WorkerLiveTest, FarEndEchoIsRemovedAndNearEndSpeechPasses) {
  const std::string far = Speech("far", kFarEndText);
  const std::string near = Speech("near", kNearEndText);
  CountingObserver observer;
  WorkerRun worker(observer);
  ASSERT_TRUE(WaitFor([&] { return observer.processed.load() > 0; }, 10s));
  Recorder recorder;
  ASSERT_TRUE(recorder.ok());

  std::atomic<bool> farDone{false};
  std::thread farPlayer = Play("speakers", far, &farDone);
  HRESULT hr = S_OK;
  while (!farDone.load() && SUCCEEDED(hr)) hr = recorder.PollFor(20ms);
  farPlayer.join();
  ASSERT_EQ(hr, S_OK);
  const std::size_t farEnd = recorder.MicFrames();
  ASSERT_EQ(recorder.PollFor(500ms), S_OK);

  std::atomic<bool> nearDone{false};
  const std::size_t nearStart = recorder.MicFrames();
  std::thread nearPlayer = Play("micfeed", near, &nearDone);
  while (!nearDone.load() && SUCCEEDED(hr)) hr = recorder.PollFor(20ms);
  nearPlayer.join();
  ASSERT_EQ(hr, S_OK);
  const std::size_t nearEnd = recorder.MicFrames();
  ASSERT_EQ(recorder.PollFor(300ms), S_OK);

  // Echo: the second half of the far-end speech, after convergence.
  const std::size_t echoFrom = farEnd / 2;
  const double echoAtMic = recorder.MicRms(echoFrom, farEnd);
  const double echoOut = recorder.CableRms(echoFrom, farEnd);
  ASSERT_GT(echoAtMic, 0.01) << "no echo reached the microphone";
  const double erleDb = Db(echoAtMic / std::max(echoOut, 1e-9));
  std::printf("echo reduction %.1f dB (far end %.1f s)\n", erleDb,
              static_cast<double>(farEnd) / kRateHz);
  EXPECT_GE(erleDb, 25.0);

  const double nearAtMic = recorder.MicRms(nearStart, nearEnd);
  const double nearOut = recorder.CableRms(nearStart, nearEnd);
  ASSERT_GT(nearAtMic, 0.01);
  const double nearChangeDb = Db(std::max(nearOut, 1e-9) / nearAtMic);
  std::printf("near-end level change %.1f dB\n", nearChangeDb);
  EXPECT_LE(std::abs(nearChangeDb), 6.0);
  EXPECT_EQ(observer.started.load(), 1) << "the streams broke during the run";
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
