// Helpers for tests against a private sound server.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/audio_backend.h"
#include "platform/core_audio.h"
#include "platform/pulse/pulse_backend.h"
#include "private_server.h"
#include "sim/sim_test_util.h"

namespace livetest {

using simtest::Ref;
using namespace std::chrono_literals;

// The active endpoint of `flow` with this friendly name on the installed
// backend, or nothing.
Ref<IMMDevice> FindEndpoint(EDataFlow flow, const std::wstring& name);

// What a live test runs on: a private sound server of one kind and the
// backend through which the program reaches it.
struct LiveTarget {
  std::string name;  // in the test's name
  ServerKind server;
  std::function<std::shared_ptr<platform::AudioBackend>()> makeBackend;
};

// Every server and backend that the tests of the program's behaviour run on.
std::vector<LiveTarget> LiveTargets();
std::string LiveTargetName(const testing::TestParamInfo<LiveTarget>& info);
void PrintTo(const LiveTarget& target, std::ostream* out);

// A private server with these start-up lines and of this kind, shared by the
// tests of a suite (starting a PipeWire session takes a second or two), with
// the process's environment pointed at it. A test may unplug devices, kill
// and restart the server; a server that does not answer or lacks a device it
// had when it was new is replaced by a fresh one here. Nothing when the
// server does not start, with the reason in *error. Thread: the test thread.
PrivateServer* SharedServer(const std::string& rig, ServerKind kind, std::string* error);
// Stops every shared server; for a suite's TearDownTestSuite.
void ReleaseSharedServers();

// A private server with the given start-up lines for the tests of one suite,
// on the target of the test, with the target's backend installed for
// CoCreateInstance; the tests of a suite share a server of each kind
// (SharedServer).
class SharedServerFixture : public testing::TestWithParam<LiveTarget> {
 protected:
  explicit SharedServerFixture(std::string rig = StandardRig()) : rig_(std::move(rig)) {}
  static void TearDownTestSuite() { ReleaseSharedServers(); }
  void SetUp() override;
  void TearDown() override { platform::SetAudioBackend(nullptr); }

  PrivateServer& server() { return *server_; }

 private:
  std::string rig_;
  PrivateServer* server_ = nullptr;
};

// A private server with the standard rig and the sound-server backend
// installed for CoCreateInstance.
class LiveFixture : public ::testing::Test {
 protected:
  explicit LiveFixture(const std::string& rig = StandardRig()) : server_(rig) {}
  void SetUp() override {
    ASSERT_TRUE(server_.Running()) << server_.Error();
    ASSERT_TRUE(server_.WakeSinks(StandardSinks()));
    platform::SetAudioBackend(platform::pulse::MakePulseBackend());
  }
  void TearDown() override { platform::SetAudioBackend(nullptr); }

 public:
  Ref<IMMDeviceEnumerator> Enumerator() {
    Ref<IMMDeviceEnumerator> e;
    EXPECT_EQ(CoCreateInstance(CLSID_MMDeviceEnumerator, nullptr, CLSCTX_ALL,
                               IID_IMMDeviceEnumerator, e.put_void()),
              S_OK);
    return e;
  }
  // The active endpoint of `flow` with this friendly name, or nothing.
  Ref<IMMDevice> EndpointFor(EDataFlow flow, const std::wstring& name);

 protected:
  PrivateServer server_;
};

// Appends what a capture client has ready to `out` (interleaved floats),
// and goes on until `out` holds `frames` frames or `timeout` passed. Returns the status of
// the first failing call, S_OK otherwise.
HRESULT CaptureFrames(IAudioCaptureClient* capture, std::uint16_t channels, std::size_t frames,
                      std::chrono::milliseconds timeout, std::vector<float>* out,
                      std::vector<std::uint32_t>* packetSizes = nullptr);

using testutil::Stream;

// Opens a stream in the mix format: render on a render endpoint without
// flags, loopback with AUDCLNT_STREAMFLAGS_LOOPBACK, capture on a capture
// endpoint.
HRESULT Open(IMMDevice* device, DWORD flags, REFERENCE_TIME bufferHns, Stream* s);

// Plays a sine (keeping about `targetMs` queued) for `duration` and, when
// `capture` is set, records it at the same time into *got.
HRESULT PlaySine(Stream& player, std::chrono::milliseconds duration, double hz, float amplitude,
                 Stream* capture = nullptr, std::vector<float>* got = nullptr,
                 std::vector<std::uint32_t>* sizes = nullptr, UINT32 targetMs = 30);

// Root mean square of samples [from, to) of one channel of interleaved data.
double Rms(const std::vector<float>& samples, std::uint16_t channels, std::uint16_t channel,
           std::size_t fromFrame, std::size_t toFrame);

}  // namespace livetest
