// The simulated audio backend: virtual capture and render endpoints behind
// the Core Audio shapes (enumerator, collection, device, property store,
// audio client, capture and render clients), for tests and for offline
// evaluation. Endpoints run on their own clocks derived from a platform::Clock
// (normally a VirtualClock), deliver captured packets of varying size, drain
// what render clients queue, and can be made to fail in the ways real
// devices do.
//
// Setting up (test thread, before the worker runs):
//   VirtualClock clock;
//   ScopedCurrentClock use_clock(clock);
//   auto backend = std::make_shared<SimBackend>(clock);
//   ScopedAudioBackend use_backend(backend);  // CoCreateInstance now yields it
//   SimEndpoint mic = backend->AddCapture({.name = L"Microphone",
//       .format = {SampleType::kPcm16, 44100, 1}, .clockPpm = 50});
//   mic.SetSource(MakeSineSource(16000, 1, 440.0, 0.5f));
//   SimEndpoint speakers = backend->AddRender({.name = L"Speakers"});
//   speakers.SetSource(WavFileSource::Open("far.wav", &error));  // the "program"
//   SimEndpoint cable = backend->AddRender({.name = L"Virtual Cable"});
// Then run the worker on the virtual clock, and look at the results:
//   Recording out = cable.GetRecording();   // what the worker played
//
// How the devices behave:
// - Time: each endpoint's device clock starts when it is added and runs at
//   its nominal rate times (1 + clockPpm / 1e6) of the Clock's time. Every
//   call on an endpoint first brings it up to the Clock's Now(): capture
//   sources are read, packets are cut, render queues drain. Nothing happens
//   between calls, so results depend only on the clock's times and the calls
//   made, never on real time.
// - Capture endpoint: hears its source (silence without one) in real time:
//   the source starts at the moment SetSource is called and keeps running
//   whether or not a stream captures it (a worker that waits before it opens
//   its streams misses the beginning; to start the sound later, call
//   SetSource from an event scheduled on the virtual clock). Resampled with libsamplerate from
//   the source's rate to the device's true rate, so a clock N ppm fast yields
//   N ppm more frames per second of sound. Each started capture client cuts
//   the device frames into packets of pseudo-random size between
//   PacketTiming::minMs and maxMs (fixed seed: the same every run), coded
//   in the mix format. A client that is not read in time keeps its newest
//   buffer's worth of packets; the oldest are lost and the next packet
//   carries AUDCLNT_BUFFERFLAGS_DATA_DISCONTINUITY.
// - Render endpoint: each started render client's queue drains at the
//   device clock; GetCurrentPadding is what is left. An underrun plays
//   silence and later frames play from then on. Everything that render
//   clients release is recorded in release order (silent releases as zeros),
//   see GetRecording. The endpoint's source is the "program": what other
//   applications play there.
// - Loopback: a client initialised with AUDCLNT_STREAMFLAGS_LOOPBACK on a
//   render endpoint captures what the endpoint plays: the program source
//   plus every started render client's frames, summed. While the endpoint
//   plays nothing (no program source running and no render client started)
//   loopback delivers no packets at all; a packet whose frames are all zero
//   carries AUDCLNT_BUFFERFLAGS_SILENT.
// - Buffers: the frames asked for in Initialize (100 ns units), at least
//   minBufferMs and at least one largest packet; 0 asks for the minimum.
// - Initialize accepts exactly the mix format, shared mode only.
// - Unplugging (SetPresent(false)): the endpoint leaves the active lists,
//   GetState says DEVICE_STATE_UNPLUGGED, Activate fails, and every call on
//   a client made before fails with AUDCLNT_E_DEVICE_INVALIDATED, also after
//   the endpoint is back (a client never initialised says
//   AUDCLNT_E_NOT_INITIALIZED first, in the order audio_client.h gives the
//   checks). Endpoint objects (IMMDevice) obtained before work
//   again once it is back, as they do on the platform.
// - A hanging server (HangCall): a set-up call sleeps on the Clock before it
//   fails, without holding the simulator's lock, so that events scheduled
//   meanwhile run; a stop request of the calling thread cuts it short.
// - Reference counting is real: every object deletes itself at its last
//   Release; LiveObjects() counts those not yet released.
//
// Threads: SimBackend and SimEndpoint members and all simulated interfaces
// may be called from any thread; one lock inside serialises them. The
// intended use is a test thread that sets up endpoints while no worker
// runs, and then the worker thread (and events of the virtual clock, which
// run on it) using them. Calls may allocate; none blocks for long, except
// that sources reading files do file I/O.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/audio_backend.h"
#include "platform/clock.h"
#include "platform/core_audio.h"
#include "platform/sim/sample_source.h"
#include "platform/sim/sim_format.h"

