// The program's private folders for this user: where the single-instance
// lock and the sockets that reach a running instance live. On Linux the
// user's folder is quietlark in the user's runtime folder ($XDG_RUNTIME_DIR;
// without a usable one, the login manager's /run/user/UID, else a folder of
// the user's own in the temporary folder); in it, each graphical session
// (each display) has a folder of its own, so that every session of the user
// keeps to its own instance. Only the user can list, read or write them.
//
// Thread: any; creates the folders on first use (file-system calls, short).
// Allocates.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace platform {

// The user's folder, created when missing; nullopt when it cannot be made or
// is not the user's own (a folder of another user in its place, or one that
// others can use, is never used; why is written to the standard error).
std::optional<std::filesystem::path> PrivateRuntimeFolder();

// The folder of this graphical session in the user's folder, created when
// missing; nullopt as above.
std::optional<std::filesystem::path> SessionRuntimeFolder();

// The name of that folder, from the session's display: the Wayland display
// when there is one, else the X display without its screen. Safe as one
// file name whatever the variables hold; "no-display" without either.
std::string GraphicalSessionFolderName();

}  // namespace platform
