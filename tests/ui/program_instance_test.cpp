// The program itself under the private display with a notification area:
// one instance per session, a second launch that brings the first one's
// window back, a start after a killed instance, and the end through the
// icon's "Exit", and a launch with a saved selection on a private sound
// server. Each test runs the program with a runtime and configuration folder
// of its own, and no sound server unless it starts one.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "tests/ui/xvfb_display.h"

#ifdef QUIETLARK_PROGRAM

namespace uitest {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A second virtual X display of the same user beside the test program's
// own: another graphical session, as a second seat or a remote desktop is.
class SecondDisplay {
 public:
  SecondDisplay() {
    int fds[2];
    if (pipe(fds) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      prctl(PR_SET_PDEATHSIG, SIGTERM);
      close(fds[0]);
      const int devnull = open("/dev/null", O_RDWR);
      dup2(devnull, 1);
      dup2(devnull, 2);
      const std::string fd = std::to_string(fds[1]);
      execlp("Xvfb", "Xvfb", "-displayfd", fd.c_str(), "-screen", "0", "800x600x24", "-nolisten",
             "tcp", nullptr);
      _exit(127);
    }
    close(fds[1]);
    std::string number;
    pollfd p{fds[0], POLLIN, 0};
    char c = 0;
    while (poll(&p, 1, 10000) > 0 && read(fds[0], &c, 1) == 1 && c != '\n') number += c;
    close(fds[0]);
    if (!number.empty()) name_ = ":" + number;
  }
  ~SecondDisplay() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
  }
  SecondDisplay(const SecondDisplay&) = delete;
  SecondDisplay& operator=(const SecondDisplay&) = delete;
  // Empty when it did not start.
  const std::string& Name() const { return name_; }

 private:
  pid_t pid_ = -1;
  std::string name_;
};

// Asks the X server through a helper program: not more often than the loop
// needs.
int IconsInTray() {
  uitest::Pump(std::chrono::milliseconds(50));
  int x = 0;
  int y = 0;
  int icons = -1;
  return TrayArea(&x, &y, &icons) ? icons : -1;
}

