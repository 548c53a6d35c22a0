// The simulated audio client and its capture and render clients.
#include <algorithm>
#include <cmath>
#include <cstring>

#include "platform/sim/sim_object_base.h"
#include "platform/sim/sim_state.h"
#include "platform/stream_units.h"

namespace platform::sim::detail {
namespace {

// Whole size of a format including its extension: an extensible format has cbSize 22, which with
// the 18 bytes of a packed WAVEFORMATEX makes 40. The caller's memory must really hold that many
// bytes.
std::size_t FormatSize(const WAVEFORMATEX* format) {
  WORD extra = 0;
  std::memcpy(&extra, reinterpret_cast<const BYTE*>(format) + offsetof(WAVEFORMATEX, cbSize),
              sizeof(extra));
  return sizeof(WAVEFORMATEX) + extra;
}

// Compares byte for byte, so a plain and an extensible description of the same audio do not match.
// The size test comes first and keeps memcmp within mix.
bool SameFormat(const std::vector<BYTE>& mix, const WAVEFORMATEX* format) {
  const std::size_t size = FormatSize(format);
  return size == mix.size() && std::memcmp(mix.data(), format, size) == 0;
}

// The copy belongs to whoever receives it, to be freed with CoTaskMemFree; null when the
// allocation fails.
WAVEFORMATEX* CopyFormat(const std::vector<BYTE>& mix) {
  void* copy = CoTaskMemAlloc(mix.size());
  if (copy != nullptr) std::memcpy(copy, mix.data(), mix.size());
  return static_cast<WAVEFORMATEX*>(copy);
}

MonoTime Now(State& state) {
  return state.clock->Now();
}

// The device status the call-order rules ask for once a stream is
// initialised. Caller holds the simulator's lock.
auto DeviceStatus(const ClientState& client) {
  // Returns a function rather than a status, so the rules can ask about the device after their own
  // initialisation check. It holds a reference, so it must not outlive client.
  return [&client] { return CheckValid(client); };
}

// Hands out the client's packets one at a time: GetBuffer shows the first of ready, ReleaseBuffer
// takes it off. The state is shared with the audio client that made this object and outlives that
// client's release.
class SimCaptureClient final : public SimInterfaceObject<IAudioCaptureClient> {
 public:
  SimCaptureClient(std::shared_ptr<State> state, std::shared_ptr<ClientState> client)
      : SimInterfaceObject(state, IID_IAudioCaptureClient), c_(std::move(client)) {}

