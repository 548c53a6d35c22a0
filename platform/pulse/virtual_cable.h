// A virtual cable on the user's running sound server: a null sink "Quietlark
// Cable" that Quietlark plays into, and a capture source "Quietlark
// Microphone" remapped from the sink's monitor, so that programs that hide
// monitor sources still list it. Both carry the property quietlark.cable=1,
// by which this layer finds its own devices and modules again; it never
// touches a device or module without it.
//
// Thread: any thread that is not a client-library main-loop thread. Every
// call opens its own connection and blocks: each server request gives up
// after a fixed time (platform/pulse/pulse_connection.h). Allocates.
#pragma once

#include <string>

#include "platform/cable_modules.h"

namespace platform::pulse {

enum class CableOutcome {
  kDone,
  kNoServer,  // no sound server answered
  kFailed,    // the server answered but refused or stopped answering
};

// Which parts of the cable the server has now.
struct CableParts {
  bool sink = false;
  bool source = false;
};

struct CableResult {
  CableOutcome outcome = CableOutcome::kFailed;
  CableParts before;      // what was there when the call began
  CableParts after;       // what is there when it ended
  bool pipeWire = false;  // the server is PipeWire's PulseAudio server
  // A running Quietlark provides its own "Quietlark Microphone" (the
  // PipeWire backend's node); CreateCable refuses then.
  bool nativeMicrophone = false;
  std::string serverName;  // as the server reports it
  std::string error;       // one line, when the outcome is not kDone
};

// Looks at the server without changing anything.
CableResult QueryCable();
// Loads whichever part is missing; a cable that is whole stays as it is.
// Refuses (kFailed, loading nothing) while Quietlark's own microphone
// exists: two sources of one name would leave programs guessing.
CableResult CreateCable();
// Unloads the modules that made this cable's parts (marked ones only), and
// waits (up to a second) until the server no longer lists them, since it
// acknowledges an unload before the module has gone.
CableResult RemoveCable();

}  // namespace platform::pulse
