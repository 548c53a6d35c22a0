// The application object. On Windows the framework's entry point calls
// InitInstance; on Linux the program's main calls AfxRunApplication, which
// starts the toolkit and does the same.
//
// Thread: user-interface thread (the one that calls AfxRunApplication).
#pragma once

#include "platform/gtk/afx_wnd.h"

class CWinApp : public CCmdTarget {
 public:
  explicit CWinApp(LPCTSTR lpszAppName = nullptr);
  ~CWinApp() override;

  // FALSE ends the program once it returns.
  virtual BOOL InitInstance();
  virtual int ExitInstance();
  // The application's own message loop, until the main window is destroyed.
  virtual int Run();

  HICON LoadIcon(UINT nIDResource) const;
  HICON LoadStandardIcon(LPCTSTR lpszIconName) const;

  CWnd* m_pMainWnd = nullptr;
  LPCTSTR m_pszAppName = nullptr;
};

CWinApp* AfxGetApp();
HINSTANCE AfxGetInstanceHandle();
HINSTANCE AfxGetResourceHandle();

// Starts the toolkit (false when there is no display), runs the
// application object's InitInstance, then Run or ExitInstance. Returns the
// process exit code. From then on SIGTERM and SIGINT reach the main window
// as WM_ENDSESSION (wParam TRUE, lParam ENDSESSION_LOGOFF), sent from the
// main loop, as a logoff does on Windows.
int AfxRunApplication(int argc, char** argv);
