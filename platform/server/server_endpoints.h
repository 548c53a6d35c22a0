// The endpoint objects (enumerator, collection, device, property store), the
// same over every sound-server backend: each backend supplies
// how its server lists devices and makes audio clients, and these objects
// keep the Core Audio calls' argument checks in one place.
//
// What `Backend` offers is the concept EndpointBackend (backend_contracts.h).
//
// Thread: any. Listing, GetState and GetDefaultAudioEndpoint talk to the
// server (set-up calls, bounded in time by the backend); the rest only
// allocate.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "platform/core_audio.h"
#include "platform/linux/com_object.h"
#include "platform/linux/status_codes.h"
#include "platform/linux/task_memory.h"
#include "platform/server/backend_contracts.h"
#include "platform/server/stream_audio_client.h"
#include "platform/utf8_text.h"

namespace platform::server {

// Holds only the friendly name.
class NamePropertyStore final : public ComObject<IPropertyStore> {
 public:
  // Name is moved in and never changes, so the getters share no mutable state.
  explicit NamePropertyStore(std::wstring name)
      : ComObject(kIidPropertyStore), name_(std::move(name)) {}

  HRESULT STDMETHODCALLTYPE GetCount(DWORD* count) override {
    if (count == nullptr) return E_POINTER;
    *count = 1;
    return S_OK;
  }
  // GetCount reports 1, so 0 is the only valid index.
  HRESULT STDMETHODCALLTYPE GetAt(DWORD index, PROPERTYKEY* key) override {
    if (key == nullptr) return E_POINTER;
    if (index != 0) return E_INVALIDARG;
    *key = PKEY_Device_FriendlyName;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE GetValue(REFPROPERTYKEY key, PROPVARIANT* value) override {
    if (value == nullptr) return E_POINTER;
    // Done before any return that follows, so the caller holds a valid VT_EMPTY value even when
    // the key is unknown or the copy fails.
    PropVariantInit(value);
    const bool isName = IsEqualGUID(key.fmtid, PKEY_Device_FriendlyName.fmtid) &&
                        key.pid == PKEY_Device_FriendlyName.pid;
    // A property the device does not have reads as empty, with success.
    if (!isName) return S_OK;
    value->pwszVal = CopyToTaskMemory(name_);
    if (value->pwszVal == nullptr) return E_OUTOFMEMORY;
    // The type is set only once the string exists: after a failed allocation the value still reads
    // VT_EMPTY, and clearing it frees nothing. On success the string belongs to the caller, who
    // releases it with PropVariantClear.
    value->vt = VT_LPWSTR;
    return S_OK;
  }
  // The store is read-only, so Commit is refused in the same way.
  HRESULT STDMETHODCALLTYPE SetValue(REFPROPERTYKEY, const PROPVARIANT&) override {
    return kAccessDenied;
  }
  HRESULT STDMETHODCALLTYPE Commit() override { return kAccessDenied; }

 private:
  const std::wstring name_;
};

// One endpoint as it was when listed. The id and the friendly name come from the stored record and
// are not refreshed; GetState is the call that lists again. Both members are const and copied into
// each audio client, so a client does not depend on this object staying alive.
template <EndpointBackend Backend>
class Device final : public ComObject<IMMDevice> {
 public:
  using Server = typename Backend::Server;
  using Info = typename Backend::Device;

  Device(Server server, Info info)
      : ComObject(IID_IMMDevice), server_(std::move(server)), info_(std::move(info)) {}

