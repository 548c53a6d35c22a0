// The three status lines for each state of the worker.
#include <gtest/gtest.h>

#include <limits>
#include <ostream>
#include <string>

#include "audio/status_text.h"

namespace {

using audio::FormatStatusLines;
using audio::StatusLines;
using audio::StreamStatus;

// One row of the table: the worker's state as input and the three exact lines expected for it. An
// empty StreamStatus stands for a stream that has published no format.
struct StatusCase {
  const char* name;
  bool running;
  StreamStatus mic;
  StreamStatus speaker;
  const wchar_t* status;
  const wchar_t* micLine;
  const wchar_t* speakerLine;
};

// The microphone decides whether formats are shown: without its format both lines read
// Initializing, even if the speaker has one, while a missing speaker format prints as zeros.
// Buffer levels are rounded to one decimal, so 9.96 gives 10.0; 7.25 is an exact tie and goes to
// the even digit, 7.2.
const StatusCase kCases[] = {
    {"stopped", false, {}, {}, L"Status: Stopped", L"Mic: Inactive", L"Spk: Inactive"},
    // A stopped worker shows no stale formats.
    {"stopped_with_records_left",
     false,
     {48000, 2, 10.0},
     {48000, 2, 10.0},
     L"Status: Stopped",
     L"Mic: Inactive",
     L"Spk: Inactive"},
    {"running_without_formats",
     true,
     {},
     {},
     L"Status: Running",
     L"Mic: Initializing...",
     L"Spk: Initializing..."},
    {"running_speaker_only",
     true,
     {},
     {44100, 2, 5.0},
     L"Status: Running",
     L"Mic: Initializing...",
     L"Spk: Initializing..."},
    {"running",
     true,
     {48000, 2, 10.0},
     {44100, 1, 7.25},
     L"Status: Running",
     L"Mic: 48000 Hz, 2 Ch, Buffer: 10.0 ms",
     L"Spk: 44100 Hz, 1 Ch, Buffer: 7.2 ms"},
    {"speaker_not_yet_published",
     true,
     {16000, 1, 0.04},
     {},
     L"Status: Running",
     L"Mic: 16000 Hz, 1 Ch, Buffer: 0.0 ms",
     L"Spk: 0 Hz, 0 Ch, Buffer: 0.0 ms"},
    {"rounds_up",
     true,
     {48000, 2, 9.96},
     {48000, 2, 149.99},
     L"Status: Running",
     L"Mic: 48000 Hz, 2 Ch, Buffer: 10.0 ms",
     L"Spk: 48000 Hz, 2 Ch, Buffer: 150.0 ms"},
};

// Test names show the case's name rather than its bytes.
void PrintTo(const StatusCase& c, std::ostream* out) {
  *out << c.name;
}

class StatusTable : public testing::TestWithParam<StatusCase> {};

TEST_P(StatusTable, FormatsTheThreeLines) {
  const StatusCase& c = GetParam();
  const StatusLines lines = FormatStatusLines(c.running, c.mic, c.speaker);
  EXPECT_EQ(lines.status, c.status);
  EXPECT_EQ(lines.mic, c.micLine);
  EXPECT_EQ(lines.speaker, c.speakerLine);
}

INSTANTIATE_TEST_SUITE_P(StatusText, StatusTable, testing::ValuesIn(kCases),
                         [](const testing::TestParamInfo<StatusCase>& param) {
                           // The name becomes part of the test's name, so it may hold letters,
                           // digits and underscores but no spaces, and must be unique in the
                           // table.
                           return std::string(param.param.name);
                         });

// The largest double has 309 digits before the point, which would overrun a small fixed buffer.
// Checking the first digits and the last five characters shows that neither end was lost.
TEST(StatusText, HugeBufferLevelIsPrintedInFull) {
  const StreamStatus huge{48000, 2, std::numeric_limits<double>::max()};
  const StatusLines lines = FormatStatusLines(true, huge, huge);
  // rfind with position 0 can match at the start alone, so this is a prefix test.
  EXPECT_EQ(lines.mic.rfind(L"Mic: 48000 Hz, 2 Ch, Buffer: 1797693", 0), 0u);
  EXPECT_EQ(lines.mic.substr(lines.mic.size() - 5), L".0 ms");
}

TEST(StatusText, ReadsTheSharedBlock) {
  audio::WorkerShared shared;
  shared.micStatus = {48000, 2, 10.0};
  shared.speakerStatus = {48000, 2, 12.5};
  // Both records are filled but running is still false, so the formats must stay hidden until the
  // flag is set.
  EXPECT_EQ(audio::ReadStatusLines(shared).mic, L"Mic: Inactive");
  shared.running = true;
  const StatusLines lines = audio::ReadStatusLines(shared);
  EXPECT_EQ(lines.mic, L"Mic: 48000 Hz, 2 Ch, Buffer: 10.0 ms");
  EXPECT_EQ(lines.speaker, L"Spk: 48000 Hz, 2 Ch, Buffer: 12.5 ms");
  shared.running = false;
}

}  // namespace
