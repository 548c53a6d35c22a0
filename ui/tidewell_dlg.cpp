// The control window's construction, start-up order, painting and colours.
#include "ui/tidewell_dlg.h"

#include "ui/theme.h"

// WM_TASKBARCREATED goes through ON_REGISTERED_MESSAGE because its number is a variable known only
// at run time, while ON_MESSAGE is for fixed numbers such as WM_TRAYICON.
BEGIN_MESSAGE_MAP(CTidewellDlg, CDialogEx)
ON_WM_PAINT()
ON_WM_QUERYDRAGICON()
ON_BN_CLICKED(IDC_ENABLE_BUTTON, &CTidewellDlg::OnBnClickedEnable)
ON_BN_CLICKED(IDC_RESTART_BUTTON, &CTidewellDlg::OnBnClickedRestart)
ON_WM_DESTROY()
ON_WM_CLOSE()
ON_WM_ENDSESSION()
ON_MESSAGE(WM_TRAYICON, &CTidewellDlg::OnTrayIconNotify)
ON_REGISTERED_MESSAGE(WM_TASKBARCREATED, &CTidewellDlg::OnTaskbarCreated)
ON_COMMAND(ID_TRAY_SETTINGS, &CTidewellDlg::OnTraySettings)
ON_COMMAND(ID_TRAY_EXIT, &CTidewellDlg::OnTrayExit)
ON_WM_SYSCOMMAND()
ON_WM_TIMER()
ON_WM_CTLCOLOR()
ON_WM_ERASEBKGND()
END_MESSAGE_MAP()

CTidewellDlg::CTidewellDlg(CWnd* pParent) : CDialogEx(IDD_TIDEWELL_DIALOG, pParent) {
  m_hIcon = ::LoadIconW(AfxGetResourceHandle(), MAKEINTRESOURCEW(IDR_MAINFRAME));
  // Falls back to the system's stock icon when the program's own cannot be loaded. Icons from
  // LoadIconW are shared and need no DestroyIcon.
  if (m_hIcon == nullptr) m_hIcon = ::LoadIconW(nullptr, IDI_APPLICATION);
  // Both brushes are made once and kept as members, because OnCtlColor hands them to Windows at
  // each repaint and they must outlive the call.
  m_brushBackground.CreateSolidBrush(ui::theme::kWindowBackground);
  m_brushList.CreateSolidBrush(ui::theme::kListBackground);
}

// The members' destructors do the work: the worker block stops the worker
// first, then the controls, fonts and brushes go.
CTidewellDlg::~CTidewellDlg() = default;

void CTidewellDlg::DoDataExchange(CDataExchange* pDX) {
  // The first exchange attaches each control to its member; before it, calls on the members have
  // no window to act on.
  CDialogEx::DoDataExchange(pDX);
  DDX_Control(pDX, IDC_MIC_LIST, m_comboMic);
  DDX_Control(pDX, IDC_SPEAKER_LIST, m_comboSpeaker);
  DDX_Control(pDX, IDC_OUTPUT_LIST, m_comboOutput);
  DDX_Control(pDX, IDC_ENABLE_BUTTON, m_btnEnable);
  DDX_Control(pDX, IDC_RESTART_BUTTON, m_btnRestart);
  DDX_Control(pDX, IDC_STATUS_TEXT, m_staticStatus);
  DDX_Control(pDX, IDC_MIC_TEXT, m_staticMic);
  DDX_Control(pDX, IDC_SPEAKER_TEXT, m_staticSpeaker);
}

