// The real program under real X11 window managers and notification areas,
// driven as a person drives it: clicks at the icon's place on the panel,
// keys to the focused window, a minimise as the taskbar sends it. What
// counts is what the X server says (WM_STATE, _NET_WM_STATE, the map state,
// the window manager's active window) and what the screen shows (the icon's
// colours in the notification area). Each host runs the whole story in one
// session, one line per step, so that a table of hosts and steps can be
// written from the output.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <iostream>
#include <regex>
#include <sstream>
#include <thread>

#include "tests/desktop/desktop_session.h"
#include "tests/desktop/screen_reader.h"

namespace desktoptest {
namespace {

using namespace std::chrono_literals;
using Rect = XServer::Rect;

constexpr char kTitle[] = "Quietlark Control";

// Bounds of the waits: how long a host may take to show what a user would
// see at once, how long the worker takes to open its streams after its start
// delay, and how long a second launch may take to end.
constexpr auto kReactBound = 5s;
constexpr auto kPanelStartBound = 15s;
constexpr auto kStreamsBound = 20s;
constexpr auto kSecondLaunchBound = 5s;
// A state must hold this long to count: a window the program sends straight
// back to the tray is mapped for a moment first.
constexpr auto kSettle = 700ms;

// One kind of desktop: its window manager, its notification area and how a
// user brings a window back from its icon. Read on the test thread only.
class Host {
 public:
  virtual ~Host() = default;
  virtual std::string Name() const = 0;
  // The test's name for it.
  virtual std::string Id() const = 0;
  virtual std::vector<std::string> Programs() const = 0;
  virtual SoundServer Server() const = 0;
  // What the saved selection names as the output on that server.
  virtual std::string OutputDevice() const = 0;
  // Files the host reads from the home, written before the bus starts
  // anything.
  virtual void PrepareHome(const fs::path& /*configHome*/) const {}
  virtual std::vector<std::string> WindowManager() const = 0;
  virtual std::vector<std::string> Panel() const = 0;
  // Whether the panel is ready to take icons.
  virtual bool PanelReady(DesktopSession& session) const = 0;
  // The panel's window class: its window is where the icons show.
  virtual std::string PanelClass() const = 0;
  // Whether the notification area runs a status notifier watcher, with
  // which the program's item registers (else it shows an XEmbed icon).
  virtual bool Watcher() const { return false; }
  // The mouse gesture that brings the window back from its icon.
  virtual std::string RestoreClick() const = 0;
  virtual std::string RestoreGesture() const = 0;
};

// xfwm4 with xfce4-panel holding only its notification area plugin, which
// hosts status notifier items (and XEmbed icons) and runs the watcher.
class XfceHost final : public Host {
 public:
  std::string Name() const override { return "xfwm4+xfce4-panel"; }
  std::string Id() const override { return "XfwmXfcePanelOnPulseAudio"; }
  std::vector<std::string> Programs() const override { return {"xfwm4", "xfce4-panel"}; }
  SoundServer Server() const override { return SoundServer::kPulse; }
  std::string OutputDevice() const override { return "Virtual Cable"; }
  void PrepareHome(const fs::path& configHome) const override {
    const fs::path folder = configHome / "xfce4" / "xfconf" / "xfce-perchannel-xml";
    fs::create_directories(folder);
    std::ofstream(folder / "xfce4-panel.xml") << R"(<?xml version="1.0" encoding="UTF-8"?>
<channel name="xfce4-panel" version="1.0">
  <property name="configver" type="int" value="2"/>
  <property name="panels" type="array">
    <value type="int" value="1"/>
    <property name="dark-mode" type="bool" value="true"/>
    <property name="panel-1" type="empty">
      <property name="position" type="string" value="p=8;x=0;y=0"/>
      <property name="length" type="uint" value="100"/>
      <property name="position-locked" type="bool" value="true"/>
      <property name="size" type="uint" value="32"/>
      <property name="plugin-ids" type="array">
        <value type="int" value="1"/>
      </property>
    </property>
  </property>
  <property name="plugins" type="empty">
    <property name="plugin-1" type="string" value="systray"/>
  </property>
</channel>
)";
  }
  std::vector<std::string> WindowManager() const override {
    return {"xfwm4", "--compositor=off", "--sm-client-disable"};
  }
  std::vector<std::string> Panel() const override {
    return {"xfce4-panel", "--disable-wm-check", "--sm-client-disable"};
  }
  bool PanelReady(DesktopSession& session) const override {
    return session.x().SelectionOwned("_NET_SYSTEM_TRAY_S0") &&
           session.bus().HasOwner("org.kde.StatusNotifierWatcher");
  }
  std::string PanelClass() const override { return "xfce4-panel"; }
  bool Watcher() const override { return true; }
  // The panel activates a status notifier item on a single click.
  std::string RestoreClick() const override { return "click 1"; }
  std::string RestoreGesture() const override { return "click"; }
};

// openbox with trayer: an XEmbed notification area and no watcher on the
// bus, so the program falls back to the X11 tray icon.
class OpenboxHost final : public Host {
 public:
  std::string Name() const override { return "openbox+trayer"; }
  std::string Id() const override { return "OpenboxTrayerOnPipeWire"; }
  std::vector<std::string> Programs() const override {
    return {"openbox", "trayer",   "xdotool",     "import",        "gdbus",
            "pactl",   "pipewire", "wireplumber", "pipewire-pulse"};
  }
  SoundServer Server() const override { return SoundServer::kPipeWire; }
  // On PipeWire the program offers its own microphone, and plays into it.
  std::string OutputDevice() const override { return "Quietlark Microphone"; }
  std::vector<std::string> WindowManager() const override { return {"openbox", "--sm-disable"}; }
  std::vector<std::string> Panel() const override {
    return {"trayer",  "--edge",   "bottom", "--align",       "right", "--widthtype",
            "request", "--height", "32",     "--SetDockType", "true",  "--SetPartialStrut",
            "true"};
  }
  bool PanelReady(DesktopSession& session) const override {
    return session.x().SelectionOwned("_NET_SYSTEM_TRAY_S0");
  }
  std::string PanelClass() const override { return "trayer"; }
  // An XEmbed icon brings the window back on a double click.
  std::string RestoreClick() const override { return "click --repeat 2 --delay 80 1"; }
  std::string RestoreGesture() const override { return "double click"; }
};

// The icon's colours: the light blue of its waves, which nothing else in a
// notification area has.
bool IconBlue(const std::uint8_t* p) {
  return p[2] >= 190 && p[2] >= p[0] + 90 && p[1] >= 110 && p[2] >= p[1] + 40;
}

struct IconSpot {
  int pixels = 0;  // of the icon's blue
  Rect box;        // around them, in screen pixels
  int CentreX() const { return box.x + box.width / 2; }
  int CentreY() const { return box.y + box.height / 2; }
};

IconSpot FindIcon(const XServer::Image& image) {
  IconSpot spot;
  int left = 1 << 30, top = 1 << 30, right = -1, bottom = -1;
  for (int y = 0; y < image.rect.height; ++y) {
    for (int x = 0; x < image.rect.width; ++x) {
      const std::size_t at =
          (static_cast<std::size_t>(y) * static_cast<std::size_t>(image.rect.width) +
           static_cast<std::size_t>(x)) *
          3;
      if (!IconBlue(&image.rgb[at])) continue;
      ++spot.pixels;
      left = std::min(left, x);
      right = std::max(right, x);
      top = std::min(top, y);
      bottom = std::max(bottom, y);
    }
  }
  if (spot.pixels > 0) {
    spot.box = {image.rect.x + left, image.rect.y + top, right - left + 1, bottom - top + 1};
  }
  return spot;
}

// The test's parameter, printed by its host's name.
struct HostParam {
  std::shared_ptr<Host> host;
  // The program runs as an ordinary user; the desktop stays root's.
  bool asUser = false;
  friend void PrintTo(const HostParam& param, std::ostream* out) {
    *out << param.host->Name() << (param.asUser ? " as an ordinary user" : "");
  }
};

// One host's session and the processes the story starts in it. Test thread
// only; its waits block the test for at most their bounds.
class X11Host : public testing::TestWithParam<HostParam> {
 protected:
  void SetUp() override {
    host_ = GetParam().host;
    std::vector<std::string> programs = {"Xvfb",    "dbus-daemon", "gdbus",
                                         "xdotool", "import",      "pactl"};
    for (const std::string& program : host_->Programs()) programs.push_back(program);
    std::string missing;
    if (!Installed(programs, &missing)) GTEST_SKIP() << "not installed: " << missing;
    const bool asUser = GetParam().asUser;
    if (asUser && geteuid() != 0) GTEST_SKIP() << "needs root to run as another user";
    started_ = Clock::now();
    const std::string name = host_->Name() + (asUser ? " as user" : "");
    SessionOptions options;
    options.name = FolderName(name);
    options.sound = host_->Server();
    options.programAsUser = asUser;
    session_ = std::make_unique<DesktopSession>(options);
    ASSERT_EQ(session_->error(), "");
    std::cout << "[desktop] " << name << " | screenshots and logs in "
              << session_->artifacts().string() << std::endl;
    // Before the panel asks the bus for the settings service that reads it.
    host_->PrepareHome(session_->home().config());
    log_ = std::make_unique<StoryLog>(name);
  }

