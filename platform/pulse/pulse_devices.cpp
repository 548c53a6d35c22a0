// The endpoint objects of the backend: enumerator, collection, device and
// property store. The audio clients are in pulse_client.cpp.
#include "platform/pulse/pulse_devices.h"

#include <pulse/introspect.h>

#include <cwchar>

#include "platform/pulse/pulse_object.h"
#include "platform/utf8_text.h"

namespace platform::pulse {
namespace {

struct ListRequest {
  const Connection* connection;
  std::vector<DeviceInfo>* out;
  bool failed = false;
};

// A device behind a port that says nothing is plugged in (headphones
// pulled out, for instance) is not usable.
template <typename PortInfo>
bool PortUsable(const PortInfo* activePort) {
  return activePort == nullptr || activePort->available != PA_PORT_AVAILABLE_NO;
}

DeviceInfo Describe(EDataFlow flow, const char* name, const char* description,
                    const pa_sample_spec& spec, const pa_channel_map& map) {
  DeviceInfo info;
  info.flow = flow;
  info.name = name != nullptr ? name : "";
  info.description = WideFromUtf8(description != nullptr ? description : "");
  info.rateHz = spec.rate;
  info.channels = spec.channels;
  info.channelMap = map;
  return info;
}

void OnSink(pa_context* /*context*/, const pa_sink_info* sink, int eol, void* data) {
  auto* request = static_cast<ListRequest*>(data);
  if (eol < 0) request->failed = true;
  if (eol != 0) {
    request->connection->SignalLocked();
    return;
  }
  if (sink->state == PA_SINK_INVALID_STATE || !PortUsable(sink->active_port)) return;
  DeviceInfo info =
      Describe(eRender, sink->name, sink->description, sink->sample_spec, sink->channel_map);
  info.monitorName = sink->monitor_source_name != nullptr ? sink->monitor_source_name : "";
  request->out->push_back(std::move(info));
}

void OnSource(pa_context* /*context*/, const pa_source_info* source, int eol, void* data) {
  auto* request = static_cast<ListRequest*>(data);
  if (eol < 0) request->failed = true;
  if (eol != 0) {
    request->connection->SignalLocked();
    return;
  }
  if (source->monitor_of_sink != PA_INVALID_INDEX) return;
  if (source->state == PA_SOURCE_INVALID_STATE || !PortUsable(source->active_port)) return;
  request->out->push_back(Describe(eCapture, source->name, source->description, source->sample_spec,
                                   source->channel_map));
}

LPWSTR CopyToTaskMemory(const std::wstring& text) {
  auto* copy = static_cast<LPWSTR>(CoTaskMemAlloc((text.size() + 1) * sizeof(wchar_t)));
  if (copy != nullptr) std::wmemcpy(copy, text.c_str(), text.size() + 1);
  return copy;
}

DWORD ChannelMaskFor(std::uint8_t channels) {
  if (channels == 1) return SPEAKER_FRONT_CENTER;
  if (channels >= 32) return 0xFFFFFFFFu;
  return (DWORD{1} << channels) - 1;
}

// Thread: any. Holds only the friendly name.
class PulsePropertyStore final : public ComObject<IPropertyStore> {
 public:
  explicit PulsePropertyStore(std::wstring name)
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

// Thread: any. Activate and GetState talk to the server (set-up calls).
class PulseDevice final : public ComObject<IMMDevice> {
 public:
  PulseDevice(std::shared_ptr<Connection> connection, DeviceInfo info)
      : ComObject(IID_IMMDevice), connection_(std::move(connection)), info_(std::move(info)) {}

