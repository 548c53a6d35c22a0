// Small helpers for tests on simulated devices.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "platform/core_audio.h"
#include "platform/sim/sim_backend.h"
#include "platform/sim/virtual_clock.h"
#include "com_ref.h"

namespace simtest {

using namespace std::chrono_literals;

using testutil::Ref;

// A virtual clock installed as the current clock and a simulated backend
// installed as the one CoCreateInstance uses.
class SimFixture : public ::testing::Test {
 protected:
  SimFixture()
      : useClock_(clock_),
        backend_(std::make_shared<platform::sim::SimBackend>(clock_)),
        useBackend_(backend_) {}

  // The active endpoint at `index` in its flow's list, as the enumerator
  // lists it; a negative index counts from the end (-1: the last added).
  Ref<IMMDevice> Device(EDataFlow flow, int index = 0) {
    Ref<IMMDeviceEnumerator> enumerator;
    EXPECT_EQ(backend_->CreateEnumerator(enumerator.put()), S_OK);
    Ref<IMMDeviceCollection> collection;
    EXPECT_EQ(enumerator->EnumAudioEndpoints(flow, DEVICE_STATE_ACTIVE, collection.put()), S_OK);
    Ref<IMMDevice> device;
    UINT count = 0;
    if (collection && SUCCEEDED(collection->GetCount(&count))) {
      const auto at = static_cast<UINT>(index < 0 ? static_cast<int>(count) + index : index);
      EXPECT_EQ(collection->Item(at, device.put()), S_OK);
    }
    return device;
  }

  platform::sim::VirtualClock clock_;
  platform::sim::ScopedCurrentClock useClock_;
  std::shared_ptr<platform::sim::SimBackend> backend_;
  platform::sim::ScopedAudioBackend useBackend_;
};

inline platform::sim::EndpointConfig Config(std::wstring name, platform::sim::SampleType type,
                                            std::uint32_t rateHz, std::uint16_t channels,
                                            bool extensible = true) {
  platform::sim::EndpointConfig c;
  c.name = std::move(name);
  c.format = {type, rateHz, channels, extensible};
  return c;
}

}  // namespace simtest