  void TearDown() override {
    // Whatever the test started ends before the session does.
    for (auto* process : {&second_, &program_, &panel_, &windowManager_}) {
      if (*process != nullptr) (*process)->Stop();
      process->reset();
    }
    if (log_ != nullptr) log_->Summary(Clock::now() - started_);
    session_.reset();
  }

  static std::string FolderName(const std::string& name) {
    std::string folder;
    for (const char c : name) folder += std::isalnum(static_cast<unsigned char>(c)) ? c : '-';
    return folder;
  }

  XServer& X() { return session_->x(); }

  bool StartWindowManager() {
    windowManager_ = session_->Start(host_->WindowManager(), "window-manager.log");
    return windowManager_ != nullptr &&
           WaitUntil([&] { return X().SelectionOwned("WM_S0"); }, kPanelStartBound);
  }
  bool StartPanel() {
    panel_ = session_->Start(host_->Panel(), "panel-" + std::to_string(++panelStarts_) + ".log");
    return panel_ != nullptr &&
           WaitUntil([&] { return host_->PanelReady(*session_); }, kPanelStartBound, 200ms);
  }
  void StopPanel() {
    if (panel_ != nullptr) panel_->Stop();
    panel_.reset();
  }

  // The panel's own window: the largest of its class on screen.
  Rect PanelArea() {
    Rect best;
    for (const unsigned long w : X().WindowsOfClass(host_->PanelClass())) {
      const Rect r = X().Geometry(w);
      if (X().Viewable(w) && r.width * r.height > best.width * best.height) best = r;
    }
    return best;
  }
  IconSpot Icon() {
    const Rect area = PanelArea();
    return area.empty() ? IconSpot{} : FindIcon(X().Capture(area));
  }
  // Whether the icon is (or is not) on the panel, and stays so.
  bool WaitForIcon(bool shown, std::chrono::milliseconds bound = kReactBound) {
    const auto holds = [&] { return (Icon().pixels > 0) == shown; };
    return WaitUntil(holds, bound) && (std::this_thread::sleep_for(kSettle), holds());
  }
  std::string IconDetail() {
    const IconSpot spot = Icon();
    if (spot.pixels == 0) return "no icon on the panel";
    std::ostringstream out;
    out << "icon " << spot.box.width << "x" << spot.box.height << " at " << spot.box.x << ","
        << spot.box.y << " (" << spot.pixels << " px of its blue)";
    return out.str();
  }

