// The sound-server modules that make Quietlark's virtual cable, and their
// arguments: the same text loads them on the running server and brings them
// back from the server's start-up files. The mark quietlark.cable=1 in the
// devices' properties is how the cable's own devices and modules are told
// from everybody else's: a property of its own in the modules' property
// list arguments, never a piece of some other text.
//
// Thread: any (constants only).
#pragma once

namespace platform {

inline constexpr char kCableSinkName[] = "quietlark_cable";
inline constexpr char kCableSinkDescription[] = "Quietlark Cable";
inline constexpr char kCableSourceName[] = "quietlark_microphone";
inline constexpr char kCableSourceDescription[] = "Quietlark Microphone";
// The property, name and value, that marks the cable's devices.
inline constexpr char kCableMarkProperty[] = "quietlark.cable";
inline constexpr char kCableMarkValue[] = "1";
// The property, name and value "1", that marks the PipeWire backend's own
// "Quietlark Microphone" node, which takes the cable source's place while
// Quietlark runs; the two never exist side by side.
inline constexpr char kVirtualMicrophoneMarkProperty[] = "quietlark.virtual-microphone";

// In the order they are loaded: the source is remapped from the sink's
// monitor, so that programs that hide monitor sources still list it.
inline constexpr char kCableSinkModule[] = "module-null-sink";
inline constexpr char kCableSinkArguments[] =
    "sink_name=quietlark_cable "
    "sink_properties='device.description=\"Quietlark Cable\" quietlark.cable=1'";
inline constexpr char kCableSourceModule[] = "module-remap-source";
inline constexpr char kCableSourceArguments[] =
    "source_name=quietlark_microphone master=quietlark_cable.monitor "
    "source_properties='device.description=\"Quietlark Microphone\" quietlark.cable=1'";

}  // namespace platform
