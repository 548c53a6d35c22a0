// The audio client and its capture and render clients, the same over every
// sound-server backend: each backend supplies its stream type (a
// StreamCore, stream_core.h), which talks to its sound server, and these
// objects keep the Core Audio calls' argument checks in one place.
//
// What `Stream` and `Device` offer is the concept ClientStream
// (backend_contracts.h).
//
// Thread: one thread at a time per client (the one that owns it); see the
// backend's stream for what waits on the server.
#pragma once

#include <cstring>
#include <memory>
#include <utility>

#include "platform/core_audio.h"
#include "platform/linux/com_object.h"
#include "platform/linux/stream_state_rules.h"
#include "platform/linux/task_memory.h"
#include "platform/server/backend_contracts.h"
#include "platform/server/stream_kind.h"
#include "platform/stream_units.h"

namespace platform::server {

// The one format a stream accepts: the device's mix format, 32-bit float,
// plain or extensible.
template <DeviceRecord Device>
bool IsMixFormat(const WAVEFORMATEX* format, const Device& device) {
  WAVEFORMATEX f;
  std::memcpy(&f, format, sizeof(f));
  bool isFloat = f.wFormatTag == WAVE_FORMAT_IEEE_FLOAT;
  if (f.wFormatTag == WAVE_FORMAT_EXTENSIBLE &&
      f.cbSize >= sizeof(WAVEFORMATEXTENSIBLE) - sizeof(WAVEFORMATEX)) {
    WAVEFORMATEXTENSIBLE ext;
    std::memcpy(&ext, format, sizeof(ext));
    isFloat = IsEqualGUID(ext.SubFormat, KSDATAFORMAT_SUBTYPE_IEEE_FLOAT);
  }
  return isFloat && f.wBitsPerSample == 32 && f.nChannels == device.channels &&
         f.nSamplesPerSec == device.rateHz && f.nBlockAlign == device.channels * sizeof(float);
}

// The mix format a device offers: 32-bit float, extensible, at the device's
// rate and channel count. Allocated with CoTaskMemAlloc; nullptr when out of
// memory.
template <DeviceRecord Device>
WAVEFORMATEX* NewMixFormat(const Device& device) {
  constexpr WORD kBitsPerSample = 32;
  constexpr WORD kBytesPerSample = kBitsPerSample / 8;
  auto* format = static_cast<WAVEFORMATEXTENSIBLE*>(CoTaskMemAlloc(sizeof(WAVEFORMATEXTENSIBLE)));
  if (format == nullptr) return nullptr;
  WAVEFORMATEXTENSIBLE f{};
  f.Format.wFormatTag = WAVE_FORMAT_EXTENSIBLE;
  f.Format.nChannels = static_cast<WORD>(device.channels);
  f.Format.nSamplesPerSec = device.rateHz;
  f.Format.wBitsPerSample = kBitsPerSample;
  f.Format.nBlockAlign = static_cast<WORD>(device.channels * kBytesPerSample);
  f.Format.nAvgBytesPerSec = device.rateHz * f.Format.nBlockAlign;
  f.Format.cbSize = sizeof(WAVEFORMATEXTENSIBLE) - sizeof(WAVEFORMATEX);
  f.Samples.wValidBitsPerSample = kBitsPerSample;
  f.dwChannelMask = ChannelMaskFor(device.channels);
  f.SubFormat = KSDATAFORMAT_SUBTYPE_IEEE_FLOAT;
  *format = f;
  return &format->Format;
}

template <class Stream>
class CaptureClient final : public ComObject<IAudioCaptureClient> {
 public:
  explicit CaptureClient(std::shared_ptr<Stream> stream)
      : ComObject(IID_IAudioCaptureClient), stream_(std::move(stream)) {}

  HRESULT STDMETHODCALLTYPE GetBuffer(BYTE** data, UINT32* frames, DWORD* flags,
                                      UINT64* devicePosition, UINT64* qpcPosition) override {
    if (data == nullptr || frames == nullptr || flags == nullptr) return E_POINTER;
    return stream_->GetCaptureBuffer(data, frames, flags, devicePosition, qpcPosition);
  }
  HRESULT STDMETHODCALLTYPE ReleaseBuffer(UINT32 frames) override {
    return stream_->ReleaseCaptureBuffer(frames);
  }
  HRESULT STDMETHODCALLTYPE GetNextPacketSize(UINT32* frames) override {
    if (frames == nullptr) return E_POINTER;
    return stream_->NextPacketSize(frames);
  }

 private:
  const std::shared_ptr<Stream> stream_;
};

template <class Stream>
class RenderClient final : public ComObject<IAudioRenderClient> {
 public:
  explicit RenderClient(std::shared_ptr<Stream> stream)
      : ComObject(IID_IAudioRenderClient), stream_(std::move(stream)) {}

  HRESULT STDMETHODCALLTYPE GetBuffer(UINT32 frames, BYTE** data) override {
    if (data == nullptr) return E_POINTER;
    return stream_->GetRenderBuffer(frames, data);
  }
  HRESULT STDMETHODCALLTYPE ReleaseBuffer(UINT32 frames, DWORD flags) override {
    return stream_->ReleaseRenderBuffer(frames, flags);
  }

