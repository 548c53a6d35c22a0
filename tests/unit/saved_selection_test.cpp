/*
 * Checks how the names of a microphone, a loudspeaker and an output are turned into a three-line
 * text file, read back and used to select items in three lists. Two tables drive parsing and then
 * restoring through in-memory lists, so a case can tell a refused file from a name that matches no
 * item. Further tests cover formatting, where a name that does not fit on one line or in the
 * encoding makes the whole selection fail. The file tests run in a private configuration folder
 * and check that a failed write leaves the old bytes in place. The last test pins the search order
 * of the matching functions that the in-memory lists are built on.
 */
#include "settings/saved_selection.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <ostream>
#include <sstream>
#include <string>
#include <vector>

#include "platform/list_match.h"

namespace {

namespace fs = std::filesystem;
using settings::Selection;

// A drop-down list that selects the way the window's lists do.
class FakeList : public settings::SelectionList {
 public:
  explicit FakeList(std::vector<std::wstring> items) : items_(std::move(items)) {}
  bool SelectExact(const std::wstring& name) override {
    // Starting at -1 makes the search begin with item 0, so the first match in list order wins.
    return Select(platform::FindItemExact(items_, -1, name));
  }
  bool SelectByPrefix(const std::wstring& name) override {
    return Select(platform::FindItemByPrefix(items_, -1, name));
  }
  int selected = -1;

 private:
  // A miss leaves the current selection alone and reports false, so a failed exact search can be
  // followed by a prefix search without undoing anything.
  bool Select(int found) {
    if (found < 0) return false;
    selected = found;
    return true;
  }

