/*
 * Finds endpoints on the installed backend, keeps private servers for reuse between tests, and
 * plays, records and measures sound through Core Audio interfaces. A fixture first gets a server,
 * started or reused, and then installs the backend that CoCreateInstance uses. A test opens a
 * stream on an endpoint, starts it, and then plays or captures. The shared servers live in one
 * list in the order they were started, and they are removed from its end because each restores the
 * environment it found.
 */
#include "live_util.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <numbers>

#include "audio/endpoint_list.h"

namespace livetest {

// A failed enumerator and an unknown name both give an empty Ref. The match is left out when the
// list is released, because its reference passes to the returned Ref.
Ref<IMMDevice> FindEndpoint(EDataFlow flow, const std::wstring& name) {
  Ref<IMMDeviceEnumerator> enumerator;
  if (FAILED(CoCreateInstance(CLSID_MMDeviceEnumerator, nullptr, CLSCTX_ALL,
                              IID_IMMDeviceEnumerator, enumerator.put_void())))
    return Ref<IMMDevice>();
  audio::EndpointList list = audio::ListEndpoints(enumerator.get(), flow);
  IMMDevice* match = audio::FindEndpointByName(list, name);
  audio::ReleaseEndpointsExcept(list, {match});
  return Ref<IMMDevice>(match);
}

Ref<IMMDevice> LiveFixture::EndpointFor(EDataFlow flow, const std::wstring& name) {
  return FindEndpoint(flow, name);
}

std::vector<LiveTarget> LiveTargets() {
  return {
      {"PulseAudio", ServerKind::kPulseAudio, platform::pulse::MakePulseBackend},
      // pipewire-pulse serves the same backend.
      {"PipeWirePulse", ServerKind::kPipeWire, platform::pulse::MakePulseBackend},
  };
}

std::string LiveTargetName(const testing::TestParamInfo<LiveTarget>& info) {
  return info.param.name;
}

// GoogleTest finds this overload by argument-dependent lookup and prints the target's name in its
// messages.
void PrintTo(const LiveTarget& target, std::ostream* out) {
  *out << target.name;
}

namespace {

struct SharedServerEntry {
  std::string rig;
  std::unique_ptr<PrivateServer> server;
  std::string devices;  // as listed when it was new
};

// Thread: the test thread only.
std::vector<SharedServerEntry>& SharedServers() {
  // Leaving the entries to static destruction would not guarantee that the last one goes first, so
  // suites empty the list through ReleaseSharedServers.
  static std::vector<SharedServerEntry> servers;
  return servers;
}

// Names are sorted, so only the set of devices counts and not their order. An empty string means
// that a listing failed; a successful result holds at least the newline between the two lists.
std::string ListDevices(const PrivateServer& server) {
  bool sinks = false;
  bool sources = false;
  std::string devices = server.Pactl("list short sinks | cut -f2 | sort", &sinks) + "\n" +
                        server.Pactl("list short sources | cut -f2 | sort", &sources);
  return sinks && sources ? devices : std::string();
}

}  // namespace

void ReleaseSharedServers() {
  // The last started goes first, so that each puts back the environment it
  // found.
  std::vector<SharedServerEntry>& servers = SharedServers();
  while (!servers.empty()) servers.pop_back();
}

// Reuses a server only when both rig text and kind are equal. The returned pointer survives growth
// of the list, since the entry holds the server by unique_ptr, but it dies when the entry is
// removed here or by ReleaseSharedServers. `error` is written on failure only and must not be
// null.
PrivateServer* SharedServer(const std::string& rig, ServerKind kind, std::string* error) {
  std::vector<SharedServerEntry>& servers = SharedServers();
  auto shared = std::find_if(servers.begin(), servers.end(), [&](const SharedServerEntry& s) {
    return s.rig == rig && s.server->Kind() == kind;
  });
  if (shared != servers.end()) {
    // Another server may have been activated since, so the environment is pointed back before the
    // devices are compared. An extra device counts as a change just as a missing one does.
    shared->server->Activate();
    if (shared->server->Running() && ListDevices(*shared->server) == shared->devices) {
      return shared->server.get();
    }
    // A server that an earlier test left broken; the ones started after it
    // go first, so that the environment comes back in order.
    const std::size_t broken = static_cast<std::size_t>(shared - servers.begin());
    while (servers.size() > broken) servers.pop_back();
  }
  // Reached when nothing matched or the changed server was dropped. With three servers and the
  // second one changed, the third goes first and then the second; the third is started anew when
  // it is next asked for.
  auto server = std::make_unique<PrivateServer>(rig, kind);
  if (!server->Running()) {
    *error = server->Error();
    return nullptr;
  }
  if (!server->WakeSinks(StandardSinks())) {
    *error = "the rig's sinks did not wake";
    return nullptr;
  }
  std::string devices = ListDevices(*server);
  // An empty baseline could match a later failed listing, so such a server is not kept.
  if (devices.empty()) {
    *error = "the new server does not list its devices";
    return nullptr;
  }
  servers.push_back({rig, std::move(server), std::move(devices)});
  return servers.back().server.get();
}

void SharedServerFixture::SetUp() {
  std::string error;
  // Fetched for each test, because the server of the previous test may have been replaced. A
  // failed assertion leaves SetUp before the backend is installed.
  server_ = SharedServer(rig_, GetParam().server, &error);
  ASSERT_NE(server_, nullptr) << error;
  platform::SetAudioBackend(GetParam().makeBackend());
}

// The goal counts samples already in `out`, and whole packets are appended, so the result may
// exceed `frames`. A timeout also returns S_OK, so callers must check the size themselves.
HRESULT CaptureFrames(IAudioCaptureClient* capture, std::uint16_t channels, std::size_t frames,
                      std::chrono::milliseconds timeout, std::vector<float>* out,
                      std::vector<std::uint32_t>* packetSizes) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    UINT32 next = 0;
    if (HRESULT hr = capture->GetNextPacketSize(&next); FAILED(hr)) return hr;
    while (next != 0) {
      BYTE* data = nullptr;
      UINT32 got = 0;
      DWORD flags = 0;
      if (HRESULT hr = capture->GetBuffer(&data, &got, &flags, nullptr, nullptr); FAILED(hr))
        return hr;
      const std::size_t start = out->size();
      // The resize fills the new part with zeros, so a packet flagged silent needs no copy and
      // still keeps its length. A packet of 480 stereo frames adds 960 floats.
      out->resize(start + std::size_t{got} * channels);
      if ((flags & AUDCLNT_BUFFERFLAGS_SILENT) == 0) {
        std::memcpy(out->data() + start, data, std::size_t{got} * channels * sizeof(float));
      }
      if (packetSizes != nullptr) packetSizes->push_back(got);
      if (HRESULT hr = capture->ReleaseBuffer(got); FAILED(hr)) return hr;
      if (HRESULT hr = capture->GetNextPacketSize(&next); FAILED(hr)) return hr;
    }
    // Tested only after the ready packets are drained, so zero frames with a zero timeout make
    // exactly one pass without sleeping.
    if (out->size() >= frames * channels || std::chrono::steady_clock::now() >= deadline) break;
    std::this_thread::sleep_for(2ms);
  }
  return S_OK;
}

