// Shared-mode stream interfaces (WASAPI) as this program uses them, declared
// for Linux, with the contract every Linux backend keeps (checked for each
// backend by tests/contract/stream_contract_tests.cpp; the call-order rules
// are implemented once, in platform/linux/stream_state_rules.h).
//
// States of one stream (an audio client and the capture or render client
// obtained from it): fresh (activated, not initialised) -> initialised and
// stopped <-> started; independently, one buffer may be handed out by
// GetBuffer until ReleaseBuffer. A stream whose device went away is
// invalidated for good: every later call that needs the device fails with
// AUDCLNT_E_DEVICE_INVALIDATED (AUDCLNT_E_SERVICE_NOT_RUNNING when the whole
// sound server went), also after the device comes back; the caller opens a
// new stream.
//
// Order of the checks, so that one call in a wrong state gives the same code
// on every backend: a null output pointer (E_POINTER), then initialisation
// (AUDCLNT_E_NOT_INITIALIZED / AUDCLNT_E_ALREADY_INITIALIZED), then the
// device (AUDCLNT_E_DEVICE_INVALIDATED), then the call's own rule. Output
// values are unspecified after a failure, except that GetBuffer's data
// pointer and GetMixFormat's format are null.
//
// Threads: a stream is used by one thread at a time, normally the audio
// worker that made it; references may be released on any thread. Backends
// may serve other streams on other threads at the same time.
//
// Blocking: Initialize may wait for the sound server (a bounded time, about
// a second at most) and allocates. Every other call on a stream returns
// without waiting for the server or for audio (no call waits for data to
// arrive or for room to write) and without allocating per packet; a
// backend may take short locks of its own.
#pragma once

#include "platform/linux/com.h"
#include "platform/linux/wave_format.h"

enum AUDCLNT_SHAREMODE { AUDCLNT_SHAREMODE_SHARED = 0, AUDCLNT_SHAREMODE_EXCLUSIVE = 1 };

inline constexpr DWORD AUDCLNT_STREAMFLAGS_LOOPBACK = 0x00020000;
inline constexpr DWORD AUDCLNT_STREAMFLAGS_EVENTCALLBACK = 0x00040000;

inline constexpr DWORD AUDCLNT_BUFFERFLAGS_DATA_DISCONTINUITY = 0x1;
inline constexpr DWORD AUDCLNT_BUFFERFLAGS_SILENT = 0x2;
inline constexpr DWORD AUDCLNT_BUFFERFLAGS_TIMESTAMP_ERROR = 0x4;

// Error codes of the audio client (facility 0x889).
inline constexpr HRESULT AUDCLNT_E_NOT_INITIALIZED = MakeHresult(0x88890001u);
inline constexpr HRESULT AUDCLNT_E_ALREADY_INITIALIZED = MakeHresult(0x88890002u);
inline constexpr HRESULT AUDCLNT_E_WRONG_ENDPOINT_TYPE = MakeHresult(0x88890003u);
inline constexpr HRESULT AUDCLNT_E_DEVICE_INVALIDATED = MakeHresult(0x88890004u);
inline constexpr HRESULT AUDCLNT_E_NOT_STOPPED = MakeHresult(0x88890005u);
inline constexpr HRESULT AUDCLNT_E_BUFFER_TOO_LARGE = MakeHresult(0x88890006u);
inline constexpr HRESULT AUDCLNT_E_OUT_OF_ORDER = MakeHresult(0x88890007u);
inline constexpr HRESULT AUDCLNT_E_UNSUPPORTED_FORMAT = MakeHresult(0x88890008u);
inline constexpr HRESULT AUDCLNT_E_INVALID_SIZE = MakeHresult(0x88890009u);
inline constexpr HRESULT AUDCLNT_E_DEVICE_IN_USE = MakeHresult(0x8889000Au);
inline constexpr HRESULT AUDCLNT_E_BUFFER_OPERATION_PENDING = MakeHresult(0x8889000Bu);
inline constexpr HRESULT AUDCLNT_E_EXCLUSIVE_MODE_NOT_ALLOWED = MakeHresult(0x8889000Eu);
inline constexpr HRESULT AUDCLNT_E_SERVICE_NOT_RUNNING = MakeHresult(0x88890010u);
inline constexpr HRESULT AUDCLNT_E_BUFFER_SIZE_ERROR = MakeHresult(0x88890016u);
inline constexpr HRESULT AUDCLNT_E_RESOURCES_INVALIDATED = MakeHresult(0x88890026u);
inline constexpr HRESULT AUDCLNT_S_BUFFER_EMPTY = 0x08890001;

