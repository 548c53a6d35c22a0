// CMenu: a menu handle owned by an object, as the tray code uses it.
//
// Thread: user-interface thread.
#pragma once

#include <memory>

#include "platform/gtk/afx_wnd.h"

class CMenu {
 public:
  CMenu() = default;
  CMenu(const CMenu&) = delete;
  CMenu& operator=(const CMenu&) = delete;
  // Destroys the menu it still holds.
  ~CMenu();

  // Loads menu resource nIDResource from the application's resources.
  BOOL LoadMenu(UINT nIDResource);
  BOOL DestroyMenu();
  // The popup at nPos as a temporary object owned by this one; null when
  // there is none.
  CMenu* GetSubMenu(int nPos);
  // Shows the popup at x, y (screen pixels) and runs until it closes; the
  // chosen command reaches pWnd as WM_COMMAND.
  BOOL TrackPopupMenu(UINT nFlags, int x, int y, CWnd* pWnd, LPCRECT lpRect = nullptr);
  HMENU GetSafeHmenu() const { return m_hMenu; }
  operator HMENU() const { return m_hMenu; }  // NOLINT: as MFC

  HMENU m_hMenu = nullptr;

 private:
  bool owned_ = false;
  std::unique_ptr<CMenu[]> subMenus_;  // temporary objects, one per item position
};