  unsigned long Window() {
    if (program_ == nullptr) return 0;
    const auto windows = X().WindowsOf(program_->pid(), kTitle);
    return windows.empty() ? 0 : windows.front();
  }
  XServer::WindowState State() { return X().StateOf(Window()); }
  // Restored as the user expects: mapped, in the Normal state, not hidden,
  // focused, and still so a moment later. What the window went through on
  // the way (a mapping the program undoes at once, say) is kept in
  // `trail_` as evidence.
  bool WaitForShown(std::chrono::milliseconds bound = kReactBound) {
    // Events are read as they come; a burst faster than that still shows
    // every event, though each with the value the burst left.
    const auto holds = [&](std::chrono::milliseconds watch) {
      const auto end = Clock::now() + watch;
      do {
        X().WaitForEvent(10ms);
        for (std::string& event : X().TakeEvents()) {
          if (!trail_.empty() && trail_.back() == event) continue;
          trail_.push_back(std::move(event));
        }
      } while (Clock::now() < end);
      const auto s = State();
      return s.Shown() && s.focused;
    };
    return WaitUntil([&] { return holds(0ms); }, bound, 0ms) && holds(kSettle);
  }
  // Starts a new trail of what happens to the window; the gesture that
  // should restore it comes next.
  void StartTrail() {
    if (const unsigned long w = Window(); w != 0) X().Watch(w);
    X().TakeEvents();
    trail_.clear();
  }
  std::string Trail() const {
    std::string text = "events since the gesture:";
    if (trail_.empty()) return text + " none";
    for (const std::string& event : trail_) text += (text.back() == ':' ? " " : ", ") + event;
    return text;
  }
  bool WaitForWithdrawn(std::chrono::milliseconds bound = kReactBound) {
    const auto holds = [&] { return State().Withdrawn(); };
    return WaitUntil(holds, bound) && (std::this_thread::sleep_for(kSettle), holds());
  }

