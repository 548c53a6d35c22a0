// quietlark-cable among what is not its own, run as an ordinary user on the
// user's own files: start-up files with stray marker lines, a drop-in of the
// user's under the tool's file name, a symlinked or private default.pa, and
// sinks of the user's that carry the tool's marker text or its sink name.
// Whatever the tool does, the user's lines, files, links, modes and sinks
// stay as they were, and a refusal is a clear message.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <functional>
#include <memory>
#include <optional>
#include <ostream>
#include <regex>
#include <sstream>
#include <tuple>
#include <string>
#include <thread>
#include <vector>

#include "tests/hostile/hostile_util.h"

namespace hostile {
namespace {

using livetest::PrivateServer;
using livetest::ServerKind;

const fs::path kDefaultPa = ".config/pulse/default.pa";
const fs::path kDropIn = ".config/pipewire/pipewire-pulse.conf.d/quietlark-cable.conf";

// A file of the user's before the tool runs: where it is (below the home
// folder), what it holds, its mode, and a link in front of it.
struct UserFile {
  fs::path path;
  std::string text;
  mode_t mode = 0644;
  // When set, `path` is a link to this file (below the home folder), which
  // holds the text.
  std::optional<fs::path> linkTarget;
};

struct FileCase {
  const char* name;
  std::vector<UserFile> files;
};

void PrintTo(const FileCase& c, std::ostream* out) {
  *out << c.name;
}

const std::string kUsersLines = ".include /etc/pulse/default.pa\nload-module module-always-sink\n";

const FileCase kFileCases[] = {
    // A marker line of the tool's that the user copied, with the user's own
    // line after it and no end marker.
    {"stray_begin_marker",
     {{kDefaultPa,
       ".include /etc/pulse/default.pa\n### BEGIN Quietlark Cable\nload-module "
       "module-always-sink\n",
       0644, std::nullopt}}},
    {"stray_end_marker_first",
     {{kDefaultPa,
       "### END Quietlark Cable\nload-module module-always-sink\n### BEGIN Quietlark Cable\n"
       "load-module module-switch-on-connect\n",
       0644, std::nullopt}}},
    // The user's own drop-in under the name the tool uses.
    {"users_drop_in_under_the_tools_name",
     {{kDropIn,
       "# my own\npulse.cmd = [ { cmd = \"load-module\" args = \"module-always-sink\" } ]\n", 0644,
       std::nullopt}}},
    {"symlinked_default_pa", {{kDefaultPa, kUsersLines, 0644, fs::path("dotfiles/default.pa")}}},
    {"private_default_pa", {{kDefaultPa, kUsersLines, 0600, std::nullopt}}},
};

struct Target {
  const char* name;
  ServerKind server;
};

const Target kTargets[] = {{"PulseAudio", ServerKind::kPulseAudio},
                           {"PipeWire", ServerKind::kPipeWire}};

void PrintTo(const Target& t, std::ostream* out) {
  *out << t.name;
}

mode_t ModeOf(const fs::path& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0 ? info.st_mode & 07777 : 0;
}

class CableAsUser {
 public:
  explicit CableAsUser(ServerKind kind) : server_(livetest::StandardRig(), kind) {}

  // Empty when ready, else why not.
  std::string SetUp() {
    if (!server_.Running()) return server_.Error();
    std::string error;
    user_ = ThrowawayUser(&error);
    if (!user_) return error;
    if (!OpenServerTo(server_)) return "cannot open the server to the user";
    if (home_.path().empty()) return "no home folder";
    return {};
  }
  bool GiveHome() const { return GiveTo(home_.path(), *user_); }

  RunResult Cable(const std::string& command) const {
    RunOptions options;
    options.user = user_->name;
    options.cwd = home_.path();
    const std::string socket =
        server_.Folder() +
        (server_.Kind() == ServerKind::kPipeWire ? "/run/pulse/native" : "/run/native");
    options.env = {"HOME=" + home_.path().string(), "PULSE_SERVER=unix:" + socket};
    if (!configHome.empty()) options.env.push_back("XDG_CONFIG_HOME=" + configHome.string());
    options.unset = {"XDG_CONFIG_HOME",         "XDG_RUNTIME_DIR", "PULSE_RUNTIME_PATH",
                     "PULSE_STATE_PATH",        "PULSE_CONFIG",    "PIPEWIRE_RUNTIME_DIR",
                     "DBUS_SESSION_BUS_ADDRESS"};
    std::vector<std::string> argv{Program("quietlark-cable")};
    // A client of root's makes the runtime folder private again.
    OpenServerTo(server_);
    std::istringstream words(command);
    for (std::string word; words >> word;) argv.push_back(word);
    return RunProgram(argv, options);
  }

