// Popup menus from menu resources and the cursor position, declared for
// Linux and implemented by the GTK window layer.
#pragma once

#include "platform/linux/win_user.h"

inline constexpr UINT TPM_LEFTBUTTON = 0x0000;
inline constexpr UINT TPM_RIGHTBUTTON = 0x0002;
inline constexpr UINT TPM_LEFTALIGN = 0x0000;
inline constexpr UINT TPM_TOPALIGN = 0x0000;
inline constexpr UINT TPM_NONOTIFY = 0x0080;
inline constexpr UINT TPM_RETURNCMD = 0x0100;

inline constexpr UINT MF_BYCOMMAND = 0x0000;
inline constexpr UINT MF_BYPOSITION = 0x0400;
inline constexpr UINT MF_SEPARATOR = 0x0800;
inline constexpr UINT MF_POPUP = 0x0010;
inline constexpr UINT MF_STRING = 0x0000;

// User-interface thread.
//
// A copy of menu resource `name` (its menu bar); null when there is none.
// The caller destroys it with DestroyMenu, which also destroys its popups.
HMENU LoadMenuW(HINSTANCE instance, LPCWSTR name);
// The popup at `position` of a menu, owned by that menu; null when none.
HMENU GetSubMenu(HMENU menu, int position);
int GetMenuItemCount(HMENU menu);
// The command id of the item at `position`; -1 for a popup or separator,
// 0 for none.
UINT GetMenuItemID(HMENU menu, int position);
int GetMenuStringW(HMENU menu, UINT item, LPWSTR buffer, int capacity, UINT flags);
BOOL DestroyMenu(HMENU menu);
// Shows a popup menu with its left edge at x and its top edge at y (screen
// pixels, moved inside the screen when it would not fit) and runs a nested
// loop until it closes. Either button chooses an item. The chosen item's
// command is posted to `owner` as WM_COMMAND, or returned with
// TPM_RETURNCMD; otherwise the result is nonzero when the menu was shown.
BOOL TrackPopupMenu(HMENU menu, UINT flags, int x, int y, int reserved, HWND owner,
                    LPCRECT notUsed);

// The pointer's position on the screen, in pixels.
BOOL GetCursorPos(LPPOINT point);
