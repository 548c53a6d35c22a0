// The endpoint objects of the backend: enumerator, collection, device and
// property store. The audio clients are in pw_client.cpp.
#include "platform/pipewire/pw_devices.h"

#include <cwchar>

#include "platform/pipewire/pw_object.h"
#include "platform/pipewire/virtual_microphone.h"
#include "platform/utf8_text.h"

namespace platform::pipewire {
namespace {

// Nodes that do not say their rate run at the graph's.
constexpr std::uint32_t kGraphRateHz = 48000;
// The channel counts a stream can offer in one format.
constexpr std::uint32_t kMaxChannels = 64;

bool IsSink(const NodeInfo& node) {
  return node.mediaClass == "Audio/Sink";
}

bool IsCaptureSource(const NodeInfo& node) {
  return (node.mediaClass == "Audio/Source" || node.mediaClass == "Audio/Source/Virtual") &&
         !node.monitor && !node.ours;
}

DeviceInfo Describe(EDataFlow flow, const NodeInfo& node) {
  DeviceInfo info;
  info.flow = flow;
  info.name = node.name;
  info.description = WideFromUtf8(node.description.empty() ? node.name : node.description);
  info.rateHz = node.rateHz != 0 ? node.rateHz : kGraphRateHz;
  info.channels = node.channels;
  info.positions = node.positions;
  return info;
}

LPWSTR CopyToTaskMemory(const std::wstring& text) {
  auto* copy = static_cast<LPWSTR>(CoTaskMemAlloc((text.size() + 1) * sizeof(wchar_t)));
  if (copy != nullptr) std::wmemcpy(copy, text.c_str(), text.size() + 1);
  return copy;
}

DWORD ChannelMaskFor(std::uint32_t channels) {
  if (channels == 1) return SPEAKER_FRONT_CENTER;
  if (channels >= 32) return 0xFFFFFFFFu;
  return (DWORD{1} << channels) - 1;
}

// Thread: any. Holds only the friendly name.
class PwPropertyStore final : public ComObject<IPropertyStore> {
 public:
  explicit PwPropertyStore(std::wstring name)
      : ComObject(kIidPropertyStore), name_(std::move(name)) {}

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
    PropVariantInit(value);
    const bool isName = IsEqualGUID(key.fmtid, PKEY_Device_FriendlyName.fmtid) &&
                        key.pid == PKEY_Device_FriendlyName.pid;
    // A property the device does not have reads as empty, with success.
    if (!isName) return S_OK;
    value->pwszVal = CopyToTaskMemory(name_);
    if (value->pwszVal == nullptr) return E_OUTOFMEMORY;
    value->vt = VT_LPWSTR;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE SetValue(REFPROPERTYKEY, const PROPVARIANT&) override {
    return kAccessDenied;
  }
  HRESULT STDMETHODCALLTYPE Commit() override { return kAccessDenied; }

 private:
  const std::wstring name_;
};

// Thread: any. GetState talks to the daemon (set-up call).
class PwDevice final : public ComObject<IMMDevice> {
 public:
  PwDevice(Endpoints endpoints, DeviceInfo info)
      : ComObject(IID_IMMDevice), endpoints_(std::move(endpoints)), info_(std::move(info)) {}