class ProgramInstance : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(StartTrayHost());
    char pattern[] = "/tmp/ql-program-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    home_ = pattern;
    fs::create_directory(home_ / "runtime");
    fs::permissions(home_ / "runtime", fs::perms::owner_all);
    fs::create_directory(home_ / "config");
  }
  void TearDown() override {
    for (const pid_t pid : started_) {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
    }
    PumpUntil([] { return IconsInTray() == 0; });
    std::error_code ignored;
    fs::remove_all(home_, ignored);
  }

  // Starts the program on the test's display, or on `display` when given.
  pid_t Launch(const std::string& display = std::string()) {
    const pid_t pid = fork();
    if (pid == 0) {
      if (!display.empty()) setenv("DISPLAY", display.c_str(), 1);
      unsetenv("WAYLAND_DISPLAY");
      setenv("XDG_RUNTIME_DIR", (home_ / "runtime").c_str(), 1);
      setenv("XDG_CONFIG_HOME", (home_ / "config").c_str(), 1);
      const fs::path server =
          rigDir_.empty() ? home_ / "no-server" : rigDir_ / "runtime" / "native";
      setenv("PULSE_SERVER", ("unix:" + server.string()).c_str(), 1);
      if (!rigDir_.empty()) {
        setenv("PULSE_CLIENTCONFIG", (rigDir_ / "config" / "client.conf").c_str(), 1);
      }
      setenv("PULSE_AUTOSPAWN", "0", 1);
      for (const auto& [name, value] : environment_) {
        if (value) {
          setenv(name.c_str(), value->c_str(), 1);
        } else {
          unsetenv(name.c_str());
        }
      }
      execl(QUIETLARK_PROGRAM, QUIETLARK_PROGRAM, nullptr);
      _exit(127);
    }
    started_.push_back(pid);
    return pid;
  }
  // The exit status once the process has ended within `timeout`; -1 when it
  // still runs, -2 when it did not end normally.
  int WaitForExit(pid_t pid, std::chrono::milliseconds timeout) {
    int status = 0;
    pid_t ended = 0;
    PumpUntil([&] { return (ended = waitpid(pid, &status, WNOHANG)) == pid; }, timeout);
    if (ended != pid) return -1;
    std::erase(started_, pid);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -2;
  }
  // The program's control windows that are on screen (on the test's display,
  // or on `display`).
  static std::string ShownWindows(pid_t pid, const std::string& display = std::string()) {
    const std::string on = display.empty() ? std::string() : "DISPLAY=" + Quote(display) + " ";
    return Output(on + "xdotool search --all --onlyvisible --pid " + std::to_string(pid) +
                  " --name '^Quietlark Control$' 2>/dev/null");
  }
  static bool Shown(pid_t pid, const std::string& display = std::string()) {
    return !ShownWindows(pid, display).empty();
  }
  static std::string Quote(const std::string& text) {
    std::string quoted = "'";
    for (const char c : text) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return quoted + "'";
  }
  static std::string Output(const std::string& command) {
    std::string out;
    FILE* pipe = popen(command.c_str(), "r");
    if (pipe == nullptr) return out;
    char buffer[128];
    while (fgets(buffer, sizeof buffer, pipe) != nullptr) out += buffer;
    pclose(pipe);
    return out;
  }
  // Sends keys to the program's shown window until `done` holds.
  bool PressUntil(pid_t pid, const std::string& keys, const std::function<bool()>& done) {
    for (int attempt = 0; attempt < 20; ++attempt) {
      const std::string windows = ShownWindows(pid);
      if (!windows.empty()) {
        uitest::Run("xdotool windowfocus " + windows.substr(0, windows.find('\n')) + " key " +
                    keys + " 2>/dev/null");
      }
      if (PumpUntil(done, 300ms)) return true;
    }
    return false;
  }
  // Starts the program and sends its window to the notification area.
  pid_t LaunchIntoTray() {
    const pid_t pid = Launch();
    EXPECT_TRUE(PumpUntil([&] { return Shown(pid); }));
    EXPECT_TRUE(PressUntil(pid, "alt+F4", [&] { return !Shown(pid) && IconsInTray() == 1; }));
    return pid;
  }
  // The files in the program's runtime folders (the session's folders
  // themselves left out).
  std::vector<std::string> RuntimeFiles() const {
    std::vector<std::string> names;
    for (const auto& entry : fs::recursive_directory_iterator(home_ / "runtime" / "quietlark")) {
      if (!entry.is_directory()) names.push_back(entry.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
  }

  fs::path home_;
  // Set (or, without a value, removed) in the program's environment after
  // the fixture's own.
  std::vector<std::pair<std::string, std::optional<std::string>>> environment_;
  // A private sound server's folder, for the tests that play sound.
  fs::path rigDir_;
  std::vector<pid_t> started_;
};

// With a saved selection whose devices all exist on a private sound server,
// the program starts processing by itself, goes to the notification area,
// and the cable carries the microphone.
class ProgramOnSoundServer : public ProgramInstance {
 protected:
  void SetUp() override {
    const char* rig = std::getenv("QUIETLARK_AUDIO_RIG");
    if (rig == nullptr) GTEST_SKIP() << "no sound server rig here";
    rig_ = rig;
    ProgramInstance::SetUp();
    rigDir_ = home_ / "rig";
    ASSERT_EQ(uitest::Run(Rig("start --dir '" + rigDir_.string() + "' --no-room") + " >/dev/null"),
              0);
  }
  // The rig's pid file lives in the test's folder, which the base removes:
  // the server is stopped first, or it would outlive the test unnoticed.
  void TearDown() override {
    if (!rigDir_.empty()) uitest::Run(Rig("stop") + " >/dev/null 2>&1");
    ProgramInstance::TearDown();
  }
  std::string Rig(const std::string& args) const {
    return "QUIETLARK_RIG_DIR='" + rigDir_.string() + "' '" + rig_ + "' " + args;
  }
  std::string rig_;
};

TEST_F(ProgramOnSoundServer, SavedSelectionStartsInTheTrayAndTheCableCarriesTheMicrophone) {
  fs::create_directories(home_ / "config" / "Quietlark");
  {
    std::ofstream file(home_ / "config" / "Quietlark" / "default_selection.txt", std::ios::binary);
    file << "Microphone\r\nSpeakers\r\nVirtual Cable\r\n";
  }
  const pid_t pid = Launch();
  EXPECT_TRUE(PumpUntil([&] { return !Shown(pid) && IconsInTray() == 1; }, 10s))
      << "the program went to the notification area";

  // The worker waits a few seconds before it opens its streams; the speech
  // goes on long enough to be heard after that.
  const fs::path recording = home_ / "cable.wav";
  const std::string script =
      "set -e; eval \"$(" + Rig("env") + ")\"; cd '" + home_.string() +
      "';"
      " espeak-ng -w speech.wav 'one two three four five six seven eight nine ten';"
      " parecord -d cable.monitor --file-format=wav cable.wav & rec=$!;"
      " for i in 1 2 3 4 5 6; do paplay -d \"$QUIETLARK_RIG_NEAR_SINK\" speech.wav; done;"
      " kill $rec; wait $rec || true";
  ASSERT_EQ(uitest::Run("bash -c " + Quote(script) + " 2>/dev/null"), 0);
  EXPECT_FALSE(Shown(pid)) << "it stays in the notification area";

  // The loudest second of the cable is speech, not silence.
  const std::string peak = Output("sox '" + recording.string() +
                                  "' -n stat 2>&1 | "
                                  "awk '/Maximum amplitude/ {print $3}'");
  ASSERT_FALSE(peak.empty()) << "no recording of the cable";
  EXPECT_GT(std::stod(peak), 0.05) << "the cable carried the microphone";
}

// SIGTERM at logout and SIGINT from a terminal end the program the way
// "Exit" does while the worker streams: a normal end with status 0, the icon
// and the socket gone, the instance lock free for the next launch.
class ProgramEndsOnSignal : public ProgramOnSoundServer, public testing::WithParamInterface<int> {
 protected:
  // The worker's streams on the sound server: once there, the worker is past
  // its start delay and streaming.
  int WorkerStreams() const {
    const std::string out =
        Output("bash -c " +
               Quote("eval \"$(" + Rig("env") + ")\"; pactl list short source-outputs | wc -l") +
               " 2>/dev/null");
    return out.empty() ? -1 : std::stoi(out);
  }
};

TEST_P(ProgramEndsOnSignal, AsExitDoes) {
  fs::create_directories(home_ / "config" / "Quietlark");
  {
    std::ofstream file(home_ / "config" / "Quietlark" / "default_selection.txt", std::ios::binary);
    file << "Microphone\r\nSpeakers\r\nVirtual Cable\r\n";
  }
  // The rig's own readers.
  const int rigStreams = WorkerStreams();
  ASSERT_GE(rigStreams, 0);
  const pid_t pid = Launch();
  ASSERT_TRUE(PumpUntil([&] { return !Shown(pid) && IconsInTray() == 1; }, 10s));
  ASSERT_TRUE(PumpUntil([&] { return WorkerStreams() >= rigStreams + 2; }, 20s))
      << "the worker streams";

  kill(pid, GetParam());
  EXPECT_EQ(WaitForExit(pid, 10s), 0) << "a normal end, not death by the signal";
  EXPECT_TRUE(PumpUntil([] { return IconsInTray() == 0; })) << "the icon was removed";
  EXPECT_EQ(RuntimeFiles(), (std::vector<std::string>{"mutex-Vendrel_Tidewell_Instance.lock"}))
      << "the socket was removed and only the unlocked lock file stays";
  EXPECT_EQ(WorkerStreams(), rigStreams);

  // The next launch is the first instance again: it starts processing and
  // goes to the notification area rather than ending as a second one.
  const pid_t next = Launch();
  EXPECT_TRUE(PumpUntil([&] { return IconsInTray() == 1; }, 10s));
  EXPECT_EQ(WaitForExit(next, 10ms), -1) << "it keeps running";
}

INSTANTIATE_TEST_SUITE_P(Signals, ProgramEndsOnSignal, testing::Values(SIGTERM, SIGINT),
                         [](const testing::TestParamInfo<int>& param) {
                           return std::string(param.param == SIGTERM ? "Sigterm" : "Sigint");
                         });

// Ctrl-C while the program waits for an answer to its message box: the box
// closes as if dismissed and the program still ends normally.
TEST_F(ProgramInstance, SigintWhileAMessageBoxWaitsEndsTheProgram) {
  const pid_t pid = Launch();
  ASSERT_TRUE(PumpUntil([&] { return Shown(pid); }));
  // No sound server, so no devices: Enable (the default button) asks for them.
  const auto boxShown = [&] {
    return !Output("xdotool search --all --onlyvisible --pid " + std::to_string(pid) +
                   " --name '^Error$' 2>/dev/null")
                .empty();
  };
  ASSERT_TRUE(PressUntil(pid, "Return", boxShown));

  kill(pid, SIGINT);
  EXPECT_EQ(WaitForExit(pid, 10s), 0);
  EXPECT_EQ(RuntimeFiles(), (std::vector<std::string>{"mutex-Vendrel_Tidewell_Instance.lock"}));
}

// The same while the icon's menu is open.
TEST_F(ProgramInstance, SigtermWhileTheIconMenuIsOpenEndsTheProgram) {
  const pid_t pid = LaunchIntoTray();
  int x = 0;
  int y = 0;
  int icons = 0;
  ASSERT_TRUE(TrayArea(&x, &y, &icons));
  uitest::ClickAt(x, y, "click 3");
  Pump(500ms);  // the menu opens, as in the test of "Exit"

  kill(pid, SIGTERM);
  EXPECT_EQ(WaitForExit(pid, 10s), 0);
  EXPECT_TRUE(PumpUntil([] { return IconsInTray() == 0; }));
}

TEST_F(ProgramInstance, SecondLaunchShowsTheHiddenFirstWindowAndEndsAtOnce) {
  const pid_t first = LaunchIntoTray();
  ASSERT_FALSE(Shown(first));
  const auto filesBefore = RuntimeFiles();

  const auto start = std::chrono::steady_clock::now();
  const pid_t second = Launch();
  EXPECT_EQ(WaitForExit(second, 10s), 0);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s) << "the second instance ends at once";
  EXPECT_TRUE(PumpUntil([&] { return Shown(first); }));
  EXPECT_EQ(IconsInTray(), 1) << "the first one's icon stays";
  EXPECT_EQ(RuntimeFiles(), filesBefore) << "the second instance left nothing of its own";

  // From there a double-click removes the icon and leaves the window shown.
  int x = 0;
  int y = 0;
  int icons = 0;
  ASSERT_TRUE(TrayArea(&x, &y, &icons));
  uitest::ClickAt(x, y, "click --repeat 2 --delay 80 1");
  EXPECT_TRUE(PumpUntil([&] { return IconsInTray() == 0; }));
  EXPECT_TRUE(Shown(first));
}

