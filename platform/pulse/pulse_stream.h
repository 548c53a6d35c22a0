// The server stream behind an audio client: once initialised, a record
// stream on a source (capture) or on a sink's monitor (loopback), or a
// playback stream into a sink (render). Made with the audio client, shared
// with the capture or render client obtained from it, and destroyed with the
// last of them. What is the same on every server (the call-order rules,
// the packet and buffer handed out) is the shared stream core
// (platform/server/stream_core.h); this is what talks to PulseAudio.
//
// Threads: the owner (the thread that uses the audio client, normally the
// audio worker) calls everything; the main-loop thread runs the callbacks,
// which touch only the capture queue and the failure code. Per-packet calls
// never wait for the server: capture reads take the queue's own short lock,
// render calls take the main loop's lock for one library call.
#pragma once

#include <pulse/stream.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "platform/pulse/capture_queue.h"
#include "platform/pulse/pulse_connection.h"
#include "platform/pulse/pulse_devices.h"
#include "platform/server/stream_core.h"
#include "platform/server/stream_kind.h"

namespace platform::pulse {

using platform::StreamKind;

class PulseStream final : public server::StreamCore {
 public:
  PulseStream(std::shared_ptr<Connection> connection, DeviceInfo device);
  // Disconnects the stream. Takes the main loop's lock.
  ~PulseStream() override;

  HRESULT Check() const override;
  REFERENCE_TIME NormalQueueHns() const override;

 private:
  static void OnState(pa_stream* stream, void* self);
  static void OnRead(pa_stream* stream, std::size_t bytes, void* self);
  static void OnPlaybackChange(pa_stream* stream, void* self);

  // Connects the stream corked. Blocks up to kServerReplyTimeout, or until
  // the owner's thread is told to stop (then E_ABORT); allocates the
  // buffers.
  HRESULT ConnectServer(REFERENCE_TIME bufferHns, std::uint32_t* bufferFrames) override;
  // Detaches the callbacks and lets the server stream go. Caller holds the
  // main loop's lock.
  void DisconnectLocked();
  // After a failed Connect: back to the state before it.
  void ForgetFailedConnectionLocked();
  HRESULT Invalidated() const;

  // Uncorks or corks the stream, and a render Reset flushes it: each takes
  // the main loop's lock for one request, whose reply it does not wait for.
  HRESULT RunServer(bool run) override;
  HRESULT ResetServer() override;

  // Capture: each takes the capture queue's short lock.
  HRESULT CapturePadding(std::uint32_t* frames) override;
  std::uint32_t NextPacketFrames() override;
  bool TakePacket(BYTE* data, std::uint32_t* frames, DWORD* flags) override;

  // Render: the server's latency, under the main loop's lock for one
  // library call.
  HRESULT RenderPadding(std::uint32_t* frames) override;
  // The latest reading when it is fresh enough (see lastPadding_),
  // otherwise Padding.
  HRESULT RoomPadding(std::uint32_t* frames) override;
  // Silence waits here until a chunk has gathered; data goes out at once,
  // under the main loop's lock.
  HRESULT QueueForPlayback(const BYTE* data, std::uint32_t frames) override;
  // Sends the silence released so far. Caller holds the main loop's lock.
  HRESULT WriteSilenceLocked();

  const std::shared_ptr<Connection> connection_;
  const DeviceInfo device_;
  pa_stream* stream_ = nullptr;   // under the main loop's lock
  std::atomic<int> failCode_{0};  // set by the main-loop thread

  // Capture: packets from the main-loop thread.
  CaptureQueue queue_;

  // Render: the frames written so far.
  std::uint64_t writtenFrames_ = 0;
  // Of those, the frames the device had played when the stream last stopped.
  std::uint64_t playedFrames_ = 0;
  // Render: the latest padding read from the server's timing, when it was
  // read, and the frames written and held back by then. A room check right
  // after a padding query (the usual order: padding, then a buffer) reuses
  // it instead of asking the library again.
  struct PaddingReading {
    std::uint32_t frames;
    std::uint64_t hns;
    std::uint64_t writtenFrames;
    std::uint32_t pendingSilentFrames;
  };
  std::optional<PaddingReading> lastPadding_;
  // Render: silence released and not yet sent, sent once a quarter buffer
  // (at least a request) has gathered, or before the next data, to keep
  // the order.
  std::vector<BYTE> silence_;
  std::uint32_t silenceChunkFrames_ = 0;
  std::uint32_t pendingSilentFrames_ = 0;
};

}  // namespace platform::pulse
