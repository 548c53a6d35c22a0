/*
 * Wraps fonts, brushes and device contexts: creating a font or brush first deletes the one held,
 * and a paint context brackets its lifetime with BeginPaint and EndPaint.
 */
#include "platform/gtk/afx_gdi.h"

#include <cwchar>

#include "platform/dialog_units.h"
#include "platform/gtk/afx_wnd.h"

BOOL CGdiObject::DeleteObject() {
  if (m_hObject == nullptr) return FALSE;
  const BOOL deleted = ::DeleteObject(m_hObject);
  // Cleared so that the destructor, which calls this again, does not delete the handle twice.
  m_hObject = nullptr;
  return deleted;
}

BOOL CFont::CreatePointFont(int nPointSize, LPCTSTR lpszFaceName, CDC* pDC) {
  LOGFONTW logFont{};
  const int dpi = GetDeviceCaps(pDC != nullptr ? pDC->GetSafeHdc() : nullptr, LOGPIXELSY);
  // For example, 90 (9 points) at 96 dpi gives 90 * 96 / 720 = 12, stored as -12.
  logFont.lfHeight = -platform::PointsToPixelHeight(nPointSize, dpi);
  logFont.lfWeight = FW_NORMAL;
  logFont.lfCharSet = DEFAULT_CHARSET;
  // The structure starts zeroed, so a name cut at LF_FACESIZE - 1 characters still ends in a null.
  if (lpszFaceName != nullptr) std::wcsncpy(logFont.lfFaceName, lpszFaceName, LF_FACESIZE - 1);
  return CreateFontIndirect(&logFont);
}

BOOL CFont::CreateFontIndirect(const LOGFONTW* lpLogFont) {
  DeleteObject();
  m_hObject = CreateFontIndirectW(lpLogFont);
  return m_hObject != nullptr;
}

BOOL CBrush::CreateSolidBrush(COLORREF crColor) {
  DeleteObject();
  m_hObject = ::CreateSolidBrush(crColor);
  return m_hObject != nullptr;
}

void CDC::FillSolidRect(LPCRECT lpRect, COLORREF clr) {
  if (lpRect == nullptr) return;
  HBRUSH brush = ::CreateSolidBrush(clr);
  ::FillRect(m_hDC, lpRect, brush);
  ::DeleteObject(brush);
}

void CDC::FillSolidRect(int x, int y, int cx, int cy, COLORREF clr) {
  const RECT rect{x, y, x + cx, y + cy};
  FillSolidRect(&rect, clr);
}

CPaintDC::CPaintDC(CWnd* pWnd) : m_hWnd(pWnd != nullptr ? pWnd->GetSafeHwnd() : nullptr) {
  Attach(::BeginPaint(m_hWnd, &m_ps));
}

CPaintDC::~CPaintDC() {
  ::EndPaint(m_hWnd, &m_ps);
  Detach();
}