  HRESULT STDMETHODCALLTYPE GetBuffer(BYTE** data, UINT32* frames, DWORD* flags,
                                      UINT64* devicePosition, UINT64* qpcPosition) override {
    if (data == nullptr || frames == nullptr || flags == nullptr) return E_POINTER;
    *data = nullptr;
    *frames = 0;
    *flags = 0;
    SimLock lock(*state_);
    EndpointState& ep = *c_->endpoint;
    // Faults are looked at before the call-order rules, so a failure set by a test shows whatever
    // state the stream is in.
    if (HRESULT hr = CheckFault(ep, SimCall::kCaptureGetBuffer); FAILED(hr)) return hr;
    if (HRESULT hr = c_->rules.CheckGetBuffer(DeviceStatus(*c_)); FAILED(hr)) return hr;
    const MonoTime now = Now(*state_);
    // Packets are cut only inside Advance; without it ready would be as the previous call left it.
    Advance(*state_, ep, now);
    // This is a success code, so callers have to test for it by name. The rules are not told of a
    // buffer, so no ReleaseBuffer is owed. During a stall the packets stay in ready.
    if (c_->ready.empty() || now < ep.stalledUntil) return AUDCLNT_S_BUFFER_EMPTY;
    // The packet stays in the list while the caller reads, since the pointer handed out leads
    // straight into its bytes.
    const Packet& packet = c_->ready.front();
    *data = const_cast<BYTE*>(packet.bytes.data());
    *frames = packet.frames;
    *flags = packet.flags;
    if (devicePosition != nullptr) *devicePosition = packet.devicePosition;
    if (qpcPosition != nullptr) *qpcPosition = packet.qpcHns;
    c_->rules.OnBufferHandedOut(packet.frames);
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE ReleaseBuffer(UINT32 frames) override {
    SimLock lock(*state_);
    EndpointState& ep = *c_->endpoint;
    if (HRESULT hr = CheckFault(ep, SimCall::kCaptureReleaseBuffer); FAILED(hr)) return hr;
    if (HRESULT hr = c_->rules.CheckReleaseBuffer(DeviceStatus(*c_), frames); FAILED(hr)) return hr;
    // Released with 0 frames, the packet stays first and comes again.
    c_->rules.OnBufferReleased();
    if (frames != 0) {
      // Takes off the caller's count although the whole packet goes, so readyFrames stays right
      // only because CheckReleaseBuffer must have refused a partial count.
      c_->readyFrames -= frames;
      // Kept in spare instead of being destroyed, which preserves its byte storage.
      c_->spare.push_back(std::move(c_->ready.front()));
      c_->ready.erase(c_->ready.begin());
    }
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE GetNextPacketSize(UINT32* frames) override {
    if (frames == nullptr) return E_POINTER;
    *frames = 0;
    SimLock lock(*state_);
    EndpointState& ep = *c_->endpoint;
    if (HRESULT hr = CheckFault(ep, SimCall::kGetNextPacketSize); FAILED(hr)) return hr;
    if (HRESULT hr = c_->rules.CheckUse(DeviceStatus(*c_)); FAILED(hr)) return hr;
    const MonoTime now = Now(*state_);
    Advance(*state_, ep, now);
    // Same condition as in GetBuffer, so at one clock time the two agree. A stall shows as 0
    // frames with S_OK, not as an error.
    if (!c_->ready.empty() && now >= ep.stalledUntil) *frames = c_->ready.front().frames;
    return S_OK;
  }

 private:
  std::shared_ptr<ClientState> c_;
};

// Frames pass from the caller through renderBuffer, are decoded to floats on release, and then go
// to the client's queue and, if enabled, the endpoint's recording.
class SimRenderClient final : public SimInterfaceObject<IAudioRenderClient> {
 public:
  SimRenderClient(std::shared_ptr<State> state, std::shared_ptr<ClientState> client)
      : SimInterfaceObject(state, IID_IAudioRenderClient), c_(std::move(client)) {}

  HRESULT STDMETHODCALLTYPE GetBuffer(UINT32 frames, BYTE** data) override {
    if (data == nullptr) return E_POINTER;
    *data = nullptr;
    SimLock lock(*state_);
    EndpointState& ep = *c_->endpoint;
    if (HRESULT hr = CheckFault(ep, SimCall::kRenderGetBuffer); FAILED(hr)) return hr;
    if (HRESULT hr = c_->rules.CheckGetBuffer(DeviceStatus(*c_)); FAILED(hr)) return hr;
    // Drains what has played by now before the queue is measured; otherwise room already freed
    // would be refused. With a 960-frame buffer and 700 still queued, 260 frames fit.
    Advance(*state_, ep, Now(*state_));
    const auto queued = static_cast<std::uint32_t>(c_->queue.Frames());
    if (HRESULT hr = StreamStateRules::CheckRenderRoom(frames, queued, c_->bufferFrames);
        FAILED(hr)) {
      return hr;
    }
    const std::size_t bytes = std::size_t{frames} * ep.coding.blockAlign;
    if (c_->renderBuffer.size() < bytes) c_->renderBuffer.resize(bytes);
    // What the caller does not write reads as a recognisable pattern, not as
    // silence, so that a frame left unwritten is seen in the recording.
    std::fill_n(c_->renderBuffer.begin(), bytes, BYTE{0x5A});
    *data = c_->renderBuffer.data();
    c_->rules.OnBufferHandedOut(frames);
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE ReleaseBuffer(UINT32 frames, DWORD flags) override {
    SimLock lock(*state_);
    EndpointState& ep = *c_->endpoint;
    if (HRESULT hr = CheckFault(ep, SimCall::kRenderReleaseBuffer); FAILED(hr)) return hr;
    // Also keeps DecodeFrames within the bytes GetBuffer provided, as frames comes from the
    // caller.
    if (HRESULT hr = c_->rules.CheckReleaseBuffer(DeviceStatus(*c_), frames); FAILED(hr)) return hr;
    c_->rules.OnBufferReleased();
    const MonoTime now = Now(*state_);
    // Must run before the push: the new frames may only play from now on, not fill time that has
    // already passed.
    Advance(*state_, ep, now);
    const std::size_t samples = std::size_t{frames} * ep.coding.channels;
    // A scratch buffer shared by the endpoint's clients under the lock; nothing in it needs to
    // survive this call.
    ep.decoded.resize(samples);
    const bool record = ep.config.record;
    // With this flag renderBuffer is not read, so the fill pattern does not reach the recording.
    // The zeros are still queued and take up playing time like sound.
    if ((flags & AUDCLNT_BUFFERFLAGS_SILENT) != 0) {
      std::fill(ep.decoded.begin(), ep.decoded.end(), 0.0f);
      if (record) ep.recorded.AppendZeros(samples);
    } else {
      DecodeFrames(ep.coding, c_->renderBuffer.data(), frames, ep.decoded.data());
      if (record) ep.recorded.Append(ep.decoded.data(), samples);
    }
    c_->queue.Push(ep.decoded.data(), frames);
    if (record) ep.releases.push_back(ReleaseRecord{now, c_->serial, frames, flags});
    return S_OK;
  }

 private:
  std::shared_ptr<ClientState> c_;
};

class SimAudioClient final : public SimInterfaceObject<IAudioClient> {
 public:
  // Takes the next serial number and steps the endpoint's counter without locking here, so the
  // creator must hold the simulator's lock.
  SimAudioClient(std::shared_ptr<State> state, EndpointState* ep)
      : SimInterfaceObject(state, IID_IAudioClient),
        c_(std::make_shared<ClientState>(state, ep, ep->nextClientSerial++)) {}

  // Checks run from fault to call order, arguments, format and device validity, then the refusals
  // a test asked for. Nothing in the client changes until all have passed, so a failed call can be
  // repeated.
  HRESULT STDMETHODCALLTYPE Initialize(AUDCLNT_SHAREMODE shareMode, DWORD streamFlags,
                                       REFERENCE_TIME bufferDuration, REFERENCE_TIME,
                                       const WAVEFORMATEX* format, LPCGUID) override {
    // A failure a test asked for comes first, after its wait when it hangs;
    // the wait runs without the lock.
    MonoDuration hang{};
    HRESULT fault = S_OK;
    {
      SimLock lock(*state_);
      fault = CheckFault(*c_->endpoint, SimCall::kInitialize, &hang);
    }
    if (hang > MonoDuration::zero()) {
      // A wait that is cut short returns its own error in place of the fault's.
      if (HRESULT hr = HangLikeAServer(*state_->clock, hang); FAILED(hr)) return hr;
    }
    if (FAILED(fault)) return fault;
    SimLock lock(*state_);
    EndpointState& ep = *c_->endpoint;
    if (HRESULT hr = c_->rules.CheckInitialize(); FAILED(hr)) return hr;
    if (format == nullptr) return E_POINTER;
    if (shareMode != AUDCLNT_SHAREMODE_SHARED) return AUDCLNT_E_EXCLUSIVE_MODE_NOT_ALLOWED;
    if (bufferDuration < 0) return E_INVALIDARG;
    const bool loopback = (streamFlags & AUDCLNT_STREAMFLAGS_LOOPBACK) != 0;
    if (loopback && ep.flow != eRender) return AUDCLNT_E_WRONG_ENDPOINT_TYPE;
    if (!SameFormat(ep.mixFormat, format)) return AUDCLNT_E_UNSUPPORTED_FORMAT;
    if (HRESULT hr = CheckValid(*c_); FAILED(hr)) return hr;
    if (ep.refuseNonzeroDuration && bufferDuration != 0) return AUDCLNT_E_BUFFER_SIZE_ERROR;
    if (ep.refuseSecondClient) {
      for (const ClientState* other : ep.clients) {
        // Skips this client, those never initialised and those invalidated by an unplug, so only a
        // usable stream counts as occupying the device.
        if (other != c_.get() && other->kind != ClientKind::kNone && SUCCEEDED(CheckValid(*other)))
          return AUDCLNT_E_DEVICE_IN_USE;
      }
    }
    // Rounds up so the buffer is not shorter than asked: 30000 units (3 ms) at 44100 Hz are 132.3
    // frames and become 133. A 20 ms minimum then raises that to 882.
    const auto asked = static_cast<std::uint64_t>(
        std::ceil(static_cast<double>(bufferDuration) * ep.coding.rateHz / kHnsPerSecond));
    std::uint64_t frames = std::max<std::uint64_t>(asked, ep.minBufferFrames);
    // A capturing client must be able to hold its largest packet: with packets of up to 30 ms at
    // 44100 Hz, 882 frames grow to 1323.
    if (ep.flow == eCapture || loopback)
      frames = std::max<std::uint64_t>(frames, ep.maxPacketFrames);
    // A huge duration stops at the largest 32-bit count instead of wrapping round to a small
    // buffer.
    c_->bufferFrames = static_cast<std::uint32_t>(std::min<std::uint64_t>(frames, UINT32_MAX));
    c_->kind = ep.flow == eCapture ? ClientKind::kCapture
                                   : (loopback ? ClientKind::kLoopback : ClientKind::kRender);
    if (c_->kind != ClientKind::kRender) PrepareCapture(*c_);
    // Loopback follows the capture rules although its endpoint is a render one.
    c_->rules.OnInitialized(c_->kind == ClientKind::kRender ? StreamDirection::kRender
                                                            : StreamDirection::kCapture);
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE GetBufferSize(UINT32* frames) override {
    if (frames == nullptr) return E_POINTER;
    SimLock lock(*state_);
    if (HRESULT hr = Usable(SimCall::kGetBufferSize); FAILED(hr)) return hr;
    *frames = c_->bufferFrames;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE GetStreamLatency(REFERENCE_TIME* latency) override {
    if (latency == nullptr) return E_POINTER;
    SimLock lock(*state_);
    // Asks only for initialisation, without the device status, so this call keeps working after an
    // unplug.
    if (HRESULT hr = c_->rules.CheckInitialized(); FAILED(hr)) return hr;
    // The queue a render stream plays without running dry: a simulated
    // device takes frames as its clock runs, frame by frame, so a queue of
    // its shortest period never runs dry between two of the worker's passes.
    *latency = kMinimumPeriodHns;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE GetCurrentPadding(UINT32* frames) override {
    if (frames == nullptr) return E_POINTER;
    SimLock lock(*state_);
    if (HRESULT hr = Usable(SimCall::kGetCurrentPadding); FAILED(hr)) return hr;
    // For capture, the figure below covers packets already cut, and it counts them during a stall
    // too, when GetNextPacketSize says 0.
    Advance(*state_, *c_->endpoint, Now(*state_));
    *frames =
        static_cast<UINT32>(c_->kind == ClientKind::kRender ? c_->queue.Frames() : c_->readyFrames);
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE IsFormatSupported(AUDCLNT_SHAREMODE shareMode,
                                              const WAVEFORMATEX* format,
                                              WAVEFORMATEX** closest) override {
    if (format == nullptr) return E_POINTER;
    if (closest != nullptr) *closest = nullptr;
    SimLock lock(*state_);
    if (shareMode != AUDCLNT_SHAREMODE_SHARED) return AUDCLNT_E_UNSUPPORTED_FORMAT;
    if (SameFormat(c_->endpoint->mixFormat, format)) return S_OK;
    // With a place for a suggestion, a mismatch yields S_FALSE, which FAILED does not catch, and a
    // copy the caller must free.
    if (closest == nullptr) return AUDCLNT_E_UNSUPPORTED_FORMAT;
    *closest = CopyFormat(c_->endpoint->mixFormat);
    return S_FALSE;
  }
  HRESULT STDMETHODCALLTYPE GetMixFormat(WAVEFORMATEX** format) override {
    if (format == nullptr) return E_POINTER;
    *format = nullptr;
    SimLock lock(*state_);
    if (HRESULT hr = CheckFault(*c_->endpoint, SimCall::kGetMixFormat); FAILED(hr)) return hr;
    // Checks the device directly instead of through the rules, because the mix format must be
    // readable before Initialize.
    if (HRESULT hr = CheckValid(*c_); FAILED(hr)) return hr;
    *format = CopyFormat(c_->endpoint->mixFormat);
    return *format != nullptr ? S_OK : E_OUTOFMEMORY;
  }
  HRESULT STDMETHODCALLTYPE GetDevicePeriod(REFERENCE_TIME* defaultPeriod,
                                            REFERENCE_TIME* minimumPeriod) override {
    if (defaultPeriod != nullptr) *defaultPeriod = kDefaultPeriodHns;
    if (minimumPeriod != nullptr) *minimumPeriod = kMinimumPeriodHns;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE Start() override {
    SimLock lock(*state_);
    if (HRESULT hr = CheckFault(*c_->endpoint, SimCall::kStart); FAILED(hr)) return hr;
    if (HRESULT hr = c_->rules.CheckStart(DeviceStatus(*c_)); FAILED(hr)) return hr;
    // Everything up to now happened while this client was stopped.
    Advance(*state_, *c_->endpoint, Now(*state_));
    c_->rules.OnStarted();
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE Stop() override {
    SimLock lock(*state_);
    if (HRESULT hr = CheckFault(*c_->endpoint, SimCall::kStop); FAILED(hr)) return hr;
    // Tests against S_OK, not FAILED, so that a success code such as S_FALSE for a stream already
    // stopped also ends the call here.
    if (HRESULT hr = c_->rules.CheckStop(DeviceStatus(*c_)); hr != S_OK) return hr;
    // Runs while the client still counts as started, so the time up to now is still played or
    // captured.
    Advance(*state_, *c_->endpoint, Now(*state_));
    c_->rules.OnStopped();
    return S_OK;
  }
  // Drops everything queued, uncut or ready, but not the endpoint's recording: frames released and
  // then reset stay in it although they were not all played.
  HRESULT STDMETHODCALLTYPE Reset() override {
    SimLock lock(*state_);
    if (HRESULT hr = c_->rules.CheckReset(DeviceStatus(*c_)); FAILED(hr)) return hr;
    c_->queue.Clear();
    c_->pending.Clear();
    for (Packet& p : c_->ready) c_->spare.push_back(std::move(p));
    c_->ready.clear();
    c_->readyFrames = 0;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE SetEventHandle(HANDLE) override {
    // The program polls; event-driven streams are not simulated.
    return E_NOTIMPL;
  }
  // Each successful call makes a new object on the same ClientState, so two capture services of
  // one client take packets from the same list.
  HRESULT STDMETHODCALLTYPE GetService(REFIID riid, void** service) override {
    if (service == nullptr) return E_POINTER;
    *service = nullptr;
    SimLock lock(*state_);
    if (HRESULT hr = Usable(SimCall::kGetService); FAILED(hr)) return hr;
    // The kind set by Initialize decides, not the endpoint's flow: a loopback client sits on a
    // render endpoint yet gets only the capture service.
    const bool captures = c_->kind == ClientKind::kCapture || c_->kind == ClientKind::kLoopback;
    if (IsEqualGUID(riid, IID_IAudioCaptureClient)) {
      if (!captures) return AUDCLNT_E_WRONG_ENDPOINT_TYPE;
      *service = static_cast<IAudioCaptureClient*>(new SimCaptureClient(state_, c_));
      return S_OK;
    }
    if (IsEqualGUID(riid, IID_IAudioRenderClient)) {
      if (captures) return AUDCLNT_E_WRONG_ENDPOINT_TYPE;
      *service = static_cast<IAudioRenderClient*>(new SimRenderClient(state_, c_));
      return S_OK;
    }
    return E_NOINTERFACE;
  }

 private:
  // The fault a test asked for, then the call-order rules (initialisation,
  // then invalidation). Caller holds the simulator's lock.
  HRESULT Usable(SimCall call) {
    if (HRESULT hr = CheckFault(*c_->endpoint, call); FAILED(hr)) return hr;
    return c_->rules.CheckUse(DeviceStatus(*c_));
  }

  // Shared with the service objects, so packets, queue and call-order state last until the client
  // and its services are all gone.
  std::shared_ptr<ClientState> c_;
};

}  // namespace

IAudioClient* NewAudioClient(std::shared_ptr<State> state, EndpointState* ep) {
  return new SimAudioClient(std::move(state), ep);
}

}  // namespace platform::sim::detail