namespace platform::sim {

namespace detail {
struct State;
struct EndpointState;
}  // namespace detail

// Calls on an endpoint's interfaces that a test can make fail (FailCall).
enum class SimCall {
  kCollectionItem,     // IMMDeviceCollection::Item for this endpoint
  kActivate,           // IMMDevice::Activate
  kOpenPropertyStore,  // IMMDevice::OpenPropertyStore
  kGetValue,           // IPropertyStore::GetValue
  kGetMixFormat,       // IAudioClient::...
  kInitialize,
  kGetService,
  kGetBufferSize,
  kGetCurrentPadding,
  kStart,
  kStop,
  kGetNextPacketSize,  // IAudioCaptureClient::...
  kCaptureGetBuffer,
  kCaptureReleaseBuffer,
  kRenderGetBuffer,  // IAudioRenderClient::...
  kRenderReleaseBuffer,
  kCount
};

// Sizes of captured packets, drawn uniformly between the two durations
// (rounded to frames, at least one frame) by a generator seeded with `seed`
// and the client's number on its endpoint.
struct PacketTiming {
  double minMs = 1.0;
  double maxMs = 12.0;
  std::uint64_t seed = 1;
};

// Resampler for sources whose rate differs from the device's true rate
// (libsamplerate's converters). kAuto takes linear interpolation when the
// rates differ by a clock offset only, where its error stays far below the
// signal for speech, and the fastest sinc converter for real rate changes
// (a speech file at a lower rate than the device's). Sinc conversion costs
// about a hundred times more per sample. A source at the device's exact
// rate on a clock without offset is not resampled at all.
enum class Resampler { kAuto, kSincBest, kSincMedium, kSincFastest, kZeroOrderHold, kLinear };

struct EndpointConfig {
  std::wstring name;            // friendly name; may be empty, may repeat
  bool nameReadable = true;     // false: the name property reads as VT_EMPTY
  FormatSpec format;            // the mix format
  std::vector<BYTE> rawFormat;  // when not empty, the mix format verbatim
                                // (for formats FormatSpec cannot describe)
  double clockPpm = 0.0;        // device clock offset: > 0 runs fast
  PacketTiming packets;
  double minBufferMs = 20.0;  // buffer granted for a duration of 0
  Resampler resampler = Resampler::kAuto;
  // Render endpoints: false plays what render clients release (loopback
  // still hears it) without keeping it, so GetRecording stays empty; for
  // long runs, whose recordings would grow without end.
  bool record = true;
};

// One ReleaseBuffer call on a render endpoint.
struct ReleaseRecord {
  MonoTime time;
  std::uint64_t client;  // the client's number on its endpoint, from 1
  std::uint32_t frames;
  DWORD flags;
};

// What render clients gave an endpoint: every released frame in release
// order, decoded from the mix format to floats, interleaved at the
// endpoint's channel count; silent releases as zeros.
struct Recording {
  std::uint32_t rateHz = 0;
  std::uint16_t channels = 0;
  std::vector<float> samples;
  std::vector<ReleaseRecord> releases;
  std::size_t Frames() const { return channels == 0 ? 0 : samples.size() / channels; }
};

// A handle on one simulated endpoint; cheap to copy. A default-constructed
// handle refers to nothing and must not be used. Thread: any (see above).
class SimEndpoint {
 public:
  static constexpr int kForever = -1;

  SimEndpoint() = default;
  bool Valid() const { return endpoint_ != nullptr; }

  std::wstring Name() const;
  void SetName(std::wstring name);
  // Unplugs (false) or plugs back in (true); see the header comment.
  void SetPresent(bool present);
  bool Present() const;

  // From now on the endpoint hears (capture) or plays as its program
  // (render) this source, replacing any earlier one; nullptr: silence (for
  // a render endpoint: no program). False, with a message in *error, when
  // the source's rate or channel count is unusable; the endpoint keeps its
  // earlier source then.
  bool SetSource(std::unique_ptr<SampleSource> source, std::string* error = nullptr);
  // When the current source started and when it ends (nullopt when endless
  // or none), in the Clock's time. For scheduling an event at its end.
  std::optional<MonoTime> SourceEndTime() const;
  // True once the endpoint has used up its current source.
  bool SourceEnded() const;
  // Called once when the endpoint notices its source is used up (at the
  // first call on the endpoint after that moment), on the thread that made
  // the call, after the simulator's lock is released; it may call the
  // simulator. Replaced by the next call; an empty function removes it.
  void SetSourceEndCallback(std::function<void()> callback);

