// The headless program's device check against a private server.
#include <sys/wait.h>

#include <algorithm>
#include <cstdio>

#include "tools/headless_session.h"
#include "live_util.h"

namespace livetest {
namespace {

using HeadlessDevicesTest = LiveFixture;

// The fixture starts a server of its own for this test object and installs the backend. The check
// therefore finds the standard rig's devices and not the machine's. Each braced list gives
// microphone, speaker and output in that order.
TEST_F(HeadlessDevicesTest, KnownNamesPass) {
  std::string error;
  EXPECT_EQ(tools::CheckDeviceNames({L"Microphone", L"Speakers", L"Virtual Cable", 0}, &error),
            tools::kHeadlessOk)
      << error;
  // Speaker and output may be one device.
  EXPECT_EQ(tools::CheckDeviceNames({L"Microphone", L"Speakers", L"Speakers", 0}, &error),
            tools::kHeadlessOk)
      << error;
}

TEST_F(HeadlessDevicesTest, UnknownNamesAreNamedAndTheDevicesThatExistListed) {
  struct Case {
    tools::HeadlessOptions options;
    const char* complaint;
  };
  const Case cases[] = {
      // Exact names only: another letter case or a capture device as output
      // does not match.
      {{L"microphone", L"Speakers", L"Virtual Cable", 0},
       "no microphone (capture device) named \"microphone\""},
      {{L"Microphone", L"Headphones", L"Virtual Cable", 0},
       "no speaker (playback device) named \"Headphones\""},
      {{L"Microphone", L"Speakers", L"Microphone", 0},
       "no output (playback device) named \"Microphone\""},
  };
  for (const Case& c : cases) {
    std::string error;
    // The complaint and both device lists must come back in the same error text. The playback list
    // is compared as one string, so a change in the order of the devices fails the test too.
    EXPECT_EQ(tools::CheckDeviceNames(c.options, &error), tools::kHeadlessBadInput);
    EXPECT_NE(error.find(c.complaint), std::string::npos) << error;
    EXPECT_NE(error.find("capture devices: \"Microphone\""), std::string::npos) << error;
    EXPECT_NE(error.find("playback devices: \"Speakers\", \"Virtual Cable\", \"Mic Feed\""),
              std::string::npos)
        << error;
  }
}

// A device whose description holds escape sequences and a line break, as
// any program or Bluetooth device may name one: the listing shows them as
// escapes, so that they never clear the screen, retitle the terminal or
// start a line of their own.
TEST_F(HeadlessDevicesTest, HostileDeviceNamesAreListedEscaped) {
  bool loaded = false;
  server_.Pactl(
      "load-module module-null-sink sink_name=hostile "
      "\"sink_properties='device.description=\\\"Evil\x1B]0;owned\x07\x1B[2JLine\nTwo\\\"'\"",
      &loaded);
  ASSERT_TRUE(loaded);
  std::string error;
  EXPECT_EQ(tools::CheckDeviceNames({L"Microphone", L"Speakers", L"Nowhere", 0}, &error),
            tools::kHeadlessBadInput);
  EXPECT_NE(error.find("\"Evil\\x1B]0;owned\\x07\\x1B[2JLine\\nTwo\""), std::string::npos) << error;
  EXPECT_EQ(error.find_first_of("\x1B\x07"), std::string::npos) << error;
  // The message's own lines only: the complaint and the two lists.
  EXPECT_EQ(std::count(error.begin(), error.end(), '\n'), 2) << error;
}

TEST_F(HeadlessDevicesTest, NoServerIsAnErrorOfItsOwn) {
  // The backend stays installed while its server goes away, so the failure comes from the listing
  // and must not be reported as bad input. The pause gives the daemon time to exit.
  ASSERT_TRUE(server_.Shell("pulseaudio -k"));
  std::this_thread::sleep_for(300ms);
  std::string error;
  EXPECT_EQ(tools::CheckDeviceNames({L"Microphone", L"Speakers", L"Virtual Cable", 0}, &error),
            tools::kHeadlessServerError);
  EXPECT_NE(error.find("cannot list the sound devices"), std::string::npos) << error;
}

}  // namespace
}  // namespace livetest

namespace livetest {
namespace {

struct ProgramResult {
  // Stays -1 when the pipe cannot be opened, and is set to -1 when the shell ends by a signal.
  int status = -1;
  std::string output;  // standard output and error together
};

const std::string kProgram = std::string("'") + QUIETLARK_BINARY_DIR + "/quietlark-headless'";

ProgramResult RunShell(const std::string& command) {
  ProgramResult result;
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return result;
  char chunk[256];
  std::size_t n = 0;
  while ((n = std::fread(chunk, 1, sizeof(chunk), pipe)) > 0) result.output.append(chunk, n);
  // The output is read to its end first, so a child with much to print cannot block on a full pipe
  // while pclose waits for it.
  const int status = pclose(pipe);
  result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return result;
}

// The arguments pass through the shell, so a name with a space needs its own quotes in `args`.
ProgramResult RunHeadlessProgram(const std::string& args) {
  return RunShell(kProgram + " " + args + " 2>&1");
}

TEST_F(HeadlessDevicesTest, ProgramStopsCleanlyOnInterrupt) {
  // Interrupted during the worker's start delay, the program stops at once
  // and prints the stopped state last.
  const auto start = std::chrono::steady_clock::now();
  // The shell's own status would be that of echo, so the program's status is read from the printed
  // "exit=" text. A shell without job control starts background commands with SIGINT ignored, so
  // the program stops here only if it sets its own handling of the signal.
  ProgramResult run =
      RunShell("(" + kProgram +
               " --mic Microphone --speaker Speakers --output 'Virtual Cable' 2>&1 & p=$!; "
               "sleep 1.5; kill -INT $p; wait $p; echo \"exit=$?\")");
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_NE(run.output.find("Status: Running\nMic: Initializing...\nSpk: Initializing...\n"),
            std::string::npos)
      << run.output;
  EXPECT_NE(run.output.find("Status: Stopped\nMic: Inactive\nSpk: Inactive\nexit=0\n"),
            std::string::npos)
      << run.output;
  // The limit includes the 1.5 s sleep before the signal, which leaves about 1.5 s for starting
  // the shell and stopping.
  EXPECT_LT(took, 3s);
}

TEST_F(HeadlessDevicesTest, ProgramExitsWithStatusTwoOnAnUnknownNameOrABadCommandLine) {
  ProgramResult unknown =
      RunHeadlessProgram("--mic Microphone --speaker Speakers --output 'Virtual Cabel'");
  EXPECT_EQ(unknown.status, tools::kHeadlessBadInput);
  EXPECT_NE(unknown.output.find("no output (playback device) named \"Virtual Cabel\""),
            std::string::npos)
      << unknown.output;
  // The name asked for ends in "Cabel", so this correctly spelled one can only come from the list
  // of existing devices.
  EXPECT_NE(unknown.output.find("\"Virtual Cable\""), std::string::npos) << unknown.output;

  // Without --output the command line is incomplete. It shares its status with an unknown name,
  // and the usage text tells the two apart.
  ProgramResult bad = RunHeadlessProgram("--mic Microphone --speaker Speakers");
  EXPECT_EQ(bad.status, tools::kHeadlessBadInput);
  EXPECT_NE(bad.output.find("usage: quietlark-headless"), std::string::npos) << bad.output;
}

}  // namespace
}  // namespace livetest
