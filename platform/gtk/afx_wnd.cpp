// CWnd: attaching objects to windows, the window functions, and message
// dispatch through the message maps.
#include "platform/gtk/afx_wnd.h"

#include <string>

#include "platform/gtk/window_object.h"

// The root of the chain: an empty table whose null base pointer ends the search in CWnd::OnWndMsg.
const AFX_MSGMAP* CCmdTarget::GetThisMessageMap() {
  static const AFX_MSGMAP_ENTRY entries[] = {{0, 0, 0, 0, nullptr}};
  static const AFX_MSGMAP map = {nullptr, &entries[0]};
  return &map;
}

const AFX_MSGMAP* CCmdTarget::GetMessageMap() const {
  return GetThisMessageMap();
}

// The kind is the distance from WM_CTLCOLORMSGBOX: WM_CTLCOLORSTATIC is 0x138 and the base 0x132,
// which gives 6. A message outside the range counts as a dialog's.
UINT AfxCtlColorKind(UINT message) {
  if (message >= WM_CTLCOLORMSGBOX && message <= WM_CTLCOLORSTATIC) {
    return message - WM_CTLCOLORMSGBOX;
  }
  return CTLCOLOR_DLG;
}

// CWnd lists no messages itself, so dispatch reaches its base handlers only through a derived
// class's map; a message nobody lists goes to DefWindowProc.
BEGIN_MESSAGE_MAP(CWnd, CCmdTarget)
END_MESSAGE_MAP()

CWnd::~CWnd() {
  if (m_hWnd == nullptr) return;
  // Only the permanent object destroys the window. A temporary one made by FromHandle is not
  // registered there, so it just drops its handle.
  if (m_hWnd->permanent == this) {
    // The object goes first: the window must not call into it any more.
    HWND window = m_hWnd;
    // WM_NCDESTROY can reach WindowProc during this call and clear m_hWnd through Detach, hence
    // the local copy of the handle. Inside a destructor the virtual call runs CWnd's own version,
    // not an override.
    DestroyWindow();
    if (platform::gtk::IsLive(window) && window->permanent == this) window->permanent = nullptr;
  }
  m_hWnd = nullptr;
}

CWnd* CWnd::FromHandlePermanent(HWND hWnd) {
  return platform::gtk::IsLive(hWnd) ? hWnd->permanent : nullptr;
}

// The temporary object is created on first use and stored in the window, so later calls return the
// same pointer and the caller must not delete it. A permanent object takes precedence once one is
// attached.
CWnd* CWnd::FromHandle(HWND hWnd) {
  if (!platform::gtk::IsLive(hWnd)) return nullptr;
  if (hWnd->permanent != nullptr) return hWnd->permanent;
  if (!hWnd->temporary) {
    hWnd->temporary = std::make_unique<CWnd>();
    hWnd->temporary->m_hWnd = hWnd;
  }
  return hWnd->temporary.get();
}

// Links object and window in both directions or changes nothing. It refuses a window that is not
// live, a window that already has a permanent object, and an object that already holds a handle,
// which keeps the link one to one.
BOOL CWnd::Attach(HWND hWndNew) {
  if (!platform::gtk::IsLive(hWndNew) || hWndNew->permanent != nullptr || m_hWnd != nullptr) {
    return FALSE;
  }
  hWndNew->permanent = this;
  m_hWnd = hWndNew;
  return TRUE;
}

HWND CWnd::Detach() {
  HWND old = m_hWnd;
  // The back pointer is cleared only if it names this object, so detaching a temporary one leaves
  // the permanent object in place.
  if (platform::gtk::IsLive(old) && old->permanent == this) old->permanent = nullptr;
  m_hWnd = nullptr;
  return old;
}

BOOL CWnd::SubclassWindow(HWND hWnd) {
  return Attach(hWnd);
}

BOOL CWnd::SubclassDlgItem(UINT nID, CWnd* pParent) {
  if (pParent == nullptr) return FALSE;
  return SubclassWindow(::GetDlgItem(pParent->m_hWnd, static_cast<int>(nID)));
}

LRESULT CWnd::SendMessage(UINT message, WPARAM wParam, LPARAM lParam) {
  return ::SendMessageW(m_hWnd, message, wParam, lParam);
}

BOOL CWnd::PostMessage(UINT message, WPARAM wParam, LPARAM lParam) {
  return ::PostMessageW(m_hWnd, message, wParam, lParam);
}

