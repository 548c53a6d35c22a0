// Where per-user settings live: the user's configuration folder
// ($XDG_CONFIG_HOME, else ~/.config) on Linux; the roaming application-data
// folder (SHGetFolderPathW with CSIDL_APPDATA) on Windows.
//
// Thread: any; reads the environment and the user database, never blocks for
// long.
#pragma once

#include <filesystem>
#include <optional>

namespace platform {

// The folder, or nullopt when none can be determined. It may not exist yet.
std::optional<std::filesystem::path> UserConfigDirectory();

}  // namespace platform