  HRESULT STDMETHODCALLTYPE Activate(REFIID iid, DWORD, PROPVARIANT*, void** object) override {
    if (object == nullptr) return E_POINTER;
    *object = nullptr;
    if (!IsEqualGUID(iid, IID_IAudioClient)) return E_NOINTERFACE;
    if (!endpoints_.connection->Alive()) {
      return Fail(AUDCLNT_E_SERVICE_NOT_RUNNING, endpoints_.connection->DeathCode());
    }
    IAudioClient* client = NewAudioClient(endpoints_, info_);
    if (client == nullptr) return E_OUTOFMEMORY;
    *object = client;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE OpenPropertyStore(DWORD, IPropertyStore** store) override {
    if (store == nullptr) return E_POINTER;
    *store = new PwPropertyStore(info_.description);
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE GetId(LPWSTR* id) override {
    if (id == nullptr) return E_POINTER;
    const std::wstring text = (info_.flow == eCapture ? L"pipewire:source:" : L"pipewire:sink:") +
                              WideFromUtf8(info_.name);
    *id = CopyToTaskMemory(text);
    return *id != nullptr ? S_OK : E_OUTOFMEMORY;
  }
  HRESULT STDMETHODCALLTYPE GetState(DWORD* state) override {
    if (state == nullptr) return E_POINTER;
    *state = DEVICE_STATE_NOTPRESENT;
    std::vector<DeviceInfo> devices;
    if (HRESULT hr = ListDevices(endpoints_, info_.flow, &devices); FAILED(hr)) return hr;
    for (const DeviceInfo& device : devices) {
      if (device.name == info_.name) *state = DEVICE_STATE_ACTIVE;
    }
    return S_OK;
  }

 private:
  const Endpoints endpoints_;
  const DeviceInfo info_;
};

// Thread: any. A snapshot taken when listed; never talks to the daemon.
class PwCollection final : public ComObject<IMMDeviceCollection> {
 public:
  PwCollection(Endpoints endpoints, std::vector<DeviceInfo> devices)
      : ComObject(IID_IMMDeviceCollection),
        endpoints_(std::move(endpoints)),
        devices_(std::move(devices)) {}

  HRESULT STDMETHODCALLTYPE GetCount(UINT* count) override {
    if (count == nullptr) return E_POINTER;
    *count = static_cast<UINT>(devices_.size());
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE Item(UINT index, IMMDevice** device) override {
    if (device == nullptr) return E_POINTER;
    *device = nullptr;
    if (index >= devices_.size()) return E_INVALIDARG;
    *device = new PwDevice(endpoints_, devices_[index]);
    return S_OK;
  }

 private:
  const Endpoints endpoints_;
  const std::vector<DeviceInfo> devices_;
};

// Thread: any. Listing waits for the daemon (set-up call).
class PwEnumerator final : public ComObject<IMMDeviceEnumerator> {
 public:
  explicit PwEnumerator(Endpoints endpoints)
      : ComObject(IID_IMMDeviceEnumerator), endpoints_(std::move(endpoints)) {}

  HRESULT STDMETHODCALLTYPE EnumAudioEndpoints(EDataFlow flow, DWORD stateMask,
                                               IMMDeviceCollection** devices) override {
    if (devices == nullptr) return E_POINTER;
    *devices = nullptr;
    if (flow != eRender && flow != eCapture && flow != eAll) return E_INVALIDARG;
    std::vector<DeviceInfo> listed;
    // Only active devices exist for this backend; other states list nothing.
    if ((stateMask & DEVICE_STATE_ACTIVE) != 0) {
      for (EDataFlow one : {eRender, eCapture}) {
        if (flow != eAll && flow != one) continue;
        if (HRESULT hr = ListDevices(endpoints_, one, &listed); FAILED(hr)) return hr;
      }
    }
    *devices = new PwCollection(endpoints_, std::move(listed));
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE GetDefaultAudioEndpoint(EDataFlow flow, ERole,
                                                    IMMDevice** endpoint) override {
    if (endpoint == nullptr) return E_POINTER;
    *endpoint = nullptr;
    if (flow != eRender && flow != eCapture) return E_INVALIDARG;
    std::vector<DeviceInfo> listed;
    if (HRESULT hr = ListDevices(endpoints_, flow, &listed); FAILED(hr)) return hr;
    if (listed.empty()) return kElementNotFound;
    *endpoint = new PwDevice(endpoints_, listed.front());
    return S_OK;
  }

 private:
  const Endpoints endpoints_;
};

}  // namespace

HRESULT ListDevices(const Endpoints& endpoints, EDataFlow flow, std::vector<DeviceInfo>* out) {
  const Connection& connection = *endpoints.connection;
  std::vector<NodeInfo> nodes;
  {
    Connection::Lock lock(connection);
    if (connection.Dead()) return Fail(connection.DeadErrorLocked());
    WaitEnd end = connection.RoundTripLocked();
    if (end == WaitEnd::kDone) end = connection.NodesLocked(&nodes);
    if (end == WaitEnd::kStopped) return Fail(E_ABORT, 0);
    if (end != WaitEnd::kDone) {
      if (connection.Dead()) return Fail(connection.DeadErrorLocked());
      return Fail(AUDCLNT_E_SERVICE_NOT_RUNNING, ETIMEDOUT);
    }
    if (endpoints.microphone != nullptr) {
      bool cableExists = false;
      for (const NodeInfo& node : nodes) cableExists = cableExists || node.cable;
      endpoints.microphone->UpdateLocked(cableExists);
    }
  }
  for (const NodeInfo& node : nodes) {
    if (node.channels == 0 || node.channels > kMaxChannels) continue;
    if (flow == eRender && IsSink(node)) out->push_back(Describe(eRender, node));
    if (flow == eCapture && IsCaptureSource(node)) out->push_back(Describe(eCapture, node));
  }
  if (flow == eRender && endpoints.microphone != nullptr && endpoints.microphone->Present()) {
    out->push_back(VirtualMicrophone::Device());
  }
  Fail(S_OK, 0);
  return S_OK;
}

IMMDeviceEnumerator* NewEnumerator(Endpoints endpoints) {
  return new PwEnumerator(std::move(endpoints));
}

WAVEFORMATEX* NewMixFormat(const DeviceInfo& device) {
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

}  // namespace platform::pipewire
