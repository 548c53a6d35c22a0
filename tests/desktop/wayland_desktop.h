// What the Wayland desktops of the desktop tier have in common: a Wayland
// compositor has no window tree a client may read, so each host answers
// through its own channel (sway's IPC, GNOME Shell's bus interfaces) and the
// notification icon is found where a person finds it, on a screenshot. The
// user's story with the program's notification icon is written once here and
// played on each host.
//
// Threads: everything here belongs to the test's one thread. Every wait has a
// bound; calls that wait say so.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "tests/desktop/desktop_session.h"

namespace desktoptest {

struct ScreenRect {
  int x = 0, y = 0, width = 0, height = 0;
  bool empty() const { return width <= 0 || height <= 0; }
  int CenterX() const { return x + width / 2; }
  int CenterY() const { return y + height / 2; }
  std::string Describe() const;
};

// A screenshot, RGB row by row.
struct Picture {
  int width = 0;
  int height = 0;
  std::vector<std::uint8_t> rgb;
  bool ok() const { return width > 0 && height > 0; }
  // Empty when the file cannot be read as an image. Allocates.
  static Picture Load(const fs::path& png);
};

// The smallest rectangle holding every pixel of `area` that differs between
// the pictures of the same screen; empty when none does.
ScreenRect ChangedBox(const Picture& before, const Picture& after, const ScreenRect& area);
// The bounding box of the largest connected set of changed pixels in `area`
// (a menu that opened, without the highlight of the icon it belongs to).
ScreenRect LargestChange(const Picture& before, const Picture& after, const ScreenRect& area);

// Where the program's application icon (the 32 x 32 picture the build
// draws) is painted on `screen` over the control window's background, even
// with part of it covered; empty when it is nowhere. Allocates; about a
// second for a whole screen.
ScreenRect FindPaintedAppIcon(const Picture& screen);

// The program's window as a compositor reports it.
struct WaylandWindow {
  bool mapped = false;     // the compositor shows it as a window (minimised included)
  bool minimised = false;  // the compositor keeps it out of sight
  bool focused = false;    // it has the keyboard focus
  bool Shown() const { return mapped && !minimised; }
  std::string Describe() const;
};

// What came of a launch of the program through a host's own launcher.
struct HostLaunch {
  bool launched = false;            // the launcher took the request
  std::optional<int> status;        // the launched process's exit status, once it ended
  std::chrono::milliseconds ran{};  // how long that process ran
  std::string token;                // the activation token's kind it was given, or "none"
  std::string detail;               // why nothing was launched
  std::string Describe() const;
};

// A desktop entry for the program in the session's applications folder, as
// a package installs one, asking the launcher for startup notification. The
// program runs under a small script that leaves, in the artifacts folder,
// what became of it (ReadHostLaunch). The entry's id is not the program's
// own application id, so that a launcher never takes the running window for
// the entry's and activates it itself instead of starting the program.
// Writes files; never blocks.
void WriteLauncherEntry(DesktopSession& session, const std::string& id);
// The launched process's report, once it has ended within `timeout` (from
// now); `launch.status` stays empty otherwise. Blocks up to `timeout`.
void ReadHostLaunch(DesktopSession& session, std::chrono::milliseconds timeout, HostLaunch* launch);
// Removes an earlier launch's report. Never blocks.
void ForgetHostLaunch(DesktopSession& session);

// One Wayland desktop with a notification area, started headless in a
// throwaway home with its own session bus.
class WaylandDesktop {
 public:
  virtual ~WaylandDesktop() = default;
  // The host's name in the story's lines.
  virtual std::string Host() const = 0;
  // The session the desktop runs in; its environment is a client's of the
  // compositor, and its sound rig is the program's.
  virtual DesktopSession& Session() = 0;

  // The notification area's host: started (true once it serves the status
  // notifier watcher) or ended (its icons go with it). Block seconds.
  virtual bool StartTrayHost(std::string* why) = 0;
  virtual void StopTrayHost() = 0;
  // The strip of the screen where notification icons appear.
  virtual ScreenRect TrayStrip() const = 0;

  // The whole screen as PNG at `png`. Blocks while the compositor writes it.
  virtual bool Screenshot(const fs::path& png) = 0;
  // The top-level window of process `pid` with exactly this title.
  virtual WaylandWindow WindowOf(pid_t pid, const std::string& title) = 0;

  // A person's input. Buttons: 1 left, 3 right.
  virtual bool Click(int x, int y, int button) = 0;
  // The gesture with which a person asks this host's notification area for
  // an item's primary action (the item's Activate).
  virtual bool ActivateIcon(int x, int y) = 0;
  // Parks the pointer where it highlights nothing in the notification area.
  virtual void ParkPointer() = 0;
  // Closes the window as the host's users do (close key or command).
  virtual bool CloseWindow(pid_t pid) = 0;
  // Minimises the focused window as the host's users do; false, with `why`,
  // when the host has no minimise.
  virtual bool MinimiseWindow(std::string* why) = 0;
  // Brings a minimised window back through the host's own means (not the
  // program's): for a story that must go on after a failed step.
  virtual void RecoverWindow() = 0;
  // Launches the program once more as this host's users do, from the host's
  // own launcher (which hands the new process the host's activation token),
  // and waits up to `bound` for that process to end. Blocks.
  virtual HostLaunch LaunchFromHost(std::chrono::milliseconds /*bound*/) {
    HostLaunch launch;
    launch.detail = Host() + " has no launcher the test drives";
    return launch;
  }
};

// The user's story with the program's notification icon, step by step on
// `desktop`, one line per step. Blocks for the whole story (about a minute).
void RunTrayStory(WaylandDesktop& desktop);

}  // namespace desktoptest
