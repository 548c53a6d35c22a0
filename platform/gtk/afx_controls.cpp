/*
 * Turns each combo box call, and the plain button's style call, into a window message and returns
 * the reply where there is one, so no list item or selection is stored in these objects. The
 * colour-styled button works the other way round: its setters only store values, and the window
 * layer fetches them with a query message that the message map routes to OnQueryLook.
 */
#include "platform/gtk/afx_controls.h"

#include "platform/gtk/window_object.h"

int CComboBox::AddString(LPCTSTR lpszString) {
  return static_cast<int>(SendMessage(CB_ADDSTRING, 0, reinterpret_cast<LPARAM>(lpszString)));
}

int CComboBox::GetCount() const {
  return static_cast<int>(::SendMessageW(m_hWnd, CB_GETCOUNT, 0, 0));
}

int CComboBox::GetCurSel() const {
  return static_cast<int>(::SendMessageW(m_hWnd, CB_GETCURSEL, 0, 0));
}

int CComboBox::SetCurSel(int nSelect) {
  return static_cast<int>(SendMessage(CB_SETCURSEL, static_cast<WPARAM>(nSelect), 0));
}

// A start of -1 travels as a WPARAM with all bits set, so the receiver has to read it back as a
// signed int.
int CComboBox::SelectString(int nStartAfter, LPCTSTR lpszString) {
  return static_cast<int>(SendMessage(CB_SELECTSTRING, static_cast<WPARAM>(nStartAfter),
                                      reinterpret_cast<LPARAM>(lpszString)));
}

int CComboBox::FindString(int nStartAfter, LPCTSTR lpszString) const {
  return static_cast<int>(::SendMessageW(m_hWnd, CB_FINDSTRING, static_cast<WPARAM>(nStartAfter),
                                         reinterpret_cast<LPARAM>(lpszString)));
}

int CComboBox::FindStringExact(int nIndexStart, LPCTSTR lpszFind) const {
  return static_cast<int>(::SendMessageW(m_hWnd, CB_FINDSTRINGEXACT,
                                         static_cast<WPARAM>(nIndexStart),
                                         reinterpret_cast<LPARAM>(lpszFind)));
}

int CComboBox::GetLBText(int nIndex, LPTSTR lpszText) const {
  return static_cast<int>(::SendMessageW(m_hWnd, CB_GETLBTEXT, static_cast<WPARAM>(nIndex),
                                         reinterpret_cast<LPARAM>(lpszText)));
}

// Asks for the length first to size the buffer; a negative length, the reply for an item that
// cannot be read, empties rString instead of leaving its old text.
void CComboBox::GetLBText(int nIndex, CString& rString) const {
  const int length = GetLBTextLen(nIndex);
  if (length < 0) {
    rString.Empty();
    return;
  }
  // The extra place is for the terminating null: an item of 4 characters gets a buffer of 5, cut
  // back to 4 so that the null does not become part of the string.
  std::wstring text(static_cast<std::size_t>(length) + 1, L'\0');
  GetLBText(nIndex, text.data());
  text.resize(static_cast<std::size_t>(length));
  rString = CString(std::move(text));
}

int CComboBox::GetLBTextLen(int nIndex) const {
  return static_cast<int>(::SendMessageW(m_hWnd, CB_GETLBTEXTLEN, static_cast<WPARAM>(nIndex), 0));
}

void CComboBox::ResetContent() {
  SendMessage(CB_RESETCONTENT, 0, 0);
}

int CComboBox::DeleteString(UINT nIndex) {
  return static_cast<int>(SendMessage(CB_DELETESTRING, nIndex, 0));
}

void CComboBox::ShowDropDown(BOOL bShowIt) {
  SendMessage(CB_SHOWDROPDOWN, static_cast<WPARAM>(bShowIt), 0);
}

BOOL CComboBox::GetDroppedState() const {
  return static_cast<BOOL>(::SendMessageW(m_hWnd, CB_GETDROPPEDSTATE, 0, 0));
}

void CButton::SetButtonStyle(UINT nStyle, BOOL bRedraw) {
  SendMessage(BM_SETSTYLE, nStyle, bRedraw);
}

BEGIN_MESSAGE_MAP(CMFCButton, CButton)
ON_MESSAGE(platform::gtk::kWmQueryButtonLook, &CMFCButton::OnQueryLook)
END_MESSAGE_MAP()

void CMFCButton::SetFaceColor(COLORREF crFace, BOOL bRedraw) {
  // Black is 0, the same value as a face colour never set, so a separate flag records that one was
  // chosen.
  hasFace_ = true;
  face_ = crFace;
  if (bRedraw) Invalidate();
}

void CMFCButton::SetTextColor(COLORREF clrText) {
  text_ = clrText;
  Invalidate();
}

void CMFCButton::SetMouseCursorHand() {
  handCursor_ = true;
}

// The window layer asks at every paint, so changes to the public style
// members show at the next paint, as they do with the framework.
LRESULT CMFCButton::OnQueryLook(WPARAM, LPARAM lParam) {
  auto* look = reinterpret_cast<platform::gtk::ButtonLook*>(lParam);
  if (look == nullptr) return FALSE;
  // Only a face colour turns custom on; a text colour set alone is still reported, but with custom
  // false.
  look->custom = hasFace_;
  look->face = face_;
  look->text = text_;
  // Flat, semi-flat and borderless all end up as the same flag.
  look->flat = m_nFlatStyle != BUTTONSTYLE_3D;
  look->handCursor = handCursor_;
  return TRUE;
}
