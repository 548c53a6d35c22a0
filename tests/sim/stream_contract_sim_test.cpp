// The stream contract checked against the simulated backend, in virtual
// time: once with float endpoints at 48 kHz and once with 16-bit ones at
// 44.1 kHz, so that the sizes the contract speaks of are seen in two block
// sizes.
#include <memory>
#include <vector>

#include "contract/stream_contract.h"
#include "platform/sim/sim_backend.h"
#include "platform/sim/virtual_clock.h"

namespace {

using contract::EndpointFormat;
using contract::SampleCoding;
using contract::StreamContractTest;
using platform::sim::FormatSpec;
using platform::sim::SampleType;
using platform::sim::SimEndpoint;

// The simulated endpoint of a table line's format.
FormatSpec SpecOf(const EndpointFormat& format) {
  return FormatSpec{
      format.coding == SampleCoding::kFloat32 ? SampleType::kFloat32 : SampleType::kPcm16,
      format.rateHz, format.channels, format.extensible};
}

// Thread: the test thread. Nothing blocks; Wait moves the virtual clock.
class SimHarness final : public contract::StreamHarness {
 public:
  explicit SimHarness(std::vector<EndpointFormat> formats)
      : formats_(std::move(formats)),
        backend_(std::make_shared<platform::sim::SimBackend>(clock_)) {}
  ~SimHarness() override {
    // Whatever a check obtained, it gave back.
    EXPECT_EQ(backend_->LiveObjects(), 0);
  }

  bool Start(std::string* /*error*/) override {
    // Other endpoints around the ones in the table, so that the suite must
    // find them by name.
    const FormatSpec other = SpecOf(formats_.front());
    backend_->AddCapture(Endpoint(L"Line In", other));
    for (const EndpointFormat& format : formats_) {
      SimEndpoint endpoint = format.flow == eCapture
                                 ? backend_->AddCapture(Endpoint(format.name, SpecOf(format)))
                                 : backend_->AddRender(Endpoint(format.name, SpecOf(format)));
      if (format.name == CaptureEndpointName() && format.flow == eCapture) mic_ = endpoint;
      if (format.name == RenderEndpointName() && format.flow == eRender) speakers_ = endpoint;
    }
    backend_->AddRender(Endpoint(L"Virtual Cable", other));
    return true;
  }
  HRESULT CreateEnumerator(IMMDeviceEnumerator** enumerator) override {
    return backend_->CreateEnumerator(enumerator);
  }
  std::wstring CaptureEndpointName() const override { return L"Microphone"; }
  std::wstring RenderEndpointName() const override { return L"Speakers"; }
  void Wait(std::chrono::milliseconds duration) override { clock_.AdvanceBy(duration); }
  std::chrono::milliseconds Patience() const override { return std::chrono::seconds(1); }
  bool RemoveEndpoint(EDataFlow flow) override {
    (flow == eCapture ? mic_ : speakers_).SetPresent(false);
    return true;
  }

 private:
  static platform::sim::EndpointConfig Endpoint(std::wstring name, const FormatSpec& format) {
    platform::sim::EndpointConfig config;
    config.name = std::move(name);
    config.format = format;
    return config;
  }

  const std::vector<EndpointFormat> formats_;
  platform::sim::VirtualClock clock_;
  std::shared_ptr<platform::sim::SimBackend> backend_;
  SimEndpoint mic_;
  SimEndpoint speakers_;
};

std::unique_ptr<contract::StreamHarness> MakeSimHarness(
    const std::vector<EndpointFormat>& formats) {
  return std::make_unique<SimHarness>(formats);
}

// Float endpoints at 48 kHz, 16-bit ones at 44.1 kHz, and a speaker of
// unusual rate and channel count beside them.
const std::vector<EndpointFormat> kFloat48kFormats = {
    {eCapture, L"Microphone", SampleCoding::kFloat32, true, 48000, 1},
    {eRender, L"Speakers", SampleCoding::kFloat32, true, 48000, 2},
    {eRender, L"Surround", SampleCoding::kFloat32, true, 96000, 6},
};
const std::vector<EndpointFormat> kPcm16At44kFormats = {
    {eCapture, L"Microphone", SampleCoding::kPcm16, false, 44100, 2},
    {eRender, L"Speakers", SampleCoding::kPcm16, false, 44100, 2},
};

INSTANTIATE_TEST_SUITE_P(
    Sim, StreamContractTest,
    ::testing::Values(contract::ContractBackend{"Float48k", kFloat48kFormats, MakeSimHarness},
                      contract::ContractBackend{"Pcm16At44k", kPcm16At44kFormats, MakeSimHarness}),
    contract::BackendName);

}  // namespace