TEST_F(ProgramInstance, SecondLaunchWhileTheFirstIsShownEndsAtOnce) {
  const pid_t first = Launch();
  ASSERT_TRUE(PumpUntil([&] { return Shown(first); }));
  const pid_t second = Launch();
  EXPECT_EQ(WaitForExit(second, 10s), 0);
  EXPECT_TRUE(Shown(first));
  EXPECT_EQ(IconsInTray(), 0);
}

// Each graphical session of the user runs an instance of its own: a launch
// on a second display starts there rather than bringing the first display's
// window forward, and a second launch on either display still goes to that
// display's instance and ends.
TEST_F(ProgramInstance, EachDisplayRunsItsOwnInstance) {
  const SecondDisplay other;
  ASSERT_FALSE(other.Name().empty()) << "the second Xvfb did not start";
  const pid_t first = LaunchIntoTray();
  ASSERT_FALSE(Shown(first));

  const pid_t second = Launch(other.Name());
  EXPECT_TRUE(PumpUntil([&] { return Shown(second, other.Name()); }))
      << "the other display's launch shows its own window";
  EXPECT_EQ(WaitForExit(second, 10ms), -1) << "and keeps running";
  EXPECT_FALSE(Shown(first)) << "the first display's window stays in the notification area";

  const pid_t again = Launch(other.Name());
  EXPECT_EQ(WaitForExit(again, 10s), 0);
  EXPECT_EQ(WaitForExit(second, 10ms), -1);
  EXPECT_FALSE(Shown(first));

  const pid_t onFirst = Launch();
  EXPECT_EQ(WaitForExit(onFirst, 10s), 0);
  EXPECT_TRUE(PumpUntil([&] { return Shown(first); })) << "the first display's window came back";
  EXPECT_TRUE(Shown(second, other.Name()));
}

