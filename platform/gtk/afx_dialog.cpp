/*
 * Builds a dialog window from its template and carries it through to its result. Control values
 * are filled in when WM_INITDIALOG arrives and read back by OnOK but not by OnCancel; both then
 * call EndDialog. DoModal and Create share the creation call, but only DoModal waits and destroys
 * the window.
 */
#include "platform/gtk/afx_dialog.h"

#include "platform/gtk/window_object.h"

BEGIN_MESSAGE_MAP(CDialog, CWnd)
ON_COMMAND(IDOK, &CDialog::OnOK)
ON_COMMAND(IDCANCEL, &CDialog::OnCancel)
END_MESSAGE_MAP()

CDialog::CDialog(UINT nIDTemplate, CWnd* pParentWnd)
    : m_nIDHelp(nIDTemplate), m_pParentWnd(pParentWnd) {}

INT_PTR CDialog::DoModal() {
  const HWND parent = m_pParentWnd != nullptr ? m_pParentWnd->GetSafeHwnd() : nullptr;
  const HWND dialog =
      platform::gtk::CreateDialogFromTemplate(static_cast<int>(m_nIDHelp), parent, this);
  if (dialog == nullptr) return -1;
  const int result = platform::gtk::RunModalLoop(dialog);
  // A handler may have destroyed the window while the loop ran, so the handle is checked first.
  if (::IsWindow(dialog)) ::DestroyWindow(dialog);
  return result;
}

BOOL CDialog::Create(UINT nIDTemplate, CWnd* pParentWnd) {
  m_nIDHelp = nIDTemplate;
  // A null parent keeps the one given to the constructor.
  if (pParentWnd != nullptr) m_pParentWnd = pParentWnd;
  const HWND parent = m_pParentWnd != nullptr ? m_pParentWnd->GetSafeHwnd() : nullptr;
  return platform::gtk::CreateDialogFromTemplate(static_cast<int>(nIDTemplate), parent, this) !=
                 nullptr
             ? TRUE
             : FALSE;
}

void CDialog::EndDialog(int nResult) {
  platform::gtk::EndDialogWindow(m_hWnd, nResult);
}

LRESULT CDialog::WindowProc(UINT message, WPARAM wParam, LPARAM lParam) {
  // Taken before the message map is consulted, so OnInitDialog's return value is the reply.
  if (message == WM_INITDIALOG) return OnInitDialog();
  return CWnd::WindowProc(message, wParam, lParam);
}

BOOL CDialog::OnInitDialog() {
  UpdateData(FALSE);
  return TRUE;
}

void CDialog::OnOK() {
  UpdateData(TRUE);
  EndDialog(IDOK);
}

void CDialog::OnCancel() {
  EndDialog(IDCANCEL);
}

BEGIN_MESSAGE_MAP(CDialogEx, CDialog)
END_MESSAGE_MAP()

HBRUSH CDialogEx::OnCtlColor(CDC* pDC, CWnd* pWnd, UINT nCtlColor) {
  return CDialog::OnCtlColor(pDC, pWnd, nCtlColor);
}
