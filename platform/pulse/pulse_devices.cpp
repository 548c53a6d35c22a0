// The backend's devices: listing the server's sinks and sources, and the
// shared endpoint objects and audio clients over that listing and the
// backend's stream.
#include "platform/pulse/pulse_devices.h"

#include <pulse/introspect.h>

#include "platform/pulse/pulse_stream.h"
#include "platform/server/server_endpoints.h"
#include "platform/utf8_text.h"

namespace platform::pulse {
namespace {

// Lives on the stack of ListDevices, and the list callbacks fill it from the main-loop thread.
// That holds because ListDevices does not return before its operation has completed or been
// cancelled.
struct ListRequest {
  const Connection* connection;
  std::vector<DeviceInfo>* out;
  bool failed = false;
};

// A device behind a port that says nothing is plugged in (headphones
// pulled out, for instance) is not usable.
template <typename PortInfo>
bool PortUsable(const PortInfo* activePort) {
  // Only a definite "no" rules a device out: one without ports (null) or with a port of unknown
  // availability counts as usable.
  return activePort == nullptr || activePort->available != PA_PORT_AVAILABLE_NO;
}

DeviceInfo Describe(EDataFlow flow, const char* name, const char* description,
                    const pa_sample_spec& spec, const pa_channel_map& map) {
  DeviceInfo info;
  info.flow = flow;
  // A std::string cannot be built from a null pointer, so a missing name becomes an empty one.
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
  // The library calls this once per sink with eol 0, then a last time with eol positive at the end
  // of the list or negative on an error. That last call carries no sink, so it must return before
  // `sink` is read.
  if (eol != 0) {
    request->connection->SignalLocked();
    return;
  }
  if (sink->state == PA_SINK_INVALID_STATE || !PortUsable(sink->active_port)) return;
  DeviceInfo info =
      Describe(eRender, sink->name, sink->description, sink->sample_spec, sink->channel_map);
  // A loopback stream connects to this source instead of to the sink's own name.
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
  // The index is valid only for a sink's monitor, which is reached through its render endpoint and
  // so is not listed as a capture device.
  if (source->monitor_of_sink != PA_INVALID_INDEX) return;
  if (source->state == PA_SOURCE_INVALID_STATE || !PortUsable(source->active_port)) return;
  request->out->push_back(Describe(eCapture, source->name, source->description, source->sample_spec,
                                   source->channel_map));
}

// What the shared endpoint objects need of this backend. Any thread, like
// the objects.
struct PulseEndpoints {
  using Server = std::shared_ptr<Connection>;
  using Device = DeviceInfo;
  using Stream = PulseStream;
  static constexpr const wchar_t* kIdScheme = L"pulse";
  static HRESULT List(const Server& connection, EDataFlow flow, std::vector<DeviceInfo>* out) {
    return ListDevices(*connection, flow, out);
  }
  // Reads only the connection's atomics, so it takes no lock and makes no round trip.
  static HRESULT Reachable(const Server& connection) {
    if (connection->Alive()) return S_OK;
    return Fail(AUDCLNT_E_SERVICE_NOT_RUNNING, connection->DeathCode());
  }
};
static_assert(server::EndpointBackend<PulseEndpoints>);

}  // namespace

// Devices are appended to `out`, which is not cleared first; after a failure it may hold part of
// the list.
HRESULT ListDevices(const Connection& connection, EDataFlow flow, std::vector<DeviceInfo>* out) {
  ListRequest request{&connection, out};
  // Held from the liveness check to the return, except while the wait releases it so that the
  // callbacks can run.
  Connection::Lock lock(connection);
  if (!connection.Alive()) return Fail(AUDCLNT_E_SERVICE_NOT_RUNNING, connection.DeathCode());
  pa_operation* operation =
      flow == eRender ? pa_context_get_sink_info_list(connection.context(), &OnSink, &request)
                      : pa_context_get_source_info_list(connection.context(), &OnSource, &request);
  // Without an operation no callback will come, so there is nothing to wait for.
  if (operation == nullptr) return Fail(connection.ContextErrorLocked());
  const WaitEnd end = connection.WaitForOperationLocked(operation);
  if (end == WaitEnd::kStopped) return Fail(E_ABORT, 0);
  if (end != WaitEnd::kDone || request.failed) {
    if (connection.Dead()) return Fail(connection.ContextErrorLocked());
    return Fail(AUDCLNT_E_SERVICE_NOT_RUNNING, PA_ERR_TIMEOUT);
  }
  RecordSuccess();
  return S_OK;
}

IMMDeviceEnumerator* NewEnumerator(std::shared_ptr<Connection> connection) {
  return new server::Enumerator<PulseEndpoints>(std::move(connection));
}

}  // namespace platform::pulse