double Rms(const std::vector<float>& samples, std::uint16_t channels, std::uint16_t channel,
           std::size_t fromFrame, std::size_t toFrame) {
  double sum = 0.0;
  std::size_t n = 0;
  // Frame 3 of channel 1 in stereo data is sample 3 * 2 + 1 = 7. A range past the end is cut
  // short, and an empty one gives 0. `channel` must be below `channels`, or samples of the next
  // frame are read.
  for (std::size_t i = fromFrame; i < toFrame && (i * channels + channel) < samples.size(); ++i) {
    const double v = samples[i * channels + channel];
    sum += v * v;
    ++n;
  }
  return n == 0 ? 0.0 : std::sqrt(sum / static_cast<double>(n));
}

HRESULT Open(IMMDevice* device, DWORD flags, REFERENCE_TIME bufferHns, Stream* s) {
  // Lets a caller pass the result of a failed endpoint search straight in and get an error status.
  if (device == nullptr) return E_POINTER;
  HRESULT hr = device->Activate(IID_IAudioClient, CLSCTX_ALL, nullptr, s->client.put_void());
  if (FAILED(hr)) return hr;
  if (FAILED(hr = s->client->GetMixFormat(&s->format))) return hr;
  if (FAILED(hr = s->client->Initialize(AUDCLNT_SHAREMODE_SHARED, flags, bufferHns, 0, s->format,
                                        nullptr)))
    return hr;
  // A render endpoint without the loopback flag plays; everything else records.
  if ((flags & AUDCLNT_STREAMFLAGS_LOOPBACK) == 0 &&
      SUCCEEDED(s->client->GetService(IID_IAudioRenderClient, s->render.put_void())))
    return S_OK;
  // Reached for loopback, and for a capture endpoint, where the render service is refused. The
  // stream is left unstarted.
  return s->client->GetService(IID_IAudioCaptureClient, s->capture.put_void());
}

