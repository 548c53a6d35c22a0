// Filling the three device lists from the active endpoints: named endpoints
// only, in enumeration order, both render lists from one listing, nothing
// selected; a failing platform leaves lists empty without a message. A saved
// name restores the item it names exactly even when a longer name that
// begins with it is listed first.
#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "tests/ui/control_window_fixture.h"

namespace uitest {
namespace {

using platform::sim::EndpointConfig;
using platform::sim::SimBackend;

EndpointConfig Named(const wchar_t* name) {
  EndpointConfig config;
  config.name = name;
  return config;
}

EndpointConfig Unreadable() {
  EndpointConfig config;
  config.name = L"Hidden Name";
  config.nameReadable = false;
  return config;
}

struct DeviceCase {
  const char* name;
  std::function<void(SimBackend&)> setUp;
  std::vector<std::wstring> mics;
  std::vector<std::wstring> renders;
};

const DeviceCase kDeviceCases[] = {
    {"named_active_endpoints_in_order",
     [](SimBackend& b) {
       b.AddCapture(Named(L"Headset Microphone"));
       b.AddCapture(Unreadable());
       b.AddCapture(Named(L""));
       b.AddCapture(Named(L"Line In"));
       b.AddRender(Named(L"Speakers"));
       b.AddRender(Named(L"Unplugged Headphones")).SetPresent(false);
       b.AddRender(Unreadable());
       b.AddRender(Named(L"CABLE Input"));
     },
     {L"Headset Microphone", L"Line In"},
     {L"Speakers", L"CABLE Input"}},
    {"identical_names_give_identical_items",
     [](SimBackend& b) {
       b.AddCapture(Named(L"USB Microphone"));
       b.AddCapture(Named(L"USB Microphone"));
       b.AddRender(Named(L"Speakers"));
       b.AddRender(Named(L"Speakers"));
     },
     {L"USB Microphone", L"USB Microphone"},
     {L"Speakers", L"Speakers"}},
    {"no_capture_endpoint",
     [](SimBackend& b) { b.AddRender(Named(L"Speakers")); },
     {},
     {L"Speakers"}},
    {"capture_listing_fails",
     [](SimBackend& b) {
       b.AddCapture(Named(L"Headset Microphone"));
       b.AddRender(Named(L"Speakers"));
       b.FailEnumAudioEndpoints(eCapture, E_FAIL);
     },
     {},
     {L"Speakers"}},
    {"no_enumerator",
     [](SimBackend& b) {
       b.AddCapture(Named(L"Headset Microphone"));
       b.AddRender(Named(L"Speakers"));
       b.FailCreateEnumerator(E_FAIL);
     },
     {},
     {}},
};

// Test names show the case's name rather than its bytes.
void PrintTo(const DeviceCase& c, std::ostream* out) {
  *out << c.name;
}

class DeviceLists : public ControlWindowTest, public testing::WithParamInterface<DeviceCase> {
 protected:
  DeviceLists() : ControlWindowTest(false) {}

  std::vector<std::wstring> Items(int id) const {
    std::vector<std::wstring> items;
    const int count = Count(id);
    for (int i = 0; i < count; ++i) {
      const int length =
          static_cast<int>(SendMessageW(Item(id), CB_GETLBTEXTLEN, static_cast<WPARAM>(i), 0));
      std::wstring text(static_cast<std::size_t>(length) + 1, L'\0');
      SendMessageW(Item(id), CB_GETLBTEXT, static_cast<WPARAM>(i),
                   reinterpret_cast<LPARAM>(text.data()));
      text.resize(static_cast<std::size_t>(length));
      items.push_back(text);
    }
    return items;
  }
};

TEST_P(DeviceLists, HoldTheNamedActiveEndpoints) {
  const DeviceCase& c = GetParam();
  c.setUp(*backend_);
  TestDlg& dlg = Open();
  EXPECT_EQ(Items(IDC_MIC_LIST), c.mics);
  EXPECT_EQ(Items(IDC_SPEAKER_LIST), c.renders);
  EXPECT_EQ(Items(IDC_OUTPUT_LIST), c.renders);
  for (int id : {IDC_MIC_LIST, IDC_SPEAKER_LIST, IDC_OUTPUT_LIST}) {
    EXPECT_EQ(Selected(id), CB_ERR) << id;
  }
  // The lists keep only text: every endpoint reference has been released.
  EXPECT_EQ(backend_->LiveObjects(), 0);
  EXPECT_FALSE(dlg.Running());
}

INSTANTIATE_TEST_SUITE_P(ControlWindow, DeviceLists, testing::ValuesIn(kDeviceCases),
                         [](const testing::TestParamInfo<DeviceCase>& param) {
                           return std::string(param.param.name);
                         });

class SavedNames : public ControlWindowTest {
 protected:
  SavedNames() : ControlWindowTest(false) {}
};

TEST_F(SavedNames, ExactNameWinsOverAnEarlierLongerOne) {
  backend_->AddCapture(Named(L"MicrophoneHeadset"));
  backend_->AddCapture(Named(L"Microphone"));
  backend_->AddRender(Named(L"Speakers (HDMI)"));
  backend_->AddRender(Named(L"Speakers"));
  backend_->AddRender(Named(L"CABLE Input"));
  WriteSelectionFile("Microphone\r\nspeakers\r\nCABLE\r\n");
  TestDlg& dlg = Open();
  EXPECT_EQ(Selected(IDC_MIC_LIST), 1);
  // Equal but for letter case still counts as the name; a prefix alone
  // picks the item it begins.
  EXPECT_EQ(Selected(IDC_SPEAKER_LIST), 1);
  EXPECT_EQ(Selected(IDC_OUTPUT_LIST), 2);
  EXPECT_TRUE(dlg.Running());
  EXPECT_EQ(ReadSelectionFileBytes(), "Microphone\r\nSpeakers\r\nCABLE Input\r\n");
}

}  // namespace
// A microphone whose name holds a line break (names come from the sound
// server and from Bluetooth devices) starts processing but leaves the saved
// selection as it was: the next launch never takes the output for the
// loudspeaker and plays the microphone out loud.
TEST_F(SavedNames, ANameWithALineBreakIsNotSavedAndTheNextLaunchStartsNothing) {
  backend_->AddCapture(Named(L"Headset\nVirtual Cable"));
  backend_->AddRender(Named(L"Speakers"));
  backend_->AddRender(Named(L"Virtual Cable"));
  {
    TestDlg& dlg = Open();
    Choose(0, 0, 1);
    Click(Item(IDC_ENABLE_BUTTON));
    ASSERT_TRUE(WaitForText(IDC_ENABLE_BUTTON, L"Disable"));
    EXPECT_TRUE(dlg.Running());
    EXPECT_FALSE(std::filesystem::exists(SelectionFile()));
    Close();
  }
  TestDlg& next = Open();
  EXPECT_FALSE(next.Running());
  EXPECT_EQ(Selected(IDC_SPEAKER_LIST), -1);
  EXPECT_EQ(Selected(IDC_OUTPUT_LIST), -1);

  // A selection saved before stays whole.
  Close();
  WriteSelectionFile("Headset\r\nSpeakers\r\nVirtual Cable\r\n");
  TestDlg& again = Open();
  ASSERT_TRUE(again.Running());
  EXPECT_EQ(Selected(IDC_SPEAKER_LIST), 0);
  EXPECT_EQ(Selected(IDC_OUTPUT_LIST), 1);
  EXPECT_EQ(ReadSelectionFileBytes(), "Headset\r\nSpeakers\r\nVirtual Cable\r\n");
}

}  // namespace uitest
