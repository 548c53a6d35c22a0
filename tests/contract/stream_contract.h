// The stream contract suite's fixture: what a backend provides to be checked
// against the contract of platform/linux/mmdevice.h and audio_client.h, and
// the helpers the checks share. The checks themselves are in
// stream_contract_tests.cpp, which every test program that checks a backend
// links once.
//
// To check a backend: implement StreamHarness for it and add one line for
// it to the table of its tier's harness file, naming the endpoints it offers
// and the mix format each must report,
//   INSTANTIATE_TEST_SUITE_P(MyTier, StreamContractTest,
//       ::testing::Values(contract::ContractBackend{"MyBackend", kMyFormats, MakeMyHarness}),
//       contract::BackendName);
// (tests/sim/stream_contract_sim_test.cpp, tests/live/stream_contract_live_test.cpp).
//
// Threads: the test thread only.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <algorithm>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/core_audio.h"
#include "com_ref.h"

namespace contract {

using namespace std::chrono_literals;

// What the suite needs of a backend. One harness serves one test: it is made
// before the test and destroyed after it.
class StreamHarness {
 public:
  virtual ~StreamHarness() = default;

  // Brings the backend up with the endpoints named below. False, with the
  // reason in *error, fails the test.
  virtual bool Start(std::string* error) = 0;
  // A new enumerator of the backend, one reference for the caller.
  virtual HRESULT CreateEnumerator(IMMDeviceEnumerator** enumerator) = 0;
  // Friendly names of an active capture endpoint and of an active render
  // endpoint whose loopback can be captured; the suite may play into it.
  virtual std::wstring CaptureEndpointName() const = 0;
  virtual std::wstring RenderEndpointName() const = 0;
  // Lets `duration` pass in the backend's time: a virtual clock advances,
  // a real backend sleeps.
  virtual void Wait(std::chrono::milliseconds duration) = 0;
  // The longest the backend's time may take for what happens without a
  // call (first captured data, a removal reaching the streams).
  virtual std::chrono::milliseconds Patience() const = 0;
  // Removes the named endpoint of `flow` the way a device is unplugged.
  // False when the backend cannot; the removal checks are skipped then.
  virtual bool RemoveEndpoint(EDataFlow flow) = 0;
};

// How the samples of a mix format are coded.
enum class SampleCoding { kFloat32, kPcm16 };

// An endpoint a harness offers and the mix format it must report. A table
// of them names the harness's capture and render endpoints as well.
struct EndpointFormat {
  EDataFlow flow;
  std::wstring name;
  SampleCoding coding;
  bool extensible;  // WAVEFORMATEXTENSIBLE rather than a plain WAVEFORMATEX
  DWORD rateHz;
  WORD channels;
};

struct ContractBackend {
  std::string name;
  std::vector<EndpointFormat> formats;
  // Makes a harness that offers `formats` (beside endpoints of its own).
  std::function<std::unique_ptr<StreamHarness>(const std::vector<EndpointFormat>& formats)> make;
};

inline std::string BackendName(const ::testing::TestParamInfo<ContractBackend>& info) {
  return info.param.name;
}

inline void PrintTo(const ContractBackend& backend, std::ostream* out) {
  *out << backend.name;
}

using testutil::Ref;

// One stream as the suite drives it, with the two counts it asks most.
struct Stream : testutil::Stream {
  UINT32 BufferFrames() const {
    UINT32 frames = 0;
    EXPECT_EQ(client->GetBufferSize(&frames), S_OK);
    return frames;
  }
  UINT32 Padding() const {
    UINT32 frames = 0;
    EXPECT_EQ(client->GetCurrentPadding(&frames), S_OK);
    return frames;
  }
};

// The sample coding of a mix format, as far as the suite writes and reads
// samples: 32-bit float or 16-bit integer, plain or extensible.
struct Coding {
  bool isFloat = false;
  WORD bits = 0;
  WORD channels = 0;
  WORD blockAlign = 0;
  bool Known() const { return (isFloat && bits == 32) || (!isFloat && bits == 16); }
};

inline Coding CodingOf(const WAVEFORMATEX* format) {
  WAVEFORMATEX f;
  std::memcpy(&f, format, sizeof(f));
  Coding c;
  c.bits = f.wBitsPerSample;
  c.channels = f.nChannels;
  c.blockAlign = f.nBlockAlign;
  c.isFloat = f.wFormatTag == WAVE_FORMAT_IEEE_FLOAT;
  if (f.wFormatTag == WAVE_FORMAT_EXTENSIBLE &&
      f.cbSize >= sizeof(WAVEFORMATEXTENSIBLE) - sizeof(WAVEFORMATEX)) {
    WAVEFORMATEXTENSIBLE ext;
    std::memcpy(&ext, format, sizeof(ext));
    c.isFloat = IsEqualGUID(ext.SubFormat, KSDATAFORMAT_SUBTYPE_IEEE_FLOAT);
  }
  return c;
}

inline void EncodeSample(const Coding& c, float value, BYTE* at) {
  if (c.isFloat) {
    std::memcpy(at, &value, sizeof(value));
  } else {
    const auto v = static_cast<std::int16_t>(value * 32767.0f);
    std::memcpy(at, &v, sizeof(v));
  }
}

inline float DecodeSample(const Coding& c, const BYTE* at) {
  if (c.isFloat) {
    float v = 0.0f;
    std::memcpy(&v, at, sizeof(v));
    return v;
  }
  std::int16_t v = 0;
  std::memcpy(&v, at, sizeof(v));
  return static_cast<float>(v) / 32768.0f;
}

class StreamContractTest : public ::testing::TestWithParam<ContractBackend> {
 protected:
  void SetUp() override {
    harness_ = GetParam().make(GetParam().formats);
    ASSERT_TRUE(harness_);
    std::string error;
    ASSERT_TRUE(harness_->Start(&error)) << error;
  }
  void TearDown() override { harness_.reset(); }

