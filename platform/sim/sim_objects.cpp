// The simulated interface objects: enumerator, collection, device and
// property store. The audio clients are in sim_clients.cpp.
#include <string>

#include "platform/linux/status_codes.h"
#include "platform/linux/task_memory.h"
#include "platform/sim/sim_object_base.h"
#include "platform/sim/sim_state.h"

namespace platform::sim::detail {
namespace {

// These are the only two states reported, so a state mask with neither bit matches no endpoint.
DWORD StateOf(const EndpointState& ep) {
  return ep.present ? DEVICE_STATE_ACTIVE : DEVICE_STATE_UNPLUGGED;
}

// Read-only store with a single property, the friendly name. ep_ is a plain pointer that owns
// nothing; the state_ held by the base class keeps the State with its endpoint list alive as long
// as this object.
class SimPropertyStore final : public SimInterfaceObject<IPropertyStore> {
 public:
  SimPropertyStore(std::shared_ptr<State> state, EndpointState* ep)
      : SimInterfaceObject(state, IID_IPropertyStore), ep_(ep) {}

  HRESULT STDMETHODCALLTYPE GetCount(DWORD* count) override {
    if (count == nullptr) return E_POINTER;
    *count = 1;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE GetAt(DWORD index, PROPERTYKEY* key) override {
    if (key == nullptr) return E_POINTER;
    if (index != 0) return E_INVALIDARG;
    *key = PKEY_Device_FriendlyName;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE GetValue(REFPROPERTYKEY key, PROPVARIANT* value) override {
    if (value == nullptr) return E_POINTER;
    // CheckFault counts the call and may use up a fault rule, so the lock has to be taken before
    // it.
    SimLock lock(*state_);
    if (HRESULT hr = CheckFault(*ep_, SimCall::kGetValue); FAILED(hr)) return hr;
    // Makes the value empty before any of the returns below, so a missing property and a failed
    // copy both leave a value the caller can clear.
    PropVariantInit(value);
    const bool isName = IsEqualGUID(key.fmtid, PKEY_Device_FriendlyName.fmtid) &&
                        key.pid == PKEY_Device_FriendlyName.pid;
    // A property the endpoint does not have reads as empty, with success.
    if (!isName || !ep_->config.nameReadable) return S_OK;
    value->pwszVal = CopyToTaskMemory(ep_->config.name);
    if (value->pwszVal == nullptr) return E_OUTOFMEMORY;
    // The type is set only once the string exists; the caller then owns the task memory.
    value->vt = VT_LPWSTR;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE SetValue(REFPROPERTYKEY, const PROPVARIANT&) override {
    return kAccessDenied;
  }
  HRESULT STDMETHODCALLTYPE Commit() override { return kAccessDenied; }

 private:
  EndpointState* ep_;
};

// One endpoint as a device. It stays usable as an object after the endpoint is unplugged: GetState
// then reports the change and Activate fails.
class SimDevice final : public SimInterfaceObject<IMMDevice> {
 public:
  SimDevice(std::shared_ptr<State> state, EndpointState* ep)
      : SimInterfaceObject(state, IID_IMMDevice), ep_(ep) {}

  HRESULT STDMETHODCALLTYPE Activate(REFIID iid, DWORD, PROPVARIANT*, void** object) override {
    if (object == nullptr) return E_POINTER;
    *object = nullptr;
    SimLock lock(*state_);
    // The injected fault comes first, so it wins over an unsupported interface or an unplugged
    // endpoint, and calls that end in those errors are still counted.
    if (HRESULT hr = CheckFault(*ep_, SimCall::kActivate); FAILED(hr)) return hr;
    if (!IsEqualGUID(iid, IID_IAudioClient)) return E_NOINTERFACE;
    if (!ep_->present) return AUDCLNT_E_DEVICE_INVALIDATED;
    *object = NewAudioClient(state_, ep_);
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE OpenPropertyStore(DWORD, IPropertyStore** store) override {
    if (store == nullptr) return E_POINTER;
    *store = nullptr;
    SimLock lock(*state_);
    if (HRESULT hr = CheckFault(*ep_, SimCall::kOpenPropertyStore); FAILED(hr)) return hr;
    *store = new SimPropertyStore(state_, ep_);
    return S_OK;
  }
  // Builds the id from direction and index, so a capture endpoint with index 2 is "sim:capture:2".
  // It makes no fault check, and the caller frees the returned string.
  HRESULT STDMETHODCALLTYPE GetId(LPWSTR* id) override {
    if (id == nullptr) return E_POINTER;
    std::wstring text =
        (ep_->flow == eCapture ? L"sim:capture:" : L"sim:render:") + std::to_wstring(ep_->index);
    *id = CopyToTaskMemory(text);
    return *id != nullptr ? S_OK : E_OUTOFMEMORY;
  }
  HRESULT STDMETHODCALLTYPE GetState(DWORD* deviceState) override {
    if (deviceState == nullptr) return E_POINTER;
    // Presence is read at the time of the call, not when the device object was made.
    SimLock lock(*state_);
    *deviceState = StateOf(*ep_);
    return S_OK;
  }

 private:
  EndpointState* ep_;
};

// List of endpoints fixed at enumeration. An endpoint unplugged later is still counted, and Item
// still hands out a device for it.
class SimCollection final : public SimInterfaceObject<IMMDeviceCollection> {
 public:
  SimCollection(std::shared_ptr<State> state, std::vector<EndpointState*> items)
      : SimInterfaceObject(state, IID_IMMDeviceCollection), items_(std::move(items)) {}

  HRESULT STDMETHODCALLTYPE GetCount(UINT* count) override {
    if (count == nullptr) return E_POINTER;
    *count = static_cast<UINT>(items_.size());
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE Item(UINT index, IMMDevice** device) override {
    if (device == nullptr) return E_POINTER;
    *device = nullptr;
    // An index out of range returns before the fault check, so it neither counts as a call nor
    // uses up a rule; there is no endpoint to charge it to.
    if (index >= items_.size()) return E_INVALIDARG;
    SimLock lock(*state_);
    if (HRESULT hr = CheckFault(*items_[index], SimCall::kCollectionItem); FAILED(hr)) return hr;
    *device = NewDevice(state_, items_[index]);
    return S_OK;
  }

 private:
  std::vector<EndpointState*> items_;  // a snapshot taken when listed
};

// Entry point to the endpoints: it lists them by direction and state, or picks a default one. Both
// calls read the endpoint list under the lock.
class SimEnumerator final : public SimInterfaceObject<IMMDeviceEnumerator> {
 public:
  explicit SimEnumerator(std::shared_ptr<State> state)
      : SimInterfaceObject(state, IID_IMMDeviceEnumerator) {}

  HRESULT STDMETHODCALLTYPE EnumAudioEndpoints(EDataFlow flow, DWORD stateMask,
                                               IMMDeviceCollection** devices) override {
    if (devices == nullptr) return E_POINTER;
    *devices = nullptr;
    if (flow != eRender && flow != eCapture && flow != eAll) return E_INVALIDARG;
    SimLock lock(*state_);
    // enumError is indexed by direction, so it is consulted only for eRender and eCapture; a
    // listing of both directions skips it.
    if (flow != eAll) {
      if (HRESULT hr = state_->enumError[flow]; FAILED(hr)) return hr;
    }
    std::vector<EndpointState*> items;
    for (auto& ep : state_->endpoints) {
      // Unplugged endpoints appear only when the mask asks for DEVICE_STATE_UNPLUGGED. No match
      // gives an empty collection and success, not an error.
      if ((flow == eAll || ep->flow == flow) && (StateOf(*ep) & stateMask) != 0) {
        items.push_back(ep.get());
      }
    }
    *devices = new SimCollection(state_, std::move(items));
    return S_OK;
  }
  // The default is the first present endpoint of that direction in list order, whatever the role.
  // If it is unplugged, the next present one takes its place.
  HRESULT STDMETHODCALLTYPE GetDefaultAudioEndpoint(EDataFlow flow, ERole,
                                                    IMMDevice** endpoint) override {
    if (endpoint == nullptr) return E_POINTER;
    *endpoint = nullptr;
    SimLock lock(*state_);
    for (auto& ep : state_->endpoints) {
      if (ep->flow == flow && ep->present) {
        *endpoint = NewDevice(state_, ep.get());
        return S_OK;
      }
    }
    return kElementNotFound;
  }
};

}  // namespace

IMMDeviceEnumerator* NewEnumerator(std::shared_ptr<State> state) {
  return new SimEnumerator(std::move(state));
}

// Makes no fault or presence check; callers such as Item and GetDefaultAudioEndpoint do the checks
// they need first.
IMMDevice* NewDevice(std::shared_ptr<State> state, EndpointState* ep) {
  return new SimDevice(std::move(state), ep);
}

}  // namespace platform::sim::detail