  std::vector<std::wstring> items_;
};

// The locale is built once, on first use, and is passed explicitly so that results don't depend on
// the process's global locale. The constructor throws if the system has no C.UTF-8 locale.
const std::locale& Utf8() {
  static const std::locale locale("C.UTF-8");
  return locale;
}

// Order matters to the tables: "Microphone" begins items 0 and 2, and the cases expect 0, while
// "Headset" begins item 1 alone.
const std::vector<std::wstring> kMics = {L"Microphone (USB Audio)", L"Headset Microphone",
                                         L"Microphone (Webcam)"};
const std::vector<std::wstring> kRenders = {L"Speakers (Realtek)", L"Speakers (HDMI)",
                                            L"CABLE Input (Virtual Cable)",
                                            L"Headphones (Ä-Serie)"};

struct RestoreCase {
  const char* name;
  // A std::string rather than a C string, because one case holds a NUL byte that would otherwise
  // cut the text short.
  std::string file;
  int mic;  // the index each list ends up with; -1 when untouched
  int speaker;
  int output;
  // What RestoreSelection returned; also false when parsing refused the file and restoring was not
  // tried.
  bool starts;
};

// Names are applied in the order microphone, loudspeaker, output, and the first miss ends the
// work: in "stops_at_second_list" the microphone is already at 1, but the output stays at -1
// although "CABLE" would match item 2. Files refused by the parser leave all three at -1. The
// first three lines must end alike: CR LF three times followed by LF lines is accepted, but a
// third line ending in LF after two in CR LF is not. The third line may also lack a break.
const RestoreCase kRestoreCases[] = {
    {"crlf", "Headset Microphone\r\nSpeakers (HDMI)\r\nCABLE Input (Virtual Cable)\r\n", 1, 1, 2,
     true},
    {"lf", "Headset Microphone\nSpeakers (HDMI)\nCABLE Input (Virtual Cable)\n", 1, 1, 2, true},
    {"last_line_without_break", "Headset Microphone\nSpeakers (HDMI)\nCABLE Input", 1, 1, 2, true},
    {"lines_after_third_ignored", "Headset Microphone\nSpeakers (HDMI)\nCABLE\nextra\n\n", 1, 1, 2,
     true},
    {"lines_after_third_end_as_they_like",
     "Headset Microphone\r\nSpeakers (HDMI)\r\nCABLE\r\nnote\nmore\n", 1, 1, 2, true},
    {"two_lines_only", "Headset Microphone\nSpeakers (HDMI)\n", -1, -1, -1, false},
    {"empty_line", "Headset Microphone\n\nCABLE Input (Virtual Cable)\n", -1, -1, -1, false},
    {"empty_line_crlf", "Headset Microphone\r\n\r\nCABLE\r\n", -1, -1, -1, false},
    {"empty_file", "", -1, -1, -1, false},
    {"prefix_with_other_case", "headset\nSPEAKERS (h\ncable input\n", 1, 1, 2, true},
    {"earlier_of_two_matches", "Microphone\nSpeakers\nCABLE\n", 0, 0, 2, true},
    {"stops_at_second_list", "Headset Microphone\nMonitor (DisplayPort)\nCABLE\n", 1, -1, -1,
     false},
    {"stops_at_first_list", "Line In\nSpeakers (HDMI)\nCABLE\n", -1, -1, -1, false},
    {"same_name_speaker_and_output",
     "Headset\nCABLE Input (Virtual Cable)\nCABLE Input (Virtual "
     "Cable)\n",
     1, 2, 2, true},
    {"non_ascii_in_locale_encoding", "Headset\nHeadphones (\xC3\x84\nSpeakers\n", 1, 3, 0, true},
    {"non_ascii_other_case", "Headset\nheadphones (\xC3\xA4-serie)\nSpeakers\n", 1, 3, 0, true},
    {"undecodable_bytes", "Headset\nHeadphones (\xFF\nSpeakers\n", -1, -1, -1, false},
    {"lone_cr_in_a_line", "Headset\rX\nSpeakers\nCABLE\n", -1, -1, -1, false},
    {"nul_in_a_line", std::string("Headset") + '\0' + "X\nSpeakers\nCABLE\n", -1, -1, -1, false},
    // What an earlier version wrote for a microphone whose name held a line
    // break: the second and third lines are the rest of that name and the
    // loudspeaker, not the loudspeaker and the output.
    {"mixed_line_ends", "Headset\nSpeakers (HDMI)\r\nCABLE\r\nSpeakers (HDMI)\r\n", -1, -1, -1,
     false},
    {"mixed_line_ends_after_the_third", "Headset\r\nSpeakers (HDMI)\r\nCABLE\nX\r\n", -1, -1, -1,
     false},
};

class RestoreTable : public testing::TestWithParam<RestoreCase> {};

TEST_P(RestoreTable, SelectsWhatTheFileNames) {
  const RestoreCase& c = GetParam();
  FakeList mic(kMics);
  FakeList speaker(kRenders);
  FakeList output(kRenders);
  bool starts = false;
  if (std::optional<Selection> saved = settings::ParseSelection(c.file, Utf8())) {
    starts = settings::RestoreSelection(*saved, mic, speaker, output);
  }
  // The indices are checked for failing cases too, which pins how far a restore got before it
  // stopped.
  EXPECT_EQ(mic.selected, c.mic);
  EXPECT_EQ(speaker.selected, c.speaker);
  EXPECT_EQ(output.selected, c.output);
  EXPECT_EQ(starts, c.starts);
}

INSTANTIATE_TEST_SUITE_P(SavedSelection, RestoreTable, testing::ValuesIn(kRestoreCases),
                         [](const testing::TestParamInfo<RestoreCase>& param) {
                           // The name becomes the last part of the test's name, so it must be
                           // unique within the table and hold only letters, digits and
                           // underscores.
                           return std::string(param.param.name);
                         });

// Which microphone item a saved name picks when items share its beginning.
struct NameCase {
  const char* name;
  std::vector<std::wstring> items;
  std::string savedMic;  // the first line of the file, in UTF-8
  int mic;               // the index selected; -1 when none (and nothing starts)
};

// An equal name anywhere in the list beats an earlier item that merely starts with it: for
// "Microphone", item 0 "MicrophoneHeadset" is passed over for item 1. Case is ignored in both
// kinds of match. The saved name must be the beginning of the item, not the other way round, so
// "Microphone (USB Audio)" does not find "Microphone". An empty saved line selects nothing even
// though item 0 is empty and would be equal.
const NameCase kNameCases[] = {
    {"exact_over_earlier_prefix", {L"MicrophoneHeadset", L"Microphone"}, "Microphone", 1},
    {"exact_in_other_case", {L"MicrophoneHeadset", L"Microphone"}, "MICROPHONE", 1},
    {"exact_non_ascii_in_other_case", {L"Kopfhörer Pro", L"KOPFHÖRER"}, "kopfh\xC3\xB6rer", 1},
    {"earlier_of_two_exact", {L"Mic Pro", L"microphone", L"Microphone"}, "Microphone", 1},
    {"prefix_when_none_equal", {L"Headset", L"Microphone (2- USB Audio)"}, "Microphone", 1},
    {"earlier_of_several_prefixes",
     {L"Headset", L"Microphone A", L"Microphone B"},
     "Microphone",
     1},
    {"longer_saved_name_than_any_item", {L"Microphone"}, "Microphone (USB Audio)", -1},
    {"no_match", {L"Headset", L"Line In"}, "Microphone", -1},
    {"empty_saved_line", {L"", L"Microphone"}, "", -1},
};

// Test names and failures show the case's name rather than its bytes.
void PrintTo(const NameCase& c, std::ostream* out) {
  *out << c.name;
}

class NameTable : public testing::TestWithParam<NameCase> {};

TEST_P(NameTable, PrefersTheItemNamedExactly) {
  const NameCase& c = GetParam();
  FakeList mic(c.items);
  FakeList speaker(kRenders);
  FakeList output(kRenders);
  bool starts = false;
  // The second and third lines are fixed to names that match items 1 and 2 of kRenders, so the
  // microphone line alone decides whether the restore succeeds.
  if (std::optional<Selection> saved =
          settings::ParseSelection(c.savedMic + "\nSpeakers (HDMI)\nCABLE\n", Utf8())) {
    starts = settings::RestoreSelection(*saved, mic, speaker, output);
  }
  EXPECT_EQ(mic.selected, c.mic);
  EXPECT_EQ(starts, c.mic >= 0);
  if (starts) {
    EXPECT_EQ(speaker.selected, 1);
    EXPECT_EQ(output.selected, 2);
  }
}

INSTANTIATE_TEST_SUITE_P(SavedSelection, NameTable, testing::ValuesIn(kNameCases),
                         [](const testing::TestParamInfo<NameCase>& param) {
                           return std::string(param.param.name);
                         });

TEST(SavedSelection, WritesThreeLinesEachEndingCrLf) {
  const Selection s{L"Headset Microphone", L"Headphones (Ä-Serie)", L"CABLE"};
  const std::optional<std::string> bytes = settings::FormatSelection(s, Utf8());
  ASSERT_TRUE(bytes);
  EXPECT_EQ(*bytes, "Headset Microphone\r\nHeadphones (\xC3\x84-Serie)\r\nCABLE\r\n");
  // Reading the bytes back must give the same three names, which ties the writer's format to what
  // the parser accepts.
  EXPECT_EQ(settings::ParseSelection(*bytes, Utf8()), s);
}

// A device name holding a line break, as a sound server or a Bluetooth
// device may report it, is never written: the file would otherwise move
// every later name one line down, and the next launch would play the
// microphone into the loudspeaker.
TEST(SavedSelection, RefusesANameThatCannotBeOneLine) {
  for (const wchar_t* bad : {L"Headset\nVirtual Cable", L"Headset\r\nVirtual Cable",
                             L"Headset\rVirtual Cable", L"Headset\nVirtual Cable\n"}) {
    for (int position = 0; position < 3; ++position) {
      // Built anew for each position, so exactly one of the three names is bad at a time.
      Selection s{L"Headset", L"Speakers", L"Virtual Cable"};
      (position == 0 ? s.mic : position == 1 ? s.speaker : s.output) = bad;
      EXPECT_FALSE(settings::FormatSelection(s, Utf8())) << position;
      // The names are plain ASCII, which the classic locale can hold, so the refusal here comes
      // from the line break and not from the encoding.
      EXPECT_FALSE(settings::FormatSelection(s, std::locale::classic())) << position;
    }
  }
  // The length 8 counts the NUL between "Head" and "set"; without it the string would end at
  // "Head" and be an acceptable name.
  const Selection withNul{std::wstring(L"Head\0set", 8), L"Speakers", L"Virtual Cable"};
  EXPECT_FALSE(settings::FormatSelection(withNul, Utf8()));
}

// The file an earlier version wrote for that microphone restores nothing and
// starts nothing, rather than a loudspeaker named as the output.
TEST(SavedSelection, AFileWrittenWithALineBreakInANameStartsNothing) {
  FakeList mic({L"Headset\nVirtual Cable"});
  // Both lists hold the names on the shifted lines, so taking lines by position would select
  // "Virtual Cable" as the loudspeaker and "Speakers" as the output. The checks can therefore fail
  // if the file is accepted.
  FakeList speaker({L"Speakers", L"Virtual Cable"});
  FakeList output({L"Speakers", L"Virtual Cable"});
  const std::string earlier = "Headset\nVirtual Cable\r\nSpeakers\r\nVirtual Cable\r\n";
  const std::optional<Selection> saved = settings::ParseSelection(earlier, Utf8());
  EXPECT_FALSE(saved && settings::RestoreSelection(*saved, mic, speaker, output));
  EXPECT_EQ(speaker.selected, -1);
  EXPECT_EQ(output.selected, -1);
}

TEST(SavedSelection, RefusesANameTheEncodingCannotHold) {
  // The classic locale has no "Ä", and the whole selection is refused rather than written with a
  // substitute character.
  const Selection s{L"Mic", L"Headphones (Ä-Serie)", L"CABLE"};
  EXPECT_FALSE(settings::FormatSelection(s, std::locale::classic()));
}

// Points XDG_CONFIG_HOME at a fresh folder for the length of one test and puts the old value back
// afterwards, so the user's own saved selection is not touched.
class SelectionFile : public testing::Test {
 protected:
  void SetUp() override {
    // The process id and test name keep test processes running side by side out of one another's
    // folders. Removing the folder first clears what an interrupted run may have left under the
    // same name.
    dir_ =
        fs::temp_directory_path() / ("quietlark-selection-" + std::to_string(::getpid()) + "-" +
                                     testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    const char* old = std::getenv("XDG_CONFIG_HOME");
    // Copied before setenv below, which may invalidate the pointer that getenv returned.
    if (old != nullptr) oldConfig_ = old;
    hadConfig_ = old != nullptr;
    setenv("XDG_CONFIG_HOME", dir_.c_str(), 1);
  }
  void TearDown() override {
    if (hadConfig_) {
      setenv("XDG_CONFIG_HOME", oldConfig_.c_str(), 1);
    } else {
      unsetenv("XDG_CONFIG_HOME");
    }
    fs::remove_all(dir_);
  }
  static std::string Read(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
  }

  fs::path dir_;
  std::string oldConfig_;
  // Tells a variable that was unset from one set to an empty string, since oldConfig_ is empty in
  // both cases.
  bool hadConfig_ = false;
};

TEST_F(SelectionFile, LivesInTheConfigurationFolder) {
  const fs::path path = settings::GetSelectionFilePath();
  EXPECT_EQ(path, dir_ / "Quietlark" / "default_selection.txt");
  // SetUp makes only dir_, so asking for the path must itself have created the subfolder.
  EXPECT_TRUE(fs::is_directory(dir_ / "Quietlark"));
}

TEST_F(SelectionFile, RelativeConfigVariableFallsBackToHome) {
  setenv("XDG_CONFIG_HOME", "relative/config", 1);
  const std::string oldHome = std::getenv("HOME") != nullptr ? std::getenv("HOME") : "";
  setenv("HOME", dir_.c_str(), 1);
  // Must run while HOME still points into the test folder, as the path is worked out from it at
  // the time of the call.
  const fs::path path = settings::GetSelectionFilePath();
  setenv("HOME", oldHome.c_str(), 1);
  EXPECT_EQ(path, dir_ / ".config" / "Quietlark" / "default_selection.txt");
}

TEST_F(SelectionFile, WriteThenReadAndNoTemporaryLeft) {
  const fs::path path = settings::GetSelectionFilePath();
  const Selection first{L"Mic", L"Speakers", L"Cable"};
  ASSERT_TRUE(settings::WriteSelectionFile(path, first));
  EXPECT_EQ(Read(path), "Mic\r\nSpeakers\r\nCable\r\n");
  const Selection second{L"Mic 2", L"Speakers 2", L"Cable 2"};
  ASSERT_TRUE(settings::WriteSelectionFile(path, second));
  EXPECT_EQ(settings::ReadSelectionFile(path), second);
  // Exactly one entry may remain in the folder; a temporary file left by either write would raise
  // the count.
  EXPECT_EQ(std::distance(fs::directory_iterator(path.parent_path()), fs::directory_iterator()), 1);
}

TEST_F(SelectionFile, ANameWithALineBreakLeavesThePreviousFile) {
  const fs::path path = settings::GetSelectionFilePath();
  const Selection previous{L"Headset", L"Speakers", L"Virtual Cable"};
  ASSERT_TRUE(settings::WriteSelectionFile(path, previous));
  const std::string before = Read(path);
  EXPECT_FALSE(settings::WriteSelectionFile(
      path, {L"Headset\nVirtual Cable", L"Speakers", L"Virtual Cable"}));
  EXPECT_EQ(Read(path), before);
  EXPECT_EQ(settings::ReadSelectionFile(path), previous);

  // Without a previous file none is made.
  fs::remove(path);
  // A break at the very end of a name is refused as well, not trimmed.
  EXPECT_FALSE(settings::WriteSelectionFile(path, {L"Mic", L"Spk\n", L"Out"}));
  EXPECT_FALSE(fs::exists(path));
  EXPECT_EQ(std::distance(fs::directory_iterator(path.parent_path()), fs::directory_iterator()), 0);
}

TEST_F(SelectionFile, MissingFileReadsAsNothing) {
  EXPECT_FALSE(settings::ReadSelectionFile(settings::GetSelectionFilePath()));
}

// A write cut short by the system (here the file-size limit) leaves the
// previous selection whole.
TEST_F(SelectionFile, FailedWriteKeepsThePreviousFile) {
  const fs::path path = settings::GetSelectionFilePath();
  ASSERT_TRUE(settings::WriteSelectionFile(path, {L"Mic", L"Speakers", L"Cable"}));
  const std::string before = Read(path);

  rlimit old{};
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old), 0);
  // Copying the old limits keeps the hard limit as it was. Only the soft limit is lowered, and a
  // process may raise that again without privileges.
  rlimit tiny = old;
  tiny.rlim_cur = 8;
  // By default SIGXFSZ ends the process when a write passes the limit. Ignored, it lets the write
  // fail with an error that WriteSelectionFile can report.
  auto* oldHandler = signal(SIGXFSZ, SIG_IGN);
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &tiny), 0);
  // The new text would take 41 bytes against a limit of 8, so it cannot be written whole. The
  // result is kept and checked only after the limit is lifted, because the limit also applies to
  // files the test run itself writes, such as a redirected log.
  const bool written =
      settings::WriteSelectionFile(path, {L"A much longer microphone name", L"Spk", L"Out"});
  setrlimit(RLIMIT_FSIZE, &old);
  signal(SIGXFSZ, oldHandler);

  EXPECT_FALSE(written);
  EXPECT_EQ(Read(path), before);
  EXPECT_EQ(std::distance(fs::directory_iterator(path.parent_path()), fs::directory_iterator()), 1);
}