void CWnd::SetWindowText(LPCTSTR lpszString) {
  ::SetWindowTextW(m_hWnd, lpszString);
}

int CWnd::GetWindowText(LPTSTR lpszStringBuf, int nMaxCount) const {
  return ::GetWindowTextW(m_hWnd, lpszStringBuf, nMaxCount);
}

void CWnd::GetWindowText(CString& rString) const {
  const int length = ::GetWindowTextLengthW(m_hWnd);
  // The extra element holds the terminator: 5 characters need a buffer of 6. The later resize
  // trims to the count really copied, and to empty text if that is zero or negative.
  std::wstring text(static_cast<std::size_t>(length) + 1, L'\0');
  const int copied = ::GetWindowTextW(m_hWnd, text.data(), length + 1);
  text.resize(static_cast<std::size_t>(copied > 0 ? copied : 0));
  rString = CString(std::move(text));
}

int CWnd::GetWindowTextLength() const {
  return ::GetWindowTextLengthW(m_hWnd);
}

CWnd* CWnd::GetDlgItem(int nID) const {
  return FromHandle(::GetDlgItem(m_hWnd, nID));
}

void CWnd::SetDlgItemText(int nID, LPCTSTR lpszString) {
  ::SetWindowTextW(::GetDlgItem(m_hWnd, nID), lpszString);
}

int CWnd::GetDlgItemText(int nID, CString& rString) const {
  CWnd* item = GetDlgItem(nID);
  if (item == nullptr) {
    rString.Empty();
    return 0;
  }
  item->GetWindowText(rString);
  return rString.GetLength();
}

int CWnd::GetDlgCtrlID() const {
  return ::GetDlgCtrlID(m_hWnd);
}

CWnd* CWnd::GetWindow(UINT nCmd) const {
  return FromHandle(::GetWindow(m_hWnd, nCmd));
}

CWnd* CWnd::GetParent() const {
  return FromHandle(::GetParent(m_hWnd));
}

void CWnd::SetFont(CFont* pFont, BOOL bRedraw) {
  SendMessage(WM_SETFONT, reinterpret_cast<WPARAM>(pFont != nullptr ? pFont->m_hObject : nullptr),
              bRedraw);
}

HICON CWnd::SetIcon(HICON hIcon, BOOL bBigIcon) {
  return reinterpret_cast<HICON>(
      SendMessage(WM_SETICON, bBigIcon ? ICON_BIG : ICON_SMALL, reinterpret_cast<LPARAM>(hIcon)));
}

HICON CWnd::GetIcon(BOOL bBigIcon) const {
  return reinterpret_cast<HICON>(
      ::SendMessageW(m_hWnd, WM_GETICON, bBigIcon ? ICON_BIG : ICON_SMALL, 0));
}

BOOL CWnd::ShowWindow(int nCmdShow) {
  return ::ShowWindow(m_hWnd, nCmdShow);
}

BOOL CWnd::IsWindowVisible() const {
  return ::IsWindowVisible(m_hWnd);
}

BOOL CWnd::IsIconic() const {
  return ::IsIconic(m_hWnd);
}

BOOL CWnd::EnableWindow(BOOL bEnable) {
  return ::EnableWindow(m_hWnd, bEnable);
}

BOOL CWnd::IsWindowEnabled() const {
  return ::IsWindowEnabled(m_hWnd);
}

CWnd* CWnd::SetFocus() {
  return FromHandle(::SetFocus(m_hWnd));
}

BOOL CWnd::SetForegroundWindow() {
  return ::SetForegroundWindow(m_hWnd);
}

void CWnd::GetClientRect(LPRECT lpRect) const {
  ::GetClientRect(m_hWnd, lpRect);
}

void CWnd::GetWindowRect(LPRECT lpRect) const {
  ::GetWindowRect(m_hWnd, lpRect);
}

void CWnd::Invalidate(BOOL bErase) {
  ::InvalidateRect(m_hWnd, nullptr, bErase);
}

void CWnd::UpdateWindow() {
  ::UpdateWindow(m_hWnd);
}

UINT_PTR CWnd::SetTimer(UINT_PTR nIDEvent, UINT nElapse, TIMERPROC lpfnTimer) {
  return ::SetTimer(m_hWnd, nIDEvent, nElapse, lpfnTimer);
}

BOOL CWnd::KillTimer(UINT_PTR nIDEvent) {
  return ::KillTimer(m_hWnd, nIDEvent);
}