  // The active endpoint of `flow` with the harness's name for it, found
  // through the enumerator as the program finds it; null when not listed.
  Ref<IMMDevice> Endpoint(EDataFlow flow) {
    return EndpointNamed(
        flow, flow == eCapture ? harness_->CaptureEndpointName() : harness_->RenderEndpointName());
  }

  // The active endpoint of `flow` called `wanted`; null when not listed.
  Ref<IMMDevice> EndpointNamed(EDataFlow flow, const std::wstring& wanted) {
    Ref<IMMDeviceEnumerator> enumerator;
    if (FAILED(harness_->CreateEnumerator(enumerator.put()))) return Ref<IMMDevice>();
    Ref<IMMDeviceCollection> devices;
    if (FAILED(enumerator->EnumAudioEndpoints(flow, DEVICE_STATE_ACTIVE, devices.put()))) {
      return Ref<IMMDevice>();
    }
    UINT count = 0;
    if (FAILED(devices->GetCount(&count))) return Ref<IMMDevice>();
    for (UINT i = 0; i < count; ++i) {
      Ref<IMMDevice> device;
      if (FAILED(devices->Item(i, device.put()))) continue;
      if (NameOf(device.get()) == wanted) return device;
    }
    return Ref<IMMDevice>();
  }

  static std::wstring NameOf(IMMDevice* device) {
    Ref<IPropertyStore> store;
    if (FAILED(device->OpenPropertyStore(STGM_READ, store.put()))) return L"";
    PROPVARIANT value;
    PropVariantInit(&value);
    std::wstring name;
    if (SUCCEEDED(store->GetValue(PKEY_Device_FriendlyName, &value)) && value.vt == VT_LPWSTR) {
      name = value.pwszVal;
    }
    PropVariantClear(&value);
    return name;
  }

  // Activates a client and reads the mix format, without initialising.
  static HRESULT Activate(IMMDevice* device, Stream* s) {
    if (device == nullptr) return E_POINTER;
    if (HRESULT hr = device->Activate(IID_IAudioClient, CLSCTX_ALL, nullptr, s->client.put_void());
        FAILED(hr)) {
      return hr;
    }
    return s->client->GetMixFormat(&s->format);
  }

  // Opens a stream as the program does: capture on a capture endpoint,
  // loopback (AUDCLNT_STREAMFLAGS_LOOPBACK) or render on a render endpoint.
  HRESULT Open(EDataFlow flow, DWORD flags, REFERENCE_TIME bufferHns, Stream* s) {
    return Open(Endpoint(flow).get(), flow, flags, bufferHns, s);
  }
  static HRESULT Open(IMMDevice* device, EDataFlow flow, DWORD flags, REFERENCE_TIME bufferHns,
                      Stream* s) {
    if (HRESULT hr = Activate(device, s); FAILED(hr)) return hr;
    if (HRESULT hr = s->client->Initialize(AUDCLNT_SHAREMODE_SHARED, flags, bufferHns, 0, s->format,
                                           nullptr);
        FAILED(hr)) {
      return hr;
    }
    const bool captures = flow == eCapture || (flags & AUDCLNT_STREAMFLAGS_LOOPBACK) != 0;
    return captures ? s->client->GetService(IID_IAudioCaptureClient, s->capture.put_void())
                    : s->client->GetService(IID_IAudioRenderClient, s->render.put_void());
  }

