// The control window: a dark dialog with the three device lists, the
// Enable/Disable and Restart buttons and three status lines; it starts and
// stops the audio worker and, closed or minimised, lives in the notification
// area.
//
// The class is split over several files by concern:
//   tidewell_dlg.cpp          construction, start-up, painting, colours
//   tidewell_dlg_worker.cpp   the buttons, the status lines, the worker thread
//   tidewell_dlg_devices.cpp  filling the lists, the saved selection
//   tidewell_dlg_tray.cpp     the notification icon and the window lifecycle
//
// Thread: every member runs on the user-interface thread. StopWorker (and so
// Disable, Restart, Exit and destruction) blocks that thread until the worker
// thread has returned.
#pragma once

#include <string>
#include <thread>

#include "audio/worker_shared.h"
#include "platform/mfc.h"
#include "res/resource.h"

// The notification icon's callback message.
inline constexpr UINT WM_TRAYICON = WM_USER + 1;
// What the shell sends every top-level window when a notification area
// starts: icons added before it must be added again.
inline const UINT WM_TASKBARCREATED = ::RegisterWindowMessageW(L"TaskbarCreated");

// The class name keeps the program's working name, Tidewell, while the
// product is called Quietlark: the window caption and the resources carry
// the product name.
class CTidewellDlg : public CDialogEx {
 public:
  // The status timer: refreshes the three status lines for the life of the
  // window, shown or hidden.
  static constexpr UINT_PTR kStatusTimerId = 1;
  static constexpr UINT kStatusTimerPeriodMs = 200;
  // The notification icon's identifier and tip.
  static constexpr UINT kTrayIconId = 1;
  static constexpr const wchar_t* kTrayTip = L"Quietlark";

  explicit CTidewellDlg(CWnd* pParent = nullptr);
  ~CTidewellDlg() override;

  enum { IDD = IDD_TIDEWELL_DIALOG };

 protected:
  void DoDataExchange(CDataExchange* pDX) override;
  BOOL OnInitDialog() override;

  // Painting and colours.
  afx_msg void OnPaint();
  afx_msg HCURSOR OnQueryDragIcon();
  afx_msg HBRUSH OnCtlColor(CDC* pDC, CWnd* pWnd, UINT nCtlColor);
  afx_msg BOOL OnEraseBkgnd(CDC* pDC);

  // Worker control.
  afx_msg void OnBnClickedEnable();
  afx_msg void OnBnClickedRestart();
  afx_msg void OnTimer(UINT_PTR nIDEvent);
  void UpdateStatus();
  // Launches a worker thread for the three endpoint names. False when the
  // system refuses to create the thread; the worker is then Stopped.
  bool StartWorker(std::wstring mic, std::wstring speaker, std::wstring output);
  void StopWorker();
  // Starts the worker on the three names (see audio::WorkerShared::Start);
  // false when the system refuses its thread.
  virtual bool LaunchWorker(std::wstring mic, std::wstring speaker, std::wstring output);

  // Devices and the saved selection.
  void FillDeviceLists();
  void LoadSelection();
  void SaveSelection();

  // Notification icon and window lifecycle.
  afx_msg void OnDestroy();
  afx_msg void OnClose();
  afx_msg void OnEndSession(BOOL bEnding);
  afx_msg LRESULT OnTrayIconNotify(WPARAM wParam, LPARAM lParam);
  afx_msg LRESULT OnTaskbarCreated(WPARAM wParam, LPARAM lParam);
  afx_msg void OnTraySettings();
  afx_msg void OnTrayExit();
  afx_msg void OnSysCommand(UINT nID, LPARAM lParam);
  void HideToTray();
  void RestoreFromTray();
  void RemoveTrayIcon();
  // Whether the window is minimised, or was minimised by the program and not
  // shown since where the display does not report minimising.
  bool MinimisedForWantOfTray() const;

  DECLARE_MESSAGE_MAP()

  // Members in this order: destruction runs in reverse, so the worker block
  // goes first and stops the worker before any control, font or brush goes.
  CBrush m_brushBackground;
  CBrush m_brushList;
  CFont m_fontNormal;
  CFont m_fontStatus;
  HICON m_hIcon = nullptr;  // not owned
  // Whether the shell took the notification icon: only then may the window
  // hide, since the icon is the way back to it.
  bool m_hasTrayIcon = false;
  CComboBox m_comboMic;
  CComboBox m_comboSpeaker;
  CComboBox m_comboOutput;
  CMFCButton m_btnEnable;
  CMFCButton m_btnRestart;
  CStatic m_staticStatus;
  CStatic m_staticMic;
  CStatic m_staticSpeaker;
  audio::WorkerShared m_shared;

 private:
  // The texts of the three lists; false when any of them is empty.
  bool ReadChosenDevices(CString& mic, CString& speaker, CString& output) const;
  void ShowSelectAllDevicesError();
  void ShowWorkerStartError();
};