BOOL CTidewellDlg::OnInitDialog() {
  // Has to come first: the base class runs DoDataExchange, which attaches the buttons and lists
  // used below.
  CDialogEx::OnInitDialog();

  // TRUE sets the large icon, FALSE the small one of the title bar.
  SetIcon(m_hIcon, TRUE);
  SetIcon(m_hIcon, FALSE);

  m_fontNormal.CreatePointFont(ui::theme::kNormalFontTenthsPt, ui::theme::kNormalFontFace);
  m_fontStatus.CreatePointFont(ui::theme::kStatusFontTenthsPt, ui::theme::kStatusFontFace);
  for (CWnd* child = GetWindow(GW_CHILD); child != nullptr; child = child->GetWindow(GW_HWNDNEXT)) {
    // Controls do not copy a font, they keep its handle, so both fonts are members. The status
    // line gets the normal font first and then its own.
    child->SetFont(&m_fontNormal, TRUE);
    if (child->GetDlgCtrlID() == IDC_STATUS_TEXT) child->SetFont(&m_fontStatus, TRUE);
  }

  m_btnEnable.m_nFlatStyle = CMFCButton::BUTTONSTYLE_FLAT;
  m_btnEnable.SetFaceColor(ui::theme::kEnableButtonFace, TRUE);
  m_btnEnable.SetTextColor(ui::theme::kButtonText);
  m_btnEnable.SetMouseCursorHand();

  m_btnRestart.m_nFlatStyle = CMFCButton::BUTTONSTYLE_FLAT;
  m_btnRestart.SetFaceColor(ui::theme::kRestartButtonFace, TRUE);
  m_btnRestart.SetTextColor(ui::theme::kButtonText);
  m_btnRestart.SetMouseCursorHand();

  // Must precede LoadSelection, which looks for the saved names among the listed devices.
  FillDeviceLists();
  // Starts the worker through the Enable handler when all three saved names
  // are found.
  LoadSelection();

  SetTimer(kStatusTimerId, kStatusTimerPeriodMs, nullptr);

  // True here only if LoadSelection started the worker. Otherwise the window stays open for the
  // user to choose devices.
  if (m_shared.running.load()) {
    UpdateStatus();
    // Hides the window in the notification area (minimises it where no icon
    // can be shown) once the loop runs.
    PostMessage(WM_SYSCOMMAND, SC_MINIMIZE, 0);
  }
  // TRUE lets Windows give the keyboard focus to the first control.
  return TRUE;
}

void CTidewellDlg::OnPaint() {
  // Only the minimised window is drawn by hand, as its icon; otherwise the base class paints.
  if (!IsIconic()) {
    CDialogEx::OnPaint();
    return;
  }
  CPaintDC dc(this);
  SendMessage(WM_ICONERASEBKGND, reinterpret_cast<WPARAM>(dc.GetSafeHdc()), 0);
  const int cxIcon = GetSystemMetrics(SM_CXICON);
  const int cyIcon = GetSystemMetrics(SM_CYICON);
  CRect rect;
  GetClientRect(&rect);
  // The added 1 rounds an odd margin up: a width of 37 with a 32 pixel icon gives (37 - 32 + 1) /
  // 2 = 3.
  const int x = (rect.Width() - cxIcon + 1) / 2;
  const int y = (rect.Height() - cyIcon + 1) / 2;
  dc.DrawIcon(x, y, m_hIcon);
}

HCURSOR CTidewellDlg::OnQueryDragIcon() {
  return static_cast<HCURSOR>(m_hIcon);
}

HBRUSH CTidewellDlg::OnCtlColor(CDC* pDC, CWnd* pWnd, UINT nCtlColor) {
  // Called first, so that the colours set below replace the ones it puts into the device context.
  const HBRUSH base = CDialogEx::OnCtlColor(pDC, pWnd, nCtlColor);
  switch (nCtlColor) {
    case CTLCOLOR_STATIC:
      pDC->SetTextColor(ui::theme::kText);
      // Lets the window's background show behind the letters instead of a box in the context's own
      // background colour.
      pDC->SetBkMode(TRANSPARENT);
      return m_brushBackground;
    case CTLCOLOR_DLG:
      return m_brushBackground;
    case CTLCOLOR_EDIT:
    case CTLCOLOR_LISTBOX:
      pDC->SetTextColor(ui::theme::kText);
      // Text here is drawn opaque, so its background colour has to match the brush or each line
      // would stand in a differently coloured box.
      pDC->SetBkColor(ui::theme::kListBackground);
      return m_brushList;
    default:
      return base;
  }
}

BOOL CTidewellDlg::OnEraseBkgnd(CDC* pDC) {
  CRect rect;
  GetClientRect(&rect);
  pDC->FillSolidRect(&rect, ui::theme::kWindowBackground);
  // Tells Windows that the background is done, so it does not erase again with the class brush.
  return TRUE;
}