// Calls and their states (E_POINTER for a null output pointer first):
// - Initialize: fresh only (else AUDCLNT_E_ALREADY_INITIALIZED); shared
//   mode with exactly the mix format (AUDCLNT_E_UNSUPPORTED_FORMAT, an
//   error for exclusive mode); AUDCLNT_STREAMFLAGS_LOOPBACK only on a render
//   endpoint (AUDCLNT_E_WRONG_ENDPOINT_TYPE); a negative duration is
//   E_INVALIDARG, 0 asks for the backend's minimum, the buffer granted may
//   differ from the one asked for. A device already gone fails it with
//   AUDCLNT_E_DEVICE_INVALIDATED. A failed Initialize leaves the client
//   fresh, so it may be called again (the worker retries with 0).
// - GetMixFormat, GetDevicePeriod, IsFormatSupported: any state.
//   GetMixFormat fails with AUDCLNT_E_DEVICE_INVALIDATED once the client's
//   stream is invalidated (a backend may also know it for a fresh client).
// - GetBufferSize, GetCurrentPadding, GetService: initialised
//   (AUDCLNT_E_NOT_INITIALIZED), device present. GetStreamLatency:
//   initialised. Padding is never more than the buffer size: for render the
//   frames written and not yet played, for capture the frames waiting.
//   GetService gives IAudioCaptureClient for capture and loopback streams
//   and IAudioRenderClient for render streams; the other is
//   AUDCLNT_E_WRONG_ENDPOINT_TYPE, anything else E_NOINTERFACE.
// - Start: initialised, device present, stopped (AUDCLNT_E_NOT_STOPPED).
//   Stop: initialised, device present; S_FALSE when already stopped. A
//   stopped stream keeps what it holds; Start resumes it.
// - Reset: initialised, device present, stopped (AUDCLNT_E_NOT_STOPPED), no
//   buffer handed out (AUDCLNT_E_BUFFER_OPERATION_PENDING); forgets what
//   waits in the stream (padding 0 afterwards).
// - SetEventHandle: E_NOTIMPL; streams are polled.
struct IAudioClient : IUnknown {
  virtual HRESULT STDMETHODCALLTYPE Initialize(AUDCLNT_SHAREMODE shareMode, DWORD streamFlags,
                                               REFERENCE_TIME bufferDuration,
                                               REFERENCE_TIME periodicity,
                                               const WAVEFORMATEX* format,
                                               LPCGUID audioSessionGuid) = 0;
  virtual HRESULT STDMETHODCALLTYPE GetBufferSize(UINT32* bufferFrames) = 0;
  virtual HRESULT STDMETHODCALLTYPE GetStreamLatency(REFERENCE_TIME* latency) = 0;
  virtual HRESULT STDMETHODCALLTYPE GetCurrentPadding(UINT32* paddingFrames) = 0;
  virtual HRESULT STDMETHODCALLTYPE IsFormatSupported(AUDCLNT_SHAREMODE shareMode,
                                                      const WAVEFORMATEX* format,
                                                      WAVEFORMATEX** closestMatch) = 0;
  // The format is allocated with CoTaskMemAlloc; the caller frees it.
  virtual HRESULT STDMETHODCALLTYPE GetMixFormat(WAVEFORMATEX** format) = 0;
  virtual HRESULT STDMETHODCALLTYPE GetDevicePeriod(REFERENCE_TIME* defaultPeriod,
                                                    REFERENCE_TIME* minimumPeriod) = 0;
  virtual HRESULT STDMETHODCALLTYPE Start() = 0;
  virtual HRESULT STDMETHODCALLTYPE Stop() = 0;
  virtual HRESULT STDMETHODCALLTYPE Reset() = 0;
  virtual HRESULT STDMETHODCALLTYPE SetEventHandle(HANDLE event) = 0;
  virtual HRESULT STDMETHODCALLTYPE GetService(REFIID riid, void** service) = 0;

