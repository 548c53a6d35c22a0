// The private sound servers that the live tests, the demonstration and the
// benchmark stand on, PulseAudio and PipeWire alike: the rig script's devices,
// unplugging the microphone, a restart, a clean stop; and the tests' own
// PrivateServer with the standard rig.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "private_server.h"

namespace {

using livetest::PrivateServer;
using livetest::ServerKind;

// Goes unquoted into shell commands, so the source path must hold no spaces or shell characters.
const std::string kRig = std::string(QUIETLARK_SOURCE_DIR) + "/scripts/audio-rig.sh";

// Runs a shell command; its standard output, and its exit status in *status.
std::string Shell(const std::string& command, int* status) {
  std::string output;
  // The pipe carries standard output only, so callers that want error messages in the result add
  // 2>&1 to the command.
  std::FILE* pipe = popen(command.c_str(), "r");
  if (!pipe) {
    *status = -1;
    return output;
  }
  char buffer[4096];
  // Reading ends when the last process holding the pipe's write end closes it, so a background
  // process that kept the command's output open would hold this loop.
  std::size_t n;
  while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) output.append(buffer, n);
  // pclose waits for the shell and gives a raw wait status. An exit with 3 comes out as 3, while a
  // shell ended by a signal gives -1, which no exit status can equal.
  const int raw = pclose(pipe);
  *status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
  return output;
}

// The processes (other than this one) whose environment or command line
// names `folder`: whatever a server started there, and its helpers. Ended
// processes that wait to be reaped do not count.
std::vector<std::string> ProcessesOf(const std::string& folder) {
  std::vector<std::string> found;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string pid = entry.path().filename();
    // Only the all-digit entries of /proc are processes.
    if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
    if (pid == std::to_string(getpid())) continue;
    std::ifstream stat(entry.path() / "stat");
    std::string text;
    std::getline(stat, text);
    // The line reads "pid (name) state ...", and the name may itself hold spaces and parentheses.
    // In "812 (a) b) S 1" the last parenthesis ends the name, and the state letter stands two
    // places after it.
    const std::size_t end = text.rfind(')');
    // A process that ended since the folder was listed leaves the text empty, so no parenthesis is
    // found and it is skipped just as a zombie is.
    if (end == std::string::npos || end + 2 >= text.size() || text[end + 2] == 'Z') continue;
    for (const char* file : {"environ", "cmdline"}) {
      std::ifstream in(entry.path() / file, std::ios::binary);
      // Both files separate their entries with NUL bytes. The search works on a std::string, which
      // does not stop at them.
      std::ostringstream content;
      content << in.rdbuf();
      if (content.str().find(folder) == std::string::npos) continue;
      std::string command;
      std::getline(std::ifstream(entry.path() / "comm"), command);
      found.push_back(pid + " " + command);
      // A process that names the folder in both files is listed once.
      break;
    }
  }
  return found;
}

// The rig script's name for a server kind.
const char* RigServer(ServerKind kind) {
  return kind == ServerKind::kPipeWire ? "pipewire" : "pulse";
}

// googletest puts this text into the test name, so it must be unique for each kind and hold only
// letters, digits and underscores.
std::string KindName(const testing::TestParamInfo<ServerKind>& info) {
  return livetest::ServerKindName(info.param);
}

// Gives each test a new folder of its own, the key by which the script finds the server and
// ProcessesOf finds its processes.
class AudioRigTest : public ::testing::TestWithParam<ServerKind> {
 protected:
  void SetUp() override {
    // An array and not a pointer to a literal, because mkdtemp writes the chosen name over the six
    // X characters.
    char folder[] = "/tmp/quietlark-rig-test.XXXXXX";
    ASSERT_NE(mkdtemp(folder), nullptr);
    dir_ = folder;
  }
  void TearDown() override {
    int status = 0;
    // Runs after a failed test as well, and after one that already stopped its server, so the
    // status is not checked. It comes before the folder is removed because the server's pid file
    // lies in there.
    Shell(kRig + " stop --dir " + dir_ + " 2>&1", &status);
    std::filesystem::remove_all(dir_);
  }
  // A command run with the rig's variables set.
  std::string InRig(const std::string& command, int* status) {
    // The exports live only in this one shell. The test process keeps its own environment, so each
    // command has to set them again. The status is that of the command, or of its last part if it
    // is a pipeline.
    return Shell("eval \"$(" + kRig + " env --dir " + dir_ + ")\" && " + command, status);
  }
  // `start` with the server kind of the test.
  std::string Start(const std::string& options, int* status) {
    // The options stand at the end, so callers can also pass redirections in them.
    return Shell(
        kRig + " start --server " + RigServer(GetParam()) + " --dir " + dir_ + " " + options,
        status);
  }
  std::string dir_;
};

