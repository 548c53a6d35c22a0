// The native PipeWire backend against a private PipeWire session: the
// endpoint list, how streams fail when a node or the daemon goes away, and
// the program's own virtual microphone as recording programs see it. The
// nodes' formats are checked with the stream contract
// (stream_contract_tests.cpp).
#include <sched.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <numbers>

#include "audio/endpoint_list.h"
#include "audio/endpoint_stream.h"
#include "dsp/frame_block.h"
#include "platform/cable_modules.h"
#include "live_util.h"
#include "platform/pipewire/pipewire_backend.h"
#include "platform/pipewire/pw_error.h"
#include "platform/stop_request.h"

namespace livetest {
namespace {

constexpr REFERENCE_TIME kHnsPerMs = 10'000;
constexpr wchar_t kMicrophoneName[] = L"Quietlark Microphone";

std::vector<std::wstring> Names(EDataFlow flow) {
  Ref<IMMDeviceEnumerator> enumerator;
  EXPECT_EQ(CoCreateInstance(CLSID_MMDeviceEnumerator, nullptr, CLSCTX_ALL, IID_IMMDeviceEnumerator,
                             enumerator.put_void()),
            S_OK);
  if (!enumerator) return {};
  audio::EndpointList list = audio::ListEndpoints(enumerator.get(), flow);
  std::vector<std::wstring> names;
  for (IMMDevice* device : list) names.push_back(audio::GetEndpointFriendlyName(device));
  audio::ReleaseEndpointsExcept(list);
  return names;
}

Ref<IMMDevice> EndpointFor(EDataFlow flow, const std::wstring& name) {
  Ref<IMMDeviceEnumerator> enumerator;
  if (FAILED(CoCreateInstance(CLSID_MMDeviceEnumerator, nullptr, CLSCTX_ALL,
                              IID_IMMDeviceEnumerator, enumerator.put_void()))) {
    return Ref<IMMDevice>();
  }
  audio::EndpointList list = audio::ListEndpoints(enumerator.get(), flow);
  IMMDevice* match = audio::FindEndpointByName(list, name);
  audio::ReleaseEndpointsExcept(list, {match});
  return Ref<IMMDevice>(match);
}

// Polls `call` until it fails or `patience` is used up; its last result.
template <typename Call>
HRESULT FirstFailure(Call&& call, std::chrono::milliseconds patience) {
  HRESULT hr = S_OK;
  const auto deadline = std::chrono::steady_clock::now() + patience;
  while (SUCCEEDED(hr) && std::chrono::steady_clock::now() < deadline) {
    hr = call();
    std::this_thread::sleep_for(1ms);
  }
  return hr;
}

// A private PipeWire session with the standard rig (and `extraLines`) and
// the native backend installed for CoCreateInstance.
class PipeWireBackendTest : public ::testing::Test {
 protected:
  explicit PipeWireBackendTest(const std::string& extraLines = "")
      : server_(StandardRig() + extraLines, ServerKind::kPipeWire) {}
  void SetUp() override {
    ASSERT_TRUE(server_.Running()) << server_.Error();
    platform::SetAudioBackend(platform::pipewire::MakePipeWireBackend());
  }
  void TearDown() override { platform::SetAudioBackend(nullptr); }