  // The worker records the microphone and the loudspeaker's loopback.
  bool Processing() {
    if (program_ == nullptr) return false;
    const auto streams = session_->rig().StreamsOf(program_->pid());
    return streams && streams->recording >= 2;
  }
  std::string StreamDetail() {
    if (program_ == nullptr) return "no program";
    const auto streams = session_->rig().StreamsOf(program_->pid());
    if (!streams) return "the sound server did not answer";
    return std::to_string(streams->recording) + " recording and " +
           std::to_string(streams->playing) + " playing streams";
  }

  // Moves the pointer there (from a pixel off, so that the move reports) and
  // runs xdotool's `clicks`.
  bool ClickAt(int x, int y, const std::string& clicks) {
    std::vector<std::string> argv = {
        "xdotool",   "mousemove", std::to_string(x + 1), std::to_string(y + 1),
        "mousemove", "--sync",    std::to_string(x),     std::to_string(y)};
    std::istringstream words(clicks);
    for (std::string word; words >> word;) argv.push_back(word);
    return RunCommand(argv, session_->env(), 10s).status == 0;
  }
  bool Xdotool(const std::vector<std::string>& args) {
    std::vector<std::string> argv = {"xdotool"};
    argv.insert(argv.end(), args.begin(), args.end());
    return RunCommand(argv, session_->env(), 10s).status == 0;
  }
  bool ClickIcon(const std::string& clicks) {
    const IconSpot spot = Icon();
    if (spot.pixels == 0) return false;
    return ClickAt(spot.CentreX(), spot.CentreY(), clicks);
  }
  bool RestoreByIcon() {
    StartTrail();
    return ClickIcon(host_->RestoreClick());
  }

