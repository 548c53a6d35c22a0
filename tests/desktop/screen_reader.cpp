#include "tests/desktop/screen_reader.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

namespace desktoptest {
namespace {

using namespace std::chrono_literals;

constexpr char kLauncher[] = "/usr/libexec/at-spi-bus-launcher";
// Debian's own interpreter, which has the distribution's pyatspi.
constexpr char kPython[] = "/usr/bin/python3";
constexpr auto kListenFor = 6s;

fs::path Reader() {
  return fs::path(QUIETLARK_SOURCE_DIR) / "tests" / "desktop" / "read_accessible.py";
}

// One line of the reader's listing: role, name, text, labelled by.
std::string Object(const std::string& role, const std::string& name, const std::string& text,
                   const std::string& labelledBy = "") {
  return "\"" + role + "\"\t\"" + name + "\"\t\"" + text + "\"\t\"" + labelledBy + "\"\t";
}

// A change the reader heard: a text inserted into a label, read as it is
// now.
std::string Heard(const std::string& text) {
  return "event\t\"object:text-changed:insert\"\t\"status bar\"\t\"" + text + "\"\t\"" + text +
         "\"";
}

bool Has(const std::string& out, const std::string& line) {
  return out.find(line) != std::string::npos;
}

// The lines of `out` that mention `what`, as evidence.
std::string LinesWith(const std::string& out, const std::string& what) {
  std::istringstream lines(out);
  std::string found;
  for (std::string line; std::getline(lines, line);) {
    if (line.find(what) != std::string::npos) found += (found.empty() ? "" : " | ") + line;
  }
  return found.empty() ? "no line with " + what : found;
}

CommandResult Read(DesktopSession& session, pid_t pid, const std::vector<std::string>& actions,
                   const std::string& logName) {
  std::vector<std::string> argv = {kPython, Reader().string(), std::to_string(pid)};
  argv.insert(argv.end(), actions.begin(), actions.end());
  return RunCommand(argv, session.env(), 30s, session.artifacts() / logName);
}

}  // namespace

AccessibilityBus::AccessibilityBus(DesktopSession& session) {
  Environment& env = session.env();
  // The toolkit joins the accessibility bus only when asked to.
  env.Unset("NO_AT_BRIDGE");
  env.Set("GNOME_ACCESSIBILITY", "1");
  launcher_ = session.Start({kLauncher, "--launch-immediately"}, "at-spi-bus-launcher.log");
  if (launcher_ == nullptr ||
      !WaitUntil([&] { return session.bus().HasOwner("org.a11y.Bus"); }, 10s)) {
    error_ = "the accessibility bus did not start";
  }
}

AccessibilityBus::~AccessibilityBus() {
  if (launcher_ != nullptr) launcher_->Stop();
}

bool ScreenReaderToolsInstalled(std::string* missing) {
  if (!Installed({kLauncher, kPython, "orca"}, missing)) return false;
  const CommandResult probe = RunCommand({kPython, "-c", "import pyatspi"}, Environment(), 10s);
  if (probe.status != 0) *missing = "python3-pyatspi";
  return probe.status == 0;
}

void RunScreenReaderStory(DesktopSession& session, pid_t pid, StoryLog& log) {
  // r1. Each list is named by its label, the status lines are text.
  {
    CommandResult read;
    const std::string stopped = Object("status bar", "Status: Stopped", "Status: Stopped");
    WaitUntil(
        [&] {
          read = Read(session, pid, {}, "reader-r1.log");
          return Has(read.out, stopped) && Has(read.out, "Mic: Inactive");
        },
        20s, 500ms);
    const std::vector<std::string> expected = {
        Object("label", "Microphone (Input):", "Microphone (Input):"),
        Object("combo box", "Microphone (Input):", "", "Microphone (Input):"),
        Object("combo box", "Speaker (Loopback Source):", "", "Speaker (Loopback Source):"),
        Object("combo box", "Output (VB Cable):", "", "Output (VB Cable):"),
        Object("status bar", "Mic: Inactive", "Mic: Inactive"),
        Object("status bar", "Spk: Inactive", "Spk: Inactive"),
        Object("label", "Close window to send to tray.", "Close window to send to tray."),
        stopped,
        Object("push button", "Restart", ""),
        Object("push button", "Enable", "")};
    std::string missing;
    for (const std::string& line : expected) {
      if (!Has(read.out, line)) missing += (missing.empty() ? "" : "; ") + line;
    }
    log.Step("r1", "a screen reader reads each list's name and each status line's text",
             missing.empty(),
             "missing: " + missing + "; read: " + LinesWith(read.out, "combo box") + " | " +
                 LinesWith(read.out, "\"label\"") + " | " + LinesWith(read.out, "\"status bar\""));
  }
  // r2. Devices chosen from the reader, Enable pressed: the status line's
  // change is heard, and the device lines' too.
  {
    const CommandResult read =
        Read(session, pid,
             {"choose:0,0,2", "press:Enable",
              "listen:" + std::to_string(std::chrono::seconds(kListenFor).count())},
             "reader-r2.log");
    const bool running = Has(read.out, Heard("Status: Running"));
    const bool lines =
        Has(read.out, "\"status bar\"\t\"Mic: ") && Has(read.out, "\"status bar\"\t\"Spk: ");
    log.Step("r2", "after Enable the reader hears \"Status: Running\" and the device lines",
             running && lines, LinesWith(read.out, "event\t"));
  }
  // r3. Disable: "Status: Stopped" is heard.
  {
    const CommandResult read = Read(
        session, pid,
        {"press:Disable", "listen:" + std::to_string(std::chrono::seconds(kListenFor).count())},
        "reader-r3.log");
    log.Step("r3", "after Disable the reader hears \"Status: Stopped\"",
             Has(read.out, Heard("Status: Stopped")) && Has(read.out, Heard("Mic: Inactive")),
             LinesWith(read.out, "event\t"));
  }
}

namespace {

// What the screen reader has said so far, one utterance a line.
std::string Spoken(const fs::path& debugLog) {
  std::ifstream in(debugLog);
  std::string said;
  constexpr std::string_view kSpeech = "SPEECH OUTPUT: '";
  for (std::string line; std::getline(in, line);) {
    const std::size_t at = line.find(kSpeech);
    if (at == std::string::npos) continue;
    const std::size_t from = at + kSpeech.size();
    const std::size_t to = line.find('\'', from);
    said += line.substr(from, to == std::string::npos ? std::string::npos : to - from) + "\n";
  }
  return said;
}

// What it said after `before` (an earlier Spoken()), as one line of evidence.
std::string Since(const std::string& now, const std::string& before) {
  std::string said = now.substr(std::min(before.size(), now.size()));
  for (char& c : said) {
    if (c == '\n') c = '|';
  }
  return said.empty() ? "nothing" : said;
}

// Orca takes the place of any other Orca of the same user (and the tests
// all run as one), so the stories that run it take turns: the turn is a
// lock on a file of the machine, held until the story's Orca is gone.
class OrcaTurn {
 public:
  OrcaTurn() : fd_(::open("/tmp/quietlark-desktop-orca.lock", O_RDWR | O_CREAT | O_CLOEXEC, 0600)) {
    if (fd_ >= 0) ::flock(fd_, LOCK_EX);
  }
  ~OrcaTurn() {
    if (fd_ >= 0) ::close(fd_);
  }
  OrcaTurn(const OrcaTurn&) = delete;
  OrcaTurn& operator=(const OrcaTurn&) = delete;

