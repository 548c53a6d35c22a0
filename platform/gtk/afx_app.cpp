#include "platform/gtk/afx_app.h"

#include <glib-unix.h>
#include <gtk/gtk.h>
#include <signal.h>

#include <chrono>
#include <clocale>

#include "platform/gtk/toolkit.h"
#include "platform/gtk/window_object.h"

namespace {

CWinApp* g_app = nullptr;

// How often a session end that arrived before the main window existed is
// tried again.
constexpr std::chrono::milliseconds kEndSessionRetry_ms{100};
guint g_endSessionRetry = 0;

// Tells the main window that the session ends, as Windows does at a logoff:
// the window ends the program through its own exit path. False while there
// is no main window yet to tell.
// Thread: user-interface thread; blocks while the window handles it.
bool DeliverEndSession() {
  CWnd* main = g_app != nullptr ? g_app->m_pMainWnd : nullptr;
  const HWND window = main != nullptr ? main->GetSafeHwnd() : nullptr;
  if (window == nullptr || !::IsWindow(window)) return false;
  ::SendMessageW(window, WM_ENDSESSION, TRUE, ENDSESSION_LOGOFF);
  // A message box or menu open at this moment would keep its caller, and
  // with it the program, waiting for a user who is leaving.
  platform::gtk::DismissMessageBoxes();
  platform::gtk::DismissPopupMenus();
  return true;
}

gboolean RetryEndSession(gpointer /*data*/) {
  if (!DeliverEndSession()) return G_SOURCE_CONTINUE;
  g_endSessionRetry = 0;
  return G_SOURCE_REMOVE;
}

// SIGTERM (logout, kill) and SIGINT (Ctrl-C in a terminal) arrive here from
// the main loop, not from the signal handler, so the window may do all its
// work: stop the worker, remove the icon, let the program end normally.
// Thread: user-interface thread, from the toolkit's main loop.
gboolean OnSessionEndSignal(gpointer /*data*/) {
  if (!DeliverEndSession() && g_endSessionRetry == 0) {
    g_endSessionRetry =
        g_timeout_add(static_cast<guint>(kEndSessionRetry_ms.count()), RetryEndSession, nullptr);
  }
  return G_SOURCE_CONTINUE;
}

}  // namespace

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
  g_unix_signal_add(SIGTERM, OnSessionEndSignal, nullptr);
  g_unix_signal_add(SIGINT, OnSessionEndSignal, nullptr);
  CWinApp* app = AfxGetApp();
  if (app == nullptr) return 1;
  if (!app->InitInstance()) return app->ExitInstance();
  return app->Run();
}
