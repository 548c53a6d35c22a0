// The stream contract checked against each sound-server backend on a
// private server with the standard rig: the PulseAudio backend on
// PulseAudio, and the native PipeWire backend on a PipeWire session.
#include <sstream>

#include "contract/stream_contract.h"
#include "live_util.h"
#include "platform/pipewire/pipewire_backend.h"

namespace livetest {
namespace {

using contract::StreamContractTest;

struct LiveBackend {
  ServerKind server;
  std::shared_ptr<platform::AudioBackend> (*make)();
};

// Thread: the test thread. Start and RemoveEndpoint wait for the server
// (a second or two to start a PipeWire session); Wait sleeps.
class LiveHarness final : public contract::StreamHarness {
 public:
  explicit LiveHarness(LiveBackend backend)
      : backend_(backend), server_(StandardRig(), backend.server) {}
  ~LiveHarness() override {
    if (installed_) platform::SetAudioBackend(nullptr);
  }

  bool Start(std::string* error) override {
    if (!server_.Running()) {
      *error = server_.Error();
      return false;
    }
    // PulseAudio's null sinks idle until something plays; PipeWire's run.
    if (backend_.server == ServerKind::kPulseAudio && !server_.WakeSinks(StandardSinks())) {
      *error = "the rig's sinks did not wake";
      return false;
    }
    platform::SetAudioBackend(backend_.make());
    installed_ = true;
    return true;
  }
  HRESULT CreateEnumerator(IMMDeviceEnumerator** enumerator) override {
    return CoCreateInstance(CLSID_MMDeviceEnumerator, nullptr, CLSCTX_ALL, IID_IMMDeviceEnumerator,
                            reinterpret_cast<void**>(enumerator));
  }
  std::wstring CaptureEndpointName() const override { return L"Microphone"; }
  std::wstring RenderEndpointName() const override { return L"Speakers"; }
  void Wait(std::chrono::milliseconds duration) override { std::this_thread::sleep_for(duration); }
  std::chrono::milliseconds Patience() const override { return std::chrono::seconds(2); }
  bool RemoveEndpoint(EDataFlow flow) override {
    bool ok = false;
    if (flow == eCapture) {
      server_.Pactl("unload-module module-remap-source", &ok);
      return ok;
    }
    // Only the speakers' module: the others stay.
    std::istringstream modules(server_.Pactl("list short modules", &ok));
    std::string line;
    while (ok && std::getline(modules, line)) {
      if (line.find("sink_name=speakers ") == std::string::npos) continue;
      server_.Pactl("unload-module " + line.substr(0, line.find('\t')), &ok);
      return ok;
    }
    return false;
  }

 private:
  const LiveBackend backend_;
  PrivateServer server_;
  bool installed_ = false;
};

INSTANTIATE_TEST_SUITE_P(
    Live, StreamContractTest,
    ::testing::Values(contract::ContractBackend{"PulseAudio",
                                                [] {
                                                  return std::make_unique<LiveHarness>(LiveBackend{
                                                      ServerKind::kPulseAudio,
                                                      platform::pulse::MakePulseBackend});
                                                }},
                      contract::ContractBackend{"PipeWire",
                                                [] {
                                                  return std::make_unique<LiveHarness>(LiveBackend{
                                                      ServerKind::kPipeWire,
                                                      platform::pipewire::MakePipeWireBackend});
                                                }}),
    contract::BackendName);

}  // namespace
}  // namespace livetest