 protected:
  ~IAudioClient() = default;
};

// Exists only for an initialised capture or loopback stream; every call
// fails with AUDCLNT_E_DEVICE_INVALIDATED once the stream is invalidated.
// - GetNextPacketSize: frames of the next packet, 0 when none waits.
// - GetBuffer: one packet at a time (AUDCLNT_E_OUT_OF_ORDER while one is
//   handed out); AUDCLNT_S_BUFFER_EMPTY (a success, 0 frames) when none
//   waits; works started or stopped. The data stays valid until
//   ReleaseBuffer.
// - ReleaseBuffer: only after GetBuffer (AUDCLNT_E_OUT_OF_ORDER); with the
//   packet's frames, or 0 to keep the packet, which the next GetBuffer
//   hands out again; any other count is AUDCLNT_E_INVALID_SIZE and the
//   packet stays handed out.
struct IAudioCaptureClient : IUnknown {
  virtual HRESULT STDMETHODCALLTYPE GetBuffer(BYTE** data, UINT32* frames, DWORD* flags,
                                              UINT64* devicePosition, UINT64* qpcPosition) = 0;
  virtual HRESULT STDMETHODCALLTYPE ReleaseBuffer(UINT32 frames) = 0;
  virtual HRESULT STDMETHODCALLTYPE GetNextPacketSize(UINT32* frames) = 0;

 protected:
  ~IAudioCaptureClient() = default;
};

// Exists only for an initialised render stream; every call fails with
// AUDCLNT_E_DEVICE_INVALIDATED once the stream is invalidated.
// - GetBuffer: one buffer at a time (AUDCLNT_E_OUT_OF_ORDER while one is
//   handed out); AUDCLNT_E_BUFFER_TOO_LARGE when the frames asked for are
//   more than the buffer size less the padding (nothing is handed out then).
//   Works started or stopped; on a stopped stream what is written waits.
// - ReleaseBuffer: only after GetBuffer (AUDCLNT_E_OUT_OF_ORDER); at most
//   the frames asked for (AUDCLNT_E_INVALID_SIZE, the buffer stays handed
//   out), 0 writes nothing; AUDCLNT_BUFFERFLAGS_SILENT plays silence
//   whatever the buffer holds. Released frames count as padding at once.
struct IAudioRenderClient : IUnknown {
  virtual HRESULT STDMETHODCALLTYPE GetBuffer(UINT32 frames, BYTE** data) = 0;
  virtual HRESULT STDMETHODCALLTYPE ReleaseBuffer(UINT32 frames, DWORD flags) = 0;

 protected:
  ~IAudioRenderClient() = default;
};

// {1CB9AD4C-DBFA-4C32-B178-C2F568A703B2}
inline constexpr IID IID_IAudioClient = {
    0x1CB9AD4C, 0xDBFA, 0x4C32, {0xB1, 0x78, 0xC2, 0xF5, 0x68, 0xA7, 0x03, 0xB2}};
// {C8ADBD64-E71E-48A0-A4DE-185C395CD317}
inline constexpr IID IID_IAudioCaptureClient = {
    0xC8ADBD64, 0xE71E, 0x48A0, {0xA4, 0xDE, 0x18, 0x5C, 0x39, 0x5C, 0xD3, 0x17}};
// {F294ACFC-3146-4483-A7BF-ADDCA7C260E2}
inline constexpr IID IID_IAudioRenderClient = {
    0xF294ACFC, 0x3146, 0x4483, {0xA7, 0xBF, 0xAD, 0xDC, 0xA7, 0xC2, 0x60, 0xE2}};
