// The notification-area icon call of the shell, declared for Linux and
// implemented by the GTK window layer as a status icon that desktops show in
// their notification area (the system tray protocol of X11).
#pragma once

#include "platform/linux/win_user.h"

inline constexpr DWORD NIM_ADD = 0x00000000;
inline constexpr DWORD NIM_MODIFY = 0x00000001;
inline constexpr DWORD NIM_DELETE = 0x00000002;

inline constexpr UINT NIF_MESSAGE = 0x00000001;
inline constexpr UINT NIF_ICON = 0x00000002;
inline constexpr UINT NIF_TIP = 0x00000004;

// The icon's description, in the field order and sizes of the current
// version of the record.
struct NOTIFYICONDATAW {
  DWORD cbSize;
  HWND hWnd;              // the window that receives the callback message
  UINT uID;               // tells the window's icons apart
  UINT uFlags;            // which of the next three fields are valid
  UINT uCallbackMessage;  // wParam: uID; lParam: the mouse message
  HICON hIcon;
  WCHAR szTip[128];
  DWORD dwState;
  DWORD dwStateMask;
  WCHAR szInfo[256];
  union {
    UINT uTimeout;
    UINT uVersion;  // zero: callbacks in the classic form (above)
  };
  WCHAR szInfoTitle[64];
  DWORD dwInfoFlags;
  GUID guidItem;
  HICON hBalloonIcon;
};
using PNOTIFYICONDATAW = NOTIFYICONDATAW*;

// User-interface thread; does not block.
//
// NIM_ADD shows a new icon for (hWnd, uID); FALSE when the window already has
// that icon (nothing changes), the window does not exist, or no notification
// area is running that could show it (as the shell refuses while it is not
// there): the caller then has no icon to bring a hidden window back with.
// NIM_MODIFY changes the flagged fields of an icon that is there.
// NIM_DELETE removes the icon; FALSE when there is none. A window's icons go
// with the window.
//
// Mouse input on the icon reaches the window as its callback message, sent
// on the user-interface thread: WM_LBUTTONDOWN, WM_LBUTTONUP,
// WM_LBUTTONDBLCLK (the second press of a double click, after its
// WM_LBUTTONDOWN), and the same for the right and middle buttons.
BOOL Shell_NotifyIconW(DWORD message, PNOTIFYICONDATAW data);
