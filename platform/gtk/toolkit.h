// Starting the window toolkit.
//
// Thread: the calling thread becomes the user-interface thread.
#pragma once

namespace platform::gtk {

// Opens the display; false when there is none. Safe to call again. Keeps
// the activation token the launcher gave this process (activation_token.h),
// and keeps numbers formatted the C way (a point before decimals) whatever
// the user's locale, as the Windows C runtime does unless asked otherwise.
bool InitToolkit(int* argc, char*** argv);

// Close every message box and popup menu that waits for the user, as if the
// user had dismissed it, so that the calls that show them return: at the end
// of the session nothing may hold the program open. User-interface thread;
// never blocks.
void DismissMessageBoxes();
void DismissPopupMenus();

}  // namespace platform::gtk
