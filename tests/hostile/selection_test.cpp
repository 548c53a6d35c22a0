// The saved selection with device names that hold line breaks and other
// control characters.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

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

}  // namespace
}  // namespace hostile
