/*
 * Wraps a menu handle and tracks whether this object must destroy it. Only LoadMenu sets that
 * flag; the objects GetSubMenu hands out merely borrow popups, and DestroyMenu discards them
 * together with the menu.
 */
#include "platform/gtk/afx_menu.h"

#include "platform/gtk/afx_app.h"

CMenu::~CMenu() {
  DestroyMenu();
}

BOOL CMenu::LoadMenu(UINT nIDResource) {
  DestroyMenu();
  m_hMenu = ::LoadMenuW(AfxGetResourceHandle(), MAKEINTRESOURCEW(nIDResource));
  owned_ = m_hMenu != nullptr;
  return owned_ ? TRUE : FALSE;
}

BOOL CMenu::DestroyMenu() {
  subMenus_.reset();
  // Both members are cleared before the handle is destroyed, so a second call finds nothing owned
  // and returns FALSE.
  const HMENU menu = m_hMenu;
  const bool owned = owned_;
  m_hMenu = nullptr;
  owned_ = false;
  return owned && ::DestroyMenu(menu) ? TRUE : FALSE;
}

CMenu* CMenu::GetSubMenu(int nPos) {
  const HMENU popup = ::GetSubMenu(m_hMenu, nPos);
  if (popup == nullptr) return nullptr;
  if (subMenus_ == nullptr) {
    subMenus_ = std::make_unique<CMenu[]>(static_cast<std::size_t>(::GetMenuItemCount(m_hMenu)));
  }
  CMenu& sub = subMenus_[nPos];
  sub.m_hMenu = popup;  // owned by this menu, never destroyed through `sub`
  return &sub;
}

BOOL CMenu::TrackPopupMenu(UINT nFlags, int x, int y, CWnd* pWnd, LPCRECT lpRect) {
  return ::TrackPopupMenu(m_hMenu, nFlags, x, y, 0, pWnd != nullptr ? pWnd->GetSafeHwnd() : nullptr,
                          lpRect);
}
