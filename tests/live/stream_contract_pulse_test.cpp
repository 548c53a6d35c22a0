// The stream contract checked against the sound-server backend on a private
// server with the standard rig.
#include <sstream>

#include "contract/stream_contract.h"
#include "live_util.h"

namespace livetest {
namespace {

using contract::StreamContractTest;

// Thread: the test thread. Start and RemoveEndpoint wait for the server
// (well under a second); Wait sleeps.
class PulseHarness final : public contract::StreamHarness {
 public:
  PulseHarness() : server_(StandardRig()) {}
  ~PulseHarness() override {
    // The body runs before server_ is destroyed, so the backend is uninstalled while the private
    // server still exists. If Start failed, nothing was installed and this is skipped.
    if (installed_) platform::SetAudioBackend(nullptr);
  }

  bool Start(std::string* error) override {
    if (!server_.Running()) {
      *error = server_.Error();
      return false;
    }
    if (!server_.WakeSinks(StandardSinks())) {
      *error = "the rig's sinks did not wake";
      return false;
    }
    // Installed last, after both checks, so a failed Start leaves installed_ false.
    platform::SetAudioBackend(platform::pulse::MakePulseBackend());
    installed_ = true;
    return true;
  }
  HRESULT CreateEnumerator(IMMDeviceEnumerator** enumerator) override {
    // Takes the ordinary COM route rather than calling the backend directly, so Start has to
    // succeed first.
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
      // Given a name instead of an index, the server unloads every instance of that module.
      server_.Pactl("unload-module module-remap-source", &ok);
      return ok;
    }
    // Only the speakers' module: the others stay.
    std::istringstream modules(server_.Pactl("list short modules", &ok));
    std::string line;
    while (ok && std::getline(modules, line)) {
      // The trailing space keeps a longer name such as speakers2 from matching.
      if (line.find("sink_name=speakers ") == std::string::npos) continue;
      // Each line begins with the module's index and a tab, so "7\tmodule-null-sink\t..." gives
      // "unload-module 7". From here ok holds the result of the unload, no longer that of the
      // listing.
      server_.Pactl("unload-module " + line.substr(0, line.find('\t')), &ok);
      return ok;
    }
    // Reached when the listing failed or no module matched.
    return false;
  }

 private:
  PrivateServer server_;
  bool installed_ = false;
};

INSTANTIATE_TEST_SUITE_P(Pulse, StreamContractTest,
                         ::testing::Values(contract::ContractBackend{
                             "PrivateServer", [] { return std::make_unique<PulseHarness>(); }}),
                         contract::BackendName);

}  // namespace
}  // namespace livetest
