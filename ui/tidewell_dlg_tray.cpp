// The notification icon and the window lifecycle: closing or minimising hides
// the window, destruction and Exit stop the worker.
#include "ui/tidewell_dlg.h"

void CTidewellDlg::OnClose() {
  HideToTray();
}

void CTidewellDlg::OnSysCommand(UINT nID, LPARAM lParam) {
  if ((nID & 0xFFF0) == SC_MINIMIZE) {
    HideToTray();
    return;
  }
  CDialogEx::OnSysCommand(nID, lParam);
}

LRESULT CTidewellDlg::OnTrayIconNotify(WPARAM /*wParam*/, LPARAM lParam) {
  if (static_cast<UINT>(lParam) == WM_LBUTTONDBLCLK) RestoreFromTray();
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

void CTidewellDlg::OnDestroy() {
  StopWorker();
  RemoveTrayIcon();
  CDialogEx::OnDestroy();
}

void CTidewellDlg::HideToTray() {
  ShowWindow(SW_HIDE);
}

void CTidewellDlg::RestoreFromTray() {
  ShowWindow(SW_RESTORE);
  SetForegroundWindow();
  RemoveTrayIcon();
}

void CTidewellDlg::RemoveTrayIcon() {}
