// What the backend knows about one server device (a sink or a source that
// is not a monitor), as read when the endpoints were listed.
#pragma once

#include <pulse/channelmap.h>
#include <pulse/sample.h>

#include <memory>
#include <string>
#include <vector>

#include "platform/core_audio.h"
#include "platform/pulse/pulse_connection.h"

namespace platform::pulse {

struct DeviceInfo {
  EDataFlow flow = eRender;     // eRender: a sink; eCapture: a source
  std::string name;             // the server's name, unique while it exists
  std::string monitorName;      // sinks: the source that records what they play
  std::wstring description;     // the friendly name
  std::uint32_t rateHz = 0;     // the device's own sample rate
  std::uint8_t channels = 0;    // and channel count
  pa_channel_map channelMap{};  // its channel positions
};

// Lists the active devices of `flow`: sinks for eRender, sources that are
// not monitors for eCapture, each only while it is usable (not in a broken
// state, and not behind a port that reports nothing plugged in). In the
// server's order. Blocks up to kServerReplyTimeout, or until the calling
// thread is told to stop (then E_ABORT); allocates. Any thread except the
// main-loop thread; takes the connection's lock.
HRESULT ListDevices(const Connection& connection, EDataFlow flow, std::vector<DeviceInfo>* out);

// The enumerator, which hands out the endpoint objects and through them the
// audio clients; each starts with one reference for the caller. Any thread;
// allocate, never talk to the server. The enumerator's listing
// and a client's Initialize are the calls that wait for the server (up to
// kServerReplyTimeout, less for a thread told to stop, see
// platform/stop_request.h); a client's per-packet calls do not
// (pulse_stream.h).
IMMDeviceEnumerator* NewEnumerator(std::shared_ptr<Connection> connection);

}  // namespace platform::pulse
