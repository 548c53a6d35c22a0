// What the application object sets up on the user-interface thread before
// it runs the window: COM for the thread, the shell manager and the visual
// manager that draws the colour-styled buttons. On Linux the buttons always
// draw themselves in their own colours, so the managers only mark the
// places where the application object creates and installs them.
//
// Thread: user-interface thread.
#pragma once

#include "platform/linux/win_user.h"

// Initialises COM for the calling thread; TRUE on success.
BOOL AfxOleInit();

class CShellManager {
 public:
  CShellManager() = default;
  CShellManager(const CShellManager&) = delete;
  CShellManager& operator=(const CShellManager&) = delete;
};

// Identifies a class for RUNTIME_CLASS.
struct CRuntimeClass {
  const char* m_lpszClassName;
};
#define RUNTIME_CLASS(class_name) (&class_name::class##class_name)

class CMFCVisualManager {
 public:
  static CRuntimeClass classCMFCVisualManager;
  // Makes the class the one that draws the framework's controls.
  static void SetDefaultManager(CRuntimeClass* pRTI);
  static CRuntimeClass* GetDefaultManager();
};

class CMFCVisualManagerWindows : public CMFCVisualManager {
 public:
  static CRuntimeClass classCMFCVisualManagerWindows;
};
