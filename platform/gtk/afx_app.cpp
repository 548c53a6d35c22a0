#include "platform/gtk/afx_app.h"

#include <gtk/gtk.h>

#include <clocale>

#include "platform/gtk/toolkit.h"
#include "platform/gtk/window_object.h"

namespace {
CWinApp* g_app = nullptr;
}

CWinApp::CWinApp(LPCTSTR lpszAppName) : m_pszAppName(lpszAppName) {
  g_app = this;
}

CWinApp::~CWinApp() {
  if (g_app == this) g_app = nullptr;
}

BOOL CWinApp::InitInstance() {
  return TRUE;
}

int CWinApp::ExitInstance() {
  return 0;
}

int CWinApp::Run() {
  // Runs while the main window lives.
  while (m_pMainWnd != nullptr && ::IsWindow(m_pMainWnd->GetSafeHwnd())) {
    g_main_context_iteration(nullptr, TRUE);
  }
  return ExitInstance();
}

HICON CWinApp::LoadIcon(UINT nIDResource) const {
  return ::LoadIconW(AfxGetResourceHandle(), MAKEINTRESOURCEW(nIDResource));
}

HICON CWinApp::LoadStandardIcon(LPCTSTR lpszIconName) const {
  return ::LoadIconW(nullptr, lpszIconName);
}

CWinApp* AfxGetApp() {
  return g_app;
}

HINSTANCE AfxGetInstanceHandle() {
  return GetModuleHandleW(nullptr);
}

HINSTANCE AfxGetResourceHandle() {
  return GetModuleHandleW(nullptr);
}

int AfxRunApplication(int argc, char** argv) {
  if (!platform::gtk::InitToolkit(&argc, &argv)) return 1;
  CWinApp* app = AfxGetApp();
  if (app == nullptr) return 1;
  if (!app->InitInstance()) return app->ExitInstance();
  return app->Run();
}