namespace {

// Writes `frames` frames of a sine into a render stream, in one piece.
HRESULT WriteSine(Stream& s, UINT32 frames, double hz, float amplitude, std::uint64_t* phase) {
  BYTE* data = nullptr;
  if (HRESULT hr = s.render->GetBuffer(frames, &data); FAILED(hr)) return hr;
  auto* out = reinterpret_cast<float*>(data);
  const std::uint16_t channels = s.format->nChannels;
  // `phase` counts frames and lives with the caller, so successive pieces join without a jump. The
  // samples are written as floats, which requires a float mix format.
  for (UINT32 i = 0; i < frames; ++i, ++*phase) {
    const float v = amplitude * static_cast<float>(std::sin(2.0 * std::numbers::pi * hz *
                                                            static_cast<double>(*phase) /
                                                            s.format->nSamplesPerSec));
    for (std::uint16_t ch = 0; ch < channels; ++ch) out[i * channels + ch] = v;
  }
  return s.render->ReleaseBuffer(frames, 0);
}

// Keeps a render stream about `targetMs` full with a sine.
HRESULT TopUpSine(Stream& s, double hz, float amplitude, std::uint64_t* phase, UINT32 targetMs) {
  // At 48000 Hz and 30 ms the target is 1440 frames; with 480 still queued, 960 are written. The
  // target must fit the stream's buffer, or GetBuffer fails.
  const UINT32 target = s.format->nSamplesPerSec * targetMs / 1000;
  UINT32 queued = 0;
  if (HRESULT hr = s.client->GetCurrentPadding(&queued); FAILED(hr)) return hr;
  if (queued >= target) return S_OK;
  return WriteSine(s, target - queued, hz, amplitude, phase);
}

}  // namespace

// Both streams must already be started, and `got` must be set when `capture` is. The player is
// neither drained nor stopped at the end, so some of the sine may still be queued.
HRESULT PlaySine(Stream& player, std::chrono::milliseconds duration, double hz, float amplitude,
                 Stream* capture, std::vector<float>* got, std::vector<std::uint32_t>* sizes,
                 UINT32 targetMs) {
  std::uint64_t phase = 0;
  const auto end = std::chrono::steady_clock::now() + duration;
  while (std::chrono::steady_clock::now() < end) {
    if (HRESULT hr = TopUpSine(player, hz, amplitude, &phase, targetMs); FAILED(hr)) return hr;
    if (capture != nullptr) {
      // Takes only what is ready, so that recording does not hold up the next top-up.
      if (HRESULT hr =
              CaptureFrames(capture->capture.get(), capture->format->nChannels, 0, 0ms, got, sizes);
          FAILED(hr))
        return hr;
    }
    std::this_thread::sleep_for(2ms);
  }
  return S_OK;
}

}  // namespace livetest