// Without a runtime folder of the session, a folder that another user made
// first at the fallback's name in the temporary folder: the program neither
// uses it nor runs beside an instance it could not see, and says so.
TEST_F(ProgramInstance, AFallbackFolderOfAnotherUserEndsTheStartWithAMessage) {
  const std::string login = "/run/user/" + std::to_string(geteuid());
  struct stat info {};
  if (lstat(login.c_str(), &info) == 0) GTEST_SKIP() << login << " exists and comes first";
  const fs::path shared = home_ / "tmp";
  fs::create_directory(shared);
  ASSERT_EQ(chmod(shared.c_str(), 01777), 0);
  const fs::path fallback = shared / ("quietlark-runtime-" + std::to_string(geteuid()));
  ASSERT_EQ(mkdir(fallback.c_str(), 0700), 0);
  ASSERT_EQ(chmod(fallback.c_str(), 0777), 0);
  constexpr uid_t kNobody = 65534;
  if (geteuid() == 0) {
    ASSERT_EQ(chown(fallback.c_str(), kNobody, kNobody), 0);
  }
  environment_ = {{"XDG_RUNTIME_DIR", std::nullopt}, {"TMPDIR", shared.string()}};

  const pid_t pid = Launch();
  const auto errorShown = [&] {
    return !Output("xdotool search --all --onlyvisible --pid " + std::to_string(pid) +
                   " --name '^Error$' 2>/dev/null")
                .empty();
  };
  EXPECT_TRUE(PumpUntil(errorShown)) << "the program says why it does not start";
  EXPECT_FALSE(Shown(pid)) << "no control window";
  EXPECT_TRUE(fs::is_empty(fallback)) << "nothing of its own in the other user's folder";
  const std::string box = Output("xdotool search --all --onlyvisible --pid " + std::to_string(pid) +
                                 " --name '^Error$' 2>/dev/null");
  if (!box.empty()) {
    uitest::Run("xdotool windowfocus " + box.substr(0, box.find('\n')) + " key Return 2>/dev/null");
  }
  EXPECT_NE(WaitForExit(pid, 10s), -1) << "it ends once the message is answered";
  EXPECT_FALSE(Shown(pid));
}

