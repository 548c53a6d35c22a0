// What the backend knows about one endpoint (a sink, a source that is not a
// monitor, or the program's own virtual microphone), as read when the
// endpoints were listed, and the interface objects of the endpoints.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/core_audio.h"
#include "platform/pipewire/pw_connection.h"

namespace platform::pipewire {

class VirtualMicrophone;

struct DeviceInfo {
  EDataFlow flow = eRender;              // eRender: a sink; eCapture: a source
  std::string name;                      // node.name, unique while the node exists
  std::wstring description;              // the friendly name
  std::uint32_t rateHz = 0;              // the node's own sample rate
  std::uint32_t channels = 0;            // and channel count
  std::vector<std::uint32_t> positions;  // SPA_AUDIO_CHANNEL_*, may be empty
  bool virtualMicrophone = false;        // the program's own source node
};

// The endpoints of one connection, and the virtual microphone the backend
// keeps on it (may be null). Any thread; the objects share it.
struct Endpoints {
  std::shared_ptr<Connection> connection;
  std::shared_ptr<VirtualMicrophone> microphone;
};

// Lists the endpoints of `flow`: Audio/Sink nodes and then the virtual
// microphone (when present) for eRender, Audio/Source nodes that are
// neither monitors nor a program's virtual microphone for eCapture, in the
// daemon's order. Blocks up to kServerReplyTimeout, or until the calling
// thread is told to stop (then E_ABORT); allocates. Any thread except the
// loop thread; takes the connection's lock.
HRESULT ListDevices(const Endpoints& endpoints, EDataFlow flow, std::vector<DeviceInfo>* out);

// The enumerator, which hands out the endpoint objects and through them the
// audio clients; each starts with one reference for the caller. Any thread;
// allocate, never talk to the daemon. The enumerator's listing
// and a client's Initialize are the calls that wait for it.
IMMDeviceEnumerator* NewEnumerator(Endpoints endpoints);

}  // namespace platform::pipewire
