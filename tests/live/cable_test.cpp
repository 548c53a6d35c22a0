// quietlark-cable against a private sound server, PulseAudio and PipeWire
// alike: one cable however often it is created, removal that touches only
// what it made, the start-up lines it keeps for the next login, and a clear
// refusal when no server runs.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>

#include "live_util.h"
#include "private_server.h"

namespace livetest {
namespace {

namespace fs = std::filesystem;

const std::string kProgram = std::string("'") + QUIETLARK_BINARY_DIR + "/quietlark-cable'";

struct Ran {
  int status = -1;
  std::string out;  // standard output and error together
};

// Runs the program with ARGS after the environment assignments in `env`.
Ran RunCable(const std::string& args, const std::string& env = "") {
  Ran ran;
  FILE* pipe = popen((env + " " + kProgram + " " + args + " 2>&1").c_str(), "r");
  if (pipe == nullptr) return ran;
  char buffer[256];
  while (fgets(buffer, sizeof buffer, pipe) != nullptr) ran.out += buffer;
  const int status = pclose(pipe);
  ran.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return ran;
}

int CountLines(const std::string& text, const std::string& line) {
  int count = 0;
  std::istringstream lines(text);
  for (std::string each; std::getline(lines, each);) count += each == line ? 1 : 0;
  return count;
}

std::optional<std::string> ReadText(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// Somebody else's sink that looks like the cable: same description, no mark.
const std::string kLookAlike =
    "load-module module-null-sink sink_name=lookalike "
    "sink_properties=device.description=\"Quietlark\\ Cable\"\n";

std::string KindName(const testing::TestParamInfo<ServerKind>& info) {
  return ServerKindName(info.param);
}

// Where create --persist keeps the cable for the next login: PulseAudio's
// start-up file, or a drop-in of pipewire-pulse's.
fs::path StartupFile(ServerKind kind, const fs::path& config) {
  return kind == ServerKind::kPipeWire
             ? config / "pipewire" / "pipewire-pulse.conf.d" / "quietlark-cable.conf"
             : config / "pulse" / "default.pa";
}

class Cable : public testing::TestWithParam<ServerKind> {
 protected:
  static void TearDownTestSuite() { ReleaseSharedServers(); }
  void SetUp() override {
    std::string error;
    server_ = SharedServer(StandardRig() + kLookAlike, GetParam(), &error);
    ASSERT_NE(server_, nullptr) << error;
    char pattern[] = "/tmp/ql-cable-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    home_ = pattern;
    env_ = "HOME='" + home_.string() + "' XDG_CONFIG_HOME='" + (home_ / "config").string() + "'";
  }
  void TearDown() override {
    std::error_code ignored;
    fs::remove_all(home_, ignored);
  }
  int Sinks(const std::string& description) const {
    return CountLines(server_->Pactl("list sinks"), "\tDescription: " + description);
  }
  int Sources(const std::string& description) const {
    return CountLines(server_->Pactl("list sources"), "\tDescription: " + description);
  }
  std::string SinkNames() const { return server_->Pactl("list short sinks | cut -f2 | sort"); }

  PrivateServer* server_ = nullptr;
  fs::path home_;
  std::string env_;
};

INSTANTIATE_TEST_SUITE_P(Servers, Cable, testing::ValuesIn(AllServerKinds()), KindName);

TEST_P(Cable, CreatedTwiceIsOneCableThatStatusSeesAndRemoveTakesAway) {
  const std::string rigSinks = SinkNames();
  EXPECT_EQ(RunCable("status", env_).status, 1) << "absent at first, the look-alike aside";

  for (int round = 0; round < 2; ++round) {
    const Ran created = RunCable("create", env_);
    EXPECT_EQ(created.status, 0) << created.out;
  }
  EXPECT_EQ(Sinks("Quietlark Cable"), 2) << "the cable and the look-alike";
  EXPECT_EQ(Sources("Quietlark Microphone"), 1);
  EXPECT_NE(server_->Pactl("list short sinks").find("quietlark_cable\t"), std::string::npos);
  EXPECT_NE(server_->Pactl("list short sources").find("quietlark_microphone\t"), std::string::npos);
  // A capture source of its own, not the sink's monitor, reading the sink.
  EXPECT_EQ(Sources("Monitor of Quietlark Cable"), 2);

  const Ran status = RunCable("status", env_);
  EXPECT_EQ(status.status, 0);
  EXPECT_NE(status.out.find("Quietlark Cable (quietlark_cable): present"), std::string::npos)
      << status.out;
  EXPECT_NE(status.out.find("Quietlark Microphone (quietlark_microphone): present"),
            std::string::npos);

  EXPECT_EQ(RunCable("remove", env_).status, 0);
  EXPECT_EQ(SinkNames(), rigSinks) << "the rig's sinks and the look-alike stay";
  EXPECT_EQ(Sources("Quietlark Microphone"), 0);
  EXPECT_EQ(RunCable("status", env_).status, 1);

  const Ran again = RunCable("remove", env_);
  EXPECT_EQ(again.status, 0) << "removing what is not there is no failure";
  EXPECT_NE(again.out.find("not there"), std::string::npos) << again.out;
  EXPECT_EQ(SinkNames(), rigSinks);
}

// The server acknowledges an unload before the module has gone; a remove
// straight after a create still finds the cable gone, and says so, every
// time.
TEST_P(Cable, RemoveStraightAfterCreateReportsTheCableGone) {
  const std::string rigSinks = SinkNames();
  constexpr int kRounds = 10;
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    ASSERT_EQ(RunCable("create", env_).status, 0);
    const Ran removed = RunCable("remove", env_);
    ASSERT_EQ(removed.status, 0) << removed.out;
    EXPECT_NE(removed.out.find("Quietlark Cable (quietlark_cable): removed"), std::string::npos)
        << removed.out;
  }
  EXPECT_EQ(SinkNames(), rigSinks);
}

// With a user's own PulseAudio start-up file and without one: create
// --persist adds the cable's lines (on PipeWire in a drop-in of its own, the
// user's file untouched), remove takes exactly those away again.
TEST_P(Cable, PersistAddsStartupLinesAndRemoveTakesExactlyThoseAway) {
  const bool pipeWire = GetParam() == ServerKind::kPipeWire;
  const fs::path usersFile = home_ / "config" / "pulse" / "default.pa";
  const fs::path startup = StartupFile(GetParam(), home_ / "config");
  const std::string users = ".include /etc/pulse/default.pa\nload-module module-my-own\n";
  for (const bool userFile : {false, true}) {
    SCOPED_TRACE(userFile ? "the user has a start-up file" : "the user has none");
    fs::remove_all(home_ / "config");
    if (userFile) {
      fs::create_directories(usersFile.parent_path());
      std::ofstream(usersFile, std::ios::binary) << users;
    }
    const Ran created = RunCable("create --persist", env_);
    ASSERT_EQ(created.status, 0) << created.out;
    const auto text = ReadText(startup);
    ASSERT_TRUE(text.has_value());
    EXPECT_NE(text->find("module-remap-source source_name=quietlark_microphone"), std::string::npos)
        << *text;
    if (pipeWire) {
      EXPECT_NE(text->find("pulse.cmd = ["), std::string::npos) << *text;
      EXPECT_EQ(ReadText(usersFile), userFile ? std::optional(users) : std::nullopt)
          << "PulseAudio's start-up file is not PipeWire's business";
    } else if (userFile) {
      EXPECT_TRUE(text->starts_with(users)) << "the user's lines stay first and whole";
    } else {
      EXPECT_NE(text->find("\n.include /etc/pulse/default.pa\n"), std::string::npos)
          << "the system's start-up file still runs";
    }
    if (!pipeWire) {
      EXPECT_EQ(CountLines(*text, "### END Quietlark Cable"), 1);
    }
    EXPECT_EQ(RunCable("create --persist", env_).status, 0);
    EXPECT_EQ(ReadText(startup), text) << "a second create changes nothing";
    EXPECT_NE(RunCable("status", env_).out.find("At login: " + startup.string()),
              std::string::npos);

    EXPECT_EQ(RunCable("remove", env_).status, 0);
    if (userFile) {
      EXPECT_EQ(ReadText(usersFile), users);
    }
    if (pipeWire || !userFile) {
      EXPECT_FALSE(fs::exists(startup)) << "the file it wrote goes";
    }
  }
}

// What --persist writes makes the cable on a server that reads it as it
// starts, as at the next login: PulseAudio's start-up lines, or the drop-in
// that pipewire-pulse reads from its configuration folder.
TEST_P(Cable, PersistedLinesMakeTheCableOnAFreshServer) {
  const bool pipeWire = GetParam() == ServerKind::kPipeWire;
  ASSERT_EQ(RunCable("create --persist", env_).status, 0);
  const auto text = ReadText(StartupFile(GetParam(), home_ / "config"));
  ASSERT_EQ(RunCable("remove", env_).status, 0) << "the shared server as it was";
  ASSERT_TRUE(text.has_value());
  std::string lines;
  if (!pipeWire) {
    // Everything but the include, which would load the machine's own devices.
    std::istringstream in(*text);
    for (std::string line; std::getline(in, line);) {
      if (!line.starts_with(".include")) lines += line + "\n";
    }
  }
  PrivateServer next(lines, GetParam());
  ASSERT_TRUE(next.Running()) << next.Error();
  if (pipeWire) {
    const fs::path dropIn = StartupFile(GetParam(), fs::path(next.Folder()) / "config");
    fs::create_directories(dropIn.parent_path());
    std::ofstream(dropIn, std::ios::binary) << *text;
    ASSERT_TRUE(next.KillServer());
    ASSERT_TRUE(next.Restart()) << next.Error();
  }
  EXPECT_EQ(CountLines(next.Pactl("list sinks"), "\tDescription: Quietlark Cable"), 1);
  EXPECT_EQ(CountLines(next.Pactl("list sources"), "\tDescription: Quietlark Microphone"), 1);
  EXPECT_EQ(RunCable("status", env_).status, 0) << "it knows the cable made at start-up as its own";
}

TEST(CableWithoutServer, EveryCommandRefusesWithStatusTwo) {
  char pattern[] = "/tmp/ql-cable-XXXXXX";
  ASSERT_NE(mkdtemp(pattern), nullptr);
  const std::string env = "PULSE_SERVER='unix:" + std::string(pattern) +
                          "/native' PULSE_AUTOSPAWN=0 XDG_CONFIG_HOME='" + pattern + "'";
  for (const char* command : {"create", "create --persist", "remove", "status"}) {
    SCOPED_TRACE(command);
    const Ran ran = RunCable(command, env);
    EXPECT_EQ(ran.status, 2);
    EXPECT_NE(ran.out.find("no sound server"), std::string::npos) << ran.out;
    EXPECT_EQ(ran.out.find('\n'), ran.out.size() - 1) << "one line";
  }
  EXPECT_TRUE(fs::is_empty(pattern)) << "nothing written without a server";
  std::error_code ignored;
  fs::remove_all(pattern, ignored);
}

}  // namespace
}  // namespace livetest
