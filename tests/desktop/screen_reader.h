// What a screen reader user meets in the program's window, read from a
// separate client process through the accessibility bus the way a screen
// reader reads it (tests/desktop/read_accessible.py, on Debian's
// python3-pyatspi): the three lists told apart by their names, the status
// lines as text, and the status line's change heard after Enable and
// Disable. Written once and played on each desktop.
//
// Thread: the test's one thread. Everything here blocks for bounded waits.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "tests/desktop/desktop_session.h"

namespace desktoptest {

// The session's accessibility bus, started before the program so that the
// program's toolkit joins it; ended with everything it started.
class AccessibilityBus {
 public:
  explicit AccessibilityBus(DesktopSession& session);
  ~AccessibilityBus();
  AccessibilityBus(const AccessibilityBus&) = delete;
  AccessibilityBus& operator=(const AccessibilityBus&) = delete;
  // Empty when it runs; else why not.
  const std::string& error() const { return error_; }

 private:
  std::unique_ptr<ChildProcess> launcher_;
  std::string error_;
};

// The programs the story needs besides the desktop's own.
bool ScreenReaderToolsInstalled(std::string* missing);

// Plays the story on the program `pid`, whose window shows with nothing
// selected, one step of `log` each: (r1) the names and texts, (r2) three
// items chosen and Enable pressed, (r3) Disable pressed. Blocks for about
// half a minute.
void RunScreenReaderStory(DesktopSession& session, pid_t pid, StoryLog& log);

// The same window with the screen reader itself (Debian's orca, speaking
// into its debug log) and only the keyboard, on an X server, after
// RunScreenReaderStory has chosen the devices and left processing stopped:
// (o1) Tab reads each list by its name, (o2) Enter presses the default
// button and the screen reader's status bar command says "Status: Running",
// (o3) Enter again and it says "Status: Stopped". `xdotool` runs xdotool with
// those arguments in the session. Blocks for about half a minute.
void RunOrcaStory(DesktopSession& session, StoryLog& log,
                  const std::function<bool(const std::vector<std::string>&)>& xdotool);

}  // namespace desktoptest
