// The daemon stream behind an audio client: once initialised, a capture
// stream on a source node (capture), on a sink's monitor (loopback,
// stream.capture.sink), a playback stream into a sink (render), or the
// writer of the program's virtual microphone. Made with the audio client,
// shared with the capture or render client obtained from it, and destroyed
// with the last of them. What is the same on every server (the call-order
// rules, the packet and buffer handed out) is the shared stream core
// (platform/server/stream_core.h); this is what talks to PipeWire.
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

#include "platform/server/cycle_gap.h"
#include "platform/server/frame_ring.h"
#include "platform/pipewire/pw_connection.h"
#include "platform/pipewire/pw_devices.h"
#include "platform/server/stream_core.h"
#include "platform/server/stream_kind.h"

namespace platform::pipewire {

// The frames a stream's data spend in the graph after it (playback) or
// before it (capture), at `rateHz`: what waits in the stream's queued
// buffers, what its converter holds and the daemon's delay to the device.
// Any thread while the stream exists; lock-free, never allocates.
std::uint32_t GraphDelayFramesOf(pw_stream* stream, std::uint32_t rateHz, std::uint32_t frameBytes);

using platform::StreamKind;

class PwStream final : public server::StreamCore, public NodeWatcher {
 public:
  PwStream(Endpoints endpoints, DeviceInfo device);
  // Disconnects the stream. Takes the loop's lock.
  ~PwStream() override;

  HRESULT Check() const override;
  REFERENCE_TIME NormalQueueHns() const override;

  // Loop thread, under the lock.
  void OnNodeRemoved() override;

 private:
  static void OnProcess(void* self);
  // Data thread, capture: queues silence for the graph cycles that ran
  // without this stream since its last one.
  void FillMissedCycles(std::uint32_t frames);
  static void OnState(void* self, enum pw_stream_state old, enum pw_stream_state state,
                      const char* error);

  // Connects the stream, or attaches to the virtual microphone. Blocks up
  // to kServerReplyTimeout, or until the owner's thread is told to stop
  // (then E_ABORT); allocates the ring.
  HRESULT ConnectServer(REFERENCE_TIME bufferHns, std::uint32_t* bufferFrames) override;
  // Caller holds the loop's lock, which the wait for the daemon releases.
  HRESULT ConnectOwnStreamLocked(std::uint32_t nodeId);
  // Never waits for the daemon.
  HRESULT AttachToMicrophone(std::uint32_t* bufferFrames);
  // Caller holds the loop's lock.
  void DestroyLocked();

  // Start, Stop and Reset only tell the data thread, through atomics and
  // the lock-free ring.
  HRESULT RunServer(bool run) override;
  HRESULT ResetServer() override;

  // The ring's fill, lock-free.
  std::uint32_t RingFill() const;
  HRESULT CapturePadding(std::uint32_t* frames) override;
  std::uint32_t NextPacketFrames() override;
  bool TakePacket(BYTE* data, std::uint32_t* frames, DWORD* flags) override;

  // Frames the graph holds beyond the ring: what a render stream handed to
  // the graph and the device has not played yet. Lock-free.
  std::uint32_t GraphDelayFrames() const;
  HRESULT RenderPadding(std::uint32_t* frames) override;
  // Writes into the ring, lock-free.
  HRESULT QueueForPlayback(const BYTE* data, std::uint32_t frames) override;

  const Endpoints endpoints_;
  const DeviceInfo device_;
  pw_stream* stream_ = nullptr;  // created and destroyed under the lock
  spa_hook listener_{};
  bool watching_ = false;
  bool microphoneWriter_ = false;
  std::uint32_t microphoneGeneration_ = 0;
  std::atomic<int> failCode_{0};  // errno value; set by the loop thread

  // Samples between the data thread and the owner: this stream's own ring,
  // or the virtual microphone's.
  server::FrameRing ownRing_;
  server::FrameRing* ring_ = &ownRing_;
  std::atomic<bool> running_{false};
  std::atomic<bool> overrun_{false};  // capture: the ring was full
  // Capture: set by Start and Reset so that the data thread begins a new
  // timeline; the data thread's record of the cycles the graph ran
  // without this stream.
  std::atomic<bool> resyncCycles_{true};
  server::CycleGap cycleGap_;
  std::atomic<bool> tookData_{false};  // render: the last cycle played data

  // Capture: the size GetNextPacketSize promised, and the size of a packet.
  std::uint32_t latchedFrames_ = 0;
  std::uint32_t packetFrames_ = 0;
};

}  // namespace platform::pipewire
