// Bringing the virtual cable back at login: lines in the sound server's own
// per-user start-up configuration. On PulseAudio a marked block in
// ~/.config/pulse/default.pa (a file of our own that includes the system's
// start-up file when the user has none); on PipeWire's PulseAudio server a
// drop-in file of our own in ~/.config/pipewire/pipewire-pulse.conf.d/.
// Removal takes away exactly what was added and leaves the user's own lines:
// a block is ours only when it holds nothing but our lines between its BEGIN
// and END lines, and the drop-in only when it is exactly what we write. A
// file reached through a symbolic link stays a link, and keeps its mode.
//
// Thread: any; the file functions block on file I/O. Allocates.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace tools {

enum class CableServerKind { kPulseAudio, kPipeWire };

// The user's configuration folder: XDG_CONFIG_HOME when set and absolute,
// else HOME/.config; nothing when neither is known.
std::optional<std::filesystem::path> UserConfigFolder();

std::filesystem::path PulseStartupFile(const std::filesystem::path& config);
std::filesystem::path PipeWireDropInFile(const std::filesystem::path& config);

// The system's start-up file that a new per-user file includes first.
inline constexpr char kSystemPulseStartupFile[] = "/etc/pulse/default.pa";

// The text of a PulseAudio start-up file with the cable's block added;
// `existing` is nullopt when the user has no file. Unchanged when the block
// is there already. Pure.
std::string WithCableBlock(const std::optional<std::string>& existing);
// The text without the cable's block, and whether anything is left that
// is not ours (false: the file was written by us alone and may go). Pure.
std::string WithoutCableBlock(std::string_view text, bool* userLinesLeft);
bool HasCableBlock(std::string_view text);
// The whole PipeWire drop-in. Pure.
std::string PipeWireDropIn();

struct PersistOutcome {
  bool ok = false;
  bool changed = false;        // a file was written or removed
  std::filesystem::path file;  // the file concerned
  std::string error;           // one line when !ok
};

// Whether PersistCable would succeed, without writing: refused (with the
// reason) when the file cannot be read or a drop-in of that name is not
// ours. `changed` is false.
PersistOutcome CanPersistCable(const std::filesystem::path& config, CableServerKind kind);
// Adds the cable to the start-up configuration of this kind of server. A
// drop-in of that name that this program did not write is left as it is,
// and the call fails.
PersistOutcome PersistCable(const std::filesystem::path& config, CableServerKind kind);
// Takes the cable out of both kinds' configuration, whichever has it.
PersistOutcome ForgetCable(const std::filesystem::path& config);
// The file that brings the cable back at login, if any.
std::optional<std::filesystem::path> PersistedCableFile(const std::filesystem::path& config);

}  // namespace tools
