#include "platform/pulse/pulse_stream.h"

#include <pulse/error.h>

#include <algorithm>

#include "platform/stream_units.h"

namespace platform::pulse {
namespace {

constexpr std::uint64_t kUsecPerSecond = 1'000'000;
// Captured data comes in fragments of this length, so that the reader sees
// audio soon after the server has it.
constexpr std::uint32_t kCaptureFragmentMs = 10;
// The capture buffer when the caller asks for the smallest: a few
// fragments, so that one late read loses nothing.
constexpr std::uint32_t kMinimumCaptureBufferMs = 5 * kCaptureFragmentMs;
// The playback buffer asked for when the caller asks for the smallest, and
// the granularity at which the server asks for more.
constexpr std::uint32_t kMinimumRenderBufferMs = 20;
constexpr std::uint32_t kRenderRequestMs = 10;
// Playback starts (and restarts after running dry) once this much is queued.
constexpr std::uint32_t kRenderStartMs = 10;
// The queue a render stream plays without running dry, measured with
// quietlark-queue-floor (bench/queue_floor.sh) on the padding as it is
// read here: on PipeWire's PulseAudio server a queue kept lower was found
// empty and stalled for whole stretches, since playback restarts after
// running dry only once the start level is queued again. On PulseAudio
// itself lower queues played in short runs, and the single empty readings
// at higher levels were the machine's own hiccups; one level serves both.
constexpr REFERENCE_TIME kNormalQueueHns = kRenderStartMs * kHnsPerMs;
// Released silence is held back until it fills this share of the buffer
// (and at least one request): each write wakes the client's main loop and
// the server, and a caller that keeps a buffer half full of silence needs
// only that it never runs dry.
constexpr std::uint32_t kSilenceChunkBufferDivisor = 4;
constexpr std::uint32_t kDefaultAttr = static_cast<std::uint32_t>(-1);
// A padding read this recently, with nothing written since, still serves a
// room check: the queue only shrinks meanwhile, so the check errs on the
// safe side by at most this much playback.
constexpr std::uint64_t kPaddingReuseHns = kHnsPerMs / 2;

}  // namespace

PulseStream::PulseStream(std::shared_ptr<Connection> connection, DeviceInfo device)
    : StreamCore(static_cast<std::uint32_t>(device.channels * sizeof(float))),
      connection_(std::move(connection)),
      device_(std::move(device)) {}

PulseStream::~PulseStream() {
  if (stream_ == nullptr) return;
  Connection::Lock lock(*connection_);
  DisconnectLocked();
}

void PulseStream::DisconnectLocked() {
  if (stream_ == nullptr) return;
  pa_stream_set_state_callback(stream_, nullptr, nullptr);
  pa_stream_set_read_callback(stream_, nullptr, nullptr);
  pa_stream_set_underflow_callback(stream_, nullptr, nullptr);
  pa_stream_set_started_callback(stream_, nullptr, nullptr);
  pa_stream_disconnect(stream_);
  pa_stream_unref(stream_);
  stream_ = nullptr;
}

void PulseStream::OnState(pa_stream* stream, void* self) {
  auto* s = static_cast<PulseStream*>(self);
  const pa_stream_state_t state = pa_stream_get_state(stream);
  if (state == PA_STREAM_FAILED || state == PA_STREAM_TERMINATED) {
    int code = pa_context_errno(pa_stream_get_context(stream));
    if (code == PA_OK) code = PA_ERR_KILLED;
    s->failCode_.store(code, std::memory_order_release);
  }
  s->connection_->SignalLocked();
}

void PulseStream::OnRead(pa_stream* stream, std::size_t readableBytes, void* self) {
  auto* s = static_cast<PulseStream*>(self);
  // Every fragment the library holds is taken at once: each call into the
  // library costs a system call (its fork check), and the server sends
  // many small fragments while something plays. The library says how much
  // it holds, so no call is spent on finding it empty.
  while (readableBytes > 0) {
    const void* data = nullptr;
    std::size_t bytes = 0;
    if (pa_stream_peek(stream, &data, &bytes) < 0 || bytes == 0) return;
    s->queue_.Push(static_cast<const BYTE*>(data), bytes / s->FrameBytes(), 0);
    pa_stream_drop(stream);
    readableBytes -= std::min(readableBytes, bytes);
  }
}

void PulseStream::OnPlaybackChange(pa_stream* stream, void* /*self*/) {
  // The interpolated playback clock stands still from an underrun until the
  // next timing report, which by itself can be a second away; until then
  // the latency would grow with every write although nothing is queued.
  // Ask for a report now, so the padding is right again within a round trip.
  if (pa_operation* operation = pa_stream_update_timing_info(stream, nullptr, nullptr)) {
    pa_operation_unref(operation);
  }
}

HRESULT PulseStream::Invalidated() const {
  if (connection_->Dead()) return Fail(AUDCLNT_E_SERVICE_NOT_RUNNING, connection_->DeathCode());
  return Fail(AUDCLNT_E_DEVICE_INVALIDATED, failCode_.load(std::memory_order_acquire));
}

HRESULT PulseStream::Check() const {
  if (failCode_.load(std::memory_order_acquire) != 0 || connection_->Dead()) return Invalidated();
  return S_OK;
}

REFERENCE_TIME PulseStream::NormalQueueHns() const {
  return kNormalQueueHns;
}

HRESULT PulseStream::ConnectServer(REFERENCE_TIME bufferHns, std::uint32_t* bufferFrames) {
  const StreamKind kind = Kind();
  const std::uint32_t frameBytes = FrameBytes();
  const std::uint32_t rate = device_.rateHz;
  const pa_sample_spec spec{PA_SAMPLE_FLOAT32NE, rate, device_.channels};
  pa_channel_map map = device_.channelMap;
  if (!pa_channel_map_compatible(&map, &spec)) {
    pa_channel_map_init_extend(&map, device_.channels, PA_CHANNEL_MAP_DEFAULT);
  }
  const std::uint32_t askedFrames = FramesForHns(rate, bufferHns);

  pa_buffer_attr attr{};
  attr.maxlength = kDefaultAttr;
  attr.tlength = kDefaultAttr;
  attr.prebuf = kDefaultAttr;
  attr.minreq = kDefaultAttr;
  attr.fragsize = kDefaultAttr;
  // Streams never follow their device elsewhere: when it goes, they fail.
  auto flags = static_cast<pa_stream_flags_t>(PA_STREAM_START_CORKED | PA_STREAM_DONT_MOVE);
  if (kind == StreamKind::kRender) {
    const std::uint32_t frames =
        bufferHns == 0 ? FramesFor(rate, kMinimumRenderBufferMs) : askedFrames;
    attr.tlength = frames * frameBytes;
    attr.minreq = FramesFor(rate, kRenderRequestMs) * frameBytes;
    attr.prebuf = FramesFor(rate, kRenderStartMs) * frameBytes;
    // The whole buffer waits in the stream and the device takes it one
    // request at a time, the way the platform's render buffer works: the
    // sink is asked to run ahead by no more than one request, so the
    // padding (what is still queued) is what the stream holds and moves
    // smoothly. With the latency split of PA_STREAM_ADJUST_LATENCY an idle
    // sink would instead swallow a large share at once and leave the stream
    // running dry between its blocks.
    flags =
        static_cast<pa_stream_flags_t>(flags | PA_STREAM_EARLY_REQUESTS |
                                       PA_STREAM_INTERPOLATE_TIMING | PA_STREAM_AUTO_TIMING_UPDATE);
  } else {
    // Records deliver one fragment at a time as soon as it is complete.
    attr.fragsize = FramesFor(rate, kCaptureFragmentMs) * frameBytes;
    flags = static_cast<pa_stream_flags_t>(flags | PA_STREAM_ADJUST_LATENCY);
  }

  Connection::Lock lock(*connection_);
  if (!connection_->Alive()) return Fail(AUDCLNT_E_SERVICE_NOT_RUNNING, connection_->DeathCode());
  stream_ = pa_stream_new(connection_->context(), StreamName(kind), &spec, &map);
  if (stream_ == nullptr) return Fail(connection_->ContextErrorLocked());
  pa_stream_set_state_callback(stream_, &PulseStream::OnState, this);
  int result = 0;
  if (kind == StreamKind::kRender) {
    pa_stream_set_underflow_callback(stream_, &PulseStream::OnPlaybackChange, this);
    pa_stream_set_started_callback(stream_, &PulseStream::OnPlaybackChange, this);
    result =
        pa_stream_connect_playback(stream_, device_.name.c_str(), &attr, flags, nullptr, nullptr);
  } else {
    pa_stream_set_read_callback(stream_, &PulseStream::OnRead, this);
    const std::string& source = kind == StreamKind::kLoopback ? device_.monitorName : device_.name;
    result = pa_stream_connect_record(stream_, source.c_str(), &attr, flags);
  }
  if (result < 0) {
    const HRESULT hr = Fail(connection_->ContextErrorLocked());
    ForgetFailedConnectionLocked();
    return hr;
  }
  const WaitEnd end = connection_->WaitLocked(
      [this] {
        const pa_stream_state_t state = pa_stream_get_state(stream_);
        return state != PA_STREAM_CREATING && state != PA_STREAM_UNCONNECTED;
      },
      kServerReplyTimeout);
  if (end != WaitEnd::kDone) {
    ForgetFailedConnectionLocked();
    if (end == WaitEnd::kStopped) return Fail(E_ABORT, 0);
    return Fail(AUDCLNT_E_SERVICE_NOT_RUNNING, PA_ERR_TIMEOUT);
  }
  if (pa_stream_get_state(stream_) != PA_STREAM_READY) {
    const int code = failCode_.load(std::memory_order_acquire);
    const HRESULT hr =
        connection_->Dead() ? AUDCLNT_E_SERVICE_NOT_RUNNING : TranslatePulseError(code);
    ForgetFailedConnectionLocked();
    return Fail(hr, code);
  }

  if (kind == StreamKind::kRender) {
    const pa_buffer_attr* granted = pa_stream_get_buffer_attr(stream_);
    *bufferFrames = granted != nullptr ? granted->tlength / frameBytes : askedFrames;
    silence_.assign(std::size_t{*bufferFrames} * frameBytes, 0);
    silenceChunkFrames_ =
        std::max(FramesFor(rate, kRenderRequestMs), *bufferFrames / kSilenceChunkBufferDivisor);
  } else {
    *bufferFrames = std::max(askedFrames, FramesFor(rate, kMinimumCaptureBufferMs));
    queue_.Configure(*bufferFrames, frameBytes);
  }
  RecordSuccess();
  return S_OK;
}

void PulseStream::ForgetFailedConnectionLocked() {
  DisconnectLocked();
  // The callbacks are detached, so nothing sets the code any more.
  failCode_.store(0, std::memory_order_release);
}

HRESULT PulseStream::RunServer(bool run) {
  if (!run && !Captures()) {
    // What the device played so far; from now on only writes change the
    // padding (see RenderPadding).
    std::uint32_t queued = 0;
    if (HRESULT hr = Padding(&queued); FAILED(hr)) return hr;
    const std::uint64_t waiting =
        std::min<std::uint64_t>(queued - std::min(queued, pendingSilentFrames_), writtenFrames_);
    playedFrames_ = writtenFrames_ - waiting;
  }
  Connection::Lock lock(*connection_);
  // The order of requests on the connection is kept, so the reply is not
  // waited for.
  pa_operation* operation = pa_stream_cork(stream_, run ? 0 : 1, nullptr, nullptr);
  if (operation == nullptr) return Fail(connection_->ContextErrorLocked());
  pa_operation_unref(operation);
  if (run) lastPadding_.reset();
  return S_OK;
}

HRESULT PulseStream::ResetServer() {
  if (Captures()) {
    queue_.Clear();
    return S_OK;
  }
  Connection::Lock lock(*connection_);
  pa_operation* operation = pa_stream_flush(stream_, nullptr, nullptr);
  if (operation == nullptr) return Fail(connection_->ContextErrorLocked());
  pa_operation_unref(operation);
  writtenFrames_ = 0;
  playedFrames_ = 0;
  pendingSilentFrames_ = 0;
  lastPadding_.reset();
  return S_OK;
}

HRESULT PulseStream::CapturePadding(std::uint32_t* frames) {
  *frames = static_cast<std::uint32_t>(queue_.QueuedFrames() + RedeliveredFrames());
  return S_OK;
}

HRESULT PulseStream::RenderPadding(std::uint32_t* frames) {
  const std::uint32_t bufferFrames = BufferFrames();
  if (!Rules().Started()) {
    // A corked stream plays nothing, so what waits is known exactly; the
    // server's latency figures drift meanwhile and would make it move.
    const std::uint64_t queued = writtenFrames_ - playedFrames_ + pendingSilentFrames_;
    *frames = static_cast<std::uint32_t>(std::min<std::uint64_t>(queued, bufferFrames));
    return S_OK;
  }
  // The stream's whole latency: what is written and not yet played,
  // interpolated between the server's timing reports, so it moves smoothly.
  // The sink's own share of it stays in. The library knows that share only
  // as of the last report, and reports land anywhere in the sink's cycle:
  // taken away, it would move the padding by up to a whole sink block from
  // one report to the next, and a caller holding the queue at a level would
  // chase it.
  pa_usec_t latencyUsec = 0;
  int negative = 0;
  int result = 0;
  {
    Connection::Lock lock(*connection_);
    result = pa_stream_get_latency(stream_, &latencyUsec, &negative);
  }
  std::uint64_t queued = 0;
  if (result == 0) {
    queued = negative != 0 ? 0 : latencyUsec * device_.rateHz / kUsecPerSecond;
  } else {
    // No timing known yet (nothing played so far): all that was written.
    queued = writtenFrames_;
  }
  queued += pendingSilentFrames_;
  *frames = static_cast<std::uint32_t>(std::min<std::uint64_t>(queued, bufferFrames));
  lastPadding_ = PaddingReading{*frames, NowHns(), writtenFrames_, pendingSilentFrames_};
  return S_OK;
}

HRESULT PulseStream::RoomPadding(std::uint32_t* frames) {
  if (lastPadding_.has_value() && Rules().Started() &&
      writtenFrames_ == lastPadding_->writtenFrames &&
      pendingSilentFrames_ == lastPadding_->pendingSilentFrames &&
      NowHns() - lastPadding_->hns < kPaddingReuseHns) {
    *frames = lastPadding_->frames;
    return Usable();
  }
  return Padding(frames);
}

std::uint32_t PulseStream::NextPacketFrames() {
  return queue_.FrontFrames();
}

bool PulseStream::TakePacket(BYTE* data, std::uint32_t* frames, DWORD* flags) {
  return queue_.Pop(data, frames, flags);
}

HRESULT PulseStream::QueueForPlayback(const BYTE* data, std::uint32_t frames) {
  if (data == nullptr) {
    // Silence is sent in pieces of a quarter buffer: a caller that keeps a
    // buffer topped up with it releases a few frames on every pass, and
    // sending each of them would wake the client's main loop and the server
    // that often. What waits here counts as queued.
    pendingSilentFrames_ += frames;
    if (pendingSilentFrames_ < silenceChunkFrames_) return S_OK;
    Connection::Lock lock(*connection_);
    return WriteSilenceLocked();
  }
  Connection::Lock lock(*connection_);
  if (HRESULT hr = WriteSilenceLocked(); FAILED(hr)) return hr;
  // The library copies the data, so the staging buffer is free again.
  const std::size_t bytes = std::size_t{frames} * FrameBytes();
  if (pa_stream_write(stream_, data, bytes, nullptr, 0, PA_SEEK_RELATIVE) < 0) {
    return Fail(connection_->ContextErrorLocked());
  }
  writtenFrames_ += frames;
  return S_OK;
}

HRESULT PulseStream::WriteSilenceLocked() {
  if (pendingSilentFrames_ == 0) return S_OK;
  // Never more than the buffer: GetRenderBuffer counts what waits here.
  const std::size_t bytes = std::size_t{pendingSilentFrames_} * FrameBytes();
  if (pa_stream_write(stream_, silence_.data(), bytes, nullptr, 0, PA_SEEK_RELATIVE) < 0) {
    return Fail(connection_->ContextErrorLocked());
  }
  writtenFrames_ += pendingSilentFrames_;
  pendingSilentFrames_ = 0;
  return S_OK;
}

}  // namespace platform::pulse
