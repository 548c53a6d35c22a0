// The program's private folder for this user's login session: where the
// single-instance lock and the sockets that reach a running instance live.
// On Linux it is the folder quietlark in the user's runtime folder
// ($XDG_RUNTIME_DIR); without one, a folder of the user's own in the
// temporary folder. Only the user can list, read or write it.
//
// Thread: any; creates the folder on first use (file-system calls, short).
#pragma once

#include <filesystem>
#include <optional>

namespace platform {

// The folder, created when missing; nullopt when it cannot be made or is not
// the user's own (a folder of another user in its place is never used).
std::optional<std::filesystem::path> PrivateRuntimeFolder();

}  // namespace platform