 private:
  int fd_;
};

}  // namespace

void RunOrcaStory(DesktopSession& session, StoryLog& log,
                  const std::function<bool(const std::vector<std::string>&)>& xdotool) {
  const OrcaTurn turn;  // outlives the Orca started below
  const fs::path debugLog = session.artifacts() / "orca-debug.log";
  const fs::path runner = fs::path(QUIETLARK_SOURCE_DIR) / "tests" / "desktop" / "run_orca.py";
  const auto orca =
      session.Start({kPython, runner.string(), debugLog.string(), "--replace", "-e", "speech", "-d",
                     "braille", "-d", "main-window", "-d", "splash-window"},
                    "orca.log");
  const bool started =
      orca != nullptr &&
      WaitUntil([&] { return Has(Spoken(debugLog), "Screen reader on."); }, 30s, 250ms);
  if (!started) {
    log.Step("o1", "the screen reader starts", false, "no \"Screen reader on.\" in its log");
    return;
  }
  // The reader needs a moment between keys to follow the focus.
  const auto keys = [&](const std::vector<std::string>& names) {
    std::vector<std::string> argv = {"key", "--delay", "400"};
    argv.insert(argv.end(), names.begin(), names.end());
    return xdotool(argv);
  };
  // Its status bar command: the Orca key (Insert) with keypad Enter, twice.
  const auto askStatus = [&] {
    return xdotool({"key", "--delay", "150", "Insert+KP_Enter", "Insert+KP_Enter"});
  };
  const auto waitToSay = [&](const std::string& before, const std::string& what) {
    return WaitUntil([&] { return Has(Spoken(debugLog).substr(before.size()), what); }, 10s, 200ms);
  };

  xdotool({"search", "--name", "Quietlark Control", "windowactivate", "--sync"});
  // o1. Tab goes through the lists; each is read by its name.
  {
    const std::string before = Spoken(debugLog);
    keys({"Tab", "Tab", "Tab", "Tab", "Tab"});
    const bool speaker = waitToSay(before, "Speaker (Loopback Source): combo box");
    const bool output = waitToSay(before, "Output (VB Cable): combo box");
    const bool microphone = waitToSay(before, "Microphone (Input): combo box");
    log.Step("o1", "the screen reader reads each list by its name as Tab reaches it",
             speaker && output && microphone, "said: " + Since(Spoken(debugLog), before));
  }
  // o2. Enter in a list presses the default button; the status is heard.
  {
    const std::string before = Spoken(debugLog);
    keys({"Return"});
    std::this_thread::sleep_for(1s);
    askStatus();
    const bool running = waitToSay(before, "Status: Running statusbar");
    const bool button = waitToSay(before, "Default button is Disable");
    log.Step("o2", "Enter presses Enable; the screen reader says \"Status: Running\"",
             running && button, "said: " + Since(Spoken(debugLog), before));
  }
  // o3. Enter again presses Disable.
  {
    const std::string before = Spoken(debugLog);
    keys({"Return"});
    std::this_thread::sleep_for(1s);
    askStatus();
    const bool stopped = waitToSay(before, "Status: Stopped statusbar");
    log.Step("o3", "Enter presses Disable; the screen reader says \"Status: Stopped\"", stopped,
             "said: " + Since(Spoken(debugLog), before));
  }
  orca->Stop();
}

}  // namespace desktoptest
