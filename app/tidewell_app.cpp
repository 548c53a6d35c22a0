#include "app/tidewell_app.h"

#include <memory>

#include "ui/tidewell_dlg.h"

CTidewellApp::CTidewellApp() = default;

BOOL CTidewellApp::InitInstance() {
  if (HandOverToRunningInstance()) return FALSE;

  CWinApp::InitInstance();
  // COM for this thread, where the device lists are filled. A failure only
  // leaves the lists empty, so the result is not examined.
  AfxOleInit();
  RunControlWindow();
  return FALSE;
}

bool CTidewellApp::HandOverToRunningInstance() {
  // The handle is never closed: it holds the name for the whole life of the
  // process, and the system lets go of it when the process ends.
  const HANDLE mutex = ::CreateMutexW(nullptr, TRUE, kInstanceMutexName);
  if (mutex == nullptr && ::GetLastError() == ERROR_PATH_NOT_FOUND) {
    // No folder of this user's own for the name: another user may hold its
    // place, and an instance started anyway would run beside the one that
    // is already processing on the same devices. The standard error says
    // which folder.
    ::MessageBoxW(nullptr, kNoPrivateFolderText, L"Error", MB_OK | MB_ICONERROR);
    return true;
  }
  // Any other outcome, a failure included, starts this instance as the first.
  if (::GetLastError() != ERROR_ALREADY_EXISTS) return false;
  // Hidden windows are found too: a window in the notification area comes
  // back, and its icon stays until the next double-click or "Settings...".
  const HWND running = ::FindWindowW(nullptr, kControlWindowCaption);
  if (running != nullptr) {
    ::ShowWindow(running, SW_RESTORE);
    ::SetForegroundWindow(running);
  }
  return true;
}

void CTidewellApp::RunControlWindow() {
  auto shellManager = std::make_unique<CShellManager>();
  CMFCVisualManager::SetDefaultManager(RUNTIME_CLASS(CMFCVisualManagerWindows));

  // Destroyed when this function returns, which stops the worker if it
  // still runs.
  CTidewellDlg dlg;
  m_pMainWnd = &dlg;
  dlg.DoModal();
  m_pMainWnd = nullptr;

  shellManager.reset();
}
