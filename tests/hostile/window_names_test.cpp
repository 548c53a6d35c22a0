// The control window, under the private X display, with devices whose
// names hold line breaks, escape sequences, quotes, commands, right-to-left
// marks, emoji and a thousand characters: each name is one item of its
// list, shown on one line, and a chosen name with a line break never steers
// the next start.
#include <gtk/gtk.h>

#include <algorithm>
#include <iterator>
#include <string>
#include <vector>

#include "platform/gtk/window_object.h"
#include "platform/utf8_text.h"
#include "tests/hostile/hostile_util.h"
#include "tests/ui/control_window_fixture.h"

namespace hostile {
namespace {

using namespace std::chrono_literals;
using platform::sim::EndpointConfig;
using platform::sim::FormatSpec;
using platform::sim::SampleType;
using uitest::ControlWindowTest;

std::wstring Wide(const std::string& text) {
  return platform::WideFromUtf8(text);
}

class HostileWindow : public ControlWindowTest {
 protected:
  HostileWindow() : ControlWindowTest(false) {}

  void AddCapture(const std::wstring& name) {
    EndpointConfig config;
    config.name = name;
    config.format = FormatSpec{SampleType::kFloat32, 48000, 2, true};
    captures_.push_back(backend_->AddCapture(config));
  }
  void AddRender(const std::wstring& name) {
    EndpointConfig config;
    config.name = name;
    config.format = FormatSpec{SampleType::kFloat32, 48000, 2, true};
    renders_.push_back(backend_->AddRender(config));
  }

  std::vector<std::wstring> Items(int id) const {
    std::vector<std::wstring> items;
    for (int i = 0; i < Count(id); ++i) {
      const auto length = static_cast<std::size_t>(
          SendMessageW(Item(id), CB_GETLBTEXTLEN, static_cast<WPARAM>(i), 0));
      std::wstring text(length + 1, L'\0');
      SendMessageW(Item(id), CB_GETLBTEXT, static_cast<WPARAM>(i),
                   reinterpret_cast<LPARAM>(text.data()));
      text.resize(length);
      items.push_back(text);
    }
    return items;
  }

  // The height the list asks for with item `index` chosen.
  int HeightWith(int id, int index) const {
    Select(id, index);
    uitest::Pump(50ms);
    int minimum = 0;
    int natural = 0;
    gtk_widget_get_preferred_height(Item(id)->widget, &minimum, &natural);
    return natural;
  }
};

TEST_F(HostileWindow, ListsShowEachHostileNameAsOneItemOnOneLine) {
  std::vector<std::wstring> names{L"Plain Microphone"};
  for (const HostileName& n : HostileNames()) names.push_back(Wide(n.name));
  for (const std::wstring& name : names) {
    AddCapture(name);
    AddRender(name);
  }
  // How tall each list is with the plain name alone, and with each
  // hostile name beside it.
  const int lists[] = {IDC_MIC_LIST, IDC_SPEAKER_LIST, IDC_OUTPUT_LIST};
  const auto showOnly = [&](std::size_t shown) {
    for (std::size_t k = 1; k < names.size(); ++k) {
      captures_[k].SetPresent(k == shown);
      renders_[k].SetPresent(k == shown);
    }
  };
  showOnly(0);
  Open();
  std::vector<int> oneLine;
  for (const int id : lists) oneLine.push_back(HeightWith(id, 0));
  Close();
  for (std::size_t k = 1; k < names.size(); ++k) {
    SCOPED_TRACE(HostileNames()[k - 1].label);
    showOnly(k);
    Open();
    for (std::size_t list = 0; list < std::size(lists); ++list) {
      EXPECT_EQ(HeightWith(lists[list], 1), oneLine[list])
          << "the list grew: the name takes more than a line";
    }
    Close();
  }

  for (std::size_t k = 1; k < names.size(); ++k) {
    captures_[k].SetPresent(true);
    renders_[k].SetPresent(true);
  }
  Open();
  EXPECT_EQ(Items(IDC_MIC_LIST), names) << "one item per device, the name as it is";
  EXPECT_EQ(Items(IDC_SPEAKER_LIST), names);
  EXPECT_EQ(Items(IDC_OUTPUT_LIST), names);
  // Each list still opens and closes with the names in it.
  for (const int id : lists) {
    gtk_combo_box_popup(GTK_COMBO_BOX(Item(id)->widget));
    uitest::Pump(100ms);
    gtk_combo_box_popdown(GTK_COMBO_BOX(Item(id)->widget));
    uitest::Pump(50ms);
  }
}

// The microphone "Headset<LF>Virtual Cable" chosen with "Speakers" as the
// loudspeaker and "Virtual Cable" as the output: the saved file keeps three
// lines, and the next start chooses the same three devices or none, never
// the cable as the loudspeaker reference or the loudspeakers as the output.
TEST_F(HostileWindow, ALineBreakInAChosenNameNeverSteersTheNextStart) {
  AddCapture(L"Headset\nVirtual Cable");
  AddRender(L"Speakers");
  AddRender(L"Virtual Cable");
  Open();
  HoldMicrophones(true);
  Choose(0, 0, 1);
  uitest::Click(Item(IDC_ENABLE_BUTTON));
  ASSERT_TRUE(WaitForText(IDC_ENABLE_BUTTON, L"Disable"));
  const std::string saved = ReadSelectionFileBytes();
  EXPECT_LE(std::count(saved.begin(), saved.end(), '\n'), 3) << saved;
  Close();

  Open();
  const int speaker = Selected(IDC_SPEAKER_LIST);
  const int output = Selected(IDC_OUTPUT_LIST);
  EXPECT_TRUE(speaker == -1 || speaker == 0) << "the loudspeaker reference became item " << speaker;
  EXPECT_TRUE(output == -1 || output == 1) << "the output became item " << output;
  const std::string rewritten = ReadSelectionFileBytes();
  EXPECT_LE(std::count(rewritten.begin(), rewritten.end(), '\n'), 3) << rewritten;
}

}  // namespace
}  // namespace hostile
