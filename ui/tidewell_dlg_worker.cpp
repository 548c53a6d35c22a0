// Worker control: the Enable/Disable and Restart buttons start and stop the
// audio worker thread; a timer refreshes the status lines from what the
// worker publishes.
#include <utility>

#include "audio/status_text.h"
#include "ui/tidewell_dlg.h"

namespace {
constexpr const wchar_t* kSelectAllDevicesText = L"Please select all devices.";
constexpr const wchar_t* kWorkerStartFailedText =
    L"The audio processing could not be started: the system refused to create its thread.";
constexpr const wchar_t* kErrorCaption = L"Error";
}  // namespace

void CTidewellDlg::OnBnClickedEnable() {
  // The flag, not the button's caption, decides between stopping and starting. LoadSelection also
  // calls this handler to start with the restored devices.
  if (m_shared.running.load()) {
    StopWorker();
    m_btnEnable.SetWindowText(L"Enable");
    // Refreshing here shows the new state at once instead of at the next timer tick, up to 200 ms
    // later.
    UpdateStatus();
    return;
  }
  CString mic;
  CString speaker;
  CString output;
  if (!ReadChosenDevices(mic, speaker, output)) {
    ShowSelectAllDevicesError();
    return;
  }
  if (!StartWorker(mic.str(), speaker.str(), output.str())) {
    UpdateStatus();
    ShowWorkerStartError();
    return;
  }
  m_btnEnable.SetWindowText(L"Disable");
  // Saved only once the thread exists, so an incomplete choice or a refused start leaves the
  // previous selection file alone.
  SaveSelection();
  UpdateStatus();
}

void CTidewellDlg::OnBnClickedRestart() {
  // The old worker stops before the lists are read, so an empty list leaves processing stopped,
  // and the failure branches below set the caption to "Enable".
  if (m_shared.running.load()) StopWorker();
  CString mic;
  CString speaker;
  CString output;
  if (!ReadChosenDevices(mic, speaker, output)) {
    m_btnEnable.SetWindowText(L"Enable");
    UpdateStatus();
    ShowSelectAllDevicesError();
    return;
  }
  if (!StartWorker(mic.str(), speaker.str(), output.str())) {
    m_btnEnable.SetWindowText(L"Enable");
    UpdateStatus();
    ShowWorkerStartError();
    return;
  }
  m_btnEnable.SetWindowText(L"Disable");
  SaveSelection();
  UpdateStatus();
}

void CTidewellDlg::OnTimer(UINT_PTR nIDEvent) {
  if (nIDEvent == kStatusTimerId) UpdateStatus();
  CDialogEx::OnTimer(nIDEvent);
}

void CTidewellDlg::UpdateStatus() {
  const audio::StatusLines lines = audio::ReadStatusLines(m_shared);
  m_staticStatus.SetWindowText(lines.status.c_str());
  m_staticMic.SetWindowText(lines.mic.c_str());
  m_staticSpeaker.SetWindowText(lines.speaker.c_str());
}

bool CTidewellDlg::StartWorker(std::wstring mic, std::wstring speaker, std::wstring output) {
  StopWorker();
  return LaunchWorker(std::move(mic), std::move(speaker), std::move(output));
}

void CTidewellDlg::StopWorker() {
  m_shared.Stop();
}

bool CTidewellDlg::LaunchWorker(std::wstring mic, std::wstring speaker, std::wstring output) {
  return m_shared.Start(std::move(mic), std::move(speaker), std::move(output));
}

bool CTidewellDlg::ReadChosenDevices(CString& mic, CString& speaker, CString& output) const {
  m_comboMic.GetWindowText(mic);
  m_comboSpeaker.GetWindowText(speaker);
  m_comboOutput.GetWindowText(output);
  return !mic.IsEmpty() && !speaker.IsEmpty() && !output.IsEmpty();
}

void CTidewellDlg::ShowSelectAllDevicesError() {
  MessageBox(kSelectAllDevicesText, kErrorCaption, MB_OK | MB_ICONERROR);
}

void CTidewellDlg::ShowWorkerStartError() {
  MessageBox(kWorkerStartFailedText, kErrorCaption, MB_OK | MB_ICONERROR);
}