  HRESULT STDMETHODCALLTYPE Activate(REFIID iid, DWORD, PROPVARIANT*, void** object) override {
    if (object == nullptr) return E_POINTER;
    *object = nullptr;
    if (!IsEqualGUID(iid, IID_IAudioClient)) return E_NOINTERFACE;
    if (!connection_->Alive()) {
      return Fail(AUDCLNT_E_SERVICE_NOT_RUNNING, connection_->DeathCode());
    }
    IAudioClient* client = NewAudioClient(connection_, info_);
    if (client == nullptr) return E_OUTOFMEMORY;
    *object = client;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE OpenPropertyStore(DWORD, IPropertyStore** store) override {
    if (store == nullptr) return E_POINTER;
    *store = new PulsePropertyStore(info_.description);
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE GetId(LPWSTR* id) override {
    if (id == nullptr) return E_POINTER;
    const std::wstring text =
        (info_.flow == eCapture ? L"pulse:source:" : L"pulse:sink:") + WideFromUtf8(info_.name);
    *id = CopyToTaskMemory(text);
    return *id != nullptr ? S_OK : E_OUTOFMEMORY;
  }
  HRESULT STDMETHODCALLTYPE GetState(DWORD* state) override {
    if (state == nullptr) return E_POINTER;
    *state = DEVICE_STATE_NOTPRESENT;
    std::vector<DeviceInfo> devices;
    if (HRESULT hr = ListDevices(*connection_, info_.flow, &devices); FAILED(hr)) return hr;
    for (const DeviceInfo& device : devices) {
      if (device.name == info_.name) *state = DEVICE_STATE_ACTIVE;
    }
    return S_OK;
  }

 private:
  const std::shared_ptr<Connection> connection_;
  const DeviceInfo info_;
};

// Thread: any. A snapshot taken when listed; never talks to the server.
class PulseCollection final : public ComObject<IMMDeviceCollection> {
 public:
  PulseCollection(std::shared_ptr<Connection> connection, std::vector<DeviceInfo> devices)
      : ComObject(IID_IMMDeviceCollection),
        connection_(std::move(connection)),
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
    *device = new PulseDevice(connection_, devices_[index]);
    return S_OK;
  }

 private:
  const std::shared_ptr<Connection> connection_;
  const std::vector<DeviceInfo> devices_;
};

// Thread: any. Listing waits for the server (set-up call).
class PulseEnumerator final : public ComObject<IMMDeviceEnumerator> {
 public:
  explicit PulseEnumerator(std::shared_ptr<Connection> connection)
      : ComObject(IID_IMMDeviceEnumerator), connection_(std::move(connection)) {}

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
        if (HRESULT hr = ListDevices(*connection_, one, &listed); FAILED(hr)) return hr;
      }
    }
    *devices = new PulseCollection(connection_, std::move(listed));
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE GetDefaultAudioEndpoint(EDataFlow flow, ERole,
                                                    IMMDevice** endpoint) override {
    if (endpoint == nullptr) return E_POINTER;
    *endpoint = nullptr;
    if (flow != eRender && flow != eCapture) return E_INVALIDARG;
    std::vector<DeviceInfo> listed;
    if (HRESULT hr = ListDevices(*connection_, flow, &listed); FAILED(hr)) return hr;
    if (listed.empty()) return kElementNotFound;
    *endpoint = new PulseDevice(connection_, listed.front());
    return S_OK;
  }

 private:
  const std::shared_ptr<Connection> connection_;
};

}  // namespace

HRESULT ListDevices(const Connection& connection, EDataFlow flow, std::vector<DeviceInfo>* out) {
  ListRequest request{&connection, out};
  Connection::Lock lock(connection);
  if (!connection.Alive()) return Fail(AUDCLNT_E_SERVICE_NOT_RUNNING, connection.DeathCode());
  pa_operation* operation =
      flow == eRender ? pa_context_get_sink_info_list(connection.context(), &OnSink, &request)
                      : pa_context_get_source_info_list(connection.context(), &OnSource, &request);
  if (operation == nullptr) return Fail(connection.ContextErrorLocked());
  const WaitEnd end = connection.WaitForOperationLocked(operation);
  if (end == WaitEnd::kStopped) return Fail(E_ABORT, 0);
  if (end != WaitEnd::kDone || request.failed) {
    if (connection.Dead()) return Fail(connection.ContextErrorLocked());
    return Fail(AUDCLNT_E_SERVICE_NOT_RUNNING, PA_ERR_TIMEOUT);
  }
  Fail(S_OK, 0);
  return S_OK;
}

IMMDeviceEnumerator* NewEnumerator(std::shared_ptr<Connection> connection) {
  return new PulseEnumerator(std::move(connection));
}

WAVEFORMATEX* NewMixFormat(const DeviceInfo& device) {
  constexpr WORD kBitsPerSample = 32;
  constexpr WORD kBytesPerSample = kBitsPerSample / 8;
  auto* format = static_cast<WAVEFORMATEXTENSIBLE*>(CoTaskMemAlloc(sizeof(WAVEFORMATEXTENSIBLE)));
  if (format == nullptr) return nullptr;
  WAVEFORMATEXTENSIBLE f{};
  f.Format.wFormatTag = WAVE_FORMAT_EXTENSIBLE;
  f.Format.nChannels = device.channels;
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

}  // namespace platform::pulse