  PrivateServer server_;
};

TEST_F(PipeWireBackendTest, ListsSinksWithTheVirtualMicrophoneLastAndOnlyForeignSources) {
  // The session makes the rig's sinks in an order of its own; the program's
  // own microphone always comes after them.
  std::vector<std::wstring> sinks = Names(eRender);
  ASSERT_FALSE(sinks.empty());
  EXPECT_EQ(sinks.back(), kMicrophoneName);
  sinks.pop_back();
  std::sort(sinks.begin(), sinks.end());
  EXPECT_EQ(sinks, (std::vector<std::wstring>{L"Mic Feed", L"Speakers", L"Virtual Cable"}));
  // The program's own source is an output of the program, not a microphone;
  // sinks have no monitor nodes of their own to list.
  EXPECT_EQ(Names(eCapture), std::vector<std::wstring>{L"Microphone"});
  // Recording programs see it as a source of that name.
  bool ok = false;
  const std::string sources = server_.Pactl("list sources", &ok);
  ASSERT_TRUE(ok);
  EXPECT_NE(sources.find("Name: quietlark_microphone"), std::string::npos) << sources;
  EXPECT_NE(sources.find("Description: Quietlark Microphone"), std::string::npos);
}

TEST_F(PipeWireBackendTest, RemovedNodeInvalidatesEveryKindOfStreamOnIt) {
  Ref<IMMDevice> mic = EndpointFor(eCapture, L"Microphone");
  Ref<IMMDevice> speakers = EndpointFor(eRender, L"Speakers");
  ASSERT_TRUE(mic && speakers);
  Stream capture;
  Stream loopback;
  Stream render;
  ASSERT_EQ(Open(mic.get(), 0, 200 * kHnsPerMs, &capture), S_OK);
  ASSERT_EQ(Open(speakers.get(), AUDCLNT_STREAMFLAGS_LOOPBACK, 200 * kHnsPerMs, &loopback), S_OK);
  ASSERT_EQ(Open(speakers.get(), 0, 100 * kHnsPerMs, &render), S_OK);
  for (Stream* s : {&capture, &loopback, &render}) ASSERT_EQ(s->client->Start(), S_OK);

  bool ok = false;
  server_.Pactl("unload-module module-remap-source", &ok);
  ASSERT_TRUE(ok);
  server_.Pactl("unload-module module-null-sink", &ok);  // all sinks
  ASSERT_TRUE(ok);
  for (Stream* s : {&capture, &loopback, &render}) {
    const HRESULT hr = FirstFailure(
        [s] {
          UINT32 n = 0;
          return s->client->GetCurrentPadding(&n);
        },
        2s);
    EXPECT_EQ(hr, AUDCLNT_E_DEVICE_INVALIDATED);
    EXPECT_NE(platform::server::LastServerErrorCode(), 0);
    EXPECT_EQ(s->client->Stop(), AUDCLNT_E_DEVICE_INVALIDATED);
  }
  BYTE* data = nullptr;
  EXPECT_EQ(render.render->GetBuffer(480, &data), AUDCLNT_E_DEVICE_INVALIDATED);
  // The nodes are no longer listed, and opening one again fails the same way.
  EXPECT_FALSE(EndpointFor(eCapture, L"Microphone"));
  Stream again;
  EXPECT_EQ(Open(mic.get(), 0, 200 * kHnsPerMs, &again), AUDCLNT_E_DEVICE_INVALIDATED);
}

TEST_F(PipeWireBackendTest, LostDaemonFailsStreamsAndAFreshEnumeratorWorksAfterRestart) {
  Ref<IMMDevice> cable = EndpointFor(eRender, L"Virtual Cable");
  Ref<IMMDevice> voice = EndpointFor(eRender, kMicrophoneName);
  ASSERT_TRUE(cable && voice);
  Stream out;
  Stream toMicrophone;
  ASSERT_EQ(Open(cable.get(), 0, 100 * kHnsPerMs, &out), S_OK);
  ASSERT_EQ(Open(voice.get(), 0, 0, &toMicrophone), S_OK);
  ASSERT_TRUE(server_.KillServer());
  for (Stream* s : {&out, &toMicrophone}) {
    const HRESULT hr = FirstFailure(
        [s] {
          UINT32 n = 0;
          return s->client->GetCurrentPadding(&n);
        },
        2s);
    EXPECT_EQ(hr, AUDCLNT_E_SERVICE_NOT_RUNNING);
  }
  Ref<IMMDeviceEnumerator> none;
  EXPECT_EQ(CoCreateInstance(CLSID_MMDeviceEnumerator, nullptr, CLSCTX_ALL, IID_IMMDeviceEnumerator,
                             none.put_void()),
            AUDCLNT_E_SERVICE_NOT_RUNNING);
  // A daemon that is back is found by the next enumerator, without restart
  // of the program, and the virtual microphone is there again.
  ASSERT_TRUE(server_.Restart()) << server_.Error();
  EXPECT_EQ(Names(eRender), (std::vector<std::wstring>{L"Speakers", L"Virtual Cable", L"Mic Feed",
                                                       kMicrophoneName}));
  Stream fresh;
  EXPECT_EQ(Open(EndpointFor(eRender, L"Virtual Cable").get(), 0, 100 * kHnsPerMs, &fresh), S_OK);
  // The old streams stay broken.
  UINT32 n = 0;
  EXPECT_EQ(out.client->GetCurrentPadding(&n), AUDCLNT_E_SERVICE_NOT_RUNNING);
  EXPECT_EQ(toMicrophone.client->GetCurrentPadding(&n), AUDCLNT_E_SERVICE_NOT_RUNNING);
}

// Pauses the daemon's process for the scope of the object, as a hung daemon
// looks to its clients, so that no test leaves it paused.
class DaemonPause {
 public:
  explicit DaemonPause(int pid) : paused_(pid > 0 && kill(pid, SIGSTOP) == 0), pid_(pid) {}
  ~DaemonPause() {
    if (paused_) kill(pid_, SIGCONT);
  }
  DaemonPause(const DaemonPause&) = delete;
  DaemonPause& operator=(const DaemonPause&) = delete;
  bool Paused() const { return paused_; }

