// The stream contract checked against the native PipeWire backend on a
// private PipeWire session with the standard rig.
#include <sstream>

#include "contract/stream_contract.h"
#include "live_util.h"
#include "platform/pipewire/pipewire_backend.h"

namespace livetest {
namespace {

using contract::StreamContractTest;

// Thread: the test thread. Start and RemoveEndpoint wait for the session
// (a second or two to start it); Wait sleeps.
class PipeWireHarness final : public contract::StreamHarness {
 public:
  PipeWireHarness() : server_(StandardRig(), ServerKind::kPipeWire) {}
  ~PipeWireHarness() override {
    if (installed_) platform::SetAudioBackend(nullptr);
  }

  bool Start(std::string* error) override {
    if (!server_.Running()) {
      *error = server_.Error();
      return false;
    }
    platform::SetAudioBackend(platform::pipewire::MakePipeWireBackend());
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
  PrivateServer server_;
  bool installed_ = false;
};

INSTANTIATE_TEST_SUITE_P(PipeWire, StreamContractTest,
                         ::testing::Values(contract::ContractBackend{
                             "PrivateSession", [] { return std::make_unique<PipeWireHarness>(); }}),
                         contract::BackendName);

}  // namespace
}  // namespace livetest
