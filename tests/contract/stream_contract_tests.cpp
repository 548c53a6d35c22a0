// The checks of the stream contract (platform/linux/mmdevice.h,
// audio_client.h), run against every backend that instantiates
// StreamContractTest (see stream_contract.h). Linked once into each test
// program that checks a backend.
#include <algorithm>
#include <vector>

#include "contract/stream_contract.h"

namespace contract {
namespace {

// REFERENCE_TIME counts units of 100 ns, so 10'000 of them make one millisecond. The two durations
// below come to 2'000'000 and 1'000'000 units.
constexpr REFERENCE_TIME kHnsPerMs = 10'000;
// Loopback streams are opened with this duration too, since they are read through a capture
// client. Captured packets wait in this buffer between two polls of a test.
constexpr REFERENCE_TIME kCaptureBufferHns = 200 * kHnsPerMs;
// At 48000 Hz this asks for 4800 frames. RenderStreamPlaysWhatIsWrittenAndItsPaddingFalls needs
// room for four blocks of 10 ms, 1920 frames at that rate, so a much shorter request could fail
// its ASSERT_LE.
constexpr REFERENCE_TIME kRenderBufferHns = 100 * kHnsPerMs;

// A call on an audio client, by name, for the tables below.
struct ClientCall {
  // More than a label for failure messages: NullOutputPointersComeBeforeEveryStateRule picks the
  // expected result by whether this text starts with "Initialize", so renaming an entry can change
  // what is checked.
  const char* name;
  std::function<HRESULT(IAudioClient*)> call;
};

// The audio client calls that need an initialised stream and a present
// device, with valid pointers.
std::vector<ClientCall> CallsNeedingAStream() {
  return {
      {"GetBufferSize",
       [](IAudioClient* c) {
         UINT32 n = 0;
         return c->GetBufferSize(&n);
       }},
      {"GetCurrentPadding",
       [](IAudioClient* c) {
         UINT32 n = 0;
         return c->GetCurrentPadding(&n);
       }},
      {"Start", [](IAudioClient* c) { return c->Start(); }},
      {"Stop", [](IAudioClient* c) { return c->Stop(); }},
      {"Reset", [](IAudioClient* c) { return c->Reset(); }},
      {"GetService(capture)",
       [](IAudioClient* c) {
         Ref<IAudioCaptureClient> s;
         return c->GetService(IID_IAudioCaptureClient, s.put_void());
       }},
      {"GetService(render)",
       [](IAudioClient* c) {
         Ref<IAudioRenderClient> s;
         return c->GetService(IID_IAudioRenderClient, s.put_void());
       }},
  };
}

// Every audio client call with a null output pointer.
std::vector<ClientCall> CallsWithNullOutput() {
  return {
      {"GetBufferSize", [](IAudioClient* c) { return c->GetBufferSize(nullptr); }},
      {"GetStreamLatency", [](IAudioClient* c) { return c->GetStreamLatency(nullptr); }},
      {"GetCurrentPadding", [](IAudioClient* c) { return c->GetCurrentPadding(nullptr); }},
      {"GetMixFormat", [](IAudioClient* c) { return c->GetMixFormat(nullptr); }},
      {"GetService",
       [](IAudioClient* c) { return c->GetService(IID_IAudioRenderClient, nullptr); }},
      {"Initialize(null format)",
       [](IAudioClient* c) {
         // Here the null pointer is an input, the format. The other arguments are acceptable ones,
         // so the result can be put down to the missing format.
         return c->Initialize(AUDCLNT_SHAREMODE_SHARED, 0, 0, 0, nullptr, nullptr);
       }},
  };
}

// --- Endpoints -------------------------------------------------------------

TEST_P(StreamContractTest, EndpointsAreListedByFlowWithNameStateAndId) {
  Ref<IMMDeviceEnumerator> enumerator;
  ASSERT_EQ(harness_->CreateEnumerator(enumerator.put()), S_OK);
  UINT total = 0;
  for (EDataFlow flow : {eCapture, eRender}) {
    Ref<IMMDeviceCollection> devices;
    ASSERT_EQ(enumerator->EnumAudioEndpoints(flow, DEVICE_STATE_ACTIVE, devices.put()), S_OK);
    UINT count = 0;
    ASSERT_EQ(devices->GetCount(&count), S_OK);
    total += count;
    Ref<IMMDevice> beyond;
    // Valid indexes run from 0 to count - 1, so count itself is the first one outside. This also
    // holds for an empty list, where it asks for item 0.
    EXPECT_EQ(devices->Item(count, beyond.put()), E_INVALIDARG);
    EXPECT_FALSE(beyond);
  }
  Ref<IMMDeviceCollection> all;
  ASSERT_EQ(enumerator->EnumAudioEndpoints(eAll, DEVICE_STATE_ACTIVE, all.put()), S_OK);
  UINT allCount = 0;
  ASSERT_EQ(all->GetCount(&allCount), S_OK);
  EXPECT_EQ(allCount, total);
  Ref<IMMDeviceCollection> none;
  EXPECT_EQ(
      enumerator->EnumAudioEndpoints(static_cast<EDataFlow>(7), DEVICE_STATE_ACTIVE, none.put()),
      E_INVALIDARG);
  EXPECT_FALSE(none);

  for (EDataFlow flow : {eCapture, eRender}) {
    SCOPED_TRACE(flow == eCapture ? "capture endpoint" : "render endpoint");
    Ref<IMMDevice> device = Endpoint(flow);
    // An ASSERT, because everything after it in the loop calls through the device.
    ASSERT_TRUE(device) << "the harness's endpoint is not listed";
    DWORD state = 0;
    ASSERT_EQ(device->GetState(&state), S_OK);
    EXPECT_EQ(state, DEVICE_STATE_ACTIVE);
    LPWSTR id = nullptr;
    ASSERT_EQ(device->GetId(&id), S_OK);
    ASSERT_NE(id, nullptr);
    EXPECT_NE(id[0], L'\0');
    // GetId hands the string over to the caller, who must free it with the COM task allocator.
    CoTaskMemFree(id);
    Ref<IUnknown> wrong;
    // IMMDevice is an interface the object itself has, but not one that Activate makes. The call
    // must refuse it and leave the output pointer null.
    EXPECT_EQ(device->Activate(IID_IMMDevice, CLSCTX_ALL, nullptr, wrong.put_void()),
              E_NOINTERFACE);
    EXPECT_FALSE(wrong);
    // Every Activate makes a client of its own.
    Ref<IAudioClient> first;
    Ref<IAudioClient> second;
    ASSERT_EQ(device->Activate(IID_IAudioClient, CLSCTX_ALL, nullptr, first.put_void()), S_OK);
    ASSERT_EQ(device->Activate(IID_IAudioClient, CLSCTX_ALL, nullptr, second.put_void()), S_OK);
    EXPECT_NE(first.get(), second.get());
  }
}

TEST_P(StreamContractTest, EndpointCallsRejectNullOutputPointers) {
  Ref<IMMDeviceEnumerator> enumerator;
  ASSERT_EQ(harness_->CreateEnumerator(enumerator.put()), S_OK);
  Ref<IMMDevice> device = Endpoint(eRender);
  ASSERT_TRUE(device);
  Ref<IMMDeviceCollection> devices;
  ASSERT_EQ(enumerator->EnumAudioEndpoints(eRender, DEVICE_STATE_ACTIVE, devices.put()), S_OK);
  struct Case {
    const char* name;
    std::function<HRESULT()> call;
  };
  // The lambdas hold references to the locals above, so the table must not outlive them. Each call
  // breaks one rule only: Item may ask for index 0 because the render endpoint was found just
  // before, so E_POINTER can only stem from the null.
  const Case cases[] = {
      {"EnumAudioEndpoints",
       [&] { return enumerator->EnumAudioEndpoints(eRender, DEVICE_STATE_ACTIVE, nullptr); }},
      {"GetDefaultAudioEndpoint",
       [&] { return enumerator->GetDefaultAudioEndpoint(eRender, eConsole, nullptr); }},
      {"GetCount", [&] { return devices->GetCount(nullptr); }},
      {"Item", [&] { return devices->Item(0, nullptr); }},
      {"Activate",
       [&] { return device->Activate(IID_IAudioClient, CLSCTX_ALL, nullptr, nullptr); }},
      {"OpenPropertyStore", [&] { return device->OpenPropertyStore(STGM_READ, nullptr); }},
      {"GetId", [&] { return device->GetId(nullptr); }},
      {"GetState", [&] { return device->GetState(nullptr); }},
  };
  for (const Case& c : cases) EXPECT_EQ(c.call(), E_POINTER) << c.name;
}

// Every endpoint the harness offers reports the mix format it was made with,
// and on a render endpoint a stream in that format plays into every channel
// of its loopback.
TEST_P(StreamContractTest, EveryEndpointReportsItsOwnMixFormatAndStreamsInIt) {
  const std::vector<EndpointFormat>& formats = GetParam().formats;
  for (EDataFlow flow : {eCapture, eRender}) {
    const std::wstring named =
        flow == eCapture ? harness_->CaptureEndpointName() : harness_->RenderEndpointName();
    // Guards the loop below against passing without testing anything: with an empty table, or one
    // that lacks the harness's own endpoints, that loop would report no failure.
    EXPECT_TRUE(std::any_of(formats.begin(), formats.end(), [&](const EndpointFormat& f) {
      return f.flow == flow && f.name == named;
    })) << "the table does not say what the harness's own endpoints report";
  }
  for (const EndpointFormat& want : formats) {
    SCOPED_TRACE(::testing::Message()
                 << (want.flow == eCapture ? "capture endpoint " : "render endpoint ")
                 << std::string(want.name.begin(), want.name.end()));
    Ref<IMMDevice> device = EndpointNamed(want.flow, want.name);
    ASSERT_TRUE(device) << "not listed";
    Stream probe;
    ASSERT_EQ(Activate(device.get(), &probe), S_OK);
    const WAVEFORMATEX& f = *probe.format;
    const bool isFloat = want.coding == SampleCoding::kFloat32;
    // The table knows two codings, so whatever is not 32-bit float is expected to be 16-bit
    // integer.
    const WORD bits = isFloat ? 32 : 16;
    if (want.extensible) {
      ASSERT_EQ(f.wFormatTag, WAVE_FORMAT_EXTENSIBLE);
      // cbSize counts the bytes that follow WAVEFORMATEX, here at least 40 - 18 = 22. It must be
      // checked before the memcpy below, which reads all 40 bytes of the extensible form.
      ASSERT_GE(f.cbSize, sizeof(WAVEFORMATEXTENSIBLE) - sizeof(WAVEFORMATEX));
      WAVEFORMATEXTENSIBLE ext;
      std::memcpy(&ext, probe.format, sizeof(ext));
      EXPECT_TRUE(IsEqualGUID(
          ext.SubFormat, isFloat ? KSDATAFORMAT_SUBTYPE_IEEE_FLOAT : KSDATAFORMAT_SUBTYPE_PCM));
    } else {
      EXPECT_EQ(f.wFormatTag, isFloat ? WAVE_FORMAT_IEEE_FLOAT : WAVE_FORMAT_PCM);
    }
    EXPECT_EQ(f.wBitsPerSample, bits);
    EXPECT_EQ(f.nSamplesPerSec, want.rateHz);
    EXPECT_EQ(f.nChannels, want.channels);
    // For 2 channels of 16 bits this is 2 * 16 / 8 = 4 bytes a frame, and at 48000 Hz the next
    // line then expects 192000 bytes a second.
    EXPECT_EQ(f.nBlockAlign, want.channels * bits / 8);
    EXPECT_EQ(f.nAvgBytesPerSec, want.rateHz * f.nBlockAlign);
    // Only a render endpoint can be opened for loopback, so a capture endpoint is done once its
    // format is checked.
    if (want.flow != eRender) continue;

    Stream loopback;
    ASSERT_EQ(
        Open(device.get(), eRender, AUDCLNT_STREAMFLAGS_LOOPBACK, kCaptureBufferHns, &loopback),
        S_OK);
    Stream player;
    ASSERT_EQ(Open(device.get(), eRender, 0, kRenderBufferHns, &player), S_OK);
    // The loopback is started before the player, so it is already listening when the first frames
    // are played.
    ASSERT_EQ(loopback.client->Start(), S_OK);
    ASSERT_EQ(player.client->Start(), S_OK);
    constexpr float kAmplitude = 0.5f;
    std::vector<float> peaks;
    // A tenth of the rate is the number of frames in 100 ms, 4800 at 48000 Hz. This is an EXPECT,
    // so a silent endpoint does not keep the rest of the table from being checked.
    EXPECT_TRUE(PlayAndListen(player, loopback, kAmplitude, want.rateHz / 10, &peaks))
        << "the loopback did not hear the sine in every channel";
    for (std::size_t ch = 0; ch < peaks.size(); ++ch) {
      // Half the amplitude, 0.25, is enough here: the point is that no channel is silent.
      // LoopbackCapturesWhatTheRenderEndpointPlaysInEveryChannel checks the exact strength. If
      // peaks is empty this loop checks nothing, and the result of PlayAndListen has to carry the
      // failure.
      EXPECT_GT(peaks[ch], kAmplitude / 2) << "channel " << ch;
    }
  }
}

// --- Initialisation ----------------------------------------------------------

TEST_P(StreamContractTest, CallsBeforeInitializeFailWithNotInitialized) {
  for (EDataFlow flow : {eCapture, eRender}) {
    SCOPED_TRACE(flow == eCapture ? "capture endpoint" : "render endpoint");
    Stream s;
    // The device reference returned by Endpoint is a temporary that ends with this statement. The
    // test keeps none of its own, so the client has to go on working without it.
    ASSERT_EQ(Activate(Endpoint(flow).get(), &s), S_OK);
    for (const ClientCall& c : CallsNeedingAStream()) {
      EXPECT_EQ(c.call(s.client.get()), AUDCLNT_E_NOT_INITIALIZED) << c.name;
    }
    // GetStreamLatency is checked apart because it is not in the shared table, whose entries must
    // also fail once the device is removed.
    REFERENCE_TIME latency = 0;
    EXPECT_EQ(s.client->GetStreamLatency(&latency), AUDCLNT_E_NOT_INITIALIZED);
    // What a fresh client does answer.
    REFERENCE_TIME defaultPeriod = 0;
    REFERENCE_TIME minimumPeriod = 0;
    EXPECT_EQ(s.client->GetDevicePeriod(&defaultPeriod, &minimumPeriod), S_OK);
    EXPECT_GT(defaultPeriod, 0);
    EXPECT_LE(minimumPeriod, defaultPeriod);
    // The pointer for a closest match may be null here, as the format offered is the client's own.
    EXPECT_EQ(s.client->IsFormatSupported(AUDCLNT_SHAREMODE_SHARED, s.format, nullptr), S_OK);
    // Event-driven streams are not part of the contract, which is why the tests in this suite poll
    // with WaitUntil.
    EXPECT_EQ(s.client->SetEventHandle(nullptr), E_NOTIMPL);
  }
}

// Calls that break two rules at once show which one is checked first. GetBufferSize(nullptr) on a
// fresh client must give E_POINTER and not AUDCLNT_E_NOT_INITIALIZED, so the pointer check has to
// come first in each method.
TEST_P(StreamContractTest, NullOutputPointersComeBeforeEveryStateRule) {
  Stream fresh;
  ASSERT_EQ(Activate(Endpoint(eRender).get(), &fresh), S_OK);
  for (const ClientCall& c : CallsWithNullOutput()) {
    EXPECT_EQ(c.call(fresh.client.get()), E_POINTER) << "fresh client, " << c.name;
  }
  Stream render;
  ASSERT_EQ(Open(eRender, 0, kRenderBufferHns, &render), S_OK);
  for (const ClientCall& c : CallsWithNullOutput()) {
    // An initialised client rejects a second Initialize before it looks at
    // the format.
    const HRESULT expected =
        std::string(c.name).starts_with("Initialize") ? AUDCLNT_E_ALREADY_INITIALIZED : E_POINTER;
    EXPECT_EQ(c.call(render.client.get()), expected) << "initialised client, " << c.name;
  }
  // One frame fits into the empty queue, so the null pointer is the only reason to refuse.
  EXPECT_EQ(render.render->GetBuffer(1, nullptr), E_POINTER);

  Stream capture;
  ASSERT_EQ(Open(eCapture, 0, kCaptureBufferHns, &capture), S_OK);
  BYTE* data = nullptr;
  UINT32 frames = 0;
  DWORD flags = 0;
  // One required pointer is null at a time, while the position and clock pointers are optional and
  // stay null throughout. The stream never ran, so a backend that looked at its queue first would
  // answer AUDCLNT_S_BUFFER_EMPTY.
  EXPECT_EQ(capture.capture->GetBuffer(nullptr, &frames, &flags, nullptr, nullptr), E_POINTER);
  EXPECT_EQ(capture.capture->GetBuffer(&data, nullptr, &flags, nullptr, nullptr), E_POINTER);
  EXPECT_EQ(capture.capture->GetBuffer(&data, &frames, nullptr, nullptr, nullptr), E_POINTER);
  EXPECT_EQ(capture.capture->GetNextPacketSize(nullptr), E_POINTER);
}

// Each case takes one client through its whole life: a refused Initialize, a good one, then a
// second that must be refused. That way a refusal that leaves half-made state behind shows up in
// the later steps.
TEST_P(StreamContractTest, InitializeTakesTheMixFormatInSharedModeOnlyOnce) {
  struct Case {
    const char* name;
    EDataFlow flow;
    AUDCLNT_SHAREMODE mode;
    DWORD flags;
    REFERENCE_TIME bufferHns;
    std::function<void(WAVEFORMATEX*)> change;  // applied to a copy of the mix format
    // S_FALSE can serve as the marker because it is a success code and no case expects it as a
    // real result.
    HRESULT expected;                           // S_FALSE: any failure
  };
  const auto same = [](WAVEFORMATEX*) {};
  const Case cases[] = {
      {"loopback on a capture endpoint", eCapture, AUDCLNT_SHAREMODE_SHARED,
       AUDCLNT_STREAMFLAGS_LOOPBACK, 0, same, AUDCLNT_E_WRONG_ENDPOINT_TYPE},
      {"another rate", eRender, AUDCLNT_SHAREMODE_SHARED, 0, 0,
       [](WAVEFORMATEX* f) { f->nSamplesPerSec = f->nSamplesPerSec == 44100 ? 48000 : 44100; },
       AUDCLNT_E_UNSUPPORTED_FORMAT},
      {"another channel count", eCapture, AUDCLNT_SHAREMODE_SHARED, 0, 0,
       [](WAVEFORMATEX* f) {
         // The block size is worked out again so that it agrees with the new count: 2 channels of
         // 16 bits become 3 channels and 6 bytes a frame. The refusal is then due to the channel
         // count, not to a mismatch between the two fields.
         f->nChannels = static_cast<WORD>(f->nChannels + 1);
         f->nBlockAlign = static_cast<WORD>(f->nChannels * f->wBitsPerSample / 8);
       },
       AUDCLNT_E_UNSUPPORTED_FORMAT},
      {"negative duration", eRender, AUDCLNT_SHAREMODE_SHARED, 0, -1, same, E_INVALIDARG},
      {"exclusive mode", eRender, AUDCLNT_SHAREMODE_EXCLUSIVE, 0, 0, same, S_FALSE},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Stream s;
    ASSERT_EQ(Activate(Endpoint(c.flow).get(), &s), S_OK);
    // The format has a variable length: 18 bytes for a plain one, 18 + 22 = 40 for an extensible
    // one. Copying only the fixed part would cut off the tail that cbSize still announces.
    std::vector<BYTE> copy(sizeof(WAVEFORMATEX) + s.format->cbSize);
    std::memcpy(copy.data(), s.format, copy.size());
    auto* changed = reinterpret_cast<WAVEFORMATEX*>(copy.data());
    // Only the copy is changed. s.format must stay as the client reported it, since the good
    // Initialize below uses it.
    c.change(changed);
    const HRESULT hr = s.client->Initialize(c.mode, c.flags, c.bufferHns, 0, changed, nullptr);
    if (c.expected == S_FALSE) {
      EXPECT_TRUE(FAILED(hr)) << std::hex << hr;
    } else {
      EXPECT_EQ(hr, c.expected);
    }
    // A refused Initialize leaves the client fresh: the program tries again.
    UINT32 frames = 0;
    EXPECT_EQ(s.client->GetBufferSize(&frames), AUDCLNT_E_NOT_INITIALIZED);
    ASSERT_EQ(s.client->Initialize(AUDCLNT_SHAREMODE_SHARED, 0, 0, 0, s.format, nullptr), S_OK);
    EXPECT_EQ(s.client->Initialize(AUDCLNT_SHAREMODE_SHARED, 0, 0, 0, s.format, nullptr),
              AUDCLNT_E_ALREADY_INITIALIZED);
    ASSERT_EQ(s.client->GetBufferSize(&frames), S_OK);
    // A duration of 0 leaves the size to the backend, so all that can be asked is that the buffer
    // is not empty.
    EXPECT_GT(frames, 0u);
  }
}

TEST_P(StreamContractTest, GetServiceGivesTheClientOfTheStreamsDirection) {
  struct Case {
    const char* name;
    EDataFlow flow;
    DWORD flags;
    // A pointer, so that the table can refer to the library's constants as well as to the local
    // below, which has to outlive the table.
    const IID* iid;
    HRESULT expected;
  };
  // A real interface, but not one that a stream serves, so it must be told apart from the right
  // interface on the wrong direction.
  const IID unknown = IID_IMMDevice;
  const Case cases[] = {
      {"capture client of a capture stream", eCapture, 0, &IID_IAudioCaptureClient, S_OK},
      {"render client of a capture stream", eCapture, 0, &IID_IAudioRenderClient,
       AUDCLNT_E_WRONG_ENDPOINT_TYPE},
      {"render client of a render stream", eRender, 0, &IID_IAudioRenderClient, S_OK},
      {"capture client of a render stream without loopback", eRender, 0, &IID_IAudioCaptureClient,
       AUDCLNT_E_WRONG_ENDPOINT_TYPE},
      {"capture client of a loopback stream", eRender, AUDCLNT_STREAMFLAGS_LOOPBACK,
       &IID_IAudioCaptureClient, S_OK},
      {"render client of a loopback stream", eRender, AUDCLNT_STREAMFLAGS_LOOPBACK,
       &IID_IAudioRenderClient, AUDCLNT_E_WRONG_ENDPOINT_TYPE},
      {"another interface", eRender, 0, &unknown, E_NOINTERFACE},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Stream s;
    ASSERT_EQ(Activate(Endpoint(c.flow).get(), &s), S_OK);
    // The flags decide the direction together with the endpoint: a render endpoint opened with the
    // loopback flag counts as a capture stream, and its render client is refused.
    ASSERT_EQ(s.client->Initialize(AUDCLNT_SHAREMODE_SHARED, c.flags, 0, 0, s.format, nullptr),
              S_OK);
    Ref<IUnknown> service;
    EXPECT_EQ(s.client->GetService(*c.iid, service.put_void()), c.expected);
    // A refused GetService must also leave the output pointer null.
    EXPECT_EQ(static_cast<bool>(service), c.expected == S_OK);
  }
}

// --- Start, Stop, Reset ------------------------------------------------------

TEST_P(StreamContractTest, StartStopAndResetFollowTheStreamState) {
  struct Kind {
    const char* name;
    EDataFlow flow;
    DWORD flags;
  };
  struct Step {
    const char* call;
    HRESULT expected;
  };
  // The steps run on one stream and each relies on the state the ones before it left, so inserting
  // or removing a step changes what the later ones should return. Stopping a stopped stream is no
  // error: S_FALSE is a success code.
  const Step steps[] = {
      {"Reset", S_OK},  // a stopped stream that never ran
      {"Stop", S_FALSE},
      {"Start", S_OK},
      {"Start", AUDCLNT_E_NOT_STOPPED},
      {"Reset", AUDCLNT_E_NOT_STOPPED},
      {"Stop", S_OK},
      {"Stop", S_FALSE},
      {"Reset", S_OK},
      {"Start", S_OK},  // a stopped stream runs again
      {"Stop", S_OK},
  };
  for (const Kind& k : {Kind{"capture", eCapture, 0}, Kind{"render", eRender, 0},
                        Kind{"loopback", eRender, AUDCLNT_STREAMFLAGS_LOOPBACK}}) {
    SCOPED_TRACE(k.name);
    Stream s;
    ASSERT_EQ(Open(k.flow, k.flags, 0, &s), S_OK);
    int index = 0;
    for (const Step& step : steps) {
      const std::string call = step.call;
      // Any name other than "Start" or "Stop" runs Reset, so a misspelt step would not be noticed
      // here.
      const HRESULT hr = call == "Start"  ? s.client->Start()
                         : call == "Stop" ? s.client->Stop()
                                          : s.client->Reset();
      EXPECT_EQ(hr, step.expected) << "step " << index << ": " << step.call;
      ++index;
    }
  }
}

// --- Capture buffers -----------------------------------------------------------

TEST_P(StreamContractTest, CapturePacketsAreHandedOutOneAtATimeAndReleasedWhole) {
  Stream s;
  ASSERT_EQ(Open(eCapture, 0, kCaptureBufferHns, &s), S_OK);
  const Coding coding = CodingOf(s.format);
  BYTE* data = nullptr;
  UINT32 frames = 0;
  DWORD flags = 0;
  // Nothing waits in a stream that never ran; nothing is handed out.
  EXPECT_EQ(s.capture->GetBuffer(&data, &frames, &flags, nullptr, nullptr), AUDCLNT_S_BUFFER_EMPTY);
  EXPECT_EQ(frames, 0u);
  // Even a count of 0 is refused when no packet is out. Further down, the same call succeeds
  // because it then returns a packet.
  EXPECT_EQ(s.capture->ReleaseBuffer(0), AUDCLNT_E_OUT_OF_ORDER);
  EXPECT_EQ(s.capture->ReleaseBuffer(1), AUDCLNT_E_OUT_OF_ORDER);

  ASSERT_EQ(s.client->Start(), S_OK);
  UINT32 next = 0;
  ASSERT_TRUE(WaitUntil([&] { return SUCCEEDED(s.capture->GetNextPacketSize(&next)) && next > 0; }))
      << "no captured packet arrived";
  ASSERT_EQ(s.capture->GetBuffer(&data, &frames, &flags, nullptr, nullptr), S_OK);
  ASSERT_NE(data, nullptr);
  // The size announced must still hold when the packet is taken, although capturing goes on in
  // between.
  EXPECT_EQ(frames, next);
  // The bytes are copied while the packet is held, since the memory belongs to the stream. 480
  // frames of 4 bytes give 1920 bytes, compared below with what comes the second time.
  const std::vector<BYTE> first(data, data + std::size_t{frames} * coding.blockAlign);

  BYTE* again = nullptr;
  UINT32 againFrames = 0;
  EXPECT_EQ(s.capture->GetBuffer(&again, &againFrames, &flags, nullptr, nullptr),
            AUDCLNT_E_OUT_OF_ORDER);
  EXPECT_EQ(again, nullptr);
  // Two rules are broken here, and the running stream is reported first. Once it is stopped, the
  // same call names the packet that is still out.
  EXPECT_EQ(s.client->Reset(), AUDCLNT_E_NOT_STOPPED);
  ASSERT_EQ(s.client->Stop(), S_OK);
  EXPECT_EQ(s.client->Reset(), AUDCLNT_E_BUFFER_OPERATION_PENDING);

  // A packet is released whole or not at all; a wrong count keeps it out.
  std::vector<UINT32> wrongCounts{frames + 1};
  // For a packet of a single frame, one less would be 0, which is a valid release and not a wrong
  // count.
  if (frames > 1) wrongCounts.push_back(frames - 1);
  for (UINT32 wrong : wrongCounts) {
    EXPECT_EQ(s.capture->ReleaseBuffer(wrong), AUDCLNT_E_INVALID_SIZE) << wrong << " frames";
  }
  EXPECT_EQ(s.client->Reset(), AUDCLNT_E_BUFFER_OPERATION_PENDING);
  // Released with 0, the same packet comes again.
  ASSERT_EQ(s.capture->ReleaseBuffer(0), S_OK);
  ASSERT_EQ(s.capture->GetNextPacketSize(&next), S_OK);
  EXPECT_EQ(next, frames);
  ASSERT_EQ(s.capture->GetBuffer(&again, &againFrames, &flags, nullptr, nullptr), S_OK);
  ASSERT_EQ(againFrames, frames);
  // The range takes its length from the first packet, which is within bounds because the ASSERT
  // above has shown both packets to be equally long.
  EXPECT_EQ(std::vector<BYTE>(again, again + first.size()), first);
  ASSERT_EQ(s.capture->ReleaseBuffer(frames), S_OK);
  // The full release ended the loan, so the count that was right a moment ago is now out of order,
  // and Reset is free to succeed.
  EXPECT_EQ(s.capture->ReleaseBuffer(frames), AUDCLNT_E_OUT_OF_ORDER);
  EXPECT_EQ(s.client->Reset(), S_OK);
}

TEST_P(StreamContractTest, CaptureDeliversConsecutivePacketsWithinItsBuffer) {
  Stream s;
  ASSERT_EQ(Open(eCapture, 0, kCaptureBufferHns, &s), S_OK);
  const UINT32 bufferFrames = s.BufferFrames();
  ASSERT_GT(bufferFrames, 0u);
  REFERENCE_TIME latency = 0;
  EXPECT_EQ(s.client->GetStreamLatency(&latency), S_OK);
  ASSERT_EQ(s.client->Start(), S_OK);
  // At 48000 Hz this is 9600 frames.
  const UINT32 wantedFrames = s.format->nSamplesPerSec / 5;  // 200 ms
  std::uint64_t got = 0;
  std::uint64_t packets = 0;
  std::uint64_t expectedPosition = 0;
  bool positioned = false;
  // The checks inside the lambda are EXPECTs because a failing ASSERT returns without a value,
  // which a lambda returning bool cannot do.
  ASSERT_TRUE(WaitUntil([&] {
    UINT32 padding = 0;
    EXPECT_EQ(s.client->GetCurrentPadding(&padding), S_OK);
    EXPECT_LE(padding, bufferFrames);
    UINT32 next = 0;
    // Each poll empties the queue completely, so packets do not pile up from one poll to the next.
    while (SUCCEEDED(s.capture->GetNextPacketSize(&next)) && next > 0) {
      BYTE* data = nullptr;
      UINT32 frames = 0;
      DWORD flags = 0;
      UINT64 position = 0;
      UINT64 qpc = 0;
      EXPECT_EQ(s.capture->GetBuffer(&data, &frames, &flags, &position, &qpc), S_OK);
      EXPECT_EQ(frames, next);
      EXPECT_LE(frames, bufferFrames);
      // Read in time, packets follow each other without a gap.
      if (positioned && (flags & AUDCLNT_BUFFERFLAGS_DATA_DISCONTINUITY) == 0) {
        EXPECT_EQ(position, expectedPosition) << "packet " << packets;
      }
      positioned = true;
      // Set after a flagged gap as well, so the comparison resumes from the new position.
      expectedPosition = position + frames;
      EXPECT_EQ(s.capture->ReleaseBuffer(frames), S_OK);
      got += frames;
      ++packets;
    }
    return got >= wantedFrames;
  })) << "captured "
      << got << " frames";
  // A single packet could hold all the wanted frames, and the positions would then never have been
  // compared.
  EXPECT_GT(packets, 1u);
  ASSERT_EQ(s.client->Stop(), S_OK);
  ASSERT_EQ(s.client->Reset(), S_OK);
}

// --- Render buffers ------------------------------------------------------------

TEST_P(StreamContractTest, RenderBuffersAreHandedOutOneAtATimeAndMustFit) {
  Stream s;
  ASSERT_EQ(Open(eRender, 0, kRenderBufferHns, &s), S_OK);
  const UINT32 bufferFrames = s.BufferFrames();
  // Keeps the sums below meaningful: a quarter is at least one frame and there is room left after
  // two. With 4800 frames, a quarter is 1200, the padding reaches 2400 and the room is 2400.
  ASSERT_GT(bufferFrames, 4u);
  EXPECT_EQ(s.Padding(), 0u);
  EXPECT_EQ(s.render->ReleaseBuffer(0, 0), AUDCLNT_E_OUT_OF_ORDER);

  BYTE* data = nullptr;
  EXPECT_EQ(s.render->GetBuffer(bufferFrames + 1, &data), AUDCLNT_E_BUFFER_TOO_LARGE);
  EXPECT_EQ(data, nullptr);
  // Nothing was handed out by the refusal.
  EXPECT_EQ(s.render->ReleaseBuffer(0, 0), AUDCLNT_E_OUT_OF_ORDER);

  const UINT32 quarter = bufferFrames / 4;
  ASSERT_EQ(s.render->GetBuffer(quarter, &data), S_OK);
  ASSERT_NE(data, nullptr);
  BYTE* second = nullptr;
  EXPECT_EQ(s.render->GetBuffer(1, &second), AUDCLNT_E_OUT_OF_ORDER);
  EXPECT_EQ(second, nullptr);
  EXPECT_EQ(s.client->Reset(), AUDCLNT_E_BUFFER_OPERATION_PENDING);
  // The refusal must leave the buffer handed out, or the correct release on the next line would
  // fail.
  EXPECT_EQ(s.render->ReleaseBuffer(quarter + 1, 0), AUDCLNT_E_INVALID_SIZE);
  // The test has written nothing into this buffer. The silent flag tells the stream to treat it as
  // silence whatever it holds.
  ASSERT_EQ(s.render->ReleaseBuffer(quarter, AUDCLNT_BUFFERFLAGS_SILENT), S_OK);
  EXPECT_EQ(s.render->ReleaseBuffer(quarter, 0), AUDCLNT_E_OUT_OF_ORDER);

  // A stopped stream plays nothing: what was released waits, all of it.
  EXPECT_EQ(s.Padding(), quarter);
  std::uint64_t phase = 0;
  ASSERT_EQ(WriteSine(s, quarter, 0.25f, &phase), S_OK);
  const UINT32 padding = s.Padding();
  EXPECT_EQ(padding, 2 * quarter);
  const UINT32 room = bufferFrames - padding;
  // The limit is the free room and not the buffer size: 2401 frames would fit into an empty buffer
  // of 4800, but not beside the 2400 already waiting.
  EXPECT_EQ(s.render->GetBuffer(room + 1, &data), AUDCLNT_E_BUFFER_TOO_LARGE);
  ASSERT_EQ(s.render->GetBuffer(room, &data), S_OK);
  // Fewer frames than asked for may be released; 0 writes nothing.
  ASSERT_EQ(s.render->ReleaseBuffer(0, 0), S_OK);
  EXPECT_EQ(s.Padding(), padding);

  ASSERT_EQ(s.client->Reset(), S_OK);
  EXPECT_EQ(s.Padding(), 0u);
  // Only after Reset has emptied the queue can the whole buffer be asked for at once. Filling it
  // then leaves no room even for one frame.
  ASSERT_EQ(s.render->GetBuffer(bufferFrames, &data), S_OK);
  ASSERT_EQ(s.render->ReleaseBuffer(bufferFrames, AUDCLNT_BUFFERFLAGS_SILENT), S_OK);
  EXPECT_EQ(s.Padding(), bufferFrames);
  EXPECT_EQ(s.render->GetBuffer(1, &data), AUDCLNT_E_BUFFER_TOO_LARGE);
}

TEST_P(StreamContractTest, RenderStreamPlaysWhatIsWrittenAndItsPaddingFalls) {
  Stream s;
  ASSERT_EQ(Open(eRender, 0, kRenderBufferHns, &s), S_OK);
  const UINT32 bufferFrames = s.BufferFrames();
  const UINT32 blockFrames = s.format->nSamplesPerSec / 100;
  // The queue is kept at 30 ms or more in blocks of 10 ms, 1440 and 480 frames at 48000 Hz. The
  // ASSERT below makes sure that one more block fits on top.
  const UINT32 keepFrames = 3 * blockFrames;
  ASSERT_LE(keepFrames + blockFrames, bufferFrames);
  ASSERT_EQ(s.client->Start(), S_OK);
  std::uint64_t phase = 0;
  std::uint64_t written = 0;
  const std::uint64_t wantedFrames = s.format->nSamplesPerSec / 4;  // 250 ms
  ASSERT_TRUE(WaitUntil([&] {
    UINT32 padding = 0;
    EXPECT_EQ(s.client->GetCurrentPadding(&padding), S_OK);
    EXPECT_LE(padding, bufferFrames);
    while (padding < keepFrames) {
      EXPECT_EQ(WriteSine(s, blockFrames, 0.25f, &phase), S_OK);
      written += blockFrames;
      // The padding is counted up here and not read again. Playback can only lower the real value
      // meanwhile, so the count errs on the high side and a block still fits: at most 1439 + 480
      // frames at 48000 Hz.
      padding += blockFrames;
    }
    return written >= wantedFrames;
  })) << "the stream took only "
      << written << " frames";
  // Without more writes the queue drains.
  const UINT32 before = s.Padding();
  // If the queue had already run dry, the wait below could not succeed, as no unsigned padding is
  // less than 0.
  EXPECT_GT(before, 0u);
  EXPECT_TRUE(WaitUntil([&] { return s.Padding() < before; })) << "the padding stays at " << before;
  ASSERT_EQ(s.client->Stop(), S_OK);
  ASSERT_EQ(s.client->Reset(), S_OK);
  EXPECT_EQ(s.Padding(), 0u);
}

// --- Loopback --------------------------------------------------------------

TEST_P(StreamContractTest, LoopbackCapturesWhatTheRenderEndpointPlaysInEveryChannel) {
  Stream loopback;
  ASSERT_EQ(Open(eRender, AUDCLNT_STREAMFLAGS_LOOPBACK, kCaptureBufferHns, &loopback), S_OK);
  Stream player;
  ASSERT_EQ(Open(eRender, 0, kRenderBufferHns, &player), S_OK);
  if (!CodingOf(loopback.format).Known()) {
    GTEST_SKIP() << "the suite reads only 32-bit float and 16-bit samples";
  }
  EXPECT_EQ(loopback.format->nSamplesPerSec, player.format->nSamplesPerSec);
  EXPECT_EQ(loopback.format->nChannels, player.format->nChannels);
  ASSERT_EQ(loopback.client->Start(), S_OK);
  ASSERT_EQ(player.client->Start(), S_OK);
  constexpr float kAmplitude = 0.5f;
  std::vector<float> peaks;
  // An ASSERT, because the peaks say nothing about the strength if the sine was not heard.
  ASSERT_TRUE(
      PlayAndListen(player, loopback, kAmplitude, loopback.format->nSamplesPerSec / 10, &peaks))
      << "the loopback did not hear the sine in every channel";
  // Each channel carries the sine at the strength it was written with.
  for (std::size_t ch = 0; ch < peaks.size(); ++ch) {
    // With an amplitude of 0.5 this accepts 0.48 to 0.52, so a backend that scales or mixes down
    // the channels fails even though each one is audible.
    EXPECT_NEAR(peaks[ch], kAmplitude, 0.02) << "channel " << ch;
  }
}

// --- Removed devices ---------------------------------------------------------

TEST_P(StreamContractTest, RemovedEndpointInvalidatesItsStreamsForGood) {
  // The device objects are fetched before the removal, because afterwards Endpoint no longer finds
  // them and their state could not be asked.
  Ref<IMMDevice> micDevice = Endpoint(eCapture);
  Ref<IMMDevice> speakerDevice = Endpoint(eRender);
  ASSERT_TRUE(micDevice && speakerDevice);
  Stream capture;
  ASSERT_EQ(Open(eCapture, 0, kCaptureBufferHns, &capture), S_OK);
  Stream render;
  ASSERT_EQ(Open(eRender, 0, kRenderBufferHns, &render), S_OK);
  Stream idle;  // initialised, never started
  ASSERT_EQ(Open(eRender, 0, kRenderBufferHns, &idle), S_OK);
  Stream fresh;  // activated, never initialised
  ASSERT_EQ(Activate(speakerDevice.get(), &fresh), S_OK);
  ASSERT_EQ(capture.client->Start(), S_OK);
  ASSERT_EQ(render.client->Start(), S_OK);

  // The removal comes only after all four clients exist, each in a different situation: capturing,
  // playing, initialised but idle, and not initialised.
  if (!harness_->RemoveEndpoint(eCapture) || !harness_->RemoveEndpoint(eRender)) {
    GTEST_SKIP() << "this backend cannot remove endpoints";
  }
  // A stream may learn of the removal with a delay, so the test waits until all three report it in
  // the same pass. GetCurrentPadding suits the polling because it needs the device and changes
  // nothing.
  ASSERT_TRUE(WaitUntil([&] {
    UINT32 n = 0;
    return capture.client->GetCurrentPadding(&n) == AUDCLNT_E_DEVICE_INVALIDATED &&
           render.client->GetCurrentPadding(&n) == AUDCLNT_E_DEVICE_INVALIDATED &&
           idle.client->GetCurrentPadding(&n) == AUDCLNT_E_DEVICE_INVALIDATED;
  })) << "the streams did not learn of the removal";

  for (Stream* s : {&capture, &render, &idle}) {
    SCOPED_TRACE(s == &capture ? "capture" : (s == &render ? "render" : "idle render"));
    for (const ClientCall& c : CallsNeedingAStream()) {
      EXPECT_EQ(c.call(s->client.get()), AUDCLNT_E_DEVICE_INVALIDATED) << c.name;
    }
    WAVEFORMATEX* format = nullptr;
    EXPECT_EQ(s->client->GetMixFormat(&format), AUDCLNT_E_DEVICE_INVALIDATED);
    EXPECT_EQ(format, nullptr);
    // Freeing null does nothing; this matters only when the check above has failed and a format
    // was handed out after all.
    CoTaskMemFree(format);
    // Initialisation is checked before the device.
    EXPECT_EQ(s->client->Initialize(AUDCLNT_SHAREMODE_SHARED, 0, 0, 0, s->format, nullptr),
              AUDCLNT_E_ALREADY_INITIALIZED);
  }
  BYTE* data = nullptr;
  UINT32 frames = 0;
  DWORD flags = 0;
  UINT32 next = 0;
  EXPECT_EQ(capture.capture->GetNextPacketSize(&next), AUDCLNT_E_DEVICE_INVALIDATED);
  EXPECT_EQ(capture.capture->GetBuffer(&data, &frames, &flags, nullptr, nullptr),
            AUDCLNT_E_DEVICE_INVALIDATED);
  // Nothing is handed out, so with the device present this would be AUDCLNT_E_OUT_OF_ORDER. The
  // lost device must be reported before the order of calls is judged.
  EXPECT_EQ(capture.capture->ReleaseBuffer(0), AUDCLNT_E_DEVICE_INVALIDATED);
  EXPECT_EQ(render.render->GetBuffer(1, &data), AUDCLNT_E_DEVICE_INVALIDATED);
  EXPECT_EQ(data, nullptr);
  EXPECT_EQ(render.render->ReleaseBuffer(0, 0), AUDCLNT_E_DEVICE_INVALIDATED);

  // A client that was never initialised is told that first; its Initialize
  // then finds the device gone.
  UINT32 bufferFrames = 0;
  EXPECT_EQ(fresh.client->GetBufferSize(&bufferFrames), AUDCLNT_E_NOT_INITIALIZED);
  EXPECT_EQ(fresh.client->Initialize(AUDCLNT_SHAREMODE_SHARED, 0, 0, 0, fresh.format, nullptr),
            AUDCLNT_E_DEVICE_INVALIDATED);

  // The endpoint objects say so, and the lists no longer hold them.
  const struct {
    IMMDevice* device;
    // These point to formats held by the streams above, read while the devices were present, since
    // GetMixFormat now fails.
    const WAVEFORMATEX* format;
  } removed[] = {{micDevice.get(), capture.format}, {speakerDevice.get(), fresh.format}};
  for (const auto& [device, format] : removed) {
    // Preset to the active state, so that a GetState which returns S_OK without writing a value
    // fails the check.
    DWORD state = DEVICE_STATE_ACTIVE;
    EXPECT_EQ(device->GetState(&state), S_OK);
    EXPECT_NE(state, DEVICE_STATE_ACTIVE);
    Stream again;
    HRESULT hr = device->Activate(IID_IAudioClient, CLSCTX_ALL, nullptr, again.client.put_void());
    // A backend may refuse at Activate or only at Initialize. Either will do, as long as the error
    // is the same.
    if (SUCCEEDED(hr)) {
      hr = again.client->Initialize(AUDCLNT_SHAREMODE_SHARED, 0, 0, 0, format, nullptr);
    }
    EXPECT_EQ(hr, AUDCLNT_E_DEVICE_INVALIDATED);
  }
  EXPECT_FALSE(Endpoint(eCapture));
  EXPECT_FALSE(Endpoint(eRender));
}

}  // namespace
}  // namespace contract
