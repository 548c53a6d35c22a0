// The daemon stream behind an audio client: once initialised, a capture
// stream on a source node (capture), on a sink's monitor (loopback,
// stream.capture.sink), a playback stream into a sink (render), or the
// writer of the program's virtual microphone. Made with the audio client,
// shared with the capture or render client obtained from it, and destroyed
// with the last of them. Every call keeps the shared call-order rules
// (platform/linux/stream_state_rules.h).
//
// Threads: the owner (the thread that uses the audio client, normally the
// audio worker) calls everything; the graph's data thread runs the sample
// callback, which only moves samples between the daemon's buffer and a
// lock-free ring (no allocation, no lock); the loop thread runs the state
// callbacks, which set the failure code. Per-packet calls never wait for the
// daemon or take its lock.
#pragma once

#include <pipewire/pipewire.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

#include "platform/linux/stream_kind.h"
#include "platform/linux/stream_state_rules.h"
#include "platform/pipewire/cycle_gap.h"
#include "platform/pipewire/frame_ring.h"
#include "platform/pipewire/pw_connection.h"
#include "platform/pipewire/pw_devices.h"

namespace platform::pipewire {

// The frames a stream's data spend in the graph after it (playback) or
// before it (capture), at `rateHz`: what waits in the stream's queued
// buffers, what its converter holds and the daemon's delay to the device.
// Any thread while the stream exists; lock-free, never allocates.
std::uint32_t GraphDelayFramesOf(pw_stream* stream, std::uint32_t rateHz, std::uint32_t frameBytes);

using platform::StreamKind;

class PwStream final : public NodeWatcher {
 public:
  PwStream(Endpoints endpoints, DeviceInfo device);
  // Disconnects the stream. Takes the loop's lock.
  ~PwStream();
  PwStream(const PwStream&) = delete;
  PwStream& operator=(const PwStream&) = delete;

  // AUDCLNT_E_ALREADY_INITIALIZED once connected; otherwise connects the
  // stream as `kind` with a buffer for `bufferHns` (0: the smallest that
  // works). A failed connection leaves the stream as it was before. Set-up
  // call: blocks up to kDaemonReplyTimeout, or until the owner's thread is
  // told to stop (then E_ABORT); allocates the ring.
  HRESULT Connect(StreamKind kind, REFERENCE_TIME bufferHns);

  // S_OK while the stream and the connection are fine; otherwise the code
  // every further call returns.
  HRESULT Check() const;
  HRESULT Usable() const;
  const StreamStateRules& Rules() const { return rules_; }

  HRESULT Start();
  HRESULT Stop();
  HRESULT Reset();
  HRESULT BufferSize(std::uint32_t* frames) const;
  // Render: frames written and not yet played. Capture: frames waiting.
  HRESULT Padding(std::uint32_t* frames);

  HRESULT NextPacketSize(std::uint32_t* frames);
  HRESULT GetCaptureBuffer(BYTE** data, std::uint32_t* frames, DWORD* flags,
                           std::uint64_t* devicePosition, std::uint64_t* qpcPosition);
  HRESULT ReleaseCaptureBuffer(std::uint32_t frames);

  HRESULT GetRenderBuffer(std::uint32_t frames, BYTE** data);
  HRESULT ReleaseRenderBuffer(std::uint32_t frames, DWORD flags);

  bool Captures() const { return kind_ != StreamKind::kRender; }
  // The queue a render stream plays without running dry (GetStreamLatency).
  REFERENCE_TIME NormalQueueHns() const;

  // Loop thread, under the lock.
  void OnNodeRemoved() override;

 private:
  static void OnProcess(void* self);
  // Data thread, capture: queues silence for the graph cycles that ran
  // without this stream since its last one.
  void FillMissedCycles(std::uint32_t frames);
  static void OnState(void* self, enum pw_stream_state old, enum pw_stream_state state,
                      const char* error);

  HRESULT ConnectOwnStreamLocked(std::uint32_t nodeId);
  HRESULT AttachToMicrophone();
  void DestroyLocked();
  // Frames the graph holds beyond the ring: what a render stream handed to
  // the graph and the device has not played yet.
  std::uint32_t GraphDelayFrames() const;
  std::uint32_t RingFill() const;

  const Endpoints endpoints_;
  const DeviceInfo device_;
  const std::uint32_t frameBytes_;
  StreamKind kind_ = StreamKind::kCapture;  // set by Connect
  pw_stream* stream_ = nullptr;             // created and destroyed under the lock
  spa_hook listener_{};
  bool watching_ = false;
  bool microphoneWriter_ = false;
  std::uint32_t microphoneGeneration_ = 0;
  std::atomic<int> failCode_{0};  // errno value; set by the loop thread
  std::uint32_t bufferFrames_ = 0;
  StreamStateRules rules_;

  // Samples between the data thread and the owner: this stream's own ring,
  // or the virtual microphone's.
  FrameRing ownRing_;
  FrameRing* ring_ = &ownRing_;
  std::atomic<bool> running_{false};
  std::atomic<bool> overrun_{false};  // capture: the ring was full
  // Capture: set by Start and Reset so that the data thread begins a new
  // timeline; the data thread's record of the cycles the graph ran
  // without this stream.
  std::atomic<bool> resyncCycles_{true};
  CycleGap cycleGap_;
  std::atomic<bool> tookData_{false};  // render: the last cycle played data

  // Capture: the packet handed out, kept for a release with 0 frames.
  std::vector<BYTE> held_;
  std::uint32_t heldFrames_ = 0;
  DWORD heldFlags_ = 0;
  bool redeliver_ = false;
  std::uint32_t latchedFrames_ = 0;  // the size GetNextPacketSize promised
  std::uint32_t packetFrames_ = 0;
  std::uint64_t capturedFrames_ = 0;

  // Render: the buffer handed out by GetRenderBuffer.
  std::vector<BYTE> staging_;
};

}  // namespace platform::pipewire
