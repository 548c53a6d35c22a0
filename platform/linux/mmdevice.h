// Endpoint enumeration interfaces (MMDevice API) as this program uses them,
// declared for Linux, with the contract every Linux backend keeps (see
// audio_client.h for the streams).
//
// Threads: every object may be used from any thread; the user-interface
// thread and the audio worker each make their own enumerator. Blocking:
// EnumAudioEndpoints, GetDefaultAudioEndpoint and GetState may wait for the
// sound server (a bounded time); the others return at once. All allocate.
// A null output pointer is E_POINTER; outputs are null after a failure.
#pragma once

#include "platform/linux/com.h"

enum EDataFlow { eRender = 0, eCapture = 1, eAll = 2 };
enum ERole { eConsole = 0, eMultimedia = 1, eCommunications = 2 };

inline constexpr DWORD DEVICE_STATE_ACTIVE = 0x1;
inline constexpr DWORD DEVICE_STATE_DISABLED = 0x2;
inline constexpr DWORD DEVICE_STATE_NOTPRESENT = 0x4;
inline constexpr DWORD DEVICE_STATE_UNPLUGGED = 0x8;

// An endpoint as listed; it outlives the device it names. GetState says
// DEVICE_STATE_ACTIVE while the device is there and another state once it
// is gone. Activate (IID_IAudioClient only, else E_NOINTERFACE) on a device
// that is gone fails, at the latest in the client's Initialize, with
// AUDCLNT_E_DEVICE_INVALIDATED. GetId is allocated with CoTaskMemAlloc;
// OpenPropertyStore's store gives PKEY_Device_FriendlyName as VT_LPWSTR.
struct IMMDevice : IUnknown {
  // iid: IID_IAudioClient. Every call makes a fresh client.
  virtual HRESULT STDMETHODCALLTYPE Activate(REFIID iid, DWORD context,
                                             PROPVARIANT* activationParams, void** object) = 0;
  virtual HRESULT STDMETHODCALLTYPE OpenPropertyStore(DWORD access, IPropertyStore** store) = 0;
  virtual HRESULT STDMETHODCALLTYPE GetId(LPWSTR* id) = 0;
  virtual HRESULT STDMETHODCALLTYPE GetState(DWORD* state) = 0;

 protected:
  ~IMMDevice() = default;
};

// A snapshot taken at EnumAudioEndpoints: later changes do not show in it.
// Item beyond GetCount is E_INVALIDARG.
struct IMMDeviceCollection : IUnknown {
  virtual HRESULT STDMETHODCALLTYPE GetCount(UINT* count) = 0;
  virtual HRESULT STDMETHODCALLTYPE Item(UINT index, IMMDevice** device) = 0;

 protected:
  ~IMMDeviceCollection() = default;
};

// EnumAudioEndpoints with DEVICE_STATE_ACTIVE lists the endpoints present
// now, of eRender, eCapture or eAll (another flow is E_INVALIDARG), in the
// backend's order; a loopback capture is possible on every listed render
// endpoint.
struct IMMDeviceEnumerator : IUnknown {
  virtual HRESULT STDMETHODCALLTYPE EnumAudioEndpoints(EDataFlow flow, DWORD stateMask,
                                                       IMMDeviceCollection** devices) = 0;
  virtual HRESULT STDMETHODCALLTYPE GetDefaultAudioEndpoint(EDataFlow flow, ERole role,
                                                            IMMDevice** endpoint) = 0;

 protected:
  ~IMMDeviceEnumerator() = default;
};

// {BCDE0395-E52F-467C-8E3D-C4579291692E}
inline constexpr CLSID CLSID_MMDeviceEnumerator = {
    0xBCDE0395, 0xE52F, 0x467C, {0x8E, 0x3D, 0xC4, 0x57, 0x92, 0x91, 0x69, 0x2E}};
// {A95664D2-9614-4F35-A746-DE8DB63617E6}
inline constexpr IID IID_IMMDeviceEnumerator = {
    0xA95664D2, 0x9614, 0x4F35, {0xA7, 0x46, 0xDE, 0x8D, 0xB6, 0x36, 0x17, 0xE6}};
// {D666063F-1587-4E43-81F1-B948E807363F}
inline constexpr IID IID_IMMDevice = {
    0xD666063F, 0x1587, 0x4E43, {0x81, 0xF1, 0xB9, 0x48, 0xE8, 0x07, 0x36, 0x3F}};
// {0BD7A1BE-7A1A-44DB-8397-CC5392387B5E}
inline constexpr IID IID_IMMDeviceCollection = {
    0x0BD7A1BE, 0x7A1A, 0x44DB, {0x83, 0x97, 0xCC, 0x53, 0x92, 0x38, 0x7B, 0x5E}};
