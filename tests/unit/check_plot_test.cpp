// The room check's plot: drawn by gnuplot, which never sees the path the
// user named, into a file the program opened itself, and never onto
// standard output.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "eval/room_check.h"
#include "tools/check_session.h"
#include "tools/device_names.h"
#include "test_folder.h"

namespace {

namespace fs = std::filesystem;

eval::RoomCheckResult SomeEcho() {
  eval::RoomCheckResult result;
  for (int k = 0; k < 50; ++k) {
    eval::EchoWindow w;
    w.startS = 0.1 * k;
    w.beforeDb = -30.0;
    w.afterDb = -30.0 - k;
    result.windows.push_back(w);
  }
  return result;
}

// Runs in a folder of its own, which is gnuplot's working folder as well,
// so that a command smuggled in through a path would leave its file there.
class CheckPlot : public ::testing::Test {
 protected:
  CheckPlot() : previous_(fs::current_path()) { fs::current_path(folder_.path()); }
  ~CheckPlot() override { fs::current_path(previous_); }

  testing_support::TestFolder folder_{"quietlark_plot_"};
  const fs::path& dir_ = folder_.path();
  fs::path previous_;
};

TEST_F(CheckPlot, PathsAreNeverReadAsGnuplotSyntax) {
  const std::string paths[] = {
      "x`id >p1`.png",                                   // backticks inside double quotes
      "b.png\nsystem \"id >p2\"\nset output \"c.png\"",  // a new gnuplot command
      "e.png\nsystem 'id >p5'\nset output 'f.png'",      // ... in single quotes
      "|id >p3",                                         // a pipe into a shell
      "q\".png\"\nsystem \"id >p4\"\n#",                 // a quote closed early
      "d\\\".png",                                       // an escaped quote
  };
  for (const std::string& path : paths) {
    SCOPED_TRACE(path);
    tools::PlotFile file;
    std::string error;
    ASSERT_TRUE(file.Open(path, &error)) << error;
    testing::internal::CaptureStdout();
    const bool drawn = tools::PlotEchoLevels(SomeEcho(), file, &error);
    const std::string printed = testing::internal::GetCapturedStdout();
    ASSERT_TRUE(drawn) << error;
    EXPECT_TRUE(printed.empty()) << printed.size() << " bytes on standard output";
    EXPECT_EQ(testing_support::ReadFileBytes((dir_ / path).string()).substr(0, 8),
              "\x89PNG\r\n\x1a\n");
  }
  for (const char* smuggled : {"p1", "p2", "p3", "p4", "p5", "c.png", "f.png"})
    EXPECT_FALSE(fs::exists(dir_ / smuggled)) << smuggled;
  EXPECT_EQ(std::distance(fs::directory_iterator(dir_), fs::directory_iterator()),
            static_cast<long>(std::size(paths)));
}

TEST_F(CheckPlot, APathThatCannotBeWrittenIsRefusedAtOnce) {
  fs::create_directories(dir_ / "folder");
  struct Case {
    std::string path;
    std::string error;
  } cases[] = {
      {"no/such/folder/plot.png",
       "cannot write the plot to no/such/folder/plot.png: No such file or directory"},
      {"folder", "cannot write the plot to folder: Is a directory"},
      {"no/such\x1B]0;x\x07/p.png",
       "cannot write the plot to no/such\\x1B]0;x\\x07/p.png: No such file or directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    tools::PlotFile file;
    std::string error;
    EXPECT_FALSE(file.Open(c.path, &error));
    EXPECT_EQ(error, c.error);
    EXPECT_FALSE(file.IsOpen());
  }
  EXPECT_EQ(std::distance(fs::directory_iterator(dir_), fs::directory_iterator()), 1);
}

TEST_F(CheckPlot, AFailedPlotLosesNothing) {
  std::ofstream(dir_ / "old.png") << "the last plot";
  {
    tools::PlotFile file;
    std::string error;
    ASSERT_TRUE(file.Open("old.png", &error)) << error;
    EXPECT_FALSE(tools::PlotEchoLevels(eval::RoomCheckResult{}, file, &error));
    EXPECT_EQ(error, "no echo to plot");
  }
  EXPECT_EQ(testing_support::ReadFileBytes((dir_ / "old.png").string()), "the last plot");
  {
    // A file made for a plot that never came is taken away again.
    tools::PlotFile file;
    std::string error;
    ASSERT_TRUE(file.Open("new.png", &error)) << error;
    EXPECT_TRUE(fs::exists(dir_ / "new.png"));
  }
  EXPECT_FALSE(fs::exists(dir_ / "new.png"));

  // A plot replaces what the file held.
  tools::PlotFile file;
  std::string error;
  ASSERT_TRUE(file.Open("old.png", &error)) << error;
  ASSERT_TRUE(tools::PlotEchoLevels(SomeEcho(), file, &error)) << error;
  EXPECT_EQ(testing_support::ReadFileBytes((dir_ / "old.png").string()).substr(0, 8),
            "\x89PNG\r\n\x1a\n");
}

TEST(CheckPlotScript, HoldsNoFileName) {
  const std::string script = tools::EchoPlotScript(SomeEcho());
  EXPECT_NE(script.find("set output\n"), std::string::npos);
  EXPECT_EQ(script.find("set output \""), std::string::npos);
  EXPECT_EQ(script.find("system"), std::string::npos);
}

// Names from the sound server and the command line in the check's and the
// headless program's messages: control characters shown, not acted on.
TEST(DeviceNameText, NamesAreShownWithTheirControlCharactersEscaped) {
  tools::DeviceNames names;
  names.capture = {L"Mic\x1B[2J\x1B]0;owned\x07", L"Line\nInjected: yes"};
  names.render = {
      L"Speakers \x202E"
      L"gnp.exe",
      L"Say \"hi\""};
  const std::string text = tools::DeviceListText(names);
  EXPECT_EQ(text,
            "capture devices: \"Mic\\x1B[2J\\x1B]0;owned\\x07\", \"Line\\nInjected: yes\"\n"
            "playback devices: \"Speakers \\u202Egnp.exe\", \"Say \\\"hi\\\"\"");

  tools::CheckOptions options;
  options.micName = L"Mic\r\x1B[1A";
  options.speakerName =
      L"S\x9B"
      L"31m";
  EXPECT_EQ(tools::CheckAnnouncement(options),
            "Playing a 8 s test call on \"S\\u009B31m\" and listening with \"Mic\\r\\x1B[1A\".\n"
            "Stay quiet until it ends; Ctrl-C stops it.\n");

  std::string error;
  EXPECT_FALSE(
      tools::ParseCheckArgs({"--mic", "M", "--speaker", "S", "--\x1B[2J"}, &options, &error));
  EXPECT_EQ(error, "unknown argument: --\\x1B[2J");
  EXPECT_FALSE(tools::ParseCheckArgs({"--mic", "M", "--speaker", "S", "--backend", "a\nb"},
                                     &options, &error));
  EXPECT_EQ(error, "--backend needs pulse or pipewire, not \"a\\nb\"");
}

}  // namespace