int CWnd::MessageBox(LPCTSTR lpszText, LPCTSTR lpszCaption, UINT nType) {
  return ::MessageBoxW(m_hWnd, lpszText, lpszCaption, nType);
}

BOOL CWnd::DestroyWindow() {
  if (m_hWnd == nullptr) return FALSE;
  return ::DestroyWindow(m_hWnd);
}

// Both directions run the same DoDataExchange; the flag is only passed along, and the result is
// TRUE whatever the exchange did.
BOOL CWnd::UpdateData(BOOL bSaveAndValidate) {
  CDataExchange dx(this, bSaveAndValidate);
  DoDataExchange(&dx);
  return TRUE;
}

void CWnd::DoDataExchange(CDataExchange*) {}

LRESULT CWnd::WindowProc(UINT message, WPARAM wParam, LPARAM lParam) {
  LRESULT result = 0;
  if (!OnWndMsg(message, wParam, lParam, &result)) {
    result = DefWindowProc(message, wParam, lParam);
  }
  if (message == WM_NCDESTROY) {
    // The window is gone: detach, then let the object clean up after it.
    Detach();
    // This comes last because an override may delete the object; the result is already in a local,
    // so nothing afterwards touches a member.
    PostNcDestroy();
  }
  return result;
}

BOOL CWnd::OnWndMsg(UINT message, WPARAM wParam, LPARAM lParam, LRESULT* pResult) {
  // Every control-colour message is one entry in the maps.
  const bool ctlColor = message >= WM_CTLCOLORMSGBOX && message <= WM_CTLCOLORSTATIC;
  const UINT lookup = ctlColor ? WM_CTLCOLOR : message;
  // For WM_COMMAND the low word is the id and the high word the notification code: 0x000103E9
  // means id 1001 with code 1. Other messages ignore both values.
  const UINT id = LOWORD(wParam);
  const UINT code = HIWORD(wParam);
  for (const AFX_MSGMAP* map = GetMessageMap(); map != nullptr;
       map = map->pfnGetBaseMap != nullptr ? map->pfnGetBaseMap() : nullptr) {
    for (const AFX_MSGMAP_ENTRY* entry = map->lpEntries; entry->nMessage != 0; ++entry) {
      if (entry->nMessage != lookup) continue;
      if (lookup == WM_COMMAND &&
          (entry->nCode != code || id < entry->nID || id > entry->nLastID)) {
        continue;
      }
      // Handlers can nest, for example when one sends a message to its own window. Restoring the
      // saved copy keeps Default in the outer handler on the outer message. The copy holds the
      // message as sent, not WM_CTLCOLOR.
      const CurrentMessage saved = current_;
      current_ = {message, wParam, lParam};
      LRESULT result = 0;
      entry->thunk(this, message, wParam, lParam, &result);
      current_ = saved;
      if (pResult != nullptr) *pResult = result;
      return TRUE;
    }
  }
  return FALSE;
}

LRESULT CWnd::DefWindowProc(UINT message, WPARAM wParam, LPARAM lParam) {
  return ::DefWindowProcW(m_hWnd, message, wParam, lParam);
}

// Replays the parameters OnWndMsg stored, which is why the base handlers ignore their arguments:
// values an overriding handler changes before calling the base do not reach the default
// processing.
LRESULT CWnd::Default() {
  return DefWindowProc(current_.message, current_.wParam, current_.lParam);
}

void CWnd::OnPaint() {
  Default();
}
void CWnd::OnClose() {
  Default();
}
void CWnd::OnDestroy() {
  Default();
}
void CWnd::OnEndSession(BOOL) {
  Default();
}
void CWnd::OnTimer(UINT_PTR) {
  Default();
}
void CWnd::OnSysCommand(UINT, LPARAM) {
  Default();
}
HBRUSH CWnd::OnCtlColor(CDC*, CWnd*, UINT) {
  return reinterpret_cast<HBRUSH>(Default());
}
BOOL CWnd::OnEraseBkgnd(CDC*) {
  return static_cast<BOOL>(Default());
}
HCURSOR CWnd::OnQueryDragIcon() {
  return reinterpret_cast<HCURSOR>(Default());
}

void DDX_Control(CDataExchange* pDX, int nIDC, CWnd& rControl) {
  // A control that is already attached is skipped, so UpdateData can run repeatedly and only the
  // first successful pass binds.
  if (pDX == nullptr || rControl.m_hWnd != nullptr) return;
  rControl.SubclassDlgItem(static_cast<UINT>(nIDC), pDX->m_pDlgWnd);
}