  // The class context and the activation parameters are ignored.
  HRESULT STDMETHODCALLTYPE Activate(REFIID iid, DWORD, PROPVARIANT*, void** object) override {
    if (object == nullptr) return E_POINTER;
    *object = nullptr;
    // An interface that is not offered is refused before the backend is asked anything.
    if (!IsEqualGUID(iid, IID_IAudioClient)) return E_NOINTERFACE;
    // Asked here because making the client never talks to the server, so an unreachable one would
    // otherwise show up only in a later call. The new object goes out without an AddRef: its first
    // reference is the caller's to release.
    if (HRESULT hr = Backend::Reachable(server_); FAILED(hr)) return hr;
    *object = static_cast<IAudioClient*>(
        new AudioClient<Server, Info, typename Backend::Stream>(server_, info_));
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE OpenPropertyStore(DWORD, IPropertyStore** store) override {
    if (store == nullptr) return E_POINTER;
    *store = new NamePropertyStore(info_.description);
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE GetId(LPWSTR* id) override {
    if (id == nullptr) return E_POINTER;
    // For a capture device named "mic" the id is the backend's scheme followed by ":source:mic";
    // any other flow gives ":sink:". The name is the part that GetState matches on, too.
    const std::wstring text = std::wstring(Backend::kIdScheme) +
                              (info_.flow == eCapture ? L":source:" : L":sink:") +
                              WideFromUtf8(info_.name);
    *id = CopyToTaskMemory(text);
    return *id != nullptr ? S_OK : E_OUTOFMEMORY;
  }
  HRESULT STDMETHODCALLTYPE GetState(DWORD* state) override {
    if (state == nullptr) return E_POINTER;
    *state = DEVICE_STATE_NOTPRESENT;
    // A failed listing returns its error with the state left at not present, so callers must look
    // at the result first.
    std::vector<Info> devices;
    if (HRESULT hr = Backend::List(server_, info_.flow, &devices); FAILED(hr)) return hr;
    // Only the device's own flow was listed, and the match is by name alone: a device that went
    // away and came back under the same name counts as active again.
    for (const Info& device : devices) {
      if (device.name == info_.name) *state = DEVICE_STATE_ACTIVE;
    }
    return S_OK;
  }

 private:
  const Server server_;
  const Info info_;
};

// A snapshot taken when listed; never talks to the server.
template <EndpointBackend Backend>
class Collection final : public ComObject<IMMDeviceCollection> {
 public:
  using Server = typename Backend::Server;
  using Info = typename Backend::Device;

  Collection(Server server, std::vector<Info> devices)
      : ComObject(IID_IMMDeviceCollection),
        server_(std::move(server)),
        devices_(std::move(devices)) {}

  HRESULT STDMETHODCALLTYPE GetCount(UINT* count) override {
    if (count == nullptr) return E_POINTER;
    *count = static_cast<UINT>(devices_.size());
    return S_OK;
  }
  // Each call makes a new Device, so asking twice for one index gives two separate objects.
  HRESULT STDMETHODCALLTYPE Item(UINT index, IMMDevice** device) override {
    if (device == nullptr) return E_POINTER;
    *device = nullptr;
    // Also covers the empty collection, where index 0 is already out of range.
    if (index >= devices_.size()) return E_INVALIDARG;
    *device = new Device<Backend>(server_, devices_[index]);
    return S_OK;
  }

 private:
  const Server server_;
  const std::vector<Info> devices_;
};

// The entry point to the other objects: it hands its server value to the collections and devices
// it makes, and they pass it on. It caches no listing, so each call asks the backend afresh.
template <EndpointBackend Backend>
class Enumerator final : public ComObject<IMMDeviceEnumerator> {
 public:
  using Server = typename Backend::Server;
  using Info = typename Backend::Device;

  explicit Enumerator(Server server)
      : ComObject(IID_IMMDeviceEnumerator), server_(std::move(server)) {}

  HRESULT STDMETHODCALLTYPE EnumAudioEndpoints(EDataFlow flow, DWORD stateMask,
                                               IMMDeviceCollection** devices) override {
    if (devices == nullptr) return E_POINTER;
    *devices = nullptr;
    if (flow != eRender && flow != eCapture && flow != eAll) return E_INVALIDARG;
    // Stays empty when the mask leaves out active devices; the caller then gets an empty
    // collection and S_OK, not an error.
    std::vector<Info> listed;
    // Only active devices exist for these backends; other states list nothing.
    if ((stateMask & DEVICE_STATE_ACTIVE) != 0) {
      // Render devices come first. Both passes fill the same vector, so eAll relies on List
      // appending: with 2 outputs and 1 input, the input is item 2.
      for (EDataFlow one : {eRender, eCapture}) {
        if (flow != eAll && flow != one) continue;
        // One failing direction fails the whole call; what the other one listed is dropped and the
        // caller's pointer stays null.
        if (HRESULT hr = Backend::List(server_, one, &listed); FAILED(hr)) return hr;
      }
    }
    *devices = new Collection<Backend>(server_, std::move(listed));
    return S_OK;
  }
  // The first device the server lists.
  HRESULT STDMETHODCALLTYPE GetDefaultAudioEndpoint(EDataFlow flow, ERole,
                                                    IMMDevice** endpoint) override {
    if (endpoint == nullptr) return E_POINTER;
    *endpoint = nullptr;
    // Unlike in EnumAudioEndpoints, eAll is refused: a default belongs to one direction. The role
    // is ignored, so every role gets the same device.
    if (flow != eRender && flow != eCapture) return E_INVALIDARG;
    std::vector<Info> listed;
    if (HRESULT hr = Backend::List(server_, flow, &listed); FAILED(hr)) return hr;
    // The server answered but has no such device, which callers can tell apart from a failed
    // listing.
    if (listed.empty()) return kElementNotFound;
    *endpoint = new Device<Backend>(server_, listed.front());
    return S_OK;
  }

 private:
  const Server server_;
};

}  // namespace platform::server