  // Initialize with a non-zero buffer duration fails (the minimum is still
  // granted for a duration of 0).
  void RefuseNonZeroBufferDuration(bool refuse);
  // Initialize fails with AUDCLNT_E_DEVICE_IN_USE while another live client
  // of this endpoint is initialised.
  void RefuseSecondClient(bool refuse);
  // Calls of `call` on this endpoint's objects return `hr`: after `skip`
  // more calls have gone through normally, the next `times` calls fail
  // (kForever: all of them, until ClearFault).
  void FailCall(SimCall call, HRESULT hr, int times = kForever, int skip = 0);
  // Like FailCall, but each failing call first waits `wait` on the Clock,
  // the way a set-up call waits for a sound server that does not answer
  // until it gives up. A stop request of the calling thread
  // (platform/stop_request.h) ends the wait, and the call returns E_ABORT,
  // within platform::kStopPollInterval. Only kInitialize, the call that
  // connects a stream to the server on a real backend, waits; for other
  // calls this is FailCall.
  void HangCall(SimCall call, MonoDuration wait, HRESULT hr = AUDCLNT_E_SERVICE_NOT_RUNNING,
                int times = kForever, int skip = 0);
  void ClearFault(SimCall call);
  void ClearFaults();
  // How many times `call` was made on this endpoint's objects so far,
  // failed ones included.
  std::uint64_t CallCount(SimCall call) const;
  // The next `count` packets cut for any capture client of this endpoint
  // (microphone or loopback) carry `flags` as well (AUDCLNT_BUFFERFLAGS_...).
  // Their data is still the real sound, so a reader that honours
  // AUDCLNT_BUFFERFLAGS_SILENT is seen doing so.
  void FlagPackets(DWORD flags, int count);
  // For `duration` from now, capture clients of this endpoint are handed no
  // packet, as when a sound server's capture thread is held up; the packets
  // cut meanwhile wait (within the client's buffer, as ever) and come all
  // at once after it.
  void StallCapture(MonoDuration duration);

  // What render clients released here so far; ClearRecording forgets it.
  Recording GetRecording() const;
  void ClearRecording();
  // Audio clients of this endpoint not yet released completely (a client
  // lives as long as it or one of its services has references).
  int LiveClients() const;

 private:
  friend class SimBackend;
  SimEndpoint(std::shared_ptr<detail::State> state, detail::EndpointState* endpoint)
      : state_(std::move(state)), endpoint_(endpoint) {}

  std::shared_ptr<detail::State> state_;
  detail::EndpointState* endpoint_ = nullptr;
};

// The backend: holds the endpoints and hands out enumerators. The clock must
// outlive every object of the backend (including interfaces still held).
class SimBackend final : public AudioBackend {
 public:
  explicit SimBackend(Clock& clock);
  ~SimBackend() override;

  // Adds an endpoint at the end of its flow's list. Its device clock starts
  // now. Allocates.
  SimEndpoint AddCapture(EndpointConfig config);
  SimEndpoint AddRender(EndpointConfig config);

  HRESULT CreateEnumerator(IMMDeviceEnumerator** enumerator) override;
  // CreateEnumerator (so CoCreateInstance) fails with hr; S_OK restores it.
  void FailCreateEnumerator(HRESULT hr);
  // EnumAudioEndpoints for `flow` fails with hr and gives no collection;
  // S_OK restores it.
  void FailEnumAudioEndpoints(EDataFlow flow, HRESULT hr);

  // Simulated interface objects not yet released.
  int LiveObjects() const;

  // From now on (true) adds up the time the simulated devices spend in
  // their calls, wherever made, so that a benchmark can take it out of the
  // caller's time. BusyTime is the total since measuring began and
  // BusyCalls the number of calls it covers; each includes about one
  // reading of the monotonic clock. Calls that took long enough to have
  // been interrupted by the scheduler are left out (BusyOutliers).
  void MeasureBusyTime(bool measure);
  std::chrono::nanoseconds BusyTime() const;
  std::uint64_t BusyCalls() const;
  std::uint64_t BusyOutliers() const;

 private:
  SimEndpoint Add(EDataFlow flow, EndpointConfig config);

  std::shared_ptr<detail::State> state_;
};

// Installs a backend as the one CoCreateInstance uses for the life of this
// object, and removes it afterwards.
class ScopedAudioBackend {
 public:
  explicit ScopedAudioBackend(std::shared_ptr<AudioBackend> backend) {
    SetAudioBackend(std::move(backend));
  }
  ~ScopedAudioBackend() { SetAudioBackend(nullptr); }
  ScopedAudioBackend(const ScopedAudioBackend&) = delete;
  ScopedAudioBackend& operator=(const ScopedAudioBackend&) = delete;
};

}  // namespace platform::sim
