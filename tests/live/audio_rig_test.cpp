// The rig script that the demonstration and the benchmark stand on: the
// devices it promises, unplugging the microphone, and a clean stop.
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

namespace {

const std::string kRig = std::string(QUIETLARK_SOURCE_DIR) + "/scripts/audio-rig.sh";

// Runs a shell command; its standard output, and its exit status in *status.
std::string Shell(const std::string& command, int* status) {
  std::string output;
  std::FILE* pipe = popen(command.c_str(), "r");
  if (!pipe) {
    *status = -1;
    return output;
  }
  char buffer[4096];
  std::size_t n;
  while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) output.append(buffer, n);
  const int raw = pclose(pipe);
  *status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
  return output;
}

class AudioRigTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char folder[] = "/tmp/quietlark-rig-test.XXXXXX";
    ASSERT_NE(mkdtemp(folder), nullptr);
    dir_ = folder;
  }
  void TearDown() override {
    int status = 0;
    Shell(kRig + " stop --dir " + dir_ + " 2>&1", &status);
    std::filesystem::remove_all(dir_);
  }
  // A command run with the rig's variables set.
  std::string InRig(const std::string& command, int* status) {
    return Shell("eval \"$(" + kRig + " env --dir " + dir_ + ")\" && " + command, status);
  }
  std::string dir_;
};

TEST_F(AudioRigTest, StartsTheDevicesWithTheAskedMicrophoneFormatAndStopsCleanly) {
  int status = 0;
  const std::string exports =
      Shell(kRig + " start --dir " + dir_ + " --mic-rate 44100 --mic-channels 1 2>&1", &status);
  ASSERT_EQ(status, 0) << exports;
  EXPECT_NE(exports.find("export PULSE_SERVER='unix:" + dir_ + "/runtime/native'"),
            std::string::npos)
      << exports;

  const std::string sinks = InRig("pactl list short sinks", &status);
  ASSERT_EQ(status, 0);
  for (const char* sink : {"speakers", "micfeed", "cable"})
    EXPECT_NE(sinks.find(std::string("\t") + sink + "\t"), std::string::npos) << sinks;
  const std::string sources = InRig("pactl list short sources", &status);
  EXPECT_NE(sources.find("\tmicrophone\tmodule-remap-source.c\tfloat32le 1ch 44100Hz"),
            std::string::npos)
      << sources;
  const std::string names =
      InRig("{ pactl list sinks; pactl list sources; } | grep Description:", &status);
  for (const char* description : {"Speakers", "Microphone", "Virtual Cable"})
    EXPECT_NE(names.find(std::string("Description: ") + description + "\n"), std::string::npos)
        << names;
  const std::string room = InRig("pactl list short modules | grep module-loopback", &status);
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

  const std::string pid = Shell("tr -d '\\n' <" + dir_ + "/pid", &status);
  ASSERT_FALSE(pid.empty());
  Shell(kRig + " stop --dir " + dir_, &status);
  EXPECT_EQ(status, 0);
  Shell("kill -0 " + pid + " 2>/dev/null", &status);
  EXPECT_NE(status, 0) << "the server still runs";
}

// A restart is a crash and a new start: clients lose their connection, and
// the new server has the devices and the room again, but a microphone only
// if it was plugged in.
TEST_F(AudioRigTest, RestartReplacesTheServerWithTheSameDevices) {
  int status = 0;
  Shell(kRig + " start --dir " + dir_ + " >/dev/null 2>&1", &status);
  ASSERT_EQ(status, 0);
  const std::string before = Shell("tr -d '\\n' <" + dir_ + "/pid", &status);
  InRig(kRig + " restart", &status);
  ASSERT_EQ(status, 0);
  const std::string after = Shell("tr -d '\\n' <" + dir_ + "/pid", &status);
  EXPECT_NE(after, before);
  Shell("kill -0 " + after, &status);
  EXPECT_EQ(status, 0) << "the new server runs";
  EXPECT_NE(InRig("pactl list short sources", &status).find("\tmicrophone\t"), std::string::npos);
  EXPECT_NE(InRig("pactl list short modules", &status).find("source=speakers.monitor sink=micfeed"),
            std::string::npos)
      << "the room is back";

  InRig(kRig + " mic-remove && " + kRig + " restart", &status);
  ASSERT_EQ(status, 0);
  EXPECT_EQ(InRig("pactl list short sources", &status).find("\tmicrophone\t"), std::string::npos);
  InRig(kRig + " mic-add", &status);
  EXPECT_EQ(status, 0);
  EXPECT_NE(InRig("pactl list short sources", &status).find("\tmicrophone\t"), std::string::npos);
}

TEST_F(AudioRigTest, RefusesBadOptionsAndASecondServerInTheSameFolder) {
  int status = 0;
  for (const char* bad :
       {" --room-ms soon", " --mic-channels 3", " --room-gain-db loud", " --no-such-option"}) {
    Shell(kRig + " start --dir " + dir_ + bad + " 2>/dev/null", &status);
    EXPECT_NE(status, 0) << bad;
  }
  Shell(kRig + " start --dir " + dir_ + " >/dev/null 2>&1", &status);
  ASSERT_EQ(status, 0);
  Shell(kRig + " start --dir " + dir_ + " >/dev/null 2>&1", &status);
  EXPECT_NE(status, 0);
  // The refused second start left the first server running.
  InRig("pactl info >/dev/null 2>&1", &status);
  EXPECT_EQ(status, 0);
}

}  // namespace
