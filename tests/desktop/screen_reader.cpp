#include "tests/desktop/screen_reader.h"

#include <sstream>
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
  return "event\t\"object:text-changed:insert\"\t\"label\"\t\"" + text + "\"\t\"" + text + "\"";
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
  if (!Installed({kLauncher, kPython}, missing)) return false;
  const CommandResult probe = RunCommand({kPython, "-c", "import pyatspi"}, Environment(), 10s);
  if (probe.status != 0) *missing = "python3-pyatspi";
  return probe.status == 0;
}

void RunScreenReaderStory(DesktopSession& session, pid_t pid, StoryLog& log) {
  // r1. Each list is named by its label, the status lines are text.
  {
    CommandResult read;
    const std::string stopped = Object("label", "Status: Stopped", "Status: Stopped");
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
        Object("label", "Mic: Inactive", "Mic: Inactive"),
        Object("label", "Spk: Inactive", "Spk: Inactive"),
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
                 LinesWith(read.out, "\"label\""));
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
    const bool lines = Has(read.out, "\"label\"\t\"Mic: ") && Has(read.out, "\"label\"\t\"Spk: ");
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

}  // namespace desktoptest
