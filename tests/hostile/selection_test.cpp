// The saved selection with device names that hold line breaks and other
// control characters, and the single-instance rule when another user got to
// the fallback runtime folder first.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

#include "platform/linux/win_kernel.h"
#include "settings/saved_selection.h"
#include "tests/hostile/hostile_util.h"

namespace hostile {
namespace {

using settings::Selection;

struct SelectionCase {
  const char* name;
  Selection selection;
};

void PrintTo(const SelectionCase& c, std::ostream* out) {
  *out << c.name;
}

const SelectionCase kSelectionCases[] = {
    // A microphone whose name would read as the next two lines.
    {"microphone_with_a_line_break", {L"Headset\nVirtual Cable", L"Speakers", L"Virtual Cable"}},
    {"speaker_with_crlf", {L"Headset", L"Speakers\r\nVirtual Cable", L"Virtual Cable"}},
    {"output_with_line_breaks", {L"Headset", L"Speakers", L"Virtual Cable\n\n\nSpeakers\n"}},
    {"carriage_return_and_escape", {L"Head\rset", L"Spea\x1b[2Jkers", L"Virtual\tCable"}},
    {"plain", {L"Headset", L"Speakers", L"Virtual Cable"}},
};

class SavedSelection : public testing::TestWithParam<SelectionCase> {};

// Written and read back, as at the next start: never more than three lines,
// and what comes back is the selection that was saved or nothing; a name
// never moves into another's place.
TEST_P(SavedSelection, ANameNeverSteersTheNextStart) {
  const Selection& saved = GetParam().selection;
  TempFolder folder;
  const fs::path file = folder.path() / "default_selection.txt";
  const bool written = settings::WriteSelectionFile(file, saved);
  if (std::string(GetParam().name) == "plain") {
    EXPECT_TRUE(written);
  }
  if (!written) {
    EXPECT_FALSE(fs::exists(file)) << "a refused selection leaves no file";
    return;
  }
  const auto bytes = ReadBytes(file);
  ASSERT_TRUE(bytes.has_value());
  EXPECT_LE(std::count(bytes->begin(), bytes->end(), '\n'), 3) << *bytes;
  const auto read = settings::ReadSelectionFile(file);
  if (read) {
    EXPECT_EQ(read->mic, saved.mic);
    EXPECT_EQ(read->speaker, saved.speaker) << "the loudspeaker reference was steered";
    EXPECT_EQ(read->output, saved.output) << "the output was steered";
  }
}

INSTANTIATE_TEST_SUITE_P(Names, SavedSelection, testing::ValuesIn(kSelectionCases),
                         [](const testing::TestParamInfo<SelectionCase>& tested) {
                           return std::string(tested.param.name);
                         });

constexpr char kChildVariable[] = "QUIETLARK_HOSTILE_INSTANCE_CHILD";
constexpr const wchar_t* kInstanceName = L"Local\\Vendrel_Tidewell_Instance";

// Run as the throwaway user by the test below: without a session runtime
// folder, the first instance holds the name and a second one sees it held.
TEST(InstanceChild, SecondInstanceSeesTheFirst) {
  if (std::getenv(kChildVariable) == nullptr) GTEST_SKIP() << "run by the test below";
  HANDLE first = CreateMutexW(nullptr, TRUE, kInstanceName);
  ASSERT_NE(first, nullptr) << "the first instance cannot hold the name, error " << GetLastError();
  EXPECT_EQ(GetLastError(), ERROR_SUCCESS);
  HANDLE second = CreateMutexW(nullptr, TRUE, kInstanceName);
  EXPECT_EQ(GetLastError(), ERROR_ALREADY_EXISTS) << "a second instance would start";
  if (second != nullptr) CloseHandle(second);
  CloseHandle(first);
}

// Another local user made /tmp/quietlark-runtime-UID first, open to all:
// the single-instance rule still holds for the user, and nothing is written
// into the other user's folder.
TEST(RuntimeFolderSquatted, SingleInstanceRuleStillHolds) {
  std::string error;
  const auto user = ThrowawayUser(&error);
  ASSERT_TRUE(user) << error;
  const fs::path squat = "/tmp/quietlark-runtime-" + std::to_string(user->uid);
  std::error_code ignored;
  fs::remove_all(squat, ignored);
  ASSERT_TRUE(fs::create_directory(squat));
  ::chmod(squat.c_str(), 0777);
  TempFolder home;
  ASSERT_TRUE(GiveTo(home.path(), *user));

  RunOptions options;
  options.user = user->name;
  options.cwd = home.path();
  options.env = {std::string(kChildVariable) + "=1", "HOME=" + home.path().string()};
  options.unset = {"XDG_RUNTIME_DIR"};
  char self[4096];
  const ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
  ASSERT_GT(n, 0);
  self[n] = '\0';
  const RunResult run =
      RunProgram({self, "--gtest_filter=InstanceChild.SecondInstanceSeesTheFirst"}, options);
  EXPECT_EQ(run.ShellStatus(), 0) << run.Describe();
  EXPECT_NE(run.out.find("[  PASSED  ] 1 test"), std::string::npos) << run.Describe();
  EXPECT_TRUE(fs::is_empty(squat)) << "something was written into the other user's folder";
  fs::remove_all(squat, ignored);
}

}  // namespace
}  // namespace hostile
