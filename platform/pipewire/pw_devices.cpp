// The backend's devices: listing the graph's nodes, and the shared endpoint
// objects and audio clients over that listing and the backend's stream.
#include "platform/pipewire/pw_devices.h"

#include "platform/pipewire/pw_stream.h"
#include "platform/pipewire/virtual_microphone.h"
#include "platform/server/server_endpoints.h"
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

// Monitors are left out because a sink's output is recorded by loopback on the render endpoint,
// and marked virtual microphones because they are listed on the render side.
bool IsCaptureSource(const NodeInfo& node) {
  return (node.mediaClass == "Audio/Source" || node.mediaClass == "Audio/Source/Virtual") &&
         !node.monitor && !node.ours;
}

DeviceInfo Describe(EDataFlow flow, const NodeInfo& node) {
  DeviceInfo info;
  info.flow = flow;
  info.name = node.name;
  // A node without a description is shown under its node name.
  info.description = WideFromUtf8(node.description.empty() ? node.name : node.description);
  info.rateHz = node.rateHz != 0 ? node.rateHz : kGraphRateHz;
  // There is no fallback here as there is for the rate; ListDevices has already dropped nodes
  // whose channel count is 0.
  info.channels = node.channels;
  info.positions = node.positions;
  return info;
}

// What the shared endpoint objects need of this backend. Any thread, like
// the objects.
struct PwEndpoints {
  using Server = Endpoints;
  using Device = DeviceInfo;
  using Stream = PwStream;
  static constexpr const wchar_t* kIdScheme = L"pipewire";
  static HRESULT List(const Server& endpoints, EDataFlow flow, std::vector<DeviceInfo>* out) {
    return ListDevices(endpoints, flow, out);
  }
  static HRESULT Reachable(const Server& endpoints) {
    if (endpoints.connection->Alive()) return S_OK;
    return Fail(AUDCLNT_E_SERVICE_NOT_RUNNING, endpoints.connection->DeathCode());
  }
};
static_assert(server::EndpointBackend<PwEndpoints>);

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
  RecordSuccess();
  return S_OK;
}

IMMDeviceEnumerator* NewEnumerator(Endpoints endpoints) {
  return new server::Enumerator<PwEndpoints>(std::move(endpoints));
}

}  // namespace platform::pipewire
