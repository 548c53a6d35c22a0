// The stream contract checked against the simulated backend, in virtual
// time: once with float endpoints at 48 kHz and once with 16-bit ones at
// 44.1 kHz, so that the sizes the contract speaks of are seen in two block
// sizes.
#include <memory>

#include "contract/stream_contract_tests.h"
#include "platform/sim/sim_backend.h"
#include "platform/sim/virtual_clock.h"

namespace {

using contract::StreamContractTest;
using platform::sim::FormatSpec;
using platform::sim::SampleType;
using platform::sim::SimEndpoint;

// Thread: the test thread. Nothing blocks; Wait moves the virtual clock.
class SimHarness final : public contract::StreamHarness {
 public:
  SimHarness(FormatSpec micFormat, FormatSpec speakerFormat)
      : micFormat_(micFormat),
        speakerFormat_(speakerFormat),
        backend_(std::make_shared<platform::sim::SimBackend>(clock_)) {}
  ~SimHarness() override {
    // Whatever a check obtained, it gave back.
    EXPECT_EQ(backend_->LiveObjects(), 0);
  }

  bool Start(std::string* /*error*/) override {
    // Other endpoints around the two the suite uses, so that it must find
    // them by name.
    backend_->AddCapture(Endpoint(L"Line In", micFormat_));
    mic_ = backend_->AddCapture(Endpoint(L"Microphone", micFormat_));
    speakers_ = backend_->AddRender(Endpoint(L"Speakers", speakerFormat_));
    backend_->AddRender(Endpoint(L"Virtual Cable", speakerFormat_));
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

  const FormatSpec micFormat_;
  const FormatSpec speakerFormat_;
  platform::sim::VirtualClock clock_;
  std::shared_ptr<platform::sim::SimBackend> backend_;
  SimEndpoint mic_;
  SimEndpoint speakers_;
};

INSTANTIATE_TEST_SUITE_P(
    Sim, StreamContractTest,
    ::testing::Values(contract::ContractBackend{"Float48k",
                                                [] {
                                                  return std::make_unique<SimHarness>(
                                                      FormatSpec{SampleType::kFloat32, 48000, 1},
                                                      FormatSpec{SampleType::kFloat32, 48000, 2});
                                                }},
                      contract::ContractBackend{
                          "Pcm16At44k",
                          [] {
                            return std::make_unique<SimHarness>(
                                FormatSpec{SampleType::kPcm16, 44100, 2, false},
                                FormatSpec{SampleType::kPcm16, 44100, 2, false});
                          }}),
    contract::BackendName);

}  // namespace
