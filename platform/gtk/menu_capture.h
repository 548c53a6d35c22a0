// Reading a window's popup menu without showing it: hosts of status notifier
// items draw an icon's menu themselves and ask the program for its items.
// The window builds that menu in its handler for the icon's right-button
// message and shows it with TrackPopupMenu; while a capture runs,
// TrackPopupMenu records the menu and returns at once instead, and the
// window is not brought forward.
//
// Thread: user-interface thread only; allocates.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "platform/linux/win_user.h"

namespace platform::gtk {

struct MenuEntry {
  std::string label;  // with the toolkit's '_' mnemonic; empty for a separator
  UINT command = 0;   // 0 for separators and submenus
  bool separator = false;
  std::vector<MenuEntry> children;  // a submenu's items
};

struct CapturedMenu {
  std::vector<MenuEntry> entries;  // empty when no menu was tracked
  HWND owner = nullptr;            // the window its commands go to
};

// Runs `show` (which sends the window the message that makes it track its
// menu) and returns the menu it tracked. Nested captures are not supported.
CapturedMenu CaptureMenu(const std::function<void()>& show);

// Whether a capture runs now: windows are not brought forward then.
bool MenuCaptureActive();

}  // namespace platform::gtk
