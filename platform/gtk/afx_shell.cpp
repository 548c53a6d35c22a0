/*
 * Starts COM for the calling thread and keeps one process-wide pointer to the installed visual
 * manager class, which stays null until SetDefaultManager stores one.
 */
#include "platform/gtk/afx_shell.h"

#include "platform/linux/com.h"

namespace {
CRuntimeClass* g_visualManager = nullptr;
}

BOOL AfxOleInit() {
  return SUCCEEDED(CoInitialize(nullptr)) ? TRUE : FALSE;
}

CRuntimeClass CMFCVisualManager::classCMFCVisualManager = {"CMFCVisualManager"};
CRuntimeClass CMFCVisualManagerWindows::classCMFCVisualManagerWindows = {
    "CMFCVisualManagerWindows"};

void CMFCVisualManager::SetDefaultManager(CRuntimeClass* pRTI) {
  g_visualManager = pRTI;
}

CRuntimeClass* CMFCVisualManager::GetDefaultManager() {
  return g_visualManager;
}