INSTANTIATE_TEST_SUITE_P(Servers, AudioRigTest, testing::ValuesIn(livetest::AllServerKinds()),
                         KindName);

TEST_P(AudioRigTest, StartsTheDevicesWithTheAskedMicrophoneFormatAndStopsCleanly) {
  const bool pipeWire = GetParam() == ServerKind::kPipeWire;
  int status = 0;
  const std::string exports = Start("--mic-rate 44100 --mic-channels 1 2>&1", &status);
  ASSERT_EQ(status, 0) << exports;
  // The two kinds put their socket at different depths below the runtime folder, and clients reach
  // it through the exported PULSE_SERVER.
  const std::string socket = dir_ + (pipeWire ? "/runtime/pulse/native" : "/runtime/native");
  EXPECT_NE(exports.find("export PULSE_SERVER='unix:" + socket + "'"), std::string::npos)
      << exports;
  // grep -c prints 0 but exits with 1 when nothing matches, so the printed count is compared and
  // not the status.
  EXPECT_EQ(InRig("pactl info | grep -c 'on PipeWire'", &status), pipeWire ? "1\n" : "0\n");
  if (pipeWire) {
    EXPECT_NE(exports.find("export PIPEWIRE_RUNTIME_DIR='" + dir_ + "/runtime'"), std::string::npos)
        << exports;
    // A native PipeWire client reaches the session through the same variables.
    InRig("pw-cli info 0 | grep -q 'type: PipeWire:Interface:Core'", &status);
    EXPECT_EQ(status, 0) << "no native connection";
    EXPECT_EQ(Shell("stat -c %a " + dir_ + "/runtime", &status), "700\n");
  }

  const std::string sinks = InRig("pactl list short sinks", &status);
  ASSERT_EQ(status, 0);
  // The tabs on both sides match a whole column, so "cable.monitor" cannot pass for "cable".
  for (const char* sink : {"speakers", "micfeed", "cable"})
    EXPECT_NE(sinks.find(std::string("\t") + sink + "\t"), std::string::npos) << sinks;
  const std::string microphone =
      InRig("pactl list short sources | awk '$2 == \"microphone\"'", &status);
  // The channel count and rate are those passed to Start: 1 and 44100.
  EXPECT_NE(microphone.find("\tfloat32le 1ch 44100Hz"), std::string::npos) << microphone;
  const std::string names =
      InRig("{ pactl list sinks; pactl list sources; } | grep Description:", &status);
  // The closing line feed makes the whole description match, and "Monitor of Speakers" does not
  // count as "Speakers".
  for (const char* description : {"Speakers", "Microphone", "Virtual Cable"})
    EXPECT_NE(names.find(std::string("Description: ") + description + "\n"), std::string::npos)
        << names;
  const std::string room = InRig("pactl list short modules | grep module-loopback", &status);
  // No delay was passed to Start, so 30 ms is the script's default.
  EXPECT_NE(room.find("source=speakers.monitor sink=micfeed latency_msec=30"), std::string::npos)
      << room;

  // The room taken out and put back, each a success.
  InRig(kRig + " room --dir " + dir_ + " --no-room", &status);
  EXPECT_EQ(status, 0);
  EXPECT_EQ(InRig("pactl list short modules | grep -c module-loopback", &status), "0\n");
  InRig(kRig + " room --dir " + dir_ + " --room-ms 150", &status);
  EXPECT_EQ(status, 0);
  EXPECT_NE(InRig("pactl list short modules | grep module-loopback", &status)
                .find("source=speakers.monitor sink=micfeed latency_msec=150"),
            std::string::npos);

  // Unplugging and plugging the microphone back.
  InRig(kRig + " mic-remove", &status);
  EXPECT_EQ(status, 0);
  EXPECT_EQ(InRig("pactl list short sources", &status).find("\tmicrophone\t"), std::string::npos);
  InRig(kRig + " mic-add", &status);
  EXPECT_EQ(status, 0);
  EXPECT_NE(InRig("pactl list short sources", &status).find("\tmicrophone\t"), std::string::npos);

  // The line feed is cut off so that a file holding nothing else counts as empty.
  const std::string pid = Shell("tr -d '\\n' <" + dir_ + "/pid", &status);
  ASSERT_FALSE(pid.empty());
  // Shows that the search does find a running server. Without this, the empty list after the stop
  // would prove nothing.
  EXPECT_FALSE(ProcessesOf(dir_).empty());
  Shell(kRig + " stop --dir " + dir_, &status);
  EXPECT_EQ(status, 0);
  const std::vector<std::string> left = ProcessesOf(dir_);
  EXPECT_TRUE(left.empty()) << "still running: " << testing::PrintToString(left);
}