TEST_F(ProgramInstance, LaunchAfterAKilledInstanceStartsNormally) {
  const pid_t first = Launch();
  ASSERT_TRUE(PumpUntil([&] { return Shown(first); }));
  const std::string staleSocket = "windows-" + std::to_string(first) + ".sock";
  kill(first, SIGKILL);
  EXPECT_EQ(WaitForExit(first, 10s), -2);
  // What the killed instance left behind.
  const auto left = RuntimeFiles();
  ASSERT_NE(std::find(left.begin(), left.end(), staleSocket), left.end());

  const pid_t next = Launch();
  ASSERT_TRUE(PumpUntil([&] { return Shown(next); }));
  const auto now = RuntimeFiles();
  EXPECT_EQ(std::find(now.begin(), now.end(), staleSocket), now.end())
      << "the stale socket was removed";

  // Escape ends it.
  EXPECT_TRUE(PressUntil(next, "Escape", [&] { return WaitForExit(next, 10ms) == 0; }));
}

TEST_F(ProgramInstance, ExitInTheIconMenuEndsTheProgram) {
  const pid_t pid = LaunchIntoTray();
  int x = 0;
  int y = 0;
  int icons = 0;
  ASSERT_TRUE(TrayArea(&x, &y, &icons));
  uitest::ClickAt(x, y, "click 3");
  Pump(500ms);
  uitest::Run("xdotool key --delay 50 Down Down Return");
  EXPECT_EQ(WaitForExit(pid, 10s), 0);
  EXPECT_TRUE(PumpUntil([] { return IconsInTray() == 0; }));
  EXPECT_EQ(RuntimeFiles(), (std::vector<std::string>{"mutex-Vendrel_Tidewell_Instance.lock"}))
      << "a program that ends removes its socket";
}

}  // namespace
}  // namespace uitest

#endif  // QUIETLARK_PROGRAM