 private:
  const std::shared_ptr<Stream> stream_;
};

template <class Server, class Device, class Stream>
requires ClientStream<Stream, Server, Device>
class AudioClient final : public ComObject<IAudioClient> {
 public:
  // `server` is what the stream is made with besides the device: the
  // backend's connection or endpoints. Allocates; never talks to the server.
  AudioClient(const Server& server, Device device)
      : ComObject(IID_IAudioClient),
        device_(std::move(device)),
        stream_(std::make_shared<Stream>(server, device_)) {}

  HRESULT STDMETHODCALLTYPE Initialize(AUDCLNT_SHAREMODE shareMode, DWORD streamFlags,
                                       REFERENCE_TIME bufferDuration, REFERENCE_TIME,
                                       const WAVEFORMATEX* format, LPCGUID) override {
    if (HRESULT hr = stream_->Rules().CheckInitialize(); FAILED(hr)) return hr;
    if (format == nullptr) return E_POINTER;
    if (shareMode != AUDCLNT_SHAREMODE_SHARED) return AUDCLNT_E_EXCLUSIVE_MODE_NOT_ALLOWED;
    if (bufferDuration < 0) return E_INVALIDARG;
    const bool loopback = (streamFlags & AUDCLNT_STREAMFLAGS_LOOPBACK) != 0;
    if (loopback && device_.flow != eRender) return AUDCLNT_E_WRONG_ENDPOINT_TYPE;
    if (!IsMixFormat(format, device_)) return AUDCLNT_E_UNSUPPORTED_FORMAT;
    const StreamKind kind = device_.flow == eCapture
                                ? StreamKind::kCapture
                                : (loopback ? StreamKind::kLoopback : StreamKind::kRender);
    return stream_->Connect(kind, bufferDuration);
  }
  HRESULT STDMETHODCALLTYPE GetBufferSize(UINT32* frames) override {
    if (frames == nullptr) return E_POINTER;
    return stream_->BufferSize(frames);
  }
  HRESULT STDMETHODCALLTYPE GetStreamLatency(REFERENCE_TIME* latency) override {
    if (latency == nullptr) return E_POINTER;
    if (HRESULT hr = stream_->Rules().CheckInitialized(); FAILED(hr)) return hr;
    *latency = stream_->NormalQueueHns();
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE GetCurrentPadding(UINT32* frames) override {
    if (frames == nullptr) return E_POINTER;
    return stream_->Padding(frames);
  }
  HRESULT STDMETHODCALLTYPE IsFormatSupported(AUDCLNT_SHAREMODE shareMode,
                                              const WAVEFORMATEX* format,
                                              WAVEFORMATEX** closest) override {
    if (format == nullptr) return E_POINTER;
    if (closest != nullptr) *closest = nullptr;
    if (shareMode != AUDCLNT_SHAREMODE_SHARED) return AUDCLNT_E_UNSUPPORTED_FORMAT;
    if (IsMixFormat(format, device_)) return S_OK;
    if (closest == nullptr) return AUDCLNT_E_UNSUPPORTED_FORMAT;
    *closest = NewMixFormat(device_);
    return *closest != nullptr ? S_FALSE : E_OUTOFMEMORY;
  }
  HRESULT STDMETHODCALLTYPE GetMixFormat(WAVEFORMATEX** format) override {
    if (format == nullptr) return E_POINTER;
    *format = nullptr;
    // The server tells a stream when its device goes; a client without a
    // connected stream learns it only at Initialize.
    if (HRESULT hr = stream_->Check(); FAILED(hr)) return hr;
    *format = NewMixFormat(device_);
    return *format != nullptr ? S_OK : E_OUTOFMEMORY;
  }
  HRESULT STDMETHODCALLTYPE GetDevicePeriod(REFERENCE_TIME* defaultPeriod,
                                            REFERENCE_TIME* minimumPeriod) override {
    if (defaultPeriod != nullptr) *defaultPeriod = kDefaultPeriodHns;
    if (minimumPeriod != nullptr) *minimumPeriod = kMinimumPeriodHns;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE Start() override { return stream_->Start(); }
  HRESULT STDMETHODCALLTYPE Stop() override { return stream_->Stop(); }
  HRESULT STDMETHODCALLTYPE Reset() override { return stream_->Reset(); }
  HRESULT STDMETHODCALLTYPE SetEventHandle(HANDLE) override {
    // The program polls; event-driven streams are not offered.
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE GetService(REFIID riid, void** service) override {
    if (service == nullptr) return E_POINTER;
    *service = nullptr;
    if (HRESULT hr = stream_->Usable(); FAILED(hr)) return hr;
    if (IsEqualGUID(riid, IID_IAudioCaptureClient)) {
      if (!stream_->Captures()) return AUDCLNT_E_WRONG_ENDPOINT_TYPE;
      *service = static_cast<IAudioCaptureClient*>(new CaptureClient<Stream>(stream_));
      return S_OK;
    }
    if (IsEqualGUID(riid, IID_IAudioRenderClient)) {
      if (stream_->Captures()) return AUDCLNT_E_WRONG_ENDPOINT_TYPE;
      *service = static_cast<IAudioRenderClient*>(new RenderClient<Stream>(stream_));
      return S_OK;
    }
    return E_NOINTERFACE;
  }

 private:
  const Device device_;
  const std::shared_ptr<Stream> stream_;
};

}  // namespace platform::server