// A restart is a crash and a new start: clients lose their connection, and
// the new server has the devices and the room again, but a microphone only
// if it was plugged in.
TEST_P(AudioRigTest, RestartReplacesTheServerWithTheSameDevices) {
  int status = 0;
  Start(">/dev/null 2>&1", &status);
  ASSERT_EQ(status, 0);
  // Without its line feed the pid can be compared, and the later one pasted into a command.
  const std::string before = Shell("tr -d '\\n' <" + dir_ + "/pid", &status);
  InRig(kRig + " restart", &status);
  ASSERT_EQ(status, 0);
  const std::string after = Shell("tr -d '\\n' <" + dir_ + "/pid", &status);
  EXPECT_NE(after, before);
  // Signal 0 delivers nothing and only tests that the process exists.
  Shell("kill -0 " + after, &status);
  EXPECT_EQ(status, 0) << "the new server runs";
  EXPECT_NE(InRig("pactl list short sources", &status).find("\tmicrophone\t"), std::string::npos);
  EXPECT_NE(InRig("pactl list short modules", &status).find("source=speakers.monitor sink=micfeed"),
            std::string::npos)
      << "the room is back";

  // Both commands share one shell and its variables, and the restart runs only if the removal
  // succeeded.
  InRig(kRig + " mic-remove && " + kRig + " restart", &status);
  ASSERT_EQ(status, 0);
  // A restart that simply rebuilt the full set of devices would fail here.
  EXPECT_EQ(InRig("pactl list short sources", &status).find("\tmicrophone\t"), std::string::npos);
  InRig(kRig + " mic-add", &status);
  EXPECT_EQ(status, 0);
  EXPECT_NE(InRig("pactl list short sources", &status).find("\tmicrophone\t"), std::string::npos);
}

TEST_P(AudioRigTest, RefusesBadOptionsAndASecondServerInTheSameFolder) {
  int status = 0;
  // Two values that are not numbers, a channel count that is not supported, an unknown option and
  // an unknown server. The last follows the --server that Start already passes, so the later one
  // has to be read and refused.
  for (const char* bad : {"--room-ms soon", "--mic-channels 3", "--room-gain-db loud",
                          "--no-such-option", "--server jack"}) {
    Start(std::string(bad) + " 2>/dev/null", &status);
    EXPECT_NE(status, 0) << bad;
  }
  // Must come before the good start below, after which the folder does have processes.
  EXPECT_TRUE(ProcessesOf(dir_).empty()) << "a refused start left a process";
  Start(">/dev/null 2>&1", &status);
  ASSERT_EQ(status, 0);
  Start(">/dev/null 2>&1", &status);
  EXPECT_NE(status, 0);
  // The refused second start left the first server running.
  InRig("pactl info >/dev/null 2>&1", &status);
  EXPECT_EQ(status, 0);
}

// Start-up lines written for PulseAudio reach pipewire-pulse with the same
// meaning: device descriptions with spaces stay whole.
TEST(PipeWireModuleArguments, QuotesEachPropertyListWhole) {
  struct Case {
    const char* pa;
    const char* pipeWire;
  };
  // In the first case the escaped space becomes a plain one, the value gets double quotes and the
  // whole list single quotes. In the third, the bare 1 gets its double quotes as well. Arguments
  // that are not property lists keep their form, and "a room" only changes to single quotes.
  const Case cases[] = {
      {"sink_name=cable sink_properties=device.description=\"Virtual\\ Cable\"",
       "sink_name=cable sink_properties='device.description=\"Virtual Cable\"'"},
      {"source_properties=device.description=Microphone",
       "source_properties='device.description=\"Microphone\"'"},
      {"sink_properties='device.description=\"Quietlark Cable\" quietlark.cable=1'",
       "sink_properties='device.description=\"Quietlark Cable\" quietlark.cable=\"1\"'"},
      {"source=speakers.monitor sink=micfeed latency_msec=30",
       "source=speakers.monitor sink=micfeed latency_msec=30"},
      {"media_name=\"a room\"", "media_name='a room'"},
  };
  for (const Case& c : cases) {
    std::string error;
    EXPECT_EQ(livetest::PipeWireModuleArguments(c.pa, &error), c.pipeWire) << c.pa;
    EXPECT_EQ(error, "") << c.pa;
  }
  // A quote that is never closed, a word without an equals sign, and an apostrophe inside a value,
  // which would clash with the single quotes put around the list.
  for (const char* bad : {"sink_properties=\"device.description=x", "just_a_word",
                          "sink_properties=device.description=\"it's\""}) {
    std::string error;
    // A refused line gives an empty result and a message, while the cases above leave the message
    // empty.
    EXPECT_EQ(livetest::PipeWireModuleArguments(bad, &error), "") << bad;
    EXPECT_NE(error, "") << bad;
  }
}

