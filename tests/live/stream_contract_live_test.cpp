// The stream contract checked against each sound-server backend on a
// private server with the standard rig and sinks of other formats beside
// it: the PulseAudio backend on PulseAudio, and the native PipeWire backend
// on a PipeWire session.
#include <sstream>
#include <vector>

#include "contract/stream_contract.h"
#include "live_util.h"
#include "platform/pipewire/pipewire_backend.h"

namespace livetest {
namespace {

using contract::EndpointFormat;
using contract::SampleCoding;
using contract::StreamContractTest;

struct LiveBackend {
  ServerKind server;
  std::shared_ptr<platform::AudioBackend> (*make)();
};

// A null sink of its own rate and channel count loaded beside the rig,
// listed as `description`.
struct ExtraSink {
  std::string name;
  std::string description;
  DWORD rateHz;
  WORD channels;
};

// Thread: the test thread. Start and RemoveEndpoint wait for the server
// (a second or two to start a PipeWire session); Wait sleeps.
class LiveHarness final : public contract::StreamHarness {
 public:
  LiveHarness(LiveBackend backend, const std::vector<ExtraSink>& extras)
      : backend_(backend), server_(StandardRig() + RigLines(extras), backend.server) {
    sinks_ = StandardSinks();
    for (const ExtraSink& extra : extras) sinks_.push_back(extra.name);
  }
  ~LiveHarness() override {
    if (installed_) platform::SetAudioBackend(nullptr);
  }

  bool Start(std::string* error) override {
    if (!server_.Running()) {
      *error = server_.Error();
      return false;
    }
    // PulseAudio's null sinks idle until something plays; PipeWire's run.
    if (backend_.server == ServerKind::kPulseAudio && !server_.WakeSinks(sinks_)) {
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
  static std::string RigLines(const std::vector<ExtraSink>& extras) {
    std::string lines;
    for (const ExtraSink& extra : extras) {
      lines += "load-module module-null-sink sink_name=" + extra.name +
               " rate=" + std::to_string(extra.rateHz) +
               " channels=" + std::to_string(extra.channels) +
               " sink_properties=device.description=" + extra.description + "\n";
    }
    return lines;
  }

  const LiveBackend backend_;
  PrivateServer server_;
  std::vector<std::string> sinks_;
  bool installed_ = false;
};

// Float endpoints in the rig's formats and in the extra sinks'. The
// rig's microphone is a remap of a mono feed's monitor, which pipewire-pulse
// makes stereo; the native PipeWire backend adds its own microphone, a
// render endpoint to the program.
const std::vector<ExtraSink> kPulseExtras = {{"mono44", "Mono44", 44100, 1}};
const std::vector<EndpointFormat> kPulseFormats = {
    {eCapture, L"Microphone", SampleCoding::kFloat32, true, 48000, 1},
    {eRender, L"Speakers", SampleCoding::kFloat32, true, 48000, 2},
    {eRender, L"Mono44", SampleCoding::kFloat32, true, 44100, 1},
};
const std::vector<ExtraSink> kPipeWireExtras = {
    {"f1", "F1", 8000, 1}, {"f3", "F3", 22050, 3}, {"f6", "F6", 96000, 6}, {"f8", "F8", 192000, 8}};
const std::vector<EndpointFormat> kPipeWireFormats = {
    {eCapture, L"Microphone", SampleCoding::kFloat32, true, 48000, 2},
    {eRender, L"Speakers", SampleCoding::kFloat32, true, 48000, 2},
    {eRender, L"Quietlark Microphone", SampleCoding::kFloat32, true, 48000, 1},
    {eRender, L"F1", SampleCoding::kFloat32, true, 8000, 1},
    {eRender, L"F3", SampleCoding::kFloat32, true, 22050, 3},
    {eRender, L"F6", SampleCoding::kFloat32, true, 96000, 6},
    {eRender, L"F8", SampleCoding::kFloat32, true, 192000, 8},
};

// The table line's harness: `backend` on its server with `extras`.
template <const LiveBackend& backend, const std::vector<ExtraSink>& extras>
std::unique_ptr<contract::StreamHarness> MakeLiveHarness(const std::vector<EndpointFormat>&) {
  return std::make_unique<LiveHarness>(backend, extras);
}

constexpr LiveBackend kPulse{ServerKind::kPulseAudio, platform::pulse::MakePulseBackend};
constexpr LiveBackend kPipeWire{ServerKind::kPipeWire, platform::pipewire::MakePipeWireBackend};

INSTANTIATE_TEST_SUITE_P(
    Live, StreamContractTest,
    ::testing::Values(contract::ContractBackend{"PulseAudio", kPulseFormats,
                                                MakeLiveHarness<kPulse, kPulseExtras>},
                      contract::ContractBackend{"PipeWire", kPipeWireFormats,
                                                MakeLiveHarness<kPipeWire, kPipeWireExtras>}),
    contract::BackendName);

}  // namespace
}  // namespace livetest