 private:
  const bool paused_;
  const int pid_;
};

TEST_F(PipeWireBackendTest, HungDaemonIsGivenUpOnInBoundedTimeOrAtOnceOnAStop) {
  Ref<IMMDeviceEnumerator> enumerator;
  ASSERT_EQ(CoCreateInstance(CLSID_MMDeviceEnumerator, nullptr, CLSCTX_ALL, IID_IMMDeviceEnumerator,
                             enumerator.put_void()),
            S_OK);
  Ref<IMMDevice> speakers = EndpointFor(eRender, L"Speakers");
  ASSERT_TRUE(speakers);
  DaemonPause pause(server_.Pid());
  ASSERT_TRUE(pause.Paused());
  // Bounds with a wide margin: what matters is that nothing waits for good.
  constexpr auto kReplyBound = 5s;
  constexpr auto kStopBound = 1s;

  auto started = std::chrono::steady_clock::now();
  Ref<IMMDeviceCollection> devices;
  EXPECT_EQ(enumerator->EnumAudioEndpoints(eRender, DEVICE_STATE_ACTIVE, devices.put()),
            AUDCLNT_E_SERVICE_NOT_RUNNING);
  EXPECT_LT(std::chrono::steady_clock::now() - started, kReplyBound);

  // A thread told to stop gives up the listing and a stream's set-up.
  std::atomic<bool> keepRunning{true};
  platform::ScopedStopFlag stopFlag(keepRunning);
  std::thread stopper([&keepRunning] {
    std::this_thread::sleep_for(100ms);
    keepRunning.store(false);
  });
  started = std::chrono::steady_clock::now();
  EXPECT_EQ(enumerator->EnumAudioEndpoints(eRender, DEVICE_STATE_ACTIVE, devices.put()), E_ABORT);
  EXPECT_LT(std::chrono::steady_clock::now() - started, kStopBound);
  stopper.join();
  Stream player;
  started = std::chrono::steady_clock::now();
  EXPECT_EQ(Open(speakers.get(), 0, 0, &player), E_ABORT);
  EXPECT_LT(std::chrono::steady_clock::now() - started, kStopBound);
}

// Reads a raw recording of 32-bit float mono samples.
std::vector<float> ReadFloats(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<float> samples(bytes.size() / sizeof(float));
  std::memcpy(samples.data(), bytes.data(), samples.size() * sizeof(float));
  return samples;
}

TEST_F(PipeWireBackendTest, RecordingProgramGetsWhatIsPlayedIntoTheVirtualMicrophone) {
  Ref<IMMDevice> voice = EndpointFor(eRender, kMicrophoneName);
  ASSERT_TRUE(voice);
  const std::string file = server_.Folder() + "/recorded.raw";
  const std::string pidFile = server_.Folder() + "/recorder.pid";
  ASSERT_TRUE(
      server_.Shell("parecord -d quietlark_microphone --raw --format=float32le "
                    "--rate=48000 --channels=1 --latency-msec=10 '" +
                    file + "' >/dev/null 2>&1 & echo $! > '" + pidFile + "'"));
  {
    Stream player;
    ASSERT_EQ(Open(voice.get(), 0, 0, &player), S_OK);
    // One writer at a time: the node has one ring.
    Stream second;
    EXPECT_EQ(Open(voice.get(), 0, 0, &second), AUDCLNT_E_DEVICE_IN_USE);
    ASSERT_EQ(player.client->Start(), S_OK);
    ASSERT_EQ(PlaySine(player, 1500ms, 1000.0, 0.5f, nullptr, nullptr, nullptr, 15), S_OK);
    ASSERT_EQ(player.client->Stop(), S_OK);
  }
  // The node outlives the client that wrote into it: still listed, still a
  // source the recorder is reading, and open to the next writer.
  std::this_thread::sleep_for(300ms);
  bool ok = false;
  EXPECT_NE(server_.Pactl("list short sources", &ok).find("quietlark_microphone"),
            std::string::npos);
  Stream next;
  EXPECT_EQ(Open(EndpointFor(eRender, kMicrophoneName).get(), 0, 0, &next), S_OK);
  ASSERT_TRUE(server_.Shell("kill $(cat '" + pidFile + "')"));
  std::this_thread::sleep_for(200ms);

  const std::vector<float> got = ReadFloats(file);
  ASSERT_GT(got.size(), 48000u) << "the recorder got too little";
  // The loudest 100 ms are the sine as written, and the recording ends in
  // silence once the writer stopped.
  double best = 0.0;
  for (std::size_t from = 0; from + 4800 <= got.size(); from += 2400) {
    best = std::max(best, Rms(got, 1, 0, from, from + 4800));
  }
  EXPECT_NEAR(best, 0.5 / std::numbers::sqrt2, 0.02);
  EXPECT_LT(Rms(got, 1, 0, got.size() - 4800, got.size()), 0.001);
}

// The stream callbacks run on the client's data thread, and that thread
// runs at real-time priority: under an ordinary priority it waited behind
// every other thread of the machine, and a graph cycle it is late for is
// one the graph runs without it. Needs a process allowed real-time priority.
TEST_F(PipeWireBackendTest, DataThreadRunsAtRealTimePriority) {
  rlimit limit{};
  if (geteuid() != 0 && (getrlimit(RLIMIT_RTPRIO, &limit) != 0 || limit.rlim_cur == 0)) {
    GTEST_SKIP() << "this process may not use real-time priority";
  }
  const auto realTimeThreads = [] {
    int count = 0;
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
      // Real-time threads are often marked to drop the priority in a child.
      const int policy =
          sched_getscheduler(std::stoi(task.path().filename().string())) & ~SCHED_RESET_ON_FORK;
      if (policy == SCHED_FIFO || policy == SCHED_RR) ++count;
    }
    return count;
  };
  Ref<IMMDevice> microphone = EndpointFor(eCapture, L"Microphone");
  ASSERT_TRUE(microphone);
  audio::EndpointStream stream;
  ASSERT_TRUE(audio::OpenCaptureStream(microphone.get(), stream));
  ASSERT_TRUE(stream.Start());
  std::this_thread::sleep_for(300ms);
  EXPECT_GE(realTimeThreads(), 1);
  stream.Close();
}

// The program's output opened on its own microphone, as the worker opens
// it, holds its normal queue and a whole block more: a smaller buffer
// refused the block written whenever more than a block waited, and each
// refused block was a gap in the recording. A block written on top of the
// normal queue goes in.
TEST_F(PipeWireBackendTest, OwnMicrophoneTakesABlockOnTopOfItsNormalQueue) {
  Ref<IMMDevice> endpoint = EndpointFor(eRender, kMicrophoneName);
  ASSERT_TRUE(endpoint);
  audio::EndpointStream stream;
  ASSERT_TRUE(audio::OpenRenderStream(endpoint.get(), stream));
  const UINT32 rate = stream.format->nSamplesPerSec;
  const auto blockFrames = static_cast<UINT32>(dsp::FramesPerBlock(rate));
  REFERENCE_TIME normalHns = 0;
  UINT32 bufferFrames = 0;
  ASSERT_EQ(stream.client->GetStreamLatency(&normalHns), S_OK);
  ASSERT_EQ(stream.client->GetBufferSize(&bufferFrames), S_OK);
  constexpr REFERENCE_TIME kHnsPerSecond = 10'000'000;
  const auto normalFrames = static_cast<UINT32>(normalHns * rate / kHnsPerSecond);
  EXPECT_GE(bufferFrames, normalFrames + 2 * blockFrames)
      << "normal " << normalFrames << " frames, block " << blockFrames;
  // Nothing records it, so nothing plays: the queue stays as written.
  // Blocks until it is past its normal level, and one more.
  const std::vector<float> block(std::size_t{blockFrames} * stream.format->nChannels, 0.1f);
  const UINT32 writes = normalFrames / blockFrames + 2;
  for (UINT32 i = 0; i < writes; ++i) {
    EXPECT_EQ(stream.WriteOutputFrame(block), audio::WriteOutcome::kWritten) << "block " << i;
  }
  stream.Close();
}

TEST_F(PipeWireBackendTest, DelayFromAWriteToWhatARecorderReceives) {
  // The recorder is a capture stream of this backend on the node (a
  // loopback on its render endpoint), read as soon as packets arrive.
  Ref<IMMDevice> voice = EndpointFor(eRender, kMicrophoneName);
  ASSERT_TRUE(voice);
  Stream recorder;
  ASSERT_EQ(Open(voice.get(), AUDCLNT_STREAMFLAGS_LOOPBACK, 200 * kHnsPerMs, &recorder), S_OK);
  Stream player;
  ASSERT_EQ(Open(voice.get(), 0, 0, &player), S_OK);
  ASSERT_EQ(recorder.client->Start(), S_OK);
  ASSERT_EQ(player.client->Start(), S_OK);
  constexpr int kPulses = 10;
  constexpr UINT32 kBlockFrames = 480;
  std::vector<double> delaysMs;
  for (int pulse = 0; pulse < kPulses; ++pulse) {
    // Silence for a while, then one block at full scale written at a time
    // the program would write it: when a block's room is free.
    const auto quietEnd = std::chrono::steady_clock::now() + 150ms;
    std::vector<float> ignored;
    bool sent = false;
    std::chrono::steady_clock::time_point sentAt;
    while (true) {
      UINT32 queued = 0;
      ASSERT_EQ(player.client->GetCurrentPadding(&queued), S_OK);
      UINT32 bufferFrames = 0;
      ASSERT_EQ(player.client->GetBufferSize(&bufferFrames), S_OK);
      const bool loud = !sent && std::chrono::steady_clock::now() >= quietEnd;
      if (queued + kBlockFrames <= bufferFrames && (queued < kBlockFrames || loud)) {
        BYTE* data = nullptr;
        ASSERT_EQ(player.render->GetBuffer(kBlockFrames, &data), S_OK);
        auto* samples = reinterpret_cast<float*>(data);
        for (UINT32 i = 0; i < kBlockFrames; ++i) samples[i] = loud ? 0.9f : 0.0f;
        ASSERT_EQ(player.render->ReleaseBuffer(kBlockFrames, 0), S_OK);
        if (loud) {
          sent = true;
          sentAt = std::chrono::steady_clock::now();
        }
      }
      std::vector<float> got;
      ASSERT_EQ(CaptureFrames(recorder.capture.get(), 1, 0, 0ms, &got), S_OK);
      if (sent && std::any_of(got.begin(), got.end(), [](float v) { return v > 0.5f; })) {
        delaysMs.push_back(
            std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - sentAt)
                .count());
        break;
      }
      ASSERT_LT(std::chrono::steady_clock::now() - quietEnd, 2s) << "the pulse never arrived";
      std::this_thread::sleep_for(1ms);
    }
  }
  std::sort(delaysMs.begin(), delaysMs.end());
  // A figure to read, not a limit: timing on a shared machine varies.
  std::printf("write to recorder: min %.1f ms, median %.1f ms, max %.1f ms\n", delaysMs.front(),
              delaysMs[delaysMs.size() / 2], delaysMs.back());
  RecordProperty("median_delay_ms", std::to_string(delaysMs[delaysMs.size() / 2]));
}

