/*
 * Puts the call-order rules in front of a backend's server hooks. Connect, Start and Stop ask the
 * rules first, then run the hook, and record the new state only if it succeeded, so a failed hook
 * can be tried again. Captured sound goes from TakePacket through held_ to the caller; sound to
 * play is written by the caller into staging_ and queued on release.
 */
#include "platform/server/stream_core.h"

#include "platform/stream_units.h"

namespace platform::server {

HRESULT StreamCore::Usable() const {
  return rules_.CheckUse([this] { return Check(); });
}

HRESULT StreamCore::Connect(StreamKind kind, REFERENCE_TIME bufferHns) {
  if (HRESULT hr = rules_.CheckInitialize(); FAILED(hr)) return hr;
  // Set before the hook runs, because ConnectServer reads it through Kind().
  kind_ = kind;
  std::uint32_t bufferFrames = 0;
  if (HRESULT hr = ConnectServer(bufferHns, &bufferFrames); FAILED(hr)) return hr;
  bufferFrames_ = bufferFrames;
  // Only the buffer for this direction is sized, and per-packet calls then reuse it. With 4800
  // frames of 8 bytes it takes 38400 bytes; the multiplication is done in size_t.
  if (Captures()) {
    held_.assign(std::size_t{bufferFrames_} * frameBytes_, 0);
  } else {
    staging_.assign(std::size_t{bufferFrames_} * frameBytes_, 0);
  }
  rules_.OnInitialized(Captures() ? StreamDirection::kCapture : StreamDirection::kRender);
  return S_OK;
}

HRESULT StreamCore::Start() {
  if (HRESULT hr = rules_.CheckStart([this] { return Check(); }); FAILED(hr)) return hr;
  if (HRESULT hr = RunServer(true); FAILED(hr)) return hr;
  rules_.OnStarted();
  return S_OK;
}

HRESULT StreamCore::Stop() {
  // Compares with S_OK instead of using FAILED: a success code such as S_FALSE also ends the call
  // here, without reaching the server.
  if (HRESULT hr = rules_.CheckStop([this] { return Check(); }); hr != S_OK) return hr;
  if (HRESULT hr = RunServer(false); FAILED(hr)) return hr;
  rules_.OnStopped();
  return S_OK;
}

HRESULT StreamCore::Reset() {
  if (HRESULT hr = rules_.CheckReset([this] { return Check(); }); FAILED(hr)) return hr;
  // A packet kept for redelivery dates from before the reset and must not come out after it.
  if (Captures()) redeliver_ = false;
  return ResetServer();
}

HRESULT StreamCore::BufferSize(std::uint32_t* frames) const {
  if (HRESULT hr = Usable(); FAILED(hr)) return hr;
  *frames = bufferFrames_;
  return S_OK;
}

HRESULT StreamCore::Padding(std::uint32_t* frames) {
  *frames = 0;
  if (HRESULT hr = Usable(); FAILED(hr)) return hr;
  return Captures() ? CapturePadding(frames) : RenderPadding(frames);
}

HRESULT StreamCore::NextPacketSize(std::uint32_t* frames) {
  *frames = 0;
  if (HRESULT hr = Usable(); FAILED(hr)) return hr;
  *frames = redeliver_ ? heldFrames_ : NextPacketFrames();
  return S_OK;
}

HRESULT StreamCore::GetCaptureBuffer(BYTE** data, std::uint32_t* frames, DWORD* flags,
                                     std::uint64_t* devicePosition, std::uint64_t* qpcPosition) {
  *data = nullptr;
  *frames = 0;
  *flags = 0;
  if (HRESULT hr = rules_.CheckGetBuffer([this] { return Check(); }); FAILED(hr)) return hr;
  // When a packet is due again, TakePacket is not called, so held_ and its frame count and flags
  // are still those of the last delivery.
  if (!redeliver_ && !TakePacket(held_.data(), &heldFrames_, &heldFlags_)) {
    return AUDCLNT_S_BUFFER_EMPTY;
  }
  redeliver_ = false;
  rules_.OnBufferHandedOut(heldFrames_);
  *data = held_.data();
  *frames = heldFrames_;
  *flags = heldFlags_;
  // Counts released frames only. After 480 are released the next packet starts at 480, and it
  // keeps that position if it is released with 0 and handed out again.
  if (devicePosition != nullptr) *devicePosition = capturedFrames_;
  if (qpcPosition != nullptr) *qpcPosition = NowHns();
  return S_OK;
}

HRESULT StreamCore::ReleaseCaptureBuffer(std::uint32_t frames) {
  if (HRESULT hr = rules_.CheckReleaseBuffer([this] { return Check(); }, frames); FAILED(hr)) {
    return hr;
  }
  rules_.OnBufferReleased();
  if (frames == 0) {
    // Nothing was consumed: the same packet comes again.
    redeliver_ = true;
    return S_OK;
  }
  capturedFrames_ += frames;
  return S_OK;
}

HRESULT StreamCore::GetRenderBuffer(std::uint32_t frames, BYTE** data) {
  *data = nullptr;
  if (HRESULT hr = rules_.CheckGetBuffer([this] { return Check(); }); FAILED(hr)) return hr;
  std::uint32_t queued = 0;
  if (HRESULT hr = RoomPadding(&queued); FAILED(hr)) return hr;
  // With a 4800-frame buffer and 4000 queued, 800 more frames fit.
  if (HRESULT hr = StreamStateRules::CheckRenderRoom(frames, queued, bufferFrames_); FAILED(hr)) {
    return hr;
  }
  rules_.OnBufferHandedOut(frames);
  *data = staging_.data();
  return S_OK;
}

HRESULT StreamCore::ReleaseRenderBuffer(std::uint32_t frames, DWORD flags) {
  if (HRESULT hr = rules_.CheckReleaseBuffer([this] { return Check(); }, frames); FAILED(hr)) {
    return hr;
  }
  // Recorded before queueing, so the buffer counts as returned even if QueueForPlayback fails.
  rules_.OnBufferReleased();
  if (frames == 0) return S_OK;
  const bool silent = (flags & AUDCLNT_BUFFERFLAGS_SILENT) != 0;
  return QueueForPlayback(silent ? nullptr : staging_.data(), frames);
}

}  // namespace platform::server
