// The room check program's command line.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tools/check_session.h"

namespace {

TEST(CheckArgsTest, GoodCommandLinesAreRead) {
  // Both command lines below are read into this same object, so the second call must overwrite
  // what the first one left.
  tools::CheckOptions o;
  std::string error;
  ASSERT_TRUE(tools::ParseCheckArgs({"--mic", "Microphone", "--speaker", "Speakers"}, &o, &error))
      << error;
  EXPECT_EQ(o.micName, L"Microphone");
  EXPECT_EQ(o.speakerName, L"Speakers");
  // Not on the command line, so this is the default length.
  EXPECT_EQ(o.seconds, 8);
  EXPECT_FALSE(o.json);
  EXPECT_TRUE(o.plotPath.empty());
  EXPECT_EQ(o.backendName, "");

  // The options come in another order, and the UTF-8 name must arrive as the matching wide text.
  ASSERT_TRUE(tools::ParseCheckArgs({"--json", "--speaker", "Haut-parleur é", "--seconds", "12",
                                     "--backend", "pipewire", "--mic", "M", "--plot", "a.png"},
                                    &o, &error))
      << error;
  EXPECT_EQ(o.speakerName, L"Haut-parleur é");
  EXPECT_EQ(o.seconds, 12);
  EXPECT_TRUE(o.json);
  EXPECT_EQ(o.plotPath, "a.png");
  EXPECT_EQ(o.backendName, "pipewire");
}

TEST(CheckArgsTest, BadCommandLinesAreRefusedWithAReason) {
  struct Case {
    std::vector<std::string> args;
    // Only the start of the expected message; the full text may go on, for example to quote the
    // refused value.
    const char* reason;
  };
  // Each line has one fault, so the reason is unambiguous. For --seconds, 0 and 61 are out of
  // range, and 8s has a good number followed by a stray letter.
  const Case cases[] = {
      {{"--mic", "M"}, "--mic and --speaker are both needed"},
      {{"--mic", "M", "--speaker"}, "--speaker needs a value"},
      {{"--mic", "M", "--speaker", ""}, "--speaker needs a value, not an empty text"},
      {{"--mic", "M", "--mic", "N", "--speaker", "S"}, "--mic given twice"},
      {{"--mic", "M", "--speaker", "S", "--json", "--json"}, "--json given twice"},
      {{"--mic", "M", "--speaker", "S", "--seconds", "0"}, "--seconds needs a whole number"},
      {{"--mic", "M", "--speaker", "S", "--seconds", "61"}, "--seconds needs a whole number"},
      {{"--mic", "M", "--speaker", "S", "--seconds", "8s"}, "--seconds needs a whole number"},
      {{"--mic", "M", "--speaker", "S", "--backend", "alsa"}, "--backend needs pulse or pipewire"},
      {{"--mic", "M", "--speaker", "S", "--output", "O"}, "unknown argument: --output"},
  };
  for (const Case& c : cases) {
    // Fresh for each case, so an option from an earlier line cannot count as given.
    tools::CheckOptions o;
    std::string error;
    EXPECT_FALSE(tools::ParseCheckArgs(c.args, &o, &error)) << c.reason;
    // Searching backwards from position 0 can match only at the very start, so this is a prefix
    // test.
    EXPECT_EQ(error.rfind(c.reason, 0), 0u) << error;
  }
}

}  // namespace
