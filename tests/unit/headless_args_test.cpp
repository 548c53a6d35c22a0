// The headless program's command line.
#include <gtest/gtest.h>

#include "tools/headless_session.h"

namespace {

using Args = std::vector<std::string>;

// One options object serves both parses below, so the second call also shows what a parse does
// with values left by the one before.
TEST(HeadlessArgsTest, TakesTheThreeNamesInAnyOrderAndOptionalSeconds) {
  tools::HeadlessOptions options;
  std::string error;
  ASSERT_TRUE(tools::ParseHeadlessArgs({"--output", "Virtual Cable", "--seconds", "12", "--mic",
                                        "Mikrofon \xC3\x96", "--speaker", "Speakers"},
                                       &options, &error))
      << error;
  // The command line comes in as UTF-8 and the names are kept wide: the two bytes C3 96 become the
  // single character U+00D6.
  EXPECT_EQ(options.micName, L"Mikrofon \u00d6");
  EXPECT_EQ(options.speakerName, L"Speakers");
  EXPECT_EQ(options.outputName, L"Virtual Cable");
  EXPECT_EQ(options.seconds, 12);

  // Options still holds 12 seconds here, so the zero expected below needs the parser to put the
  // default back. The speaker and the output may carry the same name.
  ASSERT_TRUE(tools::ParseHeadlessArgs({"--mic", "a", "--speaker", "b", "--output", "b"}, &options,
                                       &error));
  EXPECT_EQ(options.seconds, 0);
  EXPECT_EQ(options.backendName, "");
}

TEST(HeadlessArgsTest, BackendIsTheSessionsUnlessNamed) {
  struct Case {
    Args extra;
    std::string expected;
  };
  const Case cases[] = {
      {{}, ""},
      {{"--backend", "pulse"}, "pulse"},
      {{"--backend", "pipewire"}, "pipewire"},
  };
  for (const Case& c : cases) {
    Args args = {"--mic", "a", "--speaker", "b", "--output", "c"};
    // Goes in front of the device names, so the backend is accepted as the first option; for the
    // unnamed case the range is empty and args stays as it was.
    args.insert(args.begin(), c.extra.begin(), c.extra.end());
    tools::HeadlessOptions options;
    std::string error;
    ASSERT_TRUE(tools::ParseHeadlessArgs(args, &options, &error)) << error;
    EXPECT_EQ(options.backendName, c.expected);
  }
}

TEST(HeadlessArgsTest, RefusesBadCommandLinesWithAReason) {
  struct Case {
    Args args;
    // A fragment of the expected error, which also picks the usageHelps expected: only rows
    // containing "pulse or pipewire" expect false. A backend with its value missing or given twice
    // therefore still expects the usage.
    const char* reason;
  };
  const Case cases[] = {
      {{}, "are all needed"},
      {{"--mic", "a", "--speaker", "b"}, "are all needed"},
      {{"--mic", "a", "--speaker", "b", "--output"}, "--output needs a value"},
      {{"--mic", "a", "--mic", "b", "--speaker", "b", "--output", "c"}, "--mic given twice"},
      {{"--mic", "", "--speaker", "b", "--output", "c"}, "needs a device name"},
      {{"--mic", "a", "--speaker", "b", "--output", "c", "--volume", "3"}, "unknown argument"},
      {{"--mic", "a", "--speaker", "b", "--output", "c", "--seconds", "0"}, "--seconds needs"},
      {{"--mic", "a", "--speaker", "b", "--output", "c", "--seconds", "5s"}, "--seconds needs"},
      {{"--mic", "a", "--speaker", "b", "--output", "c", "--seconds", "-3"}, "--seconds needs"},
      {{"--mic", "a", "--speaker", "b", "--output", "c", "--seconds", "99999999999"},
       "--seconds needs"},
      {{"--mic", "a", "--speaker", "b", "--output", "c", "--backend"}, "--backend needs a value"},
      {{"--backend", "pulse", "--mic", "a", "--speaker", "b", "--output", "c", "--backend",
        "pulse"},
       "--backend given twice"},
      {{"--mic", "a", "--speaker", "b", "--output", "c", "--backend", "alsa"},
       "--backend needs pulse or pipewire, not \"alsa\""},
      {{"--mic", "a", "--speaker", "b", "--output", "c", "--backend", "PipeWire"},
       "--backend needs pulse or pipewire"},
      {{"--mic", "a", "--speaker", "b", "--output", "c", "--backend", ""},
       "--backend needs pulse or pipewire"},
  };
  for (const Case& c : cases) {
    tools::HeadlessOptions options;
    std::string error;
    // Starts out true, so a refused backend passes only if the parser itself sets it to false.
    bool usageHelps = true;
    EXPECT_FALSE(tools::ParseHeadlessArgs(c.args, &options, &error, &usageHelps));
    EXPECT_NE(error.find(c.reason), std::string::npos) << error;
    // The reason has to stay on one line even when the usage is to follow, so the usage text can't
    // be part of error.
    EXPECT_EQ(error.find('\n'), std::string::npos) << error;
    // A refused backend is one line; other mistakes are followed by the usage.
    EXPECT_EQ(usageHelps, std::string(c.reason).find("pulse or pipewire") == std::string::npos)
        << error;
  }
}

}  // namespace
