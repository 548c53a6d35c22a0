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
#include <vector>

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
    UnloadForeign();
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
  std::string SourceNames() const { return server_->Pactl("list short sources | cut -f2 | sort"); }
  // Loads somebody else's module for the test's length; the index, or -1.
  int LoadForeign(const std::string& moduleAndArguments) {
    bool ok = false;
    const std::string index = server_->Pactl("load-module " + moduleAndArguments, &ok);
    if (!ok || index.empty()) return -1;
    foreign_.push_back(index);
    return std::stoi(index);
  }
  void UnloadForeign() {
    for (const std::string& index : foreign_) server_->Pactl("unload-module " + index);
    foreign_.clear();
  }

  PrivateServer* server_ = nullptr;
  fs::path home_;
  std::string env_;
  std::vector<std::string> foreign_;  // indexes of modules LoadForeign loaded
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
  const Ran removed = RunCable("remove", env_);
  EXPECT_EQ(removed.status, 0) << removed.out;
  EXPECT_EQ(CountLines(next.Pactl("list sinks"), "\tDescription: Quietlark Cable"), 0);
  EXPECT_EQ(CountLines(next.Pactl("list sources"), "\tDescription: Quietlark Microphone"), 0);
}

// A start-up file that will not take the cable's lines (on PipeWire a
// drop-in of that name that the user wrote, on PulseAudio one that cannot
// be read) refuses create --persist before the server is changed, and
// remove leaves the file as it is.
TEST_P(Cable, CreatePersistRefusesBeforeTheServerChangesWhereTheStartupFileWillNotDo) {
  const bool pipeWire = GetParam() == ServerKind::kPipeWire;
  const fs::path file = StartupFile(GetParam(), home_ / "config");
  const std::string users = "# my own\n";
  if (pipeWire) {
    fs::create_directories(file.parent_path());
    std::ofstream(file, std::ios::binary) << users;
  } else {
    fs::create_directories(file);  // a folder where the file would be
  }
  const std::string sinks = SinkNames();
  const Ran created = RunCable("create --persist", env_);
  EXPECT_EQ(created.status, 3) << created.out;
  EXPECT_NE(created.out.find(file.string()), std::string::npos) << created.out;
  EXPECT_EQ(created.out.find("created"), std::string::npos) << created.out;
  EXPECT_EQ(SinkNames(), sinks) << "nothing made on the server";
  const Ran removed = RunCable("remove", env_);
  EXPECT_EQ(removed.status, pipeWire ? 0 : 3) << "a file it cannot read is a failure to say";
  if (pipeWire) {
    EXPECT_EQ(ReadText(file), users);
  } else {
    EXPECT_TRUE(fs::is_directory(file));
  }
}

// Somebody else's sink or source with a name the cable's parts would take:
// PulseAudio would call the new sink quietlark_cable.2, PipeWire would give
// two sinks one name, and either way the microphone would be remapped from
// the other sink's monitor. Create refuses and changes nothing, the start-up
// files included.
TEST_P(Cable, CreateRefusesWhereSomebodyElsesDeviceHasTheCablesName) {
  struct Case {
    const char* device;  // as the refusal names it
    const char* module;  // and the module that makes it
  };
  const Case cases[] = {
      {"a sink named quietlark_cable",
       "module-null-sink sink_name=quietlark_cable sink_properties=device.description=Theirs"},
      {"a source named quietlark_microphone",
       "module-remap-source source_name=quietlark_microphone master=micfeed.monitor "
       "source_properties=device.description=Theirs"},
      {"a source named quietlark_cable.monitor",
       "module-remap-source source_name=quietlark_cable.monitor master=micfeed.monitor "
       "source_properties=device.description=Theirs"},
  };
  for (const Case& each : cases) {
    SCOPED_TRACE(each.module);
    ASSERT_GE(LoadForeign(each.module), 0);
    const std::string sinks = SinkNames();
    const std::string sources = SourceNames();
    for (const char* command : {"create", "create --persist"}) {
      SCOPED_TRACE(command);
      const Ran created = RunCable(command, env_);
      EXPECT_EQ(created.status, 3) << created.out;
      EXPECT_NE(created.out.find(std::string(each.device) + " that quietlark-cable did not make"),
                std::string::npos)
          << created.out;
      EXPECT_EQ(SinkNames(), sinks);
      EXPECT_EQ(SourceNames(), sources);
      EXPECT_FALSE(fs::exists(home_ / "config")) << "no start-up file written";
    }
    const Ran status = RunCable("status", env_);
    EXPECT_EQ(status.status, 1) << status.out;
    UnloadForeign();
  }
}

// Somebody else's modules whose arguments hold the mark's text, though not
// as a property of their own, or the mark on another device name: neither
// remove nor create and remove take them.
TEST_P(Cable, RemoveLeavesModulesThatOnlyMentionTheMark) {
  ASSERT_GE(
      LoadForeign("module-null-sink sink_name=theirs "
                  "\"sink_properties='device.description=\\\"Theirs quietlark.cable=1\\\"'\""),
      0);
  ASSERT_GE(LoadForeign("module-null-sink sink_name=tens sink_properties=quietlark.cable=10"), 0);
  ASSERT_GE(LoadForeign("module-remap-source source_name=theirs_too master=micfeed.monitor "
                        "source_properties=device.description=quietlark.cable=1"),
            0);
  const std::string sinks = SinkNames();
  const std::string sources = SourceNames();
  ASSERT_NE(sinks.find("theirs"), std::string::npos) << sinks;
  ASSERT_NE(sources.find("theirs_too"), std::string::npos) << sources;

  const Ran removed = RunCable("remove", env_);
  EXPECT_EQ(removed.status, 0) << removed.out;
  EXPECT_NE(removed.out.find("Quietlark Cable (quietlark_cable): not there"), std::string::npos)
      << removed.out;
  EXPECT_EQ(SinkNames(), sinks);
  EXPECT_EQ(SourceNames(), sources);

  ASSERT_EQ(RunCable("create", env_).status, 0);
  EXPECT_EQ(RunCable("remove", env_).status, 0);
  EXPECT_EQ(SinkNames(), sinks);
  EXPECT_EQ(SourceNames(), sources);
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
