// The simulated devices themselves: what later tests rely on them to do.
#include "platform/sim/sim_backend.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <set>
#include <vector>

#include "platform/sim/sample_source.h"
#include "sim/sim_test_util.h"

namespace {

using platform::sim::BufferSource;
using platform::sim::FunctionSource;
using platform::sim::SampleType;
using platform::sim::SimCall;
using platform::sim::SimEndpoint;
using simtest::Config;
using simtest::Ref;
using namespace std::chrono_literals;

// Drives simulated audio endpoints through the raw Core Audio interfaces and checks what they
// deliver, record and refuse. A typical test adds endpoints to the fixture's backend, fetches a
// device, opens a RawStream on it, calls Start and then moves the virtual clock. Time here passes
// through AdvanceBy, called directly or by way of Capture, so frame counts and buffer levels can
// be held against worked numbers. Streams on one device share the backend's state, which is how a
// loopback stream hears what a render stream plays.
constexpr REFERENCE_TIME k200Ms = 2'000'000;
// REFERENCE_TIME counts units of 100 ns, so 1,000,000 of them make 100 ms, a buffer of 4,800
// frames at 48 kHz.
constexpr REFERENCE_TIME k100Ms = 1'000'000;

// One opened client on a simulated endpoint, as a test drives it directly.
struct RawStream {
  Ref<IAudioClient> client;
  Ref<IAudioCaptureClient> capture;
  Ref<IAudioRenderClient> render;
  // Allocated by GetMixFormat and freed by the destructor. It stays null when Activate fails,
  // which CoTaskMemFree accepts.
  WAVEFORMATEX* format = nullptr;
  ~RawStream() { CoTaskMemFree(format); }

  // Stops at the first failing call and returns its code. What was obtained before that stays in
  // the members, so a test can go on with `client` and `format` after a refused Initialize. Call
  // it once per object, because a second GetMixFormat would overwrite the pointer that the
  // destructor has to free. Only one of `capture` and `render` is filled, chosen by `capturing`.
  HRESULT Open(IMMDevice* device, DWORD flags, REFERENCE_TIME duration, bool capturing) {
    HRESULT hr = device->Activate(IID_IAudioClient, CLSCTX_ALL, nullptr, client.put_void());
    if (FAILED(hr)) return hr;
    if (FAILED(hr = client->GetMixFormat(&format))) return hr;
    if (FAILED(hr = client->Initialize(AUDCLNT_SHAREMODE_SHARED, flags, duration, 0, format,
                                       nullptr))) {
      return hr;
    }
    return capturing ? client->GetService(IID_IAudioCaptureClient, capture.put_void())
                     : client->GetService(IID_IAudioRenderClient, render.put_void());
  }

  // Drains every ready packet; 16-bit or float samples as floats.
  std::vector<float> Drain(std::vector<UINT32>* sizes = nullptr,
                           std::vector<DWORD>* flagList = nullptr) {
    std::vector<float> out;
    UINT32 next = 0;
    // A failing GetNextPacketSize ends the loop just like an empty queue, so a caller that cares
    // about the error must make that call itself. `capture` must have been obtained first.
    while (SUCCEEDED(capture->GetNextPacketSize(&next)) && next > 0) {
      BYTE* data = nullptr;
      UINT32 frames = 0;
      DWORD flags = 0;
      // EXPECT rather than ASSERT, because a fatal assertion can only be used in a function that
      // returns void.
      EXPECT_EQ(capture->GetBuffer(&data, &frames, &flags, nullptr, nullptr), S_OK);
      const std::size_t n = std::size_t{frames} * format->nChannels;
      for (std::size_t i = 0; i < n; ++i) {
        if (format->wBitsPerSample == 16) {
          std::int16_t s;
          // Copied out bytewise because a BYTE buffer promises no alignment for wider types.
          // Dividing by 32768 maps 16384 to 0.5 and -32768 to -1.
          std::memcpy(&s, data + 2 * i, 2);
          out.push_back(s / 32768.0f);
        } else {
          float f;
          std::memcpy(&f, data + 4 * i, 4);
          out.push_back(f);
        }
      }
      if (sizes != nullptr) sizes->push_back(frames);
      if (flagList != nullptr) flagList->push_back(flags);
      // Giving back the whole packet lets the next GetNextPacketSize move on to the one after it.
      EXPECT_EQ(capture->ReleaseBuffer(frames), S_OK);
    }
    return out;
  }