// Runs a shell command with the session's environment; its exit status and
// what it wrote to both streams.
struct CommandResult {
  int status = -1;
  std::string output;
};

CommandResult RunCommand(const std::string& command) {
  CommandResult result;
  FILE* pipe = popen((command + " 2>&1; echo \"exit=$?\"").c_str(), "r");
  if (pipe == nullptr) return result;
  char chunk[256];
  std::size_t n = 0;
  while ((n = std::fread(chunk, 1, sizeof(chunk), pipe)) > 0) result.output.append(chunk, n);
  pclose(pipe);
  const std::size_t at = result.output.rfind("exit=");
  if (at != std::string::npos) result.status = std::atoi(result.output.c_str() + at + 5);
  return result;
}

const std::string kCableProgram = std::string("'") + QUIETLARK_BINARY_DIR + "/quietlark-cable'";

// Whether pipewire-pulse lists the backend's own node among its sources.
bool NativeMicrophoneListed(const PrivateServer& server) {
  bool ok = false;
  const std::string sources = server.Pactl("list sources", &ok);
  return ok && sources.find(platform::kVirtualMicrophoneMarkProperty) != std::string::npos;
}

template <typename Done>
bool WaitFor(Done&& done, std::chrono::milliseconds patience) {
  const auto deadline = std::chrono::steady_clock::now() + patience;
  while (!done() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(10ms);
  return done();
}

TEST_F(PipeWireBackendTest, CableToolRefusesToMakeASecondMicrophoneBesideTheNativeOne) {
  ASSERT_TRUE(NativeMicrophoneListed(server_));
  const CommandResult made = RunCommand(kCableProgram + " create");
  EXPECT_EQ(made.status, 3) << made.output;
  EXPECT_NE(made.output.find("its own \"Quietlark Microphone\""), std::string::npos) << made.output;
  bool ok = false;
  EXPECT_EQ(server_.Pactl("list short sinks", &ok).find("quietlark_cable"), std::string::npos);
}

TEST_F(PipeWireBackendTest, NativeMicrophoneWaitsWhileACableMicrophoneExists) {
  // Quietlark not running: the cable tool makes its cable.
  platform::SetAudioBackend(nullptr);
  ASSERT_TRUE(WaitFor([this] { return !NativeMicrophoneListed(server_); }, 2s));
  const CommandResult made = RunCommand(kCableProgram + " create");
  ASSERT_EQ(made.status, 0) << made.output;

  // Quietlark starts: it lists the cable's microphone as a capture device
  // and offers no microphone of its own.
  platform::SetAudioBackend(platform::pipewire::MakePipeWireBackend());
  const std::vector<std::wstring> outputs = Names(eRender);
  EXPECT_EQ(std::count(outputs.begin(), outputs.end(), kMicrophoneName), 0);
  EXPECT_FALSE(NativeMicrophoneListed(server_));

  // Once the cable goes, its own microphone comes, without another listing.
  const CommandResult removed = RunCommand(kCableProgram + " remove");
  ASSERT_EQ(removed.status, 0) << removed.output;
  EXPECT_TRUE(WaitFor([this] { return NativeMicrophoneListed(server_); }, 2s));
  const std::vector<std::wstring> after = Names(eRender);
  EXPECT_EQ(std::count(after.begin(), after.end(), kMicrophoneName), 1);
}

}  // namespace
}  // namespace livetest