  // Waits in the backend's time, a millisecond at a time, until `done` is
  // true or the harness's patience is used up; says whether it came true.
  template <typename Done>
  bool WaitUntil(Done&& done) {
    for (auto waited = 0ms; waited < harness_->Patience(); waited += 1ms) {
      if (done()) return true;
      harness_->Wait(1ms);
    }
    return done();
  }

  // Writes `frames` of a sine of `amplitude` into every channel of a render
  // stream, going on from `*phase` (in frames).
  static HRESULT WriteSine(Stream& s, UINT32 frames, float amplitude, std::uint64_t* phase) {
    constexpr double kCycleFrames = 48.0;
    constexpr double kTwoPi = 6.283185307179586;
    const Coding c = CodingOf(s.format);
    BYTE* data = nullptr;
    if (HRESULT hr = s.render->GetBuffer(frames, &data); FAILED(hr)) return hr;
    for (UINT32 i = 0; i < frames; ++i) {
      const auto t = static_cast<double>(*phase + i);
      const auto v = static_cast<float>(double{amplitude} * std::sin(kTwoPi * t / kCycleFrames));
      for (WORD ch = 0; ch < c.channels; ++ch) {
        EncodeSample(c, v, data + std::size_t{i} * c.blockAlign + std::size_t{ch} * (c.bits / 8));
      }
    }
    *phase += frames;
    return s.render->ReleaseBuffer(frames, 0);
  }

  // Plays a sine of `amplitude` into `player` and reads `loopback` until
  // `wantedFrames` were heard loud in every channel or the harness's patience
  // is used up; the loudest sample each channel heard goes to `*peaks`. Says
  // whether enough was heard. Blocks for up to the harness's patience and
  // allocates.
  bool PlayAndListen(Stream& player, Stream& loopback, float amplitude, std::uint64_t wantedFrames,
                     std::vector<float>* peaks) {
    const Coding coding = CodingOf(loopback.format);
    const UINT32 bufferFrames = loopback.BufferFrames();
    const UINT32 blockFrames = std::max<UINT32>(player.format->nSamplesPerSec / 100, 1);
    std::uint64_t phase = 0;
    std::uint64_t loudFrames = 0;
    peaks->assign(coding.channels, 0.0f);
    std::vector<float> packetPeaks(coding.channels);
    return WaitUntil([&] {
      UINT32 padding = 0;
      EXPECT_EQ(player.client->GetCurrentPadding(&padding), S_OK);
      while (padding < 3 * blockFrames) {
        EXPECT_EQ(WriteSine(player, blockFrames, amplitude, &phase), S_OK);
        padding += blockFrames;
      }
      EXPECT_EQ(loopback.client->GetCurrentPadding(&padding), S_OK);
      EXPECT_LE(padding, bufferFrames);
      UINT32 next = 0;
      while (SUCCEEDED(loopback.capture->GetNextPacketSize(&next)) && next > 0) {
        BYTE* data = nullptr;
        UINT32 frames = 0;
        DWORD flags = 0;
        EXPECT_EQ(loopback.capture->GetBuffer(&data, &frames, &flags, nullptr, nullptr), S_OK);
        std::fill(packetPeaks.begin(), packetPeaks.end(), 0.0f);
        if ((flags & AUDCLNT_BUFFERFLAGS_SILENT) == 0) {
          for (std::size_t i = 0; i < std::size_t{frames} * coding.channels; ++i) {
            float& peak = packetPeaks[i % coding.channels];
            peak = std::max(peak, std::fabs(DecodeSample(coding, data + i * (coding.bits / 8))));
          }
        }
        if (*std::min_element(packetPeaks.begin(), packetPeaks.end()) > amplitude / 2) {
          loudFrames += frames;
        }
        for (WORD ch = 0; ch < coding.channels; ++ch) {
          (*peaks)[ch] = std::max((*peaks)[ch], packetPeaks[ch]);
        }
        EXPECT_EQ(loopback.capture->ReleaseBuffer(frames), S_OK);
      }
      return loudFrames >= wantedFrames;
    });
  }

  std::unique_ptr<StreamHarness> harness_;
};

}  // namespace contract
