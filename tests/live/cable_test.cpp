// quietlark-cable against a private sound server: one cable however often it
// is created, removal that touches only what it made, the start-up lines it
// keeps for the next login, and a clear refusal when no server runs.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>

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

class Cable : public testing::Test {
 protected:
  Cable() : server_(StandardRig() + kLookAlike) {}
  void SetUp() override {
    ASSERT_TRUE(server_.Running()) << server_.Error();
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
    return CountLines(server_.Pactl("list sinks"), "\tDescription: " + description);
  }
  int Sources(const std::string& description) const {
    return CountLines(server_.Pactl("list sources"), "\tDescription: " + description);
  }
  std::string SinkNames() const { return server_.Pactl("list short sinks | cut -f2 | sort"); }

  PrivateServer server_;
  fs::path home_;
  std::string env_;
};

TEST_F(Cable, CreatedTwiceIsOneCableThatStatusSeesAndRemoveTakesAway) {
  const std::string rigSinks = SinkNames();
  EXPECT_EQ(RunCable("status", env_).status, 1) << "absent at first, the look-alike aside";

  for (int round = 0; round < 2; ++round) {
    const Ran created = RunCable("create", env_);
    EXPECT_EQ(created.status, 0) << created.out;
  }
  EXPECT_EQ(Sinks("Quietlark Cable"), 2) << "the cable and the look-alike";
  EXPECT_EQ(Sources("Quietlark Microphone"), 1);
  EXPECT_NE(server_.Pactl("list short sinks").find("quietlark_cable\t"), std::string::npos);
  EXPECT_NE(server_.Pactl("list short sources").find("quietlark_microphone\t"), std::string::npos);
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

// With a user's own start-up file and without one: create --persist adds the
// cable's lines, remove takes exactly those away again.
TEST_F(Cable, PersistAddsStartupLinesAndRemoveTakesExactlyThoseAway) {
  const fs::path startup = home_ / "config" / "pulse" / "default.pa";
  const std::string users = ".include /etc/pulse/default.pa\nload-module module-my-own\n";
  for (const bool userFile : {false, true}) {
    SCOPED_TRACE(userFile ? "the user has a start-up file" : "the user has none");
    fs::remove_all(home_ / "config");
    if (userFile) {
      fs::create_directories(startup.parent_path());
      std::ofstream(startup, std::ios::binary) << users;
    }
    const Ran created = RunCable("create --persist", env_);
    ASSERT_EQ(created.status, 0) << created.out;
    const auto text = ReadText(startup);
    ASSERT_TRUE(text.has_value());
    if (userFile) {
      EXPECT_TRUE(text->starts_with(users)) << "the user's lines stay first and whole";
    } else {
      EXPECT_NE(text->find("\n.include /etc/pulse/default.pa\n"), std::string::npos)
          << "the system's start-up file still runs";
    }
    EXPECT_EQ(CountLines(*text, "### END Quietlark Cable"), 1);
    EXPECT_EQ(RunCable("create --persist", env_).status, 0);
    EXPECT_EQ(ReadText(startup), text) << "a second create changes nothing";
    EXPECT_NE(RunCable("status", env_).out.find("At login: " + startup.string()),
              std::string::npos);

    EXPECT_EQ(RunCable("remove", env_).status, 0);
    if (userFile) {
      EXPECT_EQ(ReadText(startup), users);
    } else {
      EXPECT_FALSE(fs::exists(startup)) << "the file it wrote goes";
    }
  }
}

// The start-up lines that --persist writes make the cable on a server that
// reads them, as at the next login.
TEST(CableAtLogin, PersistedLinesMakeTheCableOnAFreshServer) {
  char pattern[] = "/tmp/ql-cable-XXXXXX";
  ASSERT_NE(mkdtemp(pattern), nullptr);
  const fs::path home = pattern;
  std::string lines;
  {
    // A server that exists only so that create can tell which kind it is.
    PrivateServer first(StandardRig());
    ASSERT_TRUE(first.Running()) << first.Error();
    ASSERT_EQ(RunCable("create --persist", "XDG_CONFIG_HOME='" + home.string() + "'").status, 0);
    const auto text = ReadText(home / "pulse" / "default.pa");
    ASSERT_TRUE(text.has_value());
    // Everything but the include, which would load the machine's own devices.
    std::istringstream in(*text);
    for (std::string line; std::getline(in, line);) {
      if (!line.starts_with(".include")) lines += line + "\n";
    }
  }
  PrivateServer next(lines);
  ASSERT_TRUE(next.Running()) << next.Error();
  EXPECT_EQ(CountLines(next.Pactl("list sinks"), "\tDescription: Quietlark Cable"), 1);
  EXPECT_EQ(CountLines(next.Pactl("list sources"), "\tDescription: Quietlark Microphone"), 1);
  EXPECT_EQ(RunCable("status", "XDG_CONFIG_HOME='" + home.string() + "'").status, 0)
      << "it knows the cable made at start-up as its own";
  std::error_code ignored;
  fs::remove_all(home, ignored);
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