  // Copies the floats unconverted, so the endpoint must have a float mix format. The frame count
  // follows from the channels: 960 samples on a stereo stream are 480 frames. When GetBuffer
  // refuses, nothing is released and its error is returned.
  HRESULT Write(const std::vector<float>& samples, DWORD flags = 0) {
    const auto frames = static_cast<UINT32>(samples.size() / format->nChannels);
    BYTE* data = nullptr;
    HRESULT hr = render->GetBuffer(frames, &data);
    if (FAILED(hr)) return hr;
    std::memcpy(data, samples.data(), samples.size() * sizeof(float));
    return render->ReleaseBuffer(frames, flags);
  }

  UINT32 Padding() {
    UINT32 padding = 0;
    EXPECT_EQ(client->GetCurrentPadding(&padding), S_OK);
    return padding;
  }
};

class SimBackendTest : public simtest::SimFixture {
 protected:
  // Polls a capture stream every millisecond for `duration`.
  std::vector<float> Capture(RawStream& s, std::chrono::milliseconds duration,
                             std::vector<UINT32>* sizes = nullptr,
                             std::vector<DWORD>* flags = nullptr) {
    std::vector<float> all;
    // The clock moves before each drain, so every round sees the packets that became ready in that
    // millisecond. Draining this often keeps the 200 ms buffers used here from overflowing.
    // `sizes` and `flags` collect one entry per packet over all rounds.
    for (auto t = 0ms; t < duration; t += 1ms) {
      clock_.AdvanceBy(1ms);
      auto got = s.Drain(sizes, flags);
      all.insert(all.end(), got.begin(), got.end());
    }
    return all;
  }
};

TEST_F(SimBackendTest, CaptureDeliversTheSourceInVaryingPackets) {
  SimEndpoint mic = backend_->AddCapture(Config(L"Mic", SampleType::kPcm16, 48000, 1));
  // A ramp that 16-bit samples carry exactly.
  mic.SetSource(std::make_unique<FunctionSource>(
      48000, 1, [](std::uint64_t frame, std::uint16_t) { return (frame % 1024) / 2048.0f; }));
  auto device = Device(eCapture);
  RawStream s;
  ASSERT_EQ(s.Open(device.get(), 0, k200Ms, true), S_OK);
  ASSERT_EQ(s.client->Start(), S_OK);
  std::vector<UINT32> sizes;
  // One second yields about 48,000 frames. With packets of up to 12 ms, at most 576 frames may
  // still be pending, so more than 47,424 must have arrived. The ramp's steps of 1/2048 equal 16
  // steps of a 16-bit sample, so no rounding blurs the comparison.
  const auto samples = Capture(s, 1000ms, &sizes);

  // Every frame in order, nothing lost, and only what a packet leaves
  // pending is still to come.
  ASSERT_GT(samples.size(), 48000u - 12 * 48);
  for (std::size_t i = 0; i < samples.size(); ++i) {
    ASSERT_FLOAT_EQ(samples[i], (i % 1024) / 2048.0f) << i;
  }
  // Sizes between 1 and 12 ms, and really varying.
  std::set<UINT32> distinct(sizes.begin(), sizes.end());
  EXPECT_GT(distinct.size(), 20u);
  EXPECT_GE(*distinct.begin(), 48u);
  EXPECT_LE(*distinct.rbegin(), 576u);
}

TEST_F(SimBackendTest, FastClockDeliversMoreFramesOfTheSameSound) {
  // 2 % fast, so that the difference is many periods of the tone.
  platform::sim::EndpointConfig config = Config(L"Mic", SampleType::kFloat32, 48000, 1);
  // 20,000 parts per million turn the nominal 48,000 frames a second into 48,000 * 1.02 = 48,960.
  config.clockPpm = 20000.0;
  SimEndpoint mic = backend_->AddCapture(config);
  constexpr int kSourceFrames = 48000;  // one second of a 1 kHz tone
  mic.SetSource(platform::sim::MakeSineSource(48000, 1, 1000.0, 0.5f, kSourceFrames));
  int ended = 0;
  mic.SetSourceEndCallback([&] { ++ended; });
  // The end is known before any stream is opened, and it lies one second of virtual time after the
  // start: the source's length is not stretched or shortened by the device's fast clock.
  ASSERT_TRUE(mic.SourceEndTime().has_value());
  EXPECT_EQ(*mic.SourceEndTime(), clock_.Start() + 1s);

  auto device = Device(eCapture);
  RawStream s;
  ASSERT_EQ(s.Open(device.get(), 0, k200Ms, true), S_OK);
  ASSERT_EQ(s.client->Start(), S_OK);
  const auto samples = Capture(s, 1100ms);
  EXPECT_EQ(ended, 1);
  EXPECT_TRUE(mic.SourceEnded());

  // 1.1 s of device time at 48 960 frames a second.
  EXPECT_NEAR(static_cast<double>(samples.size()), 1.1 * 48960, 12 * 49);
  // The sound lasts one real second: 1000 periods, in 48 960 frames.
  int crossings = 0;
  std::size_t lastSound = 0;
  for (std::size_t i = 1; i < samples.size(); ++i) {
    // Counting only upward crossings gives one per period. The capture runs 100 ms past the end of
    // the tone, and the silence there adds none.
    if (samples[i - 1] <= 0.0f && samples[i] > 0.0f) ++crossings;
    // Ends up as the index of the last audible sample, which marks the tone's length in device
    // frames.
    if (std::fabs(samples[i]) > 0.01f) lastSound = i;
  }
  EXPECT_NEAR(crossings, 1000, 1);
  EXPECT_NEAR(static_cast<double>(lastSound), 48960.0, 30.0);
}

TEST_F(SimBackendTest, RenderQueueDrainsAtTheDeviceClockAndIsRecorded) {
  SimEndpoint out = backend_->AddRender(Config(L"Cable", SampleType::kFloat32, 48000, 2));
  auto device = Device(eRender);
  RawStream s;
  ASSERT_EQ(s.Open(device.get(), 0, k100Ms, false), S_OK);
  UINT32 buffer = 0;
  ASSERT_EQ(s.client->GetBufferSize(&buffer), S_OK);
  EXPECT_EQ(buffer, 4800u);

  std::vector<float> block(480 * 2, 0.25f);
  // Ten blocks of 480 frames fill the 4,800 frame buffer exactly, so the eleventh write has no
  // room. It is refused at GetBuffer and therefore leaves no trace in the recording.
  for (int i = 0; i < 10; ++i) ASSERT_EQ(s.Write(block), S_OK);
  EXPECT_EQ(s.Write(block), AUDCLNT_E_BUFFER_TOO_LARGE);
  // Nothing drains before Start.
  clock_.AdvanceBy(50ms);
  EXPECT_EQ(s.Padding(), 4800u);
  ASSERT_EQ(s.client->Start(), S_OK);
  clock_.AdvanceBy(10ms);
  // 10 ms at 48 kHz take 480 frames from the queue: 4,800 - 480 = 4,320.
  EXPECT_EQ(s.Padding(), 4320u);
  // Far longer than the 90 ms still queued, to show that padding stops at zero when the queue runs
  // dry.
  clock_.AdvanceBy(1s);
  EXPECT_EQ(s.Padding(), 0u);

  // A silent release is recorded as zeros whatever the buffer holds.
  ASSERT_EQ(s.Write(block, AUDCLNT_BUFFERFLAGS_SILENT), S_OK);
  // Read without moving the clock after the silent write, so frames are recorded when they are
  // released and not when they are played. The eleven releases are the ten accepted blocks plus
  // the silent one, whose first sample has index 10 * 960.
  const platform::sim::Recording rec = out.GetRecording();
  ASSERT_EQ(rec.Frames(), 11u * 480);
  EXPECT_EQ(rec.channels, 2);
  EXPECT_EQ(rec.samples[0], 0.25f);
  EXPECT_EQ(rec.samples[10 * 960 - 1], 0.25f);
  EXPECT_EQ(rec.samples[10 * 960], 0.0f);
  ASSERT_EQ(rec.releases.size(), 11u);
  EXPECT_EQ(rec.releases.back().flags, AUDCLNT_BUFFERFLAGS_SILENT);
}

TEST_F(SimBackendTest, LoopbackHearsProgramPlusRenderClientsAndNothingWhenIdle) {
  SimEndpoint speakers = backend_->AddRender(Config(L"Speakers", SampleType::kFloat32, 48000, 1));
  auto device = Device(eRender);
  RawStream loop;
  ASSERT_EQ(loop.Open(device.get(), AUDCLNT_STREAMFLAGS_LOOPBACK, k200Ms, true), S_OK);
  ASSERT_EQ(loop.client->Start(), S_OK);

  // Nothing plays: no packets at all.
  EXPECT_TRUE(Capture(loop, 100ms).empty());

  // A started render stream that plays nothing: silent packets.
  RawStream player;
  // Opened on the same device as the loopback stream, since loopback hears only its own endpoint's
  // render clients.
  ASSERT_EQ(player.Open(device.get(), 0, k100Ms, false), S_OK);
  ASSERT_EQ(player.client->Start(), S_OK);
  std::vector<DWORD> flags;
  auto heard = Capture(loop, 100ms, nullptr, &flags);
  ASSERT_FALSE(flags.empty());
  // Masked, because packets may carry other flags besides the silent one.
  for (DWORD f : flags) EXPECT_EQ(f & AUDCLNT_BUFFERFLAGS_SILENT, AUDCLNT_BUFFERFLAGS_SILENT);

  // Program and render client add up.
  speakers.SetSource(std::make_unique<FunctionSource>(
      48000, 1, [](std::uint64_t, std::uint16_t) { return 0.125f; }));
  heard = Capture(loop, 20ms);  // the render queue is empty: program only
  ASSERT_FALSE(heard.empty());
  // Checks only the last sample, so that packets left from before SetSource cannot disturb the
  // result.
  EXPECT_EQ(heard.back(), 0.125f);
  // 4,800 mono frames last 100 ms, twice the capture that follows, so the queue cannot run dry
  // while it is being heard.
  ASSERT_EQ(player.Write(std::vector<float>(4800, 0.25f)), S_OK);
  heard = Capture(loop, 50ms);
  ASSERT_GT(heard.size(), 1000u);
  // The middle sample lies well away from the moment the write began to sound. 0.125 + 0.25 is
  // exact in binary, which permits comparing for equality.
  EXPECT_EQ(heard[heard.size() / 2], 0.375f);
}

TEST_F(SimBackendTest, UnreadCaptureKeepsItsNewestBufferAndFlagsTheGap) {
  backend_->AddCapture(Config(L"Mic", SampleType::kPcm16, 48000, 1));
  auto device = Device(eCapture);
  RawStream s;
  ASSERT_EQ(s.Open(device.get(), 0, k200Ms, true), S_OK);
  ASSERT_EQ(s.client->Start(), S_OK);
  // One second produces 48,000 frames with nobody reading, while the 200 ms buffer holds 9,600, so
  // most of them must be discarded.
  clock_.AdvanceBy(1s);
  UINT32 buffer = 0;
  ASSERT_EQ(s.client->GetBufferSize(&buffer), S_OK);
  EXPECT_EQ(buffer, 9600u);
  EXPECT_LE(s.Padding(), buffer);
  std::vector<DWORD> flags;
  s.Drain(nullptr, &flags);
  ASSERT_FALSE(flags.empty());
  // The gap lies before the oldest packet kept, so only that one carries the flag. The packets
  // after it follow on without a break.
  EXPECT_EQ(flags[0], AUDCLNT_BUFFERFLAGS_DATA_DISCONTINUITY);
  for (std::size_t i = 1; i < flags.size(); ++i) EXPECT_EQ(flags[i], 0u);
}

TEST_F(SimBackendTest, UnpluggedEndpointInvalidatesItsClientsAndLeavesTheList) {
  SimEndpoint mic = backend_->AddCapture(Config(L"Mic", SampleType::kPcm16, 48000, 1));
  backend_->AddCapture(Config(L"Other", SampleType::kPcm16, 48000, 1));
  // Index 0 is the microphone, because it was added first. It must be fetched while present, as
  // Device lists active endpoints only.
  auto device = Device(eCapture);
  RawStream s;
  ASSERT_EQ(s.Open(device.get(), 0, k200Ms, true), S_OK);
  ASSERT_EQ(s.client->Start(), S_OK);

  mic.SetPresent(false);
  UINT32 next = 0;
  EXPECT_EQ(s.capture->GetNextPacketSize(&next), AUDCLNT_E_DEVICE_INVALIDATED);
  UINT32 padding = 0;
  EXPECT_EQ(s.client->GetCurrentPadding(&padding), AUDCLNT_E_DEVICE_INVALIDATED);
  DWORD state = 0;
  // The device object still answers questions about its state after the unplug, but refuses to
  // activate new clients.
  EXPECT_EQ(device->GetState(&state), S_OK);
  EXPECT_EQ(state, DEVICE_STATE_UNPLUGGED);
  Ref<IAudioClient> again;
  EXPECT_EQ(device->Activate(IID_IAudioClient, CLSCTX_ALL, nullptr, again.put_void()),
            AUDCLNT_E_DEVICE_INVALIDATED);
  {
    Ref<IMMDeviceEnumerator> enumerator;
    ASSERT_EQ(backend_->CreateEnumerator(enumerator.put()), S_OK);
    Ref<IMMDeviceCollection> collection;
    ASSERT_EQ(enumerator->EnumAudioEndpoints(eCapture, DEVICE_STATE_ACTIVE, collection.put()),
              S_OK);
    UINT count = 0;
    ASSERT_EQ(collection->GetCount(&count), S_OK);
    EXPECT_EQ(count, 1u);
  }

  // Back again: old clients stay dead, the old device object works.
  mic.SetPresent(true);
  EXPECT_EQ(s.capture->GetNextPacketSize(&next), AUDCLNT_E_DEVICE_INVALIDATED);
  // Goes through a new Activate on the device object fetched before the unplug. Recovery needs a
  // new client, not a new device.
  RawStream fresh;
  EXPECT_EQ(fresh.Open(device.get(), 0, k200Ms, true), S_OK);
  EXPECT_EQ(fresh.client->Start(), S_OK);
}

TEST_F(SimBackendTest, BufferAndSecondClientRefusals) {
  SimEndpoint speakers = backend_->AddRender(Config(L"Speakers", SampleType::kFloat32, 48000, 2));
  speakers.RefuseNonZeroBufferDuration(true);
  speakers.RefuseSecondClient(true);
  auto device = Device(eRender);
  RawStream first;
  EXPECT_EQ(first.Open(device.get(), 0, k100Ms, false), AUDCLNT_E_BUFFER_SIZE_ERROR);
  // Uses the client and format that the refused Open left behind. A failed Initialize does not use
  // the client up, so a retry with duration 0 succeeds on the same object.
  ASSERT_EQ(first.client->Initialize(AUDCLNT_SHAREMODE_SHARED, 0, 0, 0, first.format, nullptr),
            S_OK);
  UINT32 buffer = 0;
  ASSERT_EQ(first.client->GetBufferSize(&buffer), S_OK);
  EXPECT_EQ(buffer, 960u);  // the 20 ms minimum

  RawStream second;
  // The refusal comes after Activate, so `second` keeps a live client even though its Open failed.
  EXPECT_EQ(second.Open(device.get(), 0, 0, false), AUDCLNT_E_DEVICE_IN_USE);
  // Once the first is gone completely, a new client is welcome.
  first.client.Reset();
  // `first` never got as far as a render service, so resetting its client dropped the last
  // reference. The refused client of `second` is still alive but does not count as a user of the
  // device, and `third` can open.
  EXPECT_EQ(speakers.LiveClients(), 1);  // only the refused one
  RawStream third;
  EXPECT_EQ(third.Open(device.get(), 0, 0, false), S_OK);
}

TEST_F(SimBackendTest, ScriptedFaultsSkipCountAndExpire) {
  SimEndpoint mic = backend_->AddCapture(Config(L"Mic", SampleType::kPcm16, 48000, 1));
  // One call passes, the next two fail, and the fault is then used up: S_OK, E_FAIL, E_FAIL, S_OK.
  // Failed calls are counted too, which makes four.
  mic.FailCall(SimCall::kGetNextPacketSize, E_FAIL, /*times=*/2, /*skip=*/1);
  auto device = Device(eCapture);
  RawStream s;
  ASSERT_EQ(s.Open(device.get(), 0, k200Ms, true), S_OK);
  UINT32 next = 0;
  EXPECT_EQ(s.capture->GetNextPacketSize(&next), S_OK);
  EXPECT_EQ(s.capture->GetNextPacketSize(&next), E_FAIL);
  EXPECT_EQ(s.capture->GetNextPacketSize(&next), E_FAIL);
  EXPECT_EQ(s.capture->GetNextPacketSize(&next), S_OK);
  EXPECT_EQ(mic.CallCount(SimCall::kGetNextPacketSize), 4u);

  // Set before Start, so that it applies to the very first packet. The count of 1 leaves the
  // second packet unflagged.
  mic.FlagPackets(AUDCLNT_BUFFERFLAGS_SILENT | AUDCLNT_BUFFERFLAGS_DATA_DISCONTINUITY, 1);
  ASSERT_EQ(s.client->Start(), S_OK);
  std::vector<DWORD> flags;
  Capture(s, 50ms, nullptr, &flags);
  ASSERT_GE(flags.size(), 2u);
  EXPECT_EQ(flags[0], AUDCLNT_BUFFERFLAGS_SILENT | AUDCLNT_BUFFERFLAGS_DATA_DISCONTINUITY);
  EXPECT_EQ(flags[1], 0u);

  mic.FailCall(SimCall::kCaptureGetBuffer, AUDCLNT_E_DEVICE_INVALIDATED);
  BYTE* data = nullptr;
  UINT32 frames = 0;
  DWORD f = 0;
  EXPECT_EQ(s.capture->GetBuffer(&data, &frames, &f, nullptr, nullptr),
            AUDCLNT_E_DEVICE_INVALIDATED);
  // The scripted error only replaces the call's result. Unlike an unplugged endpoint, the stream
  // stays usable, and the same capture client works again once the fault is cleared.
  mic.ClearFaults();
  // Longer than the longest packet of 12 ms, so one is ready for GetBuffer.
  clock_.AdvanceBy(20ms);
  EXPECT_EQ(s.capture->GetBuffer(&data, &frames, &f, nullptr, nullptr), S_OK);
}

TEST_F(SimBackendTest, EnumeratorFaultsReachCoCreateInstance) {
  backend_->FailCreateEnumerator(E_OUTOFMEMORY);
  IMMDeviceEnumerator* enumerator = nullptr;
  EXPECT_EQ(CoCreateInstance(CLSID_MMDeviceEnumerator, nullptr, CLSCTX_ALL, IID_IMMDeviceEnumerator,
                             reinterpret_cast<void**>(&enumerator)),
            E_OUTOFMEMORY);
  EXPECT_EQ(enumerator, nullptr);
  // Setting S_OK switches the fault off again.
  backend_->FailCreateEnumerator(S_OK);
  ASSERT_EQ(CoCreateInstance(CLSID_MMDeviceEnumerator, nullptr, CLSCTX_ALL, IID_IMMDeviceEnumerator,
                             reinterpret_cast<void**>(&enumerator)),
            S_OK);
  Ref<IMMDeviceEnumerator> owned(enumerator);
  backend_->FailEnumAudioEndpoints(eRender, E_FAIL);
  Ref<IMMDeviceCollection> collection;
  EXPECT_EQ(owned->EnumAudioEndpoints(eRender, DEVICE_STATE_ACTIVE, collection.put()), E_FAIL);
  EXPECT_FALSE(collection);
  // The fault is tied to one flow, so the same enumerator still lists capture endpoints. None were
  // added here, and an empty list counts as success.
  EXPECT_EQ(owned->EnumAudioEndpoints(eCapture, DEVICE_STATE_ACTIVE, collection.put()), S_OK);
}

TEST_F(SimBackendTest, EveryObjectIsFreedAtItsLastRelease) {
  backend_->AddRender(Config(L"Speakers", SampleType::kFloat32, 48000, 2));
  // The count covers objects handed out to callers. An endpoint that merely exists in the backend
  // does not add to it.
  EXPECT_EQ(backend_->LiveObjects(), 0);
  {
    auto device = Device(eRender);
    RawStream s;
    ASSERT_EQ(s.Open(device.get(), AUDCLNT_STREAMFLAGS_LOOPBACK, k200Ms, true), S_OK);
    // The capture client keeps its stream working after the audio client
    // is released.
    s.client.Reset();
    UINT32 next = 0;
    EXPECT_EQ(s.capture->GetNextPacketSize(&next), S_OK);
    Ref<IPropertyStore> store;
    ASSERT_EQ(device->OpenPropertyStore(STGM_READ, store.put()), S_OK);
    EXPECT_EQ(backend_->LiveObjects(), 3);  // device, capture client, store
  }
  EXPECT_EQ(backend_->LiveObjects(), 0);
}

TEST_F(SimBackendTest, InitializeAcceptsOnlyTheMixFormatInSharedMode) {
  backend_->AddCapture(Config(L"Mic", SampleType::kPcm24, 44100, 2, false));
  auto device = Device(eCapture);
  Ref<IAudioClient> client;
  ASSERT_EQ(device->Activate(IID_IAudioClient, CLSCTX_ALL, nullptr, client.put_void()), S_OK);
  WAVEFORMATEX* mix = nullptr;
  ASSERT_EQ(client->GetMixFormat(&mix), S_OK);
  // The `false` passed to Config asks for the plain header, so the tag names PCM directly. A frame
  // is 2 channels of 3 bytes, hence the block size of 6.
  EXPECT_EQ(mix->wFormatTag, WAVE_FORMAT_PCM);
  EXPECT_EQ(mix->wBitsPerSample, 24);
  EXPECT_EQ(mix->nBlockAlign, 6);
  WAVEFORMATEX other = *mix;
  other.nSamplesPerSec = 48000;
  EXPECT_EQ(client->Initialize(AUDCLNT_SHAREMODE_SHARED, 0, 0, 0, &other, nullptr),
            AUDCLNT_E_UNSUPPORTED_FORMAT);
  // Each refused Initialize leaves the client uninitialized, which is why the valid call further
  // down still succeeds and only the one after it reports ALREADY_INITIALIZED.
  EXPECT_EQ(client->Initialize(AUDCLNT_SHAREMODE_SHARED, AUDCLNT_STREAMFLAGS_LOOPBACK, 0, 0, mix,
                               nullptr),
            AUDCLNT_E_WRONG_ENDPOINT_TYPE);
  EXPECT_EQ(client->Initialize(AUDCLNT_SHAREMODE_SHARED, 0, 0, 0, mix, nullptr), S_OK);
  EXPECT_EQ(client->Initialize(AUDCLNT_SHAREMODE_SHARED, 0, 0, 0, mix, nullptr),
            AUDCLNT_E_ALREADY_INITIALIZED);
  Ref<IAudioRenderClient> render;
  EXPECT_EQ(client->GetService(IID_IAudioRenderClient, render.put_void()),
            AUDCLNT_E_WRONG_ENDPOINT_TYPE);
  CoTaskMemFree(mix);
}

}  // namespace
