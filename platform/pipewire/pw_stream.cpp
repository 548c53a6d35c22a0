#include "platform/pipewire/pw_stream.h"

#include <spa/param/audio/format-utils.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>

#include "platform/pipewire/pw_format.h"
#include "platform/pipewire/virtual_microphone.h"
#include "platform/stream_units.h"

namespace platform::pipewire {
namespace {

constexpr std::uint64_t kNsPerSecond = 1'000'000'000;
// The graph period the streams ask for, and the size of the packets a
// capture client hands out: one block of the program's processing, so a
// packet is ready as soon as the graph has it.
constexpr std::uint32_t kGraphPeriodMs = 10;
constexpr std::uint32_t kCapturePacketMs = kGraphPeriodMs;
// The capture ring when the caller asks for the smallest: a few periods, so
// that one late read loses nothing.
constexpr std::uint32_t kMinimumCaptureBufferMs = 5 * kGraphPeriodMs;
// The playback ring when the caller asks for the smallest: two periods,
// one being played while the next is written.
constexpr std::uint32_t kMinimumRenderBufferMs = 2 * kGraphPeriodMs;
// The queue a render stream plays without running dry. Written as soon as
// it falls below a level (quietlark-queue-floor, bench/queue_floor.sh), a
// device node played cleanly from a little over half a block and the
// program's own microphone, with its shorter graph period, from less. The
// worker, though, writes when a captured block is complete, so its queue
// also follows the unevenness of the capture side; one graph period keeps
// a margin over a device node's floor. Into the program's own microphone
// the worker's queue runs at about that microphone's floor by itself (the
// writes and the reads follow one graph clock), so its floor is its normal
// level: held at a graph period, a queue lifted by a hiccup stayed that much
// longer, and so did the delay.
constexpr REFERENCE_TIME kNormalQueueHns = kGraphPeriodMs * kHnsPerMs;
constexpr REFERENCE_TIME kMicrophoneFloorMs = 4;
constexpr REFERENCE_TIME kMicrophoneNormalQueueHns = kMicrophoneFloorMs * kHnsPerMs;
// Room for a format parameter of any channel count.
constexpr std::size_t kFormatPodBytes = 1024;

}  // namespace

std::uint32_t GraphDelayFramesOf(pw_stream* stream, std::uint32_t rateHz,
                                 std::uint32_t frameBytes) {
  if (stream == nullptr) return 0;
  pw_time time{};
  if (pw_stream_get_time_n(stream, &time, sizeof(time)) < 0 || time.rate.denom == 0) return 0;
  const std::int64_t ticks = std::max<std::int64_t>(time.delay, 0);
  const std::uint64_t delayFrames =
      static_cast<std::uint64_t>(ticks) * time.rate.num * rateHz / time.rate.denom;
  const std::uint64_t frames = delayFrames + time.buffered + time.queued / frameBytes;
  return static_cast<std::uint32_t>(std::min<std::uint64_t>(frames, UINT32_MAX));
}

PwStream::PwStream(Endpoints endpoints, DeviceInfo device)
    : StreamCore(static_cast<std::uint32_t>(device.channels * sizeof(float))),
      endpoints_(std::move(endpoints)),
      device_(std::move(device)) {}

PwStream::~PwStream() {
  if (microphoneWriter_) {
    endpoints_.microphone->SetPlaying(false);
    endpoints_.microphone->DetachWriter();
  }
  if (stream_ == nullptr) return;
  Connection::Lock lock(*endpoints_.connection);
  DestroyLocked();
}

void PwStream::DestroyLocked() {
  if (watching_) endpoints_.connection->RemoveWatcherLocked(this);
  watching_ = false;
  if (stream_ == nullptr) return;
  spa_hook_remove(&listener_);
  pw_stream_destroy(stream_);
  stream_ = nullptr;
}

void PwStream::OnNodeRemoved() {
  failCode_.store(ENOENT, std::memory_order_release);
}

void PwStream::OnState(void* self, enum pw_stream_state old, enum pw_stream_state state,
                       const char* /*error*/) {
  auto* s = static_cast<PwStream*>(self);
  // An error, or a stream the daemon disconnected (its node was destroyed),
  // never comes back.
  if (state == PW_STREAM_STATE_ERROR ||
      (state == PW_STREAM_STATE_UNCONNECTED && old != PW_STREAM_STATE_UNCONNECTED)) {
    int expected = 0;
    s->failCode_.compare_exchange_strong(expected, EIO, std::memory_order_acq_rel);
  }
  s->endpoints_.connection->SignalLocked();
}

void PwStream::OnProcess(void* self) {
  auto* s = static_cast<PwStream*>(self);
  pw_buffer* buffer = pw_stream_dequeue_buffer(s->stream_);
  if (buffer == nullptr) return;
  spa_data& data = buffer->buffer->datas[0];
  if (data.data == nullptr || data.chunk == nullptr) {
    pw_stream_queue_buffer(s->stream_, buffer);
    return;
  }
  auto* bytes = static_cast<BYTE*>(data.data);
  const std::uint32_t frameBytes = s->FrameBytes();
  const bool running = s->running_.load(std::memory_order_acquire);
  if (s->Captures()) {
    const std::uint32_t offset = std::min(data.chunk->offset, data.maxsize);
    const std::uint32_t size = std::min(data.chunk->size, data.maxsize - offset);
    const std::size_t frames = size / frameBytes;
    if (running) s->FillMissedCycles(static_cast<std::uint32_t>(frames));
    if (running && s->ring_->Write(bytes + offset, frames) < frames) {
      s->overrun_.store(true, std::memory_order_release);
    }
  } else {
    const std::uint64_t maxFrames = data.maxsize / frameBytes;
    const std::uint64_t frames =
        buffer->requested != 0 ? std::min<std::uint64_t>(buffer->requested, maxFrames) : maxFrames;
    const std::size_t got = running ? s->ring_->Read(bytes, frames) : 0;
    std::memset(bytes + got * frameBytes, 0, (frames - got) * frameBytes);
    s->tookData_.store(got > 0, std::memory_order_release);
    data.chunk->offset = 0;
    data.chunk->stride = static_cast<std::int32_t>(frameBytes);
    data.chunk->size = static_cast<std::uint32_t>(frames * frameBytes);
  }
  pw_stream_queue_buffer(s->stream_, buffer);
}

void PwStream::FillMissedCycles(std::uint32_t frames) {
  if (resyncCycles_.exchange(false, std::memory_order_acq_rel)) cycleGap_.Resync();
  pw_time time{};
  if (pw_stream_get_time_n(stream_, &time, sizeof(time)) < 0) {
    cycleGap_.Resync();
    return;
  }
  const std::uint64_t missed =
      cycleGap_.MissedFrames(time.ticks, time.rate.num, time.rate.denom, frames, device_.rateHz);
  if (missed > 0 && ring_->Write(nullptr, missed) < missed) {
    overrun_.store(true, std::memory_order_release);
  }
}

HRESULT PwStream::Check() const {
  const Connection& connection = *endpoints_.connection;
  if (connection.Dead()) return Fail(AUDCLNT_E_SERVICE_NOT_RUNNING, connection.DeathCode());
  if (const int code = failCode_.load(std::memory_order_acquire); code != 0) {
    return Fail(AUDCLNT_E_DEVICE_INVALIDATED, code);
  }
  if (microphoneWriter_ && (!endpoints_.microphone->Present() ||
                            endpoints_.microphone->Generation() != microphoneGeneration_)) {
    return Fail(AUDCLNT_E_DEVICE_INVALIDATED, ENOENT);
  }
  return S_OK;
}

REFERENCE_TIME PwStream::NormalQueueHns() const {
  return microphoneWriter_ ? kMicrophoneNormalQueueHns : kNormalQueueHns;
}

HRESULT PwStream::AttachToMicrophone(std::uint32_t* bufferFrames) {
  VirtualMicrophone* microphone = endpoints_.microphone.get();
  if (microphone == nullptr || !microphone->Present()) {
    return Fail(AUDCLNT_E_DEVICE_INVALIDATED, ENOENT);
  }
  // The node has one ring and so one writer.
  if (!microphone->AttachWriter()) return Fail(AUDCLNT_E_DEVICE_IN_USE, EBUSY);
  microphoneWriter_ = true;
  microphoneGeneration_ = microphone->Generation();
  ring_ = &microphone->Ring();
  ring_->DiscardAsWriter();
  *bufferFrames = static_cast<std::uint32_t>(ring_->CapacityFrames());
  return S_OK;
}

HRESULT PwStream::ConnectServer(REFERENCE_TIME bufferHns, std::uint32_t* bufferFrames) {
  const StreamKind kind = Kind();
  const std::uint32_t rate = device_.rateHz;
  const std::uint32_t askedFrames = FramesForHns(rate, bufferHns);
  if (kind == StreamKind::kRender && device_.virtualMicrophone) {
    if (HRESULT hr = AttachToMicrophone(bufferFrames); FAILED(hr)) return hr;
  } else {
    if (kind == StreamKind::kRender) {
      *bufferFrames = std::max(askedFrames, FramesFor(rate, kMinimumRenderBufferMs));
    } else {
      *bufferFrames = std::max(askedFrames, FramesFor(rate, kMinimumCaptureBufferMs));
    }
    // Sized before the stream exists, so the data thread never sees it
    // change.
    ownRing_.Configure(*bufferFrames, FrameBytes());
    Connection& connection = *endpoints_.connection;
    Connection::Lock lock(connection);
    if (connection.Dead()) return Fail(connection.DeadErrorLocked());
    // A fresh view of the nodes, so that one removed a moment ago is known.
    const WaitEnd seen = connection.RoundTripLocked();
    if (seen == WaitEnd::kStopped) return Fail(E_ABORT, 0);
    if (seen != WaitEnd::kDone) {
      return Fail(connection.Dead() ? connection.DeadErrorLocked()
                                    : PwError{AUDCLNT_E_SERVICE_NOT_RUNNING, ETIMEDOUT});
    }
    const NodeInfo* node = connection.FindNodeLocked(device_.name);
    if (node == nullptr) return Fail(AUDCLNT_E_DEVICE_INVALIDATED, ENOENT);
    if (HRESULT hr = ConnectOwnStreamLocked(node->id); FAILED(hr)) {
      DestroyLocked();
      // The callbacks are detached, so nothing sets the code any more.
      failCode_.store(0, std::memory_order_release);
      return hr;
    }
  }
  if (kind != StreamKind::kRender) {
    packetFrames_ = std::max<std::uint32_t>(FramesFor(rate, kCapturePacketMs), 1);
  }
  RecordSuccess();
  return S_OK;
}

HRESULT PwStream::ConnectOwnStreamLocked(std::uint32_t nodeId) {
  Connection& connection = *endpoints_.connection;
  const StreamKind kind = Kind();
  const std::uint32_t rate = device_.rateHz;
  const std::string latency =
      std::to_string(FramesFor(rate, kGraphPeriodMs)) + "/" + std::to_string(rate);
  pw_properties* props =
      pw_properties_new(PW_KEY_MEDIA_TYPE, "Audio", PW_KEY_MEDIA_CATEGORY,
                        kind == StreamKind::kRender ? "Playback" : "Capture", PW_KEY_TARGET_OBJECT,
                        device_.name.c_str(), PW_KEY_NODE_LATENCY, latency.c_str(),
                        // Streams never follow their device elsewhere: when it goes, they fail.
                        PW_KEY_NODE_DONT_RECONNECT, "true", nullptr);
  if (props == nullptr) return Fail(E_OUTOFMEMORY, ENOMEM);
  // A loopback records what a sink plays; on the virtual microphone (a
  // source) it records the source itself.
  if (kind == StreamKind::kLoopback && !device_.virtualMicrophone) {
    pw_properties_set(props, PW_KEY_STREAM_CAPTURE_SINK, "true");
  }
  stream_ = pw_stream_new(connection.core(), StreamName(kind), props);
  if (stream_ == nullptr) return Fail(E_OUTOFMEMORY, errno);
  static const pw_stream_events kEvents = [] {
    pw_stream_events events{};
    events.version = PW_VERSION_STREAM_EVENTS;
    events.state_changed = &PwStream::OnState;
    events.process = &PwStream::OnProcess;
    return events;
  }();
  pw_stream_add_listener(stream_, &listener_, &kEvents, this);
  connection.AddWatcherLocked(nodeId, this);
  watching_ = true;

  alignas(8) BYTE podBytes[kFormatPodBytes];
  spa_pod_builder builder = SPA_POD_BUILDER_INIT(podBytes, sizeof(podBytes));
  const spa_pod* params[1] = {
      BuildFloatFormat(&builder, device_.rateHz, device_.channels, device_.positions)};
  if (params[0] == nullptr) return Fail(AUDCLNT_E_UNSUPPORTED_FORMAT, EINVAL);
  const auto flags = static_cast<pw_stream_flags>(
      PW_STREAM_FLAG_AUTOCONNECT | PW_STREAM_FLAG_MAP_BUFFERS | PW_STREAM_FLAG_RT_PROCESS);
  const spa_direction direction =
      kind == StreamKind::kRender ? PW_DIRECTION_OUTPUT : PW_DIRECTION_INPUT;
  if (const int res = pw_stream_connect(stream_, direction, PW_ID_ANY, flags, params, 1); res < 0) {
    return Fail(connection.Dead() ? AUDCLNT_E_SERVICE_NOT_RUNNING : AUDCLNT_E_DEVICE_INVALIDATED,
                -res);
  }
  const WaitEnd end = connection.WaitLocked(
      [this] {
        const pw_stream_state state = pw_stream_get_state(stream_, nullptr);
        return state == PW_STREAM_STATE_PAUSED || state == PW_STREAM_STATE_STREAMING ||
               state == PW_STREAM_STATE_ERROR || failCode_.load() != 0;
      },
      kServerReplyTimeout);
  if (end == WaitEnd::kStopped) return Fail(E_ABORT, 0);
  if (connection.Dead()) return Fail(connection.DeadErrorLocked());
  if (end != WaitEnd::kDone) return Fail(AUDCLNT_E_SERVICE_NOT_RUNNING, ETIMEDOUT);
  if (const int code = failCode_.load(std::memory_order_acquire); code != 0) {
    return Fail(AUDCLNT_E_DEVICE_INVALIDATED, code);
  }
  return S_OK;
}

HRESULT PwStream::RunServer(bool run) {
  if (run) resyncCycles_.store(true, std::memory_order_release);
  running_.store(run, std::memory_order_release);
  if (microphoneWriter_) endpoints_.microphone->SetPlaying(run);
  return S_OK;
}

HRESULT PwStream::ResetServer() {
  if (Captures()) {
    ring_->DiscardAsReader();
    resyncCycles_.store(true, std::memory_order_release);
    latchedFrames_ = 0;
    overrun_.store(false, std::memory_order_release);
  } else {
    ring_->DiscardAsWriter();
  }
  return S_OK;
}

std::uint32_t PwStream::RingFill() const {
  return static_cast<std::uint32_t>(ring_->Fill());
}

std::uint32_t PwStream::GraphDelayFrames() const {
  if (microphoneWriter_) return endpoints_.microphone->GraphDelayFrames();
  return GraphDelayFramesOf(stream_, device_.rateHz, FrameBytes());
}

HRESULT PwStream::CapturePadding(std::uint32_t* frames) {
  const std::uint64_t queued = std::uint64_t{RingFill()} + RedeliveredFrames();
  *frames = static_cast<std::uint32_t>(std::min<std::uint64_t>(queued, BufferFrames()));
  return S_OK;
}

HRESULT PwStream::RenderPadding(std::uint32_t* frames) {
  std::uint64_t queued = RingFill();
  if (Rules().Started() && tookData_.load(std::memory_order_acquire)) {
    // What the graph took from the ring and has not played yet: the
    // stream's own timing, updated every graph cycle. While the ring runs
    // dry the graph holds silence, which is no padding.
    queued += GraphDelayFrames();
  }
  *frames = static_cast<std::uint32_t>(std::min<std::uint64_t>(queued, BufferFrames()));
  return S_OK;
}

std::uint32_t PwStream::NextPacketFrames() {
  // The size is kept for the next GetBuffer, which hands out exactly this
  // packet even when more has arrived meanwhile.
  latchedFrames_ = std::min<std::uint32_t>(RingFill(), packetFrames_);
  return latchedFrames_;
}

bool PwStream::TakePacket(BYTE* data, std::uint32_t* frames, DWORD* flags) {
  const std::uint32_t want =
      latchedFrames_ != 0 ? latchedFrames_ : std::min<std::uint32_t>(RingFill(), packetFrames_);
  latchedFrames_ = 0;
  if (want == 0) return false;
  *frames = static_cast<std::uint32_t>(ring_->Read(data, want));
  *flags = overrun_.exchange(false, std::memory_order_acq_rel)
               ? AUDCLNT_BUFFERFLAGS_DATA_DISCONTINUITY
               : 0;
  return true;
}

HRESULT PwStream::QueueForPlayback(const BYTE* data, std::uint32_t frames) {
  // GetBuffer made sure the frames fit: the ring holds no more than the
  // padding, and only the data thread takes from it meanwhile.
  ring_->Write(data, frames);
  return S_OK;
}

}  // namespace platform::pipewire
