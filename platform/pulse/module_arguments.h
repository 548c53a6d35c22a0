// A sound-server module's argument string, as the server lists it, taken
// apart into its key=value arguments by the rules the PulseAudio server
// itself parses it with: arguments separated by white space, a value bare
// or in single or double quotes, a backslash taking the next character as
// it is. PipeWire's PulseAudio server lists the string as it was given.
//
// Thread: any. Pure; allocates.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace platform::pulse {

struct ModuleArgument {
  // The text between the quotes, backslashes and all: what the server
  // parses a property list argument (sink_properties=...) from.
  std::string raw;
  // The value with each backslash's escape taken away.
  std::string value;
};

using ModuleArguments = std::map<std::string, ModuleArgument, std::less<>>;

// Nothing when the string is not one the server would accept: an unclosed
// quote, a key without "=", a key given twice.
std::optional<ModuleArguments> ParseModuleArguments(std::string_view text);

}  // namespace platform::pulse
