// The device lists: filled once at start-up with the active endpoints'
// friendly names, restored from the saved selection, and saved at each start.
#include <string>

#include "audio/endpoint_list.h"
#include "settings/saved_selection.h"
#include "ui/tidewell_dlg.h"

namespace {

// One device list as the selection restore sees it.
class ComboSelectionList final : public settings::SelectionList {
 public:
  explicit ComboSelectionList(CComboBox& combo) : combo_(combo) {}
  bool SelectExact(const std::wstring& name) override {
    const int found = combo_.FindStringExact(-1, name.c_str());
    return found != CB_ERR && combo_.SetCurSel(found) != CB_ERR;
  }
  bool SelectByPrefix(const std::wstring& name) override {
    return combo_.SelectString(-1, name.c_str()) != CB_ERR;
  }

 private:
  CComboBox& combo_;
};

// Appends the named endpoints of `list` to each of the lists, in list order,
// leaving out endpoints without a name, and releases every endpoint.
template <typename... Combos>
void AddEndpointNames(audio::EndpointList& list, Combos&... combos) {
  for (IMMDevice* endpoint : list) {
    const std::wstring name = audio::GetEndpointFriendlyName(endpoint);
    if (!name.empty()) (combos.AddString(name.c_str()), ...);
  }
  audio::ReleaseEndpointsExcept(list);
}

}  // namespace

void CTidewellDlg::FillDeviceLists() {
  m_comboMic.ResetContent();
  m_comboSpeaker.ResetContent();
  m_comboOutput.ResetContent();

  IMMDeviceEnumerator* enumerator = nullptr;
  const HRESULT hr =
      CoCreateInstance(CLSID_MMDeviceEnumerator, nullptr, CLSCTX_ALL, IID_IMMDeviceEnumerator,
                       reinterpret_cast<void**>(&enumerator));
  if (FAILED(hr) || enumerator == nullptr) return;

  audio::EndpointList capture = audio::ListEndpoints(enumerator, eCapture);
  AddEndpointNames(capture, m_comboMic);
  // One render listing fills both lists, so they always hold the same items.
  audio::EndpointList render = audio::ListEndpoints(enumerator, eRender);
  AddEndpointNames(render, m_comboSpeaker, m_comboOutput);

  enumerator->Release();
  // Nothing is selected: the saved selection or the user chooses.
}

void CTidewellDlg::LoadSelection() {
  const std::optional<settings::Selection> saved =
      settings::ReadSelectionFile(settings::GetSelectionFilePath());
  if (!saved) return;
  ComboSelectionList mic(m_comboMic);
  ComboSelectionList speaker(m_comboSpeaker);
  ComboSelectionList output(m_comboOutput);
  if (!settings::RestoreSelection(*saved, mic, speaker, output)) return;
  // As if the user had pressed Enable: starts with the full item texts, which
  // the start then saves.
  OnBnClickedEnable();
}

void CTidewellDlg::SaveSelection() {
  CString mic;
  CString speaker;
  CString output;
  m_comboMic.GetWindowText(mic);
  m_comboSpeaker.GetWindowText(speaker);
  m_comboOutput.GetWindowText(output);
  // A failed write keeps the previous file and is not reported; processing
  // goes on unaffected. So does a name that cannot be stored as one line (a
  // device name with a line break in it): the next launch then restores the
  // previous selection, never a misread of this one.
  settings::WriteSelectionFile(settings::GetSelectionFilePath(),
                               {mic.str(), speaker.str(), output.str()});
}
