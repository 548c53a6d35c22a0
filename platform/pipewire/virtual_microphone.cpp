#include "platform/pipewire/virtual_microphone.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>

#include "platform/pipewire/pw_format.h"
#include "platform/pipewire/pw_stream.h"
#include "platform/stream_units.h"
#include "platform/utf8_text.h"

namespace platform::pipewire {
namespace {

// The graph's usual rate, so that a recording program at that rate gets
// the voice without any resampling on the way; one channel, because the
// cleaned voice is one signal and a stereo copy would only double the work
// of every reader.
constexpr std::uint32_t kMicrophoneRateHz = 48000;
constexpr std::uint32_t kMicrophoneChannels = 1;
constexpr std::uint32_t kFrameBytes = kMicrophoneChannels * sizeof(float);
// The program writes its voice in blocks of this length.
constexpr std::uint32_t kBlockMs = 10;
// The node's graph period: one block, as the program's own streams ask.
// The graph runs every node it drives at the shortest period any of them
// asks for, and this node joins whatever graph its reader is in, often the
// microphone's own before the program's streams open, then moves when they
// do. Asking for half a block dragged such graphs to a period the server
// then left the rig's remapped microphone stopped in for good once the node
// moved away (PipeWire 0.3.65): the cleaned voice was silence until a
// server restart.
constexpr std::uint32_t kPeriodFrames = FramesFor(kMicrophoneRateHz, kBlockMs);
// The ring holds what its writer keeps queued, the block being written and
// the unevenness of the writer's passes: the program's output keeps its
// normal level queued and at most the output's hard bound, so four blocks.
// A ring of two refused every block written while more than one waited,
// and each refusal was a gap the recording programs heard; the delay is
// the writer's queue, which its own rules keep short, not the ring's size.
constexpr std::uint32_t kRingBlocks = 4;
constexpr std::uint32_t kRingFrames = kRingBlocks * kPeriodFrames;
constexpr std::size_t kFormatPodBytes = 1024;

}  // namespace

VirtualMicrophone::VirtualMicrophone(std::shared_ptr<Connection> connection)
    : connection_(std::move(connection)) {
  ring_.Configure(kRingFrames, kFrameBytes);
}

VirtualMicrophone::~VirtualMicrophone() {
  Connection::Lock lock(*connection_);
  connection_->SetCableListenerLocked(nullptr);
  DestroyLocked();
}

DeviceInfo VirtualMicrophone::Device() {
  DeviceInfo info;
  info.flow = eRender;
  info.name = kMicrophoneNodeName;
  info.description = WideFromUtf8(kMicrophoneDescription);
  info.rateHz = kMicrophoneRateHz;
  info.channels = kMicrophoneChannels;
  info.virtualMicrophone = true;
  return info;
}

bool VirtualMicrophone::Present() const {
  return present_.load(std::memory_order_acquire) && !failed_.load(std::memory_order_acquire) &&
         connection_->Alive();
}

bool VirtualMicrophone::AttachWriter() {
  bool expected = false;
  return writerAttached_.compare_exchange_strong(expected, true, std::memory_order_acq_rel);
}

void VirtualMicrophone::DetachWriter() {
  playing_.store(false, std::memory_order_release);
  writerAttached_.store(false, std::memory_order_release);
}

std::uint32_t VirtualMicrophone::GraphDelayFrames() const {
  return delayFrames_.load(std::memory_order_acquire);
}

void VirtualMicrophone::DestroyLocked() {
  present_.store(false, std::memory_order_release);
  if (stream_ == nullptr) return;
  spa_hook_remove(&listener_);
  pw_stream_destroy(stream_);
  stream_ = nullptr;
}

void VirtualMicrophone::UpdateLocked(bool cableExists) {
  if (connection_->Dead()) return;
  if (cableExists || failed_.load(std::memory_order_acquire)) DestroyLocked();
  if (cableExists || stream_ != nullptr) return;
  failed_.store(false, std::memory_order_release);
  const std::string latency =
      std::to_string(kPeriodFrames) + "/" + std::to_string(kMicrophoneRateHz);
  pw_properties* props = pw_properties_new(
      PW_KEY_MEDIA_TYPE, "Audio", PW_KEY_MEDIA_CATEGORY, "Duplex", PW_KEY_MEDIA_CLASS,
      "Audio/Source", PW_KEY_NODE_NAME, kMicrophoneNodeName, PW_KEY_NODE_DESCRIPTION,
      kMicrophoneDescription, kMicrophoneMarkKey, "1", PW_KEY_NODE_LATENCY, latency.c_str(),
      // It runs only while a program records it, so that an idle program
      // costs nothing; the graph then gives it a driver of its own when the
      // reader has none.
      PW_KEY_NODE_WANT_DRIVER, "true", nullptr);
  if (props == nullptr) return;
  stream_ = pw_stream_new(connection_->core(), kMicrophoneDescription, props);
  if (stream_ == nullptr) return;
  static const pw_stream_events kEvents = [] {
    pw_stream_events events{};
    events.version = PW_VERSION_STREAM_EVENTS;
    events.state_changed = &VirtualMicrophone::OnState;
    events.process = &VirtualMicrophone::OnProcess;
    return events;
  }();
  pw_stream_add_listener(stream_, &listener_, &kEvents, this);
  alignas(8) BYTE podBytes[kFormatPodBytes];
  spa_pod_builder builder = SPA_POD_BUILDER_INIT(podBytes, sizeof(podBytes));
  const spa_pod* params[1] = {
      BuildFloatFormat(&builder, kMicrophoneRateHz, kMicrophoneChannels, {})};
  const auto flags =
      static_cast<pw_stream_flags>(PW_STREAM_FLAG_MAP_BUFFERS | PW_STREAM_FLAG_RT_PROCESS);
  if (params[0] == nullptr ||
      pw_stream_connect(stream_, PW_DIRECTION_OUTPUT, PW_ID_ANY, flags, params, 1) < 0) {
    DestroyLocked();
    return;
  }
  generation_.fetch_add(1, std::memory_order_acq_rel);
  present_.store(true, std::memory_order_release);
}

void VirtualMicrophone::OnState(void* self, enum pw_stream_state old, enum pw_stream_state state,
                                const char* /*error*/) {
  auto* m = static_cast<VirtualMicrophone*>(self);
  // A failed node, or one the daemon took away, is made again at the next
  // update.
  if (state == PW_STREAM_STATE_ERROR ||
      (state == PW_STREAM_STATE_UNCONNECTED && old != PW_STREAM_STATE_UNCONNECTED)) {
    m->failed_.store(true, std::memory_order_release);
  }
  // While nobody recorded it the ring filled up; a reader that starts
  // gets the voice from now on, not what waited.
  if (state == PW_STREAM_STATE_STREAMING && old != PW_STREAM_STATE_STREAMING) {
    m->freshStart_.store(true, std::memory_order_release);
  }
  m->connection_->SignalLocked();
}

void VirtualMicrophone::OnProcess(void* self) {
  auto* m = static_cast<VirtualMicrophone*>(self);
  pw_buffer* buffer = pw_stream_dequeue_buffer(m->stream_);
  if (buffer == nullptr) return;
  spa_data& data = buffer->buffer->datas[0];
  if (data.data != nullptr && data.chunk != nullptr) {
    auto* bytes = static_cast<BYTE*>(data.data);
    const std::uint64_t maxFrames = data.maxsize / kFrameBytes;
    const std::uint64_t frames =
        buffer->requested != 0 ? std::min<std::uint64_t>(buffer->requested, maxFrames) : maxFrames;
    if (m->freshStart_.exchange(false, std::memory_order_acq_rel)) m->ring_.DiscardAsReader();
    const bool playing = m->playing_.load(std::memory_order_acquire);
    const std::size_t got = playing ? m->ring_.Read(bytes, frames) : 0;
    std::memset(bytes + got * kFrameBytes, 0, (frames - got) * kFrameBytes);
    data.chunk->offset = 0;
    data.chunk->stride = static_cast<std::int32_t>(kFrameBytes);
    data.chunk->size = static_cast<std::uint32_t>(frames * kFrameBytes);
    m->delayFrames_.store(GraphDelayFramesOf(m->stream_, kMicrophoneRateHz, kFrameBytes),
                          std::memory_order_release);
  }
  pw_stream_queue_buffer(m->stream_, buffer);
}

}  // namespace platform::pipewire