  // The popup menu on screen, once it shows.
  Rect WaitForMenu() {
    Rect menu;
    WaitUntil(
        [&] {
          for (const unsigned long w : X().WindowsOfType("_NET_WM_WINDOW_TYPE_POPUP_MENU")) {
            const Rect r = X().Geometry(w);
            if (X().Viewable(w) && r.width > 20 && r.height > 20) {
              menu = r;
              return true;
            }
          }
          return false;
        },
        kReactBound, 50ms);
    return menu;
  }
  // Right click on the icon, then a click on the menu's first item
  // ("Settings...") or its last ("Exit"), with the separator between them.
  bool ChooseFromIconMenu(bool exit, std::string* detail) {
    if (!ClickIcon("click 3")) {
      *detail = "no icon to click";
      return false;
    }
    const Rect menu = WaitForMenu();
    if (menu.empty()) {
      *detail = "no menu showed";
      return false;
    }
    session_->Screenshot(std::string("menu-") + (exit ? "exit" : "settings"));
    const int y = exit ? menu.y + menu.height * 4 / 5 : menu.y + menu.height / 4;
    StartTrail();
    return ClickAt(menu.x + menu.width / 2, y, "click 1");
  }

  // The X server's view of the window, with the window manager's hint the
  // program left, as evidence for a failing step.
  std::string WindowDetail() {
    const unsigned long w = Window();
    std::ostringstream out;
    out << "window 0x" << std::hex << w << std::dec << ": " << State().Describe();
    return out.str();
  }

  // Sends the window to the notification area with the window manager's
  // close key, focusing it first as a click on its frame would.
  bool CloseWithKey() {
    const unsigned long w = Window();
    if (w == 0) return false;
    if (!State().focused) Xdotool({"windowactivate", "--sync", std::to_string(w)});
    return Xdotool({"key", "alt+F4"});
  }
  // Puts a window that an earlier step left on screen back in the tray, so
  // that the next step starts where the user's story has it.
  void HideIfShown() {
    if (State().mapState != "IsViewable") return;
    CloseWithKey();
    WaitForWithdrawn();
    WaitForIcon(true);
  }

  // Whether the watcher lists an item of the program's: the panel could
  // show the program's XEmbed icon as well, so only the watcher tells
  // which one it shows. `detail` says what the watcher lists.
  bool ItemRegistered(std::string* detail) {
    const CommandResult r = RunCommand(
        {"gdbus", "call", "--session", "--dest", "org.kde.StatusNotifierWatcher", "--object-path",
         "/StatusNotifierWatcher", "--method", "org.freedesktop.DBus.Properties.Get",
         "org.kde.StatusNotifierWatcher", "RegisteredStatusNotifierItems"},
        session_->env(), 5s);
    // Each item as its bus name, with or without its object path.
    static const std::regex kItem("'([^'/]+)[^']*'");
    int items = 0;
    bool ours = false;
    for (std::sregex_iterator it(r.out.begin(), r.out.end(), kItem), end; it != end; ++it) {
      ++items;
      ours = ours || session_->bus().OwnerPid((*it)[1]) == program_->pid();
    }
    *detail = "the watcher lists " + std::to_string(items) + " item(s)" +
              (ours ? ", one of them the program's" : ", none of them the program's");
    return ours;
  }

  // The user's story, step by step, one line per step. Blocks for the
  // whole story (about a minute).
  void RunUserStory();

