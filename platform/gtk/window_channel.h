// Windows of other processes of the same user and login session: each
// process with top-level windows answers, over a local channel
// (platform/local_channel.h) in the private runtime folder, three requests
// about them: find a window by its exact caption, restore it, bring it to
// the foreground. Nothing else is accepted. This is how FindWindowW,
// ShowWindow(SW_RESTORE) and SetForegroundWindow reach the window of a
// running instance from a second one.
//
// Thread: user-interface thread. The server runs in the toolkit's main loop
// (nested loops included); the client calls block while the other process
// answers, a few seconds at most for all of them together in one process.
#pragma once

#include <string>

#include "platform/linux/win_user.h"

namespace platform::gtk {

// Starts answering requests for this process's windows; later calls do
// nothing. Without a private runtime folder nothing is served.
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