class PrivateServerTest : public testing::TestWithParam<ServerKind> {
 protected:
  // The rig's devices as pactl describes them, one "name: description" each.
  static std::string Devices(const PrivateServer& server) {
    std::string devices;
    for (const char* kind : {"sinks", "sources"}) {
      // awk keeps the name from one line until the description line that follows. The pattern asks
      // for exactly one tab, which leaves out deeper indented properties. Sorting makes the text
      // independent of the order in which devices were created.
      devices += server.Pactl(std::string("list ") + kind +
                              " | awk -F': ' '/^\\tName: / { name = $2 } "
                              "/^\\tDescription: / { print name \": \" $2 }' | sort");
      devices += "\n";
    }
    return devices;
  }
};

INSTANTIATE_TEST_SUITE_P(Servers, PrivateServerTest, testing::ValuesIn(livetest::AllServerKinds()),
                         KindName);

TEST_P(PrivateServerTest, StandardRigComesUpComesBackAfterACrashAndLeavesNothingRunning) {
  const bool pipeWire = GetParam() == ServerKind::kPipeWire;
  const char* before = std::getenv("PULSE_SERVER");
  // Copied at once, because the pointer from getenv may not outlive later changes to the
  // environment. The marker keeps an unset variable apart from an empty one.
  const std::string pulseServerBefore = before != nullptr ? before : "(unset)";
  // Three sinks, then four sources: the microphone and one monitor for each sink.
  const std::string expected =
      "cable: Virtual Cable\nmicfeed: Mic Feed\nspeakers: Speakers\n"
      "cable.monitor: Monitor of Virtual Cable\nmic: Microphone\n"
      "micfeed.monitor: Monitor of Mic Feed\nspeakers.monitor: Monitor of Speakers\n";
  std::string folder;
  const auto ms = [](auto from) {
    return static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                      std::chrono::steady_clock::now() - from)
                                      .count());
  };
  {
    // The server lives only in this block. Its destructor runs at the closing brace, and the
    // checks after it look at what that leaves behind.
    const auto starting = std::chrono::steady_clock::now();
    PrivateServer server(livetest::StandardRig(), GetParam());
    ASSERT_TRUE(server.Running()) << server.Error();
    std::printf("[ measured ] %s: started with the standard rig in %lld ms\n",
                livetest::ServerKindName(GetParam()), ms(starting));
    EXPECT_EQ(server.Kind(), GetParam());
    // Kept outside the block, since the server can no longer be asked once it is gone.
    folder = server.Folder();
    EXPECT_EQ(Devices(server), expected);
    EXPECT_EQ(server.Pactl("info").find("on PipeWire") != std::string::npos, pipeWire);
    if (pipeWire) {
      // Read from the test's own environment: while the server lives, its variables are set in
      // this process.
      EXPECT_EQ(std::string(std::getenv("PIPEWIRE_RUNTIME_DIR")), folder + "/run");
      EXPECT_TRUE(server.Shell("pw-cli info 0 | grep -q 'type: PipeWire:Interface:Core'"))
          << "no native connection";
    }

    const int pid = server.Pid();
    ASSERT_GT(pid, 0);
    ASSERT_TRUE(server.KillServer());
    // Starts as true, so the check passes only if Pactl itself reports the failure.
    bool answers = true;
    server.Pactl("info", &answers);
    EXPECT_FALSE(answers) << "a server still answers after the kill";
    const auto restarting = std::chrono::steady_clock::now();
    ASSERT_TRUE(server.Restart()) << server.Error();
    std::printf("[ measured ] %s: restarted with the standard rig in %lld ms\n",
                livetest::ServerKindName(GetParam()), ms(restarting));
    // A new pid shows that a new process answers and not the killed one.
    EXPECT_NE(server.Pid(), pid);
    EXPECT_EQ(Devices(server), expected) << "the devices are back";
    // Proves that the search finds this server while it runs, which gives the empty list below its
    // meaning.
    EXPECT_FALSE(ProcessesOf(folder).empty());
  }
  const std::vector<std::string> left = ProcessesOf(folder);
  EXPECT_TRUE(left.empty()) << "still running: " << testing::PrintToString(left);
  EXPECT_FALSE(std::filesystem::exists(folder));
  const char* after = std::getenv("PULSE_SERVER");
  EXPECT_EQ(after != nullptr ? after : "(unset)", pulseServerBefore) << "the environment is back";
}

}  // namespace
