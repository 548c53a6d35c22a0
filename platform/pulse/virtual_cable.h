// A virtual cable on the user's running sound server: a null sink "Quietlark
// Cable" that Quietlark plays into, and a capture source "Quietlark
// Microphone" remapped from the sink's monitor, so that programs that hide
// monitor sources still list it. Both carry the property quietlark.cable=1,
// by which this layer finds its own devices again. A module is its own only
// when its arguments, taken apart as the server takes them, give the
// cable's device name and carry the mark as a property of their own; it
// never unloads any other, and it loads nothing while a device that is not
// its own has a name the cable's parts would take.
//
// Thread: any thread that is not a client-library main-loop thread. Every
// call opens its own connection and blocks: each server request gives up
// after a fixed time (platform/pulse/pulse_connection.h). Allocates.
#pragma once

#include <string>
#include <string_view>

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

// Whether a module the server lists, by its name and argument string, is
// one that CreateCable (or the start-up lines) loaded. Pure.
bool IsCableModule(std::string_view name, std::string_view argument);

// Looks at the server without changing anything.
CableResult QueryCable();
// Loads whichever part is missing; a cable that is whole stays as it is.
// Refuses (kFailed, loading nothing) while Quietlark's own microphone
// exists: two sources of one name would leave programs guessing; and while
// a sink or source that is not the cable's has the name of one of its
// parts (or of the sink's monitor): the server would give the new part
// another name, or two devices one name, and the microphone would be
// remapped from somebody else's sink.
CableResult CreateCable();
// Unloads the modules that made this cable's parts (marked ones only), and
// waits (up to a second) until the server no longer lists them, since it
// acknowledges an unload before the module has gone.
CableResult RemoveCable();

}  // namespace platform::pulse