  // A refusal is one clear line; nothing ends in a crash. The server is
  // there, for the user too.
  static void ExpectDoneOrClearRefusal(const RunResult& run) {
    EXPECT_FALSE(run.timedOut) << run.Describe();
    EXPECT_NE(run.ShellStatus(), 2) << "no sound server for the user\n" << run.Describe();
    EXPECT_LT(run.ShellStatus(), 128) << run.Describe();
    if (run.ShellStatus() != 0) {
      EXPECT_NE(run.err.find("quietlark-cable: "), std::string::npos) << run.Describe();
    }
  }

  PrivateServer& server() { return server_; }
  const fs::path& home() const { return home_.path(); }
  // The user's XDG_CONFIG_HOME; unset when empty.
  fs::path configHome;

 private:
  PrivateServer server_;
  std::optional<User> user_;
  TempFolder home_{"ql-hostile-home"};
};

class CableConfigFolder : public testing::TestWithParam<Target> {};

class CableUserFiles : public testing::TestWithParam<std::tuple<Target, FileCase>> {};

TEST_P(CableUserFiles, StayTheUsersWhateverTheToolDoes) {
  const auto& [target, c] = GetParam();
  CableAsUser cable(target.server);
  const std::string notReady = cable.SetUp();
  ASSERT_EQ(notReady, "");
  const fs::path home = cable.home();
  for (const UserFile& f : c.files) {
    const fs::path holder = home / f.linkTarget.value_or(f.path);
    fs::create_directories(holder.parent_path());
    ASSERT_TRUE(WriteBytes(holder, f.text));
    fs::permissions(holder, static_cast<fs::perms>(f.mode));
    if (f.linkTarget) {
      fs::create_directories((home / f.path).parent_path());
      fs::create_symlink(home / *f.linkTarget, home / f.path);
    }
  }
  ASSERT_TRUE(cable.GiveHome());

  const auto expectUsersFilesKept = [&](bool exactly) {
    for (const UserFile& f : c.files) {
      SCOPED_TRACE(f.path.string());
      if (f.linkTarget) {
        EXPECT_TRUE(fs::is_symlink(home / f.path)) << "the link became a file";
        std::error_code notALink;
        EXPECT_EQ(fs::read_symlink(home / f.path, notALink), home / *f.linkTarget);
      }
      const auto now = ReadBytes(home / f.path);
      ASSERT_TRUE(now.has_value()) << "the user's file is gone";
      if (exactly) {
        EXPECT_EQ(*now, f.text) << "the user's file is not as it was";
      } else {
        // The tool may have added its own lines; every line of the user's
        // is still there, in order.
        std::size_t at = 0;
        for (const std::string& line : Lines(f.text)) {
          const std::size_t found = now->find(line + "\n", at);
          EXPECT_NE(found, std::string::npos) << "lost: " << line << "\nnow:\n" << *now;
          if (found != std::string::npos) at = found + line.size() + 1;
        }
      }
      EXPECT_EQ(ModeOf(home / f.path), f.mode) << "the mode changed";
    }
  };

  const RunResult created = cable.Cable("create --persist");
  CableAsUser::ExpectDoneOrClearRefusal(created);
  expectUsersFilesKept(false);
  const RunResult removed = cable.Cable("remove");
  CableAsUser::ExpectDoneOrClearRefusal(removed);
  expectUsersFilesKept(true);
  EXPECT_EQ(cable.server().Pactl("list short sinks").find("quietlark_cable"), std::string::npos)
      << created.Describe() << removed.Describe();
}

INSTANTIATE_TEST_SUITE_P(Files, CableUserFiles,
                         testing::Combine(testing::ValuesIn(kTargets),
                                          testing::ValuesIn(kFileCases)),
                         [](const testing::TestParamInfo<std::tuple<Target, FileCase>>& tested) {
                           return std::string(std::get<0>(tested.param).name) + "_" +
                                  std::get<1>(tested.param).name;
                         });

// The value of a property of the sink or source named `name` in pactl's
// long listing (`list sinks` or `list sources`); empty when absent.
std::string DeviceProperty(const std::string& listing, const std::string& name,
                           const std::string& property) {
  const std::size_t at = listing.find("\tName: " + name + "\n");
  if (at == std::string::npos) return {};
  const std::size_t end = listing.find("\n\n", at);
  const std::string block = listing.substr(at, end == std::string::npos ? end : end - at);
  std::smatch m;
  if (!std::regex_search(block, m, std::regex("\t\t" + property + " = \"([^\"]*)\""))) return {};
  return m[1].str();
}

// Sinks of the user's that look like the cable: one that merely mentions the
// tool's marker in its description, one that has the cable's sink name
// without the marker.
struct SinkCase {
  const char* name;
  std::string sinkName;
  std::string description;
};

void PrintTo(const SinkCase& c, std::ostream* out) {
  *out << c.name;
}

const SinkCase kSinkCases[] = {
    {"marker_text_in_the_description", "mysink", "my quietlark.cable=1 sink"},
    {"the_cables_name_without_the_marker", "quietlark_cable", "My Own Sink"},
};

class CableUserSinks : public testing::TestWithParam<std::tuple<Target, SinkCase>> {};

TEST_P(CableUserSinks, StayAndTheCableIsNeverBuiltOnThem) {
  const auto& [target, c] = GetParam();
  CableAsUser cable(target.server);
  const std::string notReady = cable.SetUp();
  ASSERT_EQ(notReady, "");
  ASSERT_TRUE(cable.GiveHome());
  const RunResult loaded = RunProgram({"pactl", "load-module", "module-null-sink",
                                       PulseNullSinkArguments(c.sinkName, c.description)});
  ASSERT_EQ(loaded.ShellStatus(), 0) << loaded.Describe();
  const auto usersSinkListed = [&] {
    const std::string sinks = cable.server().Pactl("list sinks");
    return sinks.find("\tName: " + c.sinkName + "\n\tDescription: " + c.description + "\n") !=
           std::string::npos;
  };
  // A server lists a sink for a moment after its unload was acknowledged:
  // the sink stays when it is listed throughout a while.
  const auto usersSinkThere = [&] {
    for (int i = 0; i < 15; ++i) {
      if (!usersSinkListed()) return false;
      std::this_thread::sleep_for(100ms);
    }
    return true;
  };
  ASSERT_TRUE(usersSinkThere());

  const RunResult created = cable.Cable("create");
  CableAsUser::ExpectDoneOrClearRefusal(created);
  EXPECT_TRUE(usersSinkThere()) << created.Describe();
  // The microphone reads the tool's own sink, the one with the marker
  // (PulseAudio names a remapped source's master; pipewire-pulse does not).
  const std::string master = DeviceProperty(cable.server().Pactl("list sources"),
                                            "quietlark_microphone", "device.master_device");
  if (created.ShellStatus() == 0 && target.server == ServerKind::kPulseAudio) {
    EXPECT_NE(master, "") << cable.server().Pactl("list sources");
    // The master is the sink's monitor.
    const std::string sink =
        master.ends_with(".monitor") ? master.substr(0, master.size() - 8) : master;
    EXPECT_EQ(DeviceProperty(cable.server().Pactl("list sinks"), sink, "quietlark.cable"), "1")
        << "the microphone reads " << master << ", which is not the tool's\n"
        << created.Describe();
  }
  const RunResult removed = cable.Cable("remove");
  CableAsUser::ExpectDoneOrClearRefusal(removed);
  EXPECT_TRUE(usersSinkThere()) << "remove took the user's sink\n" << removed.Describe();
}

INSTANTIATE_TEST_SUITE_P(Sinks, CableUserSinks,
                         testing::Combine(testing::ValuesIn(kTargets),
                                          testing::ValuesIn(kSinkCases)),
                         [](const testing::TestParamInfo<std::tuple<Target, SinkCase>>& tested) {
                           return std::string(std::get<0>(tested.param).name) + "_" +
                                  std::get<1>(tested.param).name;
                         });

// A configuration folder whose name holds what a shell or a start-up file
// would read as commands: the tool's files land exactly there, hold nothing
// of the name, and go again.
TEST_P(CableConfigFolder, NameIsAFolderNameAndNothingElse) {
  CableAsUser cable(GetParam().server);
  const std::string notReady = cable.SetUp();
  ASSERT_EQ(notReady, "");
  const std::string folderName = "conf `id >ran-tick` $(id >ran-dollar) \"q\" 'q'\nnext line";
  cable.configHome = cable.home() / folderName;
  ASSERT_TRUE(cable.GiveHome());
  const RunResult created = cable.Cable("create --persist");
  EXPECT_EQ(created.ShellStatus(), 0) << created.Describe();
  const fs::path file = cable.configHome / (GetParam().server == ServerKind::kPipeWire
                                                ? kDropIn.lexically_relative(".config")
                                                : kDefaultPa.lexically_relative(".config"));
  const auto text = ReadBytes(file);
  ASSERT_TRUE(text.has_value()) << created.Describe();
  EXPECT_EQ(text->find("ran-"), std::string::npos) << "the folder's name is in the file\n" << *text;
  const RunResult removed = cable.Cable("remove");
  EXPECT_EQ(removed.ShellStatus(), 0) << removed.Describe();
  EXPECT_FALSE(fs::exists(file));
  for (const auto& entry : fs::recursive_directory_iterator(cable.home())) {
    EXPECT_FALSE(entry.path().filename().string().starts_with("ran-"))
        << "a command in the folder's name ran: " << entry.path();
  }
}

INSTANTIATE_TEST_SUITE_P(Servers, CableConfigFolder, testing::ValuesIn(kTargets),
                         [](const testing::TestParamInfo<Target>& tested) {
                           return std::string(tested.param.name);
                         });

}  // namespace
}  // namespace hostile