TEST(ListMatch, SearchesAfterTheStartAndWrapsRound) {
  const std::vector<std::wstring> items = {L"Alpha", L"beta", L"Alpine", L"BETAMAX"};
  EXPECT_EQ(platform::FindItemByPrefix(items, -1, L"al"), 0);
  // The start item is looked at last, not first: from 0 the search tries "beta" and then finds
  // "Alpine" at 2. From 2 it tries "BETAMAX", wraps round and finds "Alpha" at 0.
  EXPECT_EQ(platform::FindItemByPrefix(items, 0, L"al"), 2);
  EXPECT_EQ(platform::FindItemByPrefix(items, 2, L"al"), 0);
  // "beta" at 1 matches too, but the search begins after it and reaches "BETAMAX" first.
  EXPECT_EQ(platform::FindItemByPrefix(items, 1, L"BETA"), 3);
  EXPECT_EQ(platform::FindItemByPrefix(items, -1, L"gamma"), -1);
  EXPECT_EQ(platform::FindItemByPrefix({}, -1, L"a"), -1);

  EXPECT_EQ(platform::FindItemExact(items, -1, L"beta"), 1);
  // With no other equal item, the search comes full circle and returns the start item itself.
  EXPECT_EQ(platform::FindItemExact(items, 1, L"beta"), 1);
  EXPECT_EQ(platform::FindItemExact(items, -1, L"ALPINE"), 2);
  EXPECT_EQ(platform::FindItemExact(items, -1, L"Alp"), -1);
  EXPECT_EQ(platform::FindItemExact(items, -1, L"AlphaBeta"), -1);
  EXPECT_EQ(platform::FindItemExact({}, -1, L"a"), -1);
}

}  // namespace
