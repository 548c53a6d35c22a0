// The notification icon and the window lifecycle: closing or minimising hides
// the window in the notification area, the icon brings it back or ends the
// program, and every way to the end stops the worker first. Hiding and
// showing never start or stop the worker. Where the shell takes no icon the
// window is minimised instead of hidden, so that it stays reachable from the
// taskbar.
#include <cwchar>

#include "ui/tidewell_dlg.h"

namespace {

// The icon's record, filled afresh for each call: the classic callback form
// (version field zero), so the mouse message arrives in lParam.
NOTIFYICONDATAW TrayIconRecord(HWND window, HICON icon) {
  NOTIFYICONDATAW data{};
  data.cbSize = sizeof data;
  data.hWnd = window;
  data.uID = CTidewellDlg::kTrayIconId;
  data.uFlags = NIF_MESSAGE | NIF_ICON | NIF_TIP;
  data.uCallbackMessage = WM_TRAYICON;
  data.hIcon = icon;
  std::wcsncpy(data.szTip, CTidewellDlg::kTrayTip, std::size(data.szTip) - 1);
  data.szTip[std::size(data.szTip) - 1] = L'\0';
  return data;
}

}  // namespace

void CTidewellDlg::OnClose() {
  // The dialog's own close processing (ending it) is never run.
  HideToTray();
}

void CTidewellDlg::OnSysCommand(UINT nID, LPARAM lParam) {
  if ((nID & 0xFFF0) == SC_MINIMIZE) {
    HideToTray();
    return;
  }
  // Close from the system menu and Alt+F4 come back as WM_CLOSE.
  CDialogEx::OnSysCommand(nID, lParam);
}

LRESULT CTidewellDlg::OnTrayIconNotify(WPARAM /*wParam*/, LPARAM lParam) {
  switch (static_cast<UINT>(lParam)) {
    case WM_LBUTTONDBLCLK:
      RestoreFromTray();
      break;
    case WM_RBUTTONUP: {
      CMenu menu;
      if (!menu.LoadMenu(IDR_TRAY_MENU)) break;
      CMenu* popup = menu.GetSubMenu(0);
      if (popup != nullptr) {
        POINT cursor{};
        GetCursorPos(&cursor);
        SetForegroundWindow();
        // Returns when the menu closes; the chosen item arrives as a command.
        popup->TrackPopupMenu(TPM_RIGHTBUTTON, cursor.x, cursor.y, this);
      }
      menu.DestroyMenu();
      break;
    }
    default:
      break;  // a single click included
  }
  return 0;
}

LRESULT CTidewellDlg::OnTaskbarCreated(WPARAM /*wParam*/, LPARAM /*lParam*/) {
  if (m_hasTrayIcon) {
    // A restarted shell has lost the icon; one that kept it refuses the
    // second add, which changes nothing.
    NOTIFYICONDATAW data = TrayIconRecord(GetSafeHwnd(), m_hIcon);
    Shell_NotifyIconW(NIM_ADD, &data);
  } else if (MinimisedForWantOfTray()) {
    // Minimised for want of a notification area: now there is one, the
    // window goes where it was meant to go.
    HideToTray();
  }
  return 0;
}

void CTidewellDlg::OnTraySettings() {
  RestoreFromTray();
}

void CTidewellDlg::OnTrayExit() {
  StopWorker();
  RemoveTrayIcon();
  EndDialog(IDCANCEL);
}

void CTidewellDlg::OnEndSession(BOOL bEnding) {
  // The end of the session ends the program the way "Exit" does, so the
  // worker is stopped and the icon removed before the process goes.
  if (bEnding) OnTrayExit();
}

void CTidewellDlg::OnDestroy() {
  StopWorker();
  RemoveTrayIcon();
  CDialogEx::OnDestroy();
}

void CTidewellDlg::HideToTray() {
  // An icon already there (the window was shown by a second launch) stays;
  // adding it again would fail and change nothing.
  if (!m_hasTrayIcon) {
    NOTIFYICONDATAW data = TrayIconRecord(GetSafeHwnd(), m_hIcon);
    m_hasTrayIcon = Shell_NotifyIconW(NIM_ADD, &data) != FALSE;
  }
  ShowWindow(m_hasTrayIcon ? SW_HIDE : SW_MINIMIZE);
}

void CTidewellDlg::RestoreFromTray() {
  ShowWindow(SW_RESTORE);
  SetForegroundWindow();
  RemoveTrayIcon();
}

bool CTidewellDlg::MinimisedForWantOfTray() const {
  // The placement rather than IsIconic: where the display never says whether
  // a minimise was carried out, the placement still holds the request.
  WINDOWPLACEMENT placement{};
  placement.length = sizeof placement;
  return ::GetWindowPlacement(GetSafeHwnd(), &placement) != FALSE &&
         placement.showCmd == SW_SHOWMINIMIZED;
}

void CTidewellDlg::RemoveTrayIcon() {
  NOTIFYICONDATAW data{};
  data.cbSize = sizeof data;
  data.hWnd = GetSafeHwnd();
  data.uID = kTrayIconId;
  Shell_NotifyIconW(NIM_DELETE, &data);
  m_hasTrayIcon = false;
}
