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
  // The single-instance rule goes here: claim the session-wide instance name
  // and, when another instance holds it, bring its window to the front.
  return false;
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
