// What every sound-server backend's stream does the same way: the
// call-order rules (platform/linux/stream_state_rules.h), the capture packet
// handed out and handed out again after a release with 0 frames, the device
// position of the packets, the render buffer handed out and the check that
// a request fits into what the buffer has free. A backend's stream derives
// from StreamCore and supplies the hooks below, which talk to its server;
// the shared audio client (stream_audio_client.h) drives it.
//
// Threads: the owner (the thread that uses the audio client, normally the
// audio worker) calls every member, the hooks included; the backend says
// which of its own threads touch what beside it. Per-packet calls never
// wait for the server and never allocate; Connect is the set-up call that
// waits and allocates.
#pragma once

#include <cstdint>
#include <vector>

#include "platform/core_audio.h"
#include "platform/linux/stream_state_rules.h"
#include "platform/server/stream_kind.h"

namespace platform::server {

class StreamCore {
 public:
  StreamCore(const StreamCore&) = delete;
  StreamCore& operator=(const StreamCore&) = delete;

  // AUDCLNT_E_ALREADY_INITIALIZED once connected; otherwise connects the
  // stream as `kind` with a buffer for `bufferHns` (0: the smallest that
  // works). A failed connection leaves the stream as it was before, so it
  // may be tried again. Blocks as long as the backend's ConnectServer;
  // allocates the buffers.
  HRESULT Connect(StreamKind kind, REFERENCE_TIME bufferHns);

  // S_OK while the stream and its server are fine; otherwise the code every
  // further call returns (the device went away, or the server). Never
  // blocks.
  virtual HRESULT Check() const = 0;
  // The call-order rules with Check as the device status: what a call that
  // needs an initialised stream checks first. Never blocks.
  HRESULT Usable() const;
  const StreamStateRules& Rules() const { return rules_; }

  HRESULT Start();
  HRESULT Stop();
  HRESULT Reset();
  HRESULT BufferSize(std::uint32_t* frames) const;
  // Render: frames written and not yet played. Capture: frames waiting,
  // the packet to be handed out again included.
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
  virtual REFERENCE_TIME NormalQueueHns() const = 0;

 protected:
  explicit StreamCore(std::uint32_t frameBytes) : frameBytes_(frameBytes) {}
  // The backend's destructor lets its server stream go before this runs.
  virtual ~StreamCore() = default;

  StreamKind Kind() const { return kind_; }
  std::uint32_t FrameBytes() const { return frameBytes_; }
  // Set once Connect succeeded.
  std::uint32_t BufferFrames() const { return bufferFrames_; }
  // Capture: the frames of a packet released with 0 frames, which the next
  // GetBuffer hands out again; 0 when there is none.
  std::uint32_t RedeliveredFrames() const { return redeliver_ ? heldFrames_ : 0; }

 private:
  // The server's part of Connect, for Kind(): connects the server stream
  // and says the buffer's frames. On failure leaves the stream as it was
  // before. Set-up call: may wait for the server and allocate.
  virtual HRESULT ConnectServer(REFERENCE_TIME bufferHns, std::uint32_t* bufferFrames) = 0;
  // The server's part of Start (`run`) and Stop, once the rules allow them,
  // and of Reset (the packet to be handed out again is already forgotten).
  virtual HRESULT RunServer(bool run) = 0;
  virtual HRESULT ResetServer() = 0;
  // Padding once the stream is usable.
  virtual HRESULT CapturePadding(std::uint32_t* frames) = 0;
  virtual HRESULT RenderPadding(std::uint32_t* frames) = 0;
  // The padding a render GetBuffer checks the room with; Padding unless the
  // backend has a cheaper reading that is as safe.
  virtual HRESULT RoomPadding(std::uint32_t* frames) { return Padding(frames); }
  // Capture: the frames of the packet the next GetBuffer takes (0: none
  // yet), and taking it into `data` (room for BufferFrames()); false when
  // there is none.
  virtual std::uint32_t NextPacketFrames() = 0;
  virtual bool TakePacket(BYTE* data, std::uint32_t* frames, DWORD* flags) = 0;
  // Render: queues `frames` released frames for playback (`data` nullptr:
  // silence). They fit: GetBuffer checked the room.
  virtual HRESULT QueueForPlayback(const BYTE* data, std::uint32_t frames) = 0;

  const std::uint32_t frameBytes_;
  StreamKind kind_ = StreamKind::kCapture;  // set by Connect
  std::uint32_t bufferFrames_ = 0;
  StreamStateRules rules_;

  // Capture: the last packet taken: handed out, or released with 0 frames
  // and handed out again next.
  std::vector<BYTE> held_;
  std::uint32_t heldFrames_ = 0;
  DWORD heldFlags_ = 0;
  bool redeliver_ = false;
  std::uint64_t capturedFrames_ = 0;

  // Render: the buffer handed out by GetRenderBuffer.
  std::vector<BYTE> staging_;
};

}  // namespace platform::server
