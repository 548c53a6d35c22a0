// The control window with simulated devices: what the first launch shows,
// the Enable/Disable and Restart paths with and without a full choice, the
// worker's formats reaching the status lines, the saved selection written at
// each start and never at a stop, the automatic start from a saved
// selection, and a refused worker thread.
#include <ostream>
#include <regex>
#include <string>

#include "tests/ui/control_window_fixture.h"

namespace uitest {
namespace {

using namespace std::chrono_literals;

// Runs the real control window against simulated devices and checks it from the outside. A test
// prepares the devices, the tray or the saved file first, because Open() already reads the
// selection and may start the worker. It then picks list items, clicks buttons and pumps the
// message loop until a text, a message box or the file shows the outcome. The worker state, the
// visible lines and the bytes of the selection file are compared together, so a start or stop that
// updates only some of them fails. A table of saved files covers the launch on its own.
constexpr const char* kSelectAll = "Please select all devices.";

// Cuts each wide character down to one char, which keeps the text intact only for ASCII. The
// device names and status lines compared here are ASCII.
std::string Narrow(const std::wstring& text) {
  return std::string(text.begin(), text.end());
}

// The whole line has to match, so "Mic: 48000 Hz, 2 Ch, Buffer: 10.0 ms" passes while "10 ms" or
// "10.00 ms" fails. The buffer length itself is left open. `prefix` goes into the pattern
// unescaped and must hold no regex characters.
bool IsFormatLine(const std::wstring& line, const char* prefix, int rate) {
  const std::regex pattern(std::string("^") + prefix + ": " + std::to_string(rate) +
                           " Hz, 2 Ch, Buffer: [0-9]+\\.[0-9] ms$");
  return std::regex_match(Narrow(line), pattern);
}

class ControlWindow : public ControlWindowTest {};

TEST_F(ControlWindow, FirstLaunchListsDevicesSelectsNothingAndShowsStoppedLines) {
  TestDlg& dlg = Open();
  EXPECT_EQ(TextOf(dlg.GetSafeHwnd()), L"Quietlark Control");
  EXPECT_EQ(Count(IDC_MIC_LIST), 2);
  EXPECT_EQ(Count(IDC_SPEAKER_LIST), 3);
  EXPECT_EQ(Count(IDC_OUTPUT_LIST), 3);
  for (int id : {IDC_MIC_LIST, IDC_SPEAKER_LIST, IDC_OUTPUT_LIST}) {
    EXPECT_EQ(Selected(id), CB_ERR) << id;
    EXPECT_EQ(Text(id), L"") << id;
  }
  EXPECT_EQ(Text(IDC_ENABLE_BUTTON), L"Enable");
  // The template's texts stand until the first tick of the status timer.
  EXPECT_EQ(Text(IDC_MIC_TEXT), L"Mic: Info Pending...");
  // The clock is read only after Open() has returned, when part of the first timer period may
  // already be gone. The lower bound below is therefore half a period: enough to catch lines
  // written at once, without failing on a slow opening.
  const auto opened = std::chrono::steady_clock::now();
  ASSERT_TRUE(WaitForText(IDC_MIC_TEXT, L"Mic: Inactive", 2s));
  EXPECT_GE(std::chrono::steady_clock::now() - opened,
            std::chrono::milliseconds(CTidewellDlg::kStatusTimerPeriodMs / 2));
  EXPECT_EQ(Text(IDC_SPEAKER_TEXT), L"Spk: Inactive");
  EXPECT_EQ(Text(IDC_STATUS_TEXT), L"Status: Stopped");
  EXPECT_TRUE(IsWindowVisible(dlg.GetSafeHwnd()));
  EXPECT_FALSE(dlg.Running());
  EXPECT_FALSE(std::filesystem::exists(SelectionFile()));
}

TEST_F(ControlWindow, EnableWithoutAFullChoiceShowsOnlyTheErrorBox) {
  TestDlg& dlg = Open();
  MessageBoxWatcher boxes(dlg.GetSafeHwnd());
  // Lets the first timer tick pass, so the status lines compared after the box are no longer the
  // template's texts.
  ASSERT_TRUE(WaitForText(IDC_MIC_TEXT, L"Mic: Inactive"));
  Choose(0, 1, -1);
  Click(Item(IDC_ENABLE_BUTTON));
  ASSERT_TRUE(PumpUntil([&] { return boxes.seen.size() == 1; }));
  // Gives a second, unwanted box time to appear before the count is checked again.
  Pump(100ms);
  ASSERT_EQ(boxes.seen.size(), 1u);
  EXPECT_EQ(boxes.seen[0].text, kSelectAll);
  EXPECT_EQ(boxes.seen[0].title, "Error");
  EXPECT_EQ(boxes.seen[0].type, GTK_MESSAGE_ERROR);
  EXPECT_TRUE(boxes.seen[0].onlyOk);
  // The error icon beside the text, from the icon theme, named for a screen
  // reader.
  EXPECT_EQ(boxes.seen[0].iconName, "dialog-error");
  EXPECT_TRUE(boxes.seen[0].iconVisible);
  EXPECT_TRUE(boxes.seen[0].iconInTheme);
  EXPECT_EQ(boxes.seen[0].iconRole, ATK_ROLE_ICON);
  EXPECT_EQ(boxes.seen[0].iconSpoken, "Error");
  EXPECT_EQ(Text(IDC_ENABLE_BUTTON), L"Enable");
  EXPECT_EQ(Text(IDC_STATUS_TEXT), L"Status: Stopped");
  EXPECT_FALSE(dlg.Running());
  EXPECT_FALSE(dlg.HasThread());
  EXPECT_FALSE(std::filesystem::exists(SelectionFile()));
}

TEST_F(ControlWindow, EnableStartsTheWorkerSavesAndShowsItsFormatsDisableStopsWithoutSaving) {
  TestDlg& dlg = Open();
  // Held before the click, since the sped-up worker could otherwise publish its formats before the
  // Initializing lines are checked.
  HoldMicrophones(true);
  Choose(1, 1, 2);
  Click(Item(IDC_ENABLE_BUTTON));
  ASSERT_TRUE(WaitForText(IDC_ENABLE_BUTTON, L"Disable"));
  EXPECT_EQ(Text(IDC_STATUS_TEXT), L"Status: Running");
  EXPECT_TRUE(dlg.Running());
  EXPECT_EQ(ReadSelectionFileBytes(),
            "Microphone (USB Audio)\r\nSpeakers (HDMI)\r\nCABLE Input (Virtual Cable)\r\n");
  // Until the worker has opened its devices and published their formats,
  // the timer keeps writing Initializing.
  Pump(std::chrono::milliseconds(3 * CTidewellDlg::kStatusTimerPeriodMs));
  EXPECT_EQ(Text(IDC_STATUS_TEXT), L"Status: Running");
  EXPECT_EQ(Text(IDC_MIC_TEXT), L"Mic: Initializing...");
  EXPECT_EQ(Text(IDC_SPEAKER_TEXT), L"Spk: Initializing...");
  HoldMicrophones(false);

  // Only the microphone line is waited for. The loudspeaker line is checked right after it, so
  // both formats have to be on show by then.
  ASSERT_TRUE(PumpUntil([&] { return IsFormatLine(Text(IDC_MIC_TEXT), "Mic", 48000); }, 20s))
      << Narrow(Text(IDC_MIC_TEXT));
  EXPECT_TRUE(IsFormatLine(Text(IDC_SPEAKER_TEXT), "Spk", 44100)) << Narrow(Text(IDC_SPEAKER_TEXT));
  EXPECT_EQ(Text(IDC_STATUS_TEXT), L"Status: Running");

  // The start wrote this file. With it removed, a file found after the stop can only come from a
  // save made while stopping.
  std::filesystem::remove(SelectionFile());
  Click(Item(IDC_ENABLE_BUTTON));
  ASSERT_TRUE(WaitForText(IDC_ENABLE_BUTTON, L"Enable"));
  EXPECT_EQ(Text(IDC_STATUS_TEXT), L"Status: Stopped");
  EXPECT_EQ(Text(IDC_MIC_TEXT), L"Mic: Inactive");
  EXPECT_EQ(Text(IDC_SPEAKER_TEXT), L"Spk: Inactive");
  EXPECT_FALSE(dlg.Running());
  EXPECT_FALSE(dlg.HasThread());
  // Leaves time for a late save or a further timer tick to spoil the stopped state before the last
  // two checks.
  Pump(300ms);
  EXPECT_FALSE(std::filesystem::exists(SelectionFile()));
  EXPECT_EQ(Text(IDC_STATUS_TEXT), L"Status: Stopped");
}

TEST_F(ControlWindow, RestartWithoutAChoiceShowsStoppedLinesThenTheErrorBox) {
  TestDlg& dlg = Open();
  MessageBoxWatcher boxes(dlg.GetSafeHwnd());
  Click(Item(IDC_RESTART_BUTTON));
  ASSERT_TRUE(PumpUntil([&] { return boxes.seen.size() == 1; }));
  // The texts come from the watcher's record of the moment the box was up. Reading the window now
  // could not tell whether the lines changed before or after the box.
  const SeenBox& box = boxes.seen[0];
  EXPECT_EQ(box.text, kSelectAll);
  EXPECT_EQ(box.title, "Error");
  EXPECT_EQ(box.type, GTK_MESSAGE_ERROR);
  // Refreshed before the box appeared.
  EXPECT_EQ(box.enableText, L"Enable");
  EXPECT_EQ(box.statusText, L"Status: Stopped");
  EXPECT_EQ(box.micText, L"Mic: Inactive");
  EXPECT_FALSE(dlg.Running());
  EXPECT_FALSE(std::filesystem::exists(SelectionFile()));
}

TEST_F(ControlWindow, RestartWhileStoppedStartsAndWhileRunningTakesTheCurrentLists) {
  TestDlg& dlg = Open();
  Choose(0, 0, 2);
  Click(Item(IDC_RESTART_BUTTON));
  ASSERT_TRUE(WaitForText(IDC_ENABLE_BUTTON, L"Disable"));
  EXPECT_TRUE(dlg.Running());
  EXPECT_EQ(ReadSelectionFileBytes(),
            "Headset Microphone\r\nSpeakers (Realtek)\r\nCABLE Input (Virtual Cable)\r\n");
  // Waits for real formats so that the first worker has something to clear. Otherwise Initializing
  // after the restart would prove nothing.
  ASSERT_TRUE(PumpUntil([&] { return IsFormatLine(Text(IDC_MIC_TEXT), "Mic", 48000); }, 20s));

  // The old worker has returned and cleared its records before the new one
  // starts: Initializing again, with the lists as they are now.
  HoldMicrophones(true);
  // Moves only the output, from item 2 to item 1, so the third line of the file changes from the
  // cable to "Speakers (HDMI)".
  Select(IDC_OUTPUT_LIST, 1);
  Click(Item(IDC_RESTART_BUTTON));
  // The button reads Disable both before and after a restart, so it cannot signal that the restart
  // happened. The rewritten file can.
  ASSERT_TRUE(PumpUntil([&] {
    return ReadSelectionFileBytes() ==
           "Headset Microphone\r\nSpeakers (Realtek)\r\nSpeakers (HDMI)\r\n";
  }));
  EXPECT_EQ(Text(IDC_ENABLE_BUTTON), L"Disable");
  EXPECT_EQ(Text(IDC_STATUS_TEXT), L"Status: Running");
  EXPECT_EQ(Text(IDC_MIC_TEXT), L"Mic: Initializing...");
  EXPECT_TRUE(dlg.Running());
  HoldMicrophones(false);
  ASSERT_TRUE(PumpUntil([&] { return IsFormatLine(Text(IDC_MIC_TEXT), "Mic", 48000); }, 20s));
}

TEST_F(ControlWindow, RestartWhileRunningWithAListClearedStopsAndShowsTheErrorBox) {
  TestDlg& dlg = Open();
  MessageBoxWatcher boxes(dlg.GetSafeHwnd());
  Choose(0, 1, 2);
  Click(Item(IDC_ENABLE_BUTTON));
  ASSERT_TRUE(WaitForText(IDC_ENABLE_BUTTON, L"Disable"));
  // Enable saved the full choice. Removing it here lets the last check show that the failed
  // restart saved nothing.
  std::filesystem::remove(SelectionFile());
  Select(IDC_SPEAKER_LIST, -1);
  Click(Item(IDC_RESTART_BUTTON));
  ASSERT_TRUE(PumpUntil([&] { return boxes.seen.size() == 1; }));
  EXPECT_EQ(boxes.seen[0].text, kSelectAll);
  // The running worker was already stopped when the box came up: a restart stops first and only
  // then finds the choice incomplete.
  EXPECT_EQ(boxes.seen[0].enableText, L"Enable");
  EXPECT_EQ(boxes.seen[0].statusText, L"Status: Stopped");
  EXPECT_FALSE(dlg.Running());
  EXPECT_FALSE(dlg.HasThread());
  EXPECT_FALSE(std::filesystem::exists(SelectionFile()));
}

TEST_F(ControlWindow, RefusedWorkerThreadIsReportedAndLeavesTheWorkerStopped) {
  TestDlg& dlg = Open();
  dlg.refuseThread = true;
  MessageBoxWatcher boxes(dlg.GetSafeHwnd());
  Choose(0, 1, 2);
  for (int button : {IDC_ENABLE_BUTTON, IDC_RESTART_BUTTON}) {
    // The list of boxes keeps growing over both buttons, so each round waits for one more than it
    // began with.
    const std::size_t before = boxes.seen.size();
    Click(Item(button));
    ASSERT_TRUE(PumpUntil([&] { return boxes.seen.size() == before + 1; })) << button;
    const SeenBox& box = boxes.seen.back();
    EXPECT_EQ(box.title, "Error");
    EXPECT_EQ(box.type, GTK_MESSAGE_ERROR);
    EXPECT_NE(box.text.find("could not be started"), std::string::npos) << box.text;
    EXPECT_EQ(box.enableText, L"Enable");
    EXPECT_EQ(box.statusText, L"Status: Stopped");
    EXPECT_FALSE(dlg.Running());
    EXPECT_FALSE(dlg.HasThread());
    // The choice is complete here, yet a start that gets no thread must leave no saved selection,
    // or the next launch would try to start from it.
    EXPECT_FALSE(std::filesystem::exists(SelectionFile()));
  }
  // The system gives threads again: Enable works as usual.
  dlg.refuseThread = false;
  Click(Item(IDC_ENABLE_BUTTON));
  ASSERT_TRUE(WaitForText(IDC_ENABLE_BUTTON, L"Disable"));
  EXPECT_TRUE(dlg.Running());
}

TEST_F(ControlWindow, SavedSelectionStartsAtLaunchAndHidesTheWindow) {
  // The window hides only where a notification area can show its icon.
  ASSERT_TRUE(StartTrayHost());
  // Lower-case beginnings of names are enough: "speakers (h" passes over "Speakers (Realtek)" and
  // picks "Speakers (HDMI)".
  WriteSelectionFile("headset\nspeakers (h\ncable\n");
  // Has to come before Open(), because the worker starts inside it and could publish formats
  // before the Initializing line is read.
  HoldMicrophones(true);
  TestDlg& dlg = Open();
  // Started during initialisation, with the lines written at once.
  EXPECT_TRUE(dlg.Running());
  EXPECT_EQ(Text(IDC_ENABLE_BUTTON), L"Disable");
  EXPECT_EQ(Text(IDC_STATUS_TEXT), L"Status: Running");
  EXPECT_EQ(Text(IDC_MIC_TEXT), L"Mic: Initializing...");
  ASSERT_TRUE(PumpUntil([&] { return !IsWindowVisible(dlg.GetSafeHwnd()); }));
  // The file now holds the full item texts.
  EXPECT_EQ(ReadSelectionFileBytes(),
            "Headset Microphone\r\nSpeakers (HDMI)\r\nCABLE Input (Virtual Cable)\r\n");
  // The status timer keeps running while the window is hidden.
  HoldMicrophones(false);
  ASSERT_TRUE(PumpUntil([&] { return IsFormatLine(Text(IDC_MIC_TEXT), "Mic", 48000); }, 20s));
}

// Launches with a saved selection file: what each list shows and whether
// processing starts.
struct LaunchCase {
  const char* name;
  const char* file;
  int mic;  // selected index, -1: none
  int speaker;
  int output;
  // True exactly in the rows where all three indices are set; the test relies on this when it uses
  // them to look up names.
  bool starts;
};

// A file without three non-empty lines selects nothing, even if its first name matches. Names
// match by their beginning, whatever the case, and the first match wins: "Speakers" gives item 0.
// "Microphone" gives item 1, as "Headset Microphone" does not begin with it. Matching ends at the
// first list without a match, so after "Monitor (DisplayPort)" the output stays empty although
// "CABLE" would fit.
const LaunchCase kLaunchCases[] = {
    {"crlf", "Headset Microphone\r\nSpeakers (HDMI)\r\nCABLE Input (Virtual Cable)\r\n", 0, 1, 2,
     true},
    {"lf", "Headset Microphone\nSpeakers (HDMI)\nCABLE Input (Virtual Cable)\n", 0, 1, 2, true},
    {"two_lines_only", "Headset Microphone\nSpeakers (HDMI)\n", -1, -1, -1, false},
    {"empty_line", "Headset Microphone\n\nCABLE Input (Virtual Cable)\n", -1, -1, -1, false},
    {"prefix_with_other_case", "MICROPHONE (usb\nspeakers (realtek)\ncable INPUT\n", 1, 0, 2, true},
    {"earlier_of_two_matches", "Headset\nSpeakers\nCABLE\n", 0, 0, 2, true},
    {"stops_at_second_list", "Microphone\nMonitor (DisplayPort)\nCABLE\n", 1, -1, -1, false},
    {"same_name_for_speaker_and_output", "Headset\nSpeakers (HDMI)\nSpeakers (HDMI)\n", 0, 1, 1,
     true},
};

// Test names show the case's name rather than its bytes.
void PrintTo(const LaunchCase& c, std::ostream* out) {
  *out << c.name;
}

class LaunchTable : public ControlWindowTest, public testing::WithParamInterface<LaunchCase> {};

TEST_P(LaunchTable, RestoresTheSavedSelection) {
  const LaunchCase& c = GetParam();
  WriteSelectionFile(c.file);
  TestDlg& dlg = Open();
  EXPECT_EQ(Selected(IDC_MIC_LIST), c.mic);
  EXPECT_EQ(Selected(IDC_SPEAKER_LIST), c.speaker);
  EXPECT_EQ(Selected(IDC_OUTPUT_LIST), c.output);
  EXPECT_EQ(dlg.Running(), c.starts);
  EXPECT_EQ(Text(IDC_ENABLE_BUTTON), c.starts ? L"Disable" : L"Enable");
  // The casts below depend on this branch: an index of -1 would turn into a huge position in the
  // name lists.
  if (c.starts) {
    // Rewritten with the full item texts.
    const std::string expected = Narrow(kCaptureNames[static_cast<std::size_t>(c.mic)]) + "\r\n" +
                                 Narrow(kRenderNames[static_cast<std::size_t>(c.speaker)]) +
                                 "\r\n" + Narrow(kRenderNames[static_cast<std::size_t>(c.output)]) +
                                 "\r\n";
    EXPECT_EQ(ReadSelectionFileBytes(), expected);
  } else {
    // Comparing raw bytes also shows that the file was not rewritten with the same names, since a
    // save ends its lines with CR LF and these rows use LF alone.
    EXPECT_EQ(ReadSelectionFileBytes(), c.file);
    EXPECT_TRUE(IsWindowVisible(dlg.GetSafeHwnd()));
  }
}

INSTANTIATE_TEST_SUITE_P(ControlWindow, LaunchTable, testing::ValuesIn(kLaunchCases),
                         [](const testing::TestParamInfo<LaunchCase>& param) {
                           // The names become part of the test names, so they have to be unique
                           // and made of letters, digits and underscores only.
                           return std::string(param.param.name);
                         });

}  // namespace
}  // namespace uitest
