// The call-order rules of a shared-mode stream, kept in one place for every
// backend: which audio client, capture client and render client calls are
// legal in which state, and the error each gives otherwise. A backend's
// client objects hold one StreamStateRules per stream (shared by the audio
// client and the capture or render client obtained from it), ask it before
// they act, and tell it what happened after they acted.
//
// The order of the checks is part of the contract (audio_client.h): null
// output pointers first (the backend checks those itself, before it asks
// here), then initialisation, then the device (the backend's own status,
// asked for only once the stream is initialised), then the call's own rule.
//
// Thread: not thread-safe; the backend serialises the calls on one stream
// (its owner thread, or a lock of its own). Never blocks, never allocates.
#pragma once

#include <cstdint>

#include "platform/linux/audio_client.h"
#include "platform/stream_units.h"

namespace platform {

// The device periods every backend reports (GetDevicePeriod), those of a
// shared-mode stream on the platform.
inline constexpr REFERENCE_TIME kDefaultPeriodHns = 10 * kHnsPerMs;
inline constexpr REFERENCE_TIME kMinimumPeriodHns = 3 * kHnsPerMs;

// Which way a stream's samples go; loopback streams capture.
enum class StreamDirection { kCapture, kRender };

class StreamStateRules {
 public:
  // IAudioClient::Initialize, before its arguments are looked at.
  HRESULT CheckInitialize() const { return initialized_ ? AUDCLNT_E_ALREADY_INITIALIZED : S_OK; }
  void OnInitialized(StreamDirection direction) {
    initialized_ = true;
    direction_ = direction;
  }

  bool Started() const { return started_; }
  bool BufferHeld() const { return held_; }

  // Calls that need an initialised stream and nothing of the device
  // (GetStreamLatency).
  HRESULT CheckInitialized() const { return initialized_ ? S_OK : AUDCLNT_E_NOT_INITIALIZED; }

  // `deviceStatus` is a callable returning the backend's status of the
  // stream's device: S_OK, or the code every call gives once it is gone
  // (AUDCLNT_E_DEVICE_INVALIDATED, AUDCLNT_E_SERVICE_NOT_RUNNING). It is
  // called only for an initialised stream.

  // GetBufferSize, GetCurrentPadding, GetService.
  template <typename DeviceStatus>
  HRESULT CheckUse(DeviceStatus&& deviceStatus) const {
    if (!initialized_) return AUDCLNT_E_NOT_INITIALIZED;
    return deviceStatus();
  }

  // Start: AUDCLNT_E_NOT_STOPPED while running.
  template <typename DeviceStatus>
  HRESULT CheckStart(DeviceStatus&& deviceStatus) const {
    if (HRESULT hr = CheckUse(deviceStatus); FAILED(hr)) return hr;
    return started_ ? AUDCLNT_E_NOT_STOPPED : S_OK;
  }
  void OnStarted() { started_ = true; }

  // Stop: S_FALSE (success, nothing to do) when already stopped; the caller
  // returns that result as it is.
  template <typename DeviceStatus>
  HRESULT CheckStop(DeviceStatus&& deviceStatus) const {
    if (HRESULT hr = CheckUse(deviceStatus); FAILED(hr)) return hr;
    return started_ ? S_OK : S_FALSE;
  }
  void OnStopped() { started_ = false; }

  // Reset: only a stopped stream with no buffer handed out.
  template <typename DeviceStatus>
  HRESULT CheckReset(DeviceStatus&& deviceStatus) const {
    if (HRESULT hr = CheckUse(deviceStatus); FAILED(hr)) return hr;
    if (started_) return AUDCLNT_E_NOT_STOPPED;
    return held_ ? AUDCLNT_E_BUFFER_OPERATION_PENDING : S_OK;
  }

  // Capture or render GetBuffer: one buffer at a time. GetNextPacketSize
  // needs only CheckUse. A render GetBuffer also asks CheckRenderRoom.
  template <typename DeviceStatus>
  HRESULT CheckGetBuffer(DeviceStatus&& deviceStatus) const {
    if (HRESULT hr = CheckUse(deviceStatus); FAILED(hr)) return hr;
    return held_ ? AUDCLNT_E_OUT_OF_ORDER : S_OK;
  }
  // A render request must fit into what the buffer has free.
  static HRESULT CheckRenderRoom(std::uint32_t frames, std::uint32_t paddingFrames,
                                 std::uint32_t bufferFrames) {
    return std::uint64_t{frames} + paddingFrames > bufferFrames ? AUDCLNT_E_BUFFER_TOO_LARGE : S_OK;
  }
  void OnBufferHandedOut(std::uint32_t frames) {
    held_ = true;
    heldFrames_ = frames;
  }

  // ReleaseBuffer: only after GetBuffer. A capture packet is released whole
  // or with 0 (kept, handed out again by the next GetBuffer); a render
  // buffer with at most the frames asked for.
  template <typename DeviceStatus>
  HRESULT CheckReleaseBuffer(DeviceStatus&& deviceStatus, std::uint32_t frames) const {
    if (HRESULT hr = CheckUse(deviceStatus); FAILED(hr)) return hr;
    if (!held_) return AUDCLNT_E_OUT_OF_ORDER;
    const bool fits = direction_ == StreamDirection::kCapture ? frames == 0 || frames == heldFrames_
                                                              : frames <= heldFrames_;
    return fits ? S_OK : AUDCLNT_E_INVALID_SIZE;
  }
  void OnBufferReleased() {
    held_ = false;
    heldFrames_ = 0;
  }

 private:
  bool initialized_ = false;
  StreamDirection direction_ = StreamDirection::kCapture;
  bool started_ = false;
  bool held_ = false;
  std::uint32_t heldFrames_ = 0;
};

}  // namespace platform