  std::shared_ptr<Host> host_;
  std::unique_ptr<DesktopSession> session_;
  std::unique_ptr<StoryLog> log_;
  std::unique_ptr<ChildProcess> windowManager_;
  std::unique_ptr<ChildProcess> panel_;
  std::unique_ptr<ChildProcess> program_;
  std::unique_ptr<ChildProcess> second_;
  std::vector<std::string> trail_;
  int panelStarts_ = 0;
  Clock::time_point started_;
};

// The same story with the program run as an ordinary user, as it runs at a
// user's login: its own home and runtime folder, the desktop reached by
// the display's cookie, the bus's leave and the sound server's socket.
class X11HostAsUser : public X11Host {};

void X11Host::RunUserStory() {
  const Host& host = *host_;
  session_->SaveSelection("Microphone", "Speakers", host.OutputDevice());
  ASSERT_TRUE(StartWindowManager()) << "the window manager did not start";
  ASSERT_TRUE(StartPanel()) << "the panel did not start";
  if (session_->programUser() != nullptr) {
    // The program's user gets in by the cookie in their ~/.Xauthority, and
    // only by it: a client without the cookie is turned away.
    Environment stranger = session_->env();
    stranger.Set("XAUTHORITY", "/dev/null");
    const std::vector<std::string> probe = {"xdotool", "getmouselocation"};
    const bool refused = RunCommand(probe, stranger, 10s).status != 0;
    const bool admitted = RunCommand(probe, session_->env(), 10s).status == 0;
    log_->Step("0", "the display lets in only clients with its cookie", refused && admitted,
               std::string("without the cookie ") + (refused ? "refused" : "let in") +
                   ", with it " + (admitted ? "let in" : "refused"));
  }
  if (host.Server() == SoundServer::kPipeWire) {
    // No watcher: the program must fall back to the X11 tray.
    EXPECT_FALSE(session_->bus().HasOwner("org.kde.StatusNotifierWatcher"));
  }

  // a. A start with a saved selection: processing starts, an icon, no
  // window on screen.
  {
    program_ = session_->LaunchProgram("quietlark-1.log");
    ASSERT_NE(program_, nullptr);
    const bool icon = WaitForIcon(true, 10s);
    session_->Screenshot("a-start");
    session_->Screenshot("a-icon", PanelArea());
    const bool noWindow = State().mapState != "IsViewable";
    const bool processing = WaitUntil([&] { return Processing(); }, kStreamsBound, 250ms);
    // On PipeWire the program's own microphone is there while it runs.
    const bool ownMicrophone = host.Server() != SoundServer::kPipeWire ||
                               session_->rig().HasSource("quietlark_microphone");
    std::string users;
    const bool asUser = session_->RunsAsProgramUser(program_->pid(), &users);
    std::string items = "no watcher";
    const bool registered = !host.Watcher() || ItemRegistered(&items);
    log_->Step("a", "start with a saved selection: processing, an icon, no window",
               icon && noWindow && processing && ownMicrophone && asUser && registered,
               IconDetail() + "; " + WindowDetail() + "; " + StreamDetail() +
                   (ownMicrophone ? "" : "; no \"Quietlark Microphone\" source") + "; " + users +
                   "; " + items);
  }

  // b. The icon brings the window back, and goes.
  {
    RestoreByIcon();
    const bool shown = WaitForShown();
    session_->Screenshot("b-restored");
    const bool iconGone = WaitForIcon(false);
    log_->Step("b", "a " + host.RestoreGesture() + " on the icon restores the window",
               shown && iconGone, WindowDetail() + "; " + IconDetail() + "; " + Trail());
  }

  // c. The window manager's close sends it to the tray; processing goes on.
  {
    CloseWithKey();
    const bool withdrawn = WaitForWithdrawn();
    const bool icon = WaitForIcon(true);
    session_->Screenshot("c-closed");
    const bool processing = Processing();
    log_->Step("c", "close (alt+F4, the window manager's) hides to the tray, processing goes on",
               withdrawn && icon && processing,
               WindowDetail() + "; " + IconDetail() + "; " + StreamDetail());
  }

  // d. Restored, minimised as the taskbar does it (the window goes to the
  // tray), then restored from the icon once more.
  {
    RestoreByIcon();
    const bool first = WaitForShown();
    const unsigned long w = Window();
    Xdotool({"windowminimize", std::to_string(w)});
    const bool toTray = WaitForWithdrawn() && WaitForIcon(true);
    const std::string afterMinimise = WindowDetail();
    session_->Screenshot("d-minimised");
    RestoreByIcon();
    const bool again = WaitForShown();
    session_->Screenshot("d-restored");
    log_->Step("d",
               "minimise sends it to the tray and a " + host.RestoreGesture() +
                   " restores it (mapped, Normal, focused)",
               first && toTray && again,
               std::string("first restore ") + (first ? "ok" : "failed") +
                   "; after minimise: " + afterMinimise + "; after the " + host.RestoreGesture() +
                   ": " + WindowDetail() + "; " + IconDetail() + "; " + Trail());
  }

  // e. The icon's menu: "Settings..." restores; "Exit" ends the program.
  {
    HideIfShown();
    std::string detail;
    ChooseFromIconMenu(false, &detail);
    const bool shown = WaitForShown();
    session_->Screenshot("e-settings");
    log_->Step("e1", "the icon menu's \"Settings...\" restores the window", shown,
               detail + WindowDetail() + "; " + IconDetail() + "; " + Trail());

    HideIfShown();
    detail.clear();
    ChooseFromIconMenu(true, &detail);
    const auto status = program_->WaitForExit(10s);
    const bool iconGone = WaitForIcon(false);
    const auto streams = session_->rig().StreamsOf(program_->pid());
    const bool streamsGone = streams && streams->Total() == 0;
    log_->Step("e2", "the icon menu's \"Exit\" ends the program: status 0, icon and streams gone",
               status == 0 && iconGone && streamsGone,
               detail + "exit status " + (status ? std::to_string(*status) : "none (runs)") + "; " +
                   IconDetail() + "; " + (streams ? std::to_string(streams->Total()) : "?") +
                   " streams left");
    if (!status) program_->Stop();
  }

  // The saved selection stays the user's, in the user's own home, and the
  // program wrote none into the session's (root's) configuration.
  if (const ProgramUser* user = session_->programUser()) {
    const fs::path saved =
        session_->ProgramHome() / ".config" / "Quietlark" / "default_selection.txt";
    struct stat info {};
    const bool theirs = lstat(saved.c_str(), &info) == 0 && info.st_uid == user->uid;
    std::ifstream in(saved, std::ios::binary);
    std::string first;
    std::getline(in, first);
    const bool kept = first == "Microphone\r";
    const bool noneAtRoot = !fs::exists(session_->home().config() / "Quietlark");
    log_->Step("u", "the saved selection stays in the user's own home, the user's",
               theirs && kept && noneAtRoot,
               saved.string() + (theirs ? " is the user's" : " is missing or not the user's") +
                   ", its first line \"" + first + "\"" +
                   (noneAtRoot ? "" : "; a Quietlark folder in the session's configuration"));
  }

  // f. A panel started after the program, as at a login where the autostart
  // entry runs first.
  {
    StopPanel();
    program_ = session_->LaunchProgram("quietlark-2.log");
    ASSERT_NE(program_, nullptr);
    // The program settles without a notification area before the panel
    // comes: its window shown, or minimised for want of a tray.
    WaitUntil(
        [&] {
          const auto s = State();
          return s.mapState == "IsViewable" || s.wmState == "Iconic";
        },
        kReactBound);
    const std::string before = WindowDetail();
    session_->Screenshot("f-no-panel");
    const bool panel = StartPanel();
    const bool icon = WaitForIcon(true, 10s);
    const bool hidden = WaitForWithdrawn();
    session_->Screenshot("f-panel-started");
    RestoreByIcon();
    const bool shown = WaitForShown();
    session_->Screenshot("f-restored");
    log_->Step("f", "a panel started after the program: the icon comes and restores the window",
               panel && icon && hidden && shown,
               "before the panel: " + before + "; icon " + (icon ? "came" : "did not come") +
                   (hidden ? ", window hidden" : ", window not hidden") + "; after the " +
                   host.RestoreGesture() + ": " + WindowDetail() + "; " + Trail());
  }

  // g. The panel restarts while the program waits in the tray.
  {
    HideIfShown();
    const bool iconBefore = WaitForIcon(true);
    StopPanel();
    const bool panel = StartPanel();
    const bool icon = WaitForIcon(true, 10s);
    session_->Screenshot("g-panel-restarted");
    RestoreByIcon();
    const bool shown = WaitForShown();
    log_->Step("g", "a panel restarted while the program runs: the icon comes back and works",
               iconBefore && panel && icon && shown,
               std::string("icon before ") + (iconBefore ? "shown" : "missing") + ", after " +
                   (icon ? "shown" : "missing") + "; after the " + host.RestoreGesture() + ": " +
                   WindowDetail() + "; " + Trail());
  }

  // h. A second launch while the window is in the tray shows it and ends.
  {
    HideIfShown();
    const bool hiddenBefore = State().Withdrawn();
    StartTrail();
    const auto start = Clock::now();
    second_ = session_->LaunchProgram("quietlark-second.log");
    ASSERT_NE(second_, nullptr);
    const auto status = second_->WaitForExit(kSecondLaunchBound);
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
    const bool shown = WaitForShown();
    session_->Screenshot("h-second-launch");
    log_->Step("h", "a second launch while hidden shows the window and ends with status 0",
               hiddenBefore && status == 0 && shown,
               std::string("window ") + (hiddenBefore ? "hidden" : "not hidden") +
                   " before; second process " +
                   (status ? "ended with " + std::to_string(*status) + " after " +
                                 std::to_string(took.count()) + " ms"
                           : "still running after " + std::to_string(took.count()) + " ms") +
                   "; " + WindowDetail() + "; " + Trail());
    second_->Stop();
  }
}

TEST_P(X11Host, UserStory) {
  RunUserStory();
}

TEST_P(X11HostAsUser, UserStory) {
  RunUserStory();
}

// A screen reader user's story: the window read through the accessibility
// bus from another process, devices chosen and Enable and Disable pressed
// from there, each status change heard.
TEST_P(X11Host, ScreenReaderStory) {
  std::string missing;
  if (!ScreenReaderToolsInstalled(&missing)) GTEST_SKIP() << "not installed: " << missing;
  ASSERT_TRUE(StartWindowManager()) << "the window manager did not start";
  ASSERT_TRUE(StartPanel()) << "the panel did not start";
  AccessibilityBus accessibility(*session_);
  ASSERT_EQ(accessibility.error(), "");
  // No saved selection: the window shows with nothing chosen.
  program_ = session_->LaunchProgram("quietlark-reader.log");
  ASSERT_NE(program_, nullptr);
  // Shown is enough: a reader does not need the window focused, and a
  // window manager may keep the focus where it was.
  ASSERT_TRUE(WaitUntil([&] { return State().Shown(); }, 10s)) << WindowDetail();
  RunScreenReaderStory(*session_, program_->pid(), *log_);
  session_->Screenshot("r-after-disable");
  RunOrcaStory(*session_, *log_,
               [&](const std::vector<std::string>& args) { return Xdotool(args); });
  session_->Screenshot("o-after-disable");
  program_->Stop();
  program_.reset();
}

INSTANTIATE_TEST_SUITE_P(Hosts, X11Host,
                         testing::Values(HostParam{std::make_shared<XfceHost>()},
                                         HostParam{std::make_shared<OpenboxHost>()}),
                         [](const testing::TestParamInfo<HostParam>& param) {
                           return param.param.host->Id();
                         });

INSTANTIATE_TEST_SUITE_P(Hosts, X11HostAsUser,
                         testing::Values(HostParam{std::make_shared<XfceHost>(), true}),
                         [](const testing::TestParamInfo<HostParam>& param) {
                           return param.param.host->Id();
                         });

}  // namespace
}  // namespace desktoptest
