// Windows of other processes of the same user and graphical session: each
// process with top-level windows answers, over a local channel
// (platform/local_channel.h) in the session's runtime folder, three requests
// about them: find a window by its exact caption, restore it, bring it to
// the foreground. Nothing else is accepted. This is how FindWindowW,
// ShowWindow(SW_RESTORE) and SetForegroundWindow reach the window of a
// running instance from a second one. The first restore or foreground
// request of a process carries the activation token its launcher gave it
// (activation_token.h), with which the other process's window may take the
// focus; a process of an earlier version, which does not know that form,
// gets the request without it.
//
// Thread: user-interface thread. The server runs in the toolkit's main loop
// (nested loops included); the client calls block while the other process
// answers, a few seconds at most for all of them together in one process.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/linux/win_user.h"

namespace platform::gtk {

// What follows the verb of a restore or foreground request: the window's
// serial and, when the asking process has one, a tab and an activation
// token. Earlier versions send and take the serial alone. A token that is
// not a valid one is ignored (empty); anything else malformed is no request.
// Any thread; never blocks.
struct WindowRequestArgument {
  std::uint64_t serial = 0;
  std::string token;  // empty when none came
};
std::optional<WindowRequestArgument> ParseWindowRequestArgument(std::string_view text);
// The serial alone when `token` is empty or not a valid one.
std::string FormatWindowRequestArgument(std::uint64_t serial, std::string_view token);

// Starts answering requests for this process's windows; later calls do
// nothing. Without a session runtime folder nothing is served.
void ServeWindowRequests();

// A handle for another process's top-level window with exactly this caption,
// or null when no other process has one. Such handles are records of their
// own: only ShowWindow and SetForegroundWindow act on them.
HWND FindOtherProcessWindow(const std::wstring& caption);
bool IsOtherProcessWindow(HWND window);
// Only SW_RESTORE reaches another process; any other command is FALSE. The
// result is the window's visibility before, as ShowWindow reports it.
BOOL ShowOtherProcessWindow(HWND window, int command);
BOOL ForegroundOtherProcessWindow(HWND window);

}  // namespace platform::gtk
