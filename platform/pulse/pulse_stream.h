// The server stream behind an audio client: once initialised, a record
// stream on a source (capture) or on a sink's monitor (loopback), or a
// playback stream into a sink (render). Made with the audio client, shared
// with the capture or render client obtained from it, and destroyed with the
// last of them. Every call keeps the shared call-order rules
// (platform/linux/stream_state_rules.h).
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
#include <vector>

#include "platform/linux/stream_kind.h"
#include "platform/linux/stream_state_rules.h"
#include "platform/pulse/capture_queue.h"
#include "platform/pulse/pulse_connection.h"
#include "platform/pulse/pulse_devices.h"

namespace platform::pulse {

using platform::StreamKind;

class PulseStream {
 public:
  PulseStream(std::shared_ptr<Connection> connection, DeviceInfo device);
  // Disconnects the stream. Takes the main loop's lock.
  ~PulseStream();
  PulseStream(const PulseStream&) = delete;
  PulseStream& operator=(const PulseStream&) = delete;

  // AUDCLNT_E_ALREADY_INITIALIZED once connected; otherwise connects the
  // stream (corked) as `kind` with a buffer for `bufferHns` (0: the
  // smallest that works). A failed connection leaves the stream as it was
  // before, so it may be tried again. Set-up call: blocks up to
  // kServerReplyTimeout, or until the owner's thread is told to stop (then
  // E_ABORT); allocates the buffers.
  HRESULT Connect(StreamKind kind, REFERENCE_TIME bufferHns);

  // S_OK while the stream and the connection are fine; otherwise the code
  // every further call returns (the device went away, or the server).
  HRESULT Check() const;
  // The call-order rules with Check as the device status: what an audio
  // client call that needs an initialised stream checks first.
  HRESULT Usable() const;
  const StreamStateRules& Rules() const { return rules_; }

  HRESULT Start();
  HRESULT Stop();
  HRESULT Reset();
  HRESULT BufferSize(std::uint32_t* frames) const;
  // Render: frames written and not yet played. Capture: frames waiting.
  HRESULT Padding(std::uint32_t* frames);

  // Capture client.
  HRESULT NextPacketSize(std::uint32_t* frames);
  HRESULT GetCaptureBuffer(BYTE** data, std::uint32_t* frames, DWORD* flags,
                           std::uint64_t* devicePosition, std::uint64_t* qpcPosition);
  HRESULT ReleaseCaptureBuffer(std::uint32_t frames);

  // Render client.
  HRESULT GetRenderBuffer(std::uint32_t frames, BYTE** data);
  HRESULT ReleaseRenderBuffer(std::uint32_t frames, DWORD flags);

  bool Captures() const { return kind_ != StreamKind::kRender; }
  // The queue a render stream plays without running dry (GetStreamLatency).
  REFERENCE_TIME NormalQueueHns() const;

 private:
  static void OnState(pa_stream* stream, void* self);
  static void OnRead(pa_stream* stream, std::size_t bytes, void* self);
  static void OnPlaybackChange(pa_stream* stream, void* self);

  HRESULT Invalidated() const;
  // Render: the padding for a room check; the latest reading when it is
  // fresh enough (see lastPaddingFrames_), otherwise Padding.
  HRESULT RecentPadding(std::uint32_t* frames);
  // Sends the silence released so far. Caller holds the main loop's lock.
  HRESULT WriteSilenceLocked();
  // Detaches the callbacks and lets the server stream go. Caller holds the
  // main loop's lock.
  void DisconnectLocked();
  // After a failed Connect: back to the state before it.
  void ForgetFailedConnectionLocked();

  const std::shared_ptr<Connection> connection_;
  const DeviceInfo device_;
  StreamKind kind_ = StreamKind::kCapture;  // set by Connect
  const std::uint32_t frameBytes_;
  pa_stream* stream_ = nullptr;   // under the main loop's lock
  std::atomic<int> failCode_{0};  // set by the main-loop thread
  std::uint32_t bufferFrames_ = 0;
  StreamStateRules rules_;

  // Capture: packets from the main-loop thread, and the one handed out.
  CaptureQueue queue_;
  // The last packet taken from the queue: handed out, or released with 0
  // frames and handed out again next.
  std::vector<BYTE> held_;
  std::uint32_t heldFrames_ = 0;
  DWORD heldFlags_ = 0;
  bool redeliver_ = false;  // the held packet was released with 0 frames
  std::uint64_t capturedFrames_ = 0;

  // Render: the buffer handed out by GetRenderBuffer.
  std::vector<BYTE> staging_;
  std::uint64_t writtenFrames_ = 0;
  // Of those, the frames the device had played when the stream last stopped.
  std::uint64_t playedFrames_ = 0;
  // Render: the latest padding read from the server's timing, when it was
  // read, and the frames written and held back by then. A room check right
  // after a padding query (the usual order: padding, then a buffer) reuses
  // it instead of asking the library again.
  std::uint32_t lastPaddingFrames_ = 0;
  std::uint64_t lastPaddingHns_ = 0;
  std::uint64_t lastPaddingWrittenFrames_ = 0;
  std::uint32_t lastPaddingPendingFrames_ = 0;
  bool lastPaddingValid_ = false;
  // Render: silence released and not yet sent, sent once a quarter buffer
  // (at least a request) has gathered, or before the next data, to keep
  // the order.
  std::vector<BYTE> silence_;
  std::uint32_t silenceChunkFrames_ = 0;
  std::uint32_t pendingSilentFrames_ = 0;
};

}  // namespace platform::pulse
