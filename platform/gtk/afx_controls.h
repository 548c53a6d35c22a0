// Control classes: drop-down lists, buttons (plain and colour-styled), static
// texts. Each method is a message to its window, handled by the window
// layer's default processing for the control.
//
// Thread: user-interface thread.
#pragma once

#include "platform/gtk/afx_wnd.h"

class CComboBox : public CWnd {
 public:
  int AddString(LPCTSTR lpszString);
  int GetCount() const;
  int GetCurSel() const;
  int SetCurSel(int nSelect);
  // Selects the first item after nStartAfter (-1: from the start, wrapping
  // round) that begins with the text, ignoring case; CB_ERR when none does.
  int SelectString(int nStartAfter, LPCTSTR lpszString);
  int FindString(int nStartAfter, LPCTSTR lpszString) const;
  // The first item after nIndexStart (-1: from the start, wrapping round)
  // whose whole text equals the text, ignoring case; CB_ERR when none does.
  int FindStringExact(int nIndexStart, LPCTSTR lpszFind) const;
  int GetLBText(int nIndex, LPTSTR lpszText) const;
  void GetLBText(int nIndex, CString& rString) const;
  int GetLBTextLen(int nIndex) const;
  void ResetContent();
  int DeleteString(UINT nIndex);
  void ShowDropDown(BOOL bShowIt = TRUE);
  BOOL GetDroppedState() const;
};

class CButton : public CWnd {
 public:
  void SetButtonStyle(UINT nStyle, BOOL bRedraw = TRUE);
};

class CStatic : public CWnd {};

// A button that draws itself in the colours and style it is given.
class CMFCButton : public CButton {
 public:
  enum FlatStyle { BUTTONSTYLE_3D, BUTTONSTYLE_FLAT, BUTTONSTYLE_SEMIFLAT, BUTTONSTYLE_NOBORDERS };

  void SetFaceColor(COLORREF crFace, BOOL bRedraw = TRUE);
  void SetTextColor(COLORREF clrText);
  void SetMouseCursorHand();

  FlatStyle m_nFlatStyle = BUTTONSTYLE_3D;
  BOOL m_bTransparent = FALSE;
  BOOL m_bDrawFocus = TRUE;

 protected:
  afx_msg LRESULT OnQueryLook(WPARAM wParam, LPARAM lParam);

  DECLARE_MESSAGE_MAP()

 private:
  bool hasFace_ = false;
  COLORREF face_ = 0;
  COLORREF text_ = 0;
  bool handCursor_ = false;
};
