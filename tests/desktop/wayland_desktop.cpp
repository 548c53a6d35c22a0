#include "tests/desktop/wayland_desktop.h"

#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <iostream>
#include <optional>
#include <thread>

namespace desktoptest {
namespace {

using namespace std::chrono_literals;

constexpr char kTitle[] = "Quietlark Control";
// A channel must move this much for a pixel to count as changed: the
// compositors draw the same scene to the same bytes, so this only keeps
// rounding in scaled icons from counting.
constexpr int kPixelTolerance = 24;
// A notification icon is a few dozen pixels at most; anything larger that
// changed in the strip is not one icon.
constexpr int kMinIconSidePixels = 6;
constexpr int kMaxIconSidePixels = 64;
// The control window is far larger than this; a notification banner is lower.
constexpr int kMinWindowSidePixels = 200;

// How long each user-visible change may take.
constexpr auto kIconTimeout = 15s;
constexpr auto kWindowTimeout = 5s;
constexpr auto kMenuTimeout = 5s;
constexpr auto kExitTimeout = 10s;
constexpr auto kSecondLaunchBound = 5s;
// The worker waits before it opens its streams; the rest is the server's.
constexpr auto kStreamsTimeout = 20s;
// What a program with no tray host does needs a moment to show.
constexpr auto kSettleTime = 3s;

bool Differs(const Picture& a, const Picture& b, int x, int y) {
  const std::size_t at = (static_cast<std::size_t>(y) * static_cast<std::size_t>(a.width) +
                          static_cast<std::size_t>(x)) *
                         3;
  for (std::size_t c = 0; c < 3; ++c) {
    if (std::abs(int{a.rgb[at + c]} - int{b.rgb[at + c]}) > kPixelTolerance) return true;
  }
  return false;
}

ScreenRect Clip(const Picture& a, const Picture& b, const ScreenRect& area) {
  if (!a.ok() || a.width != b.width || a.height != b.height) return {};
  ScreenRect r;
  r.x = std::max(area.x, 0);
  r.y = std::max(area.y, 0);
  r.width = std::min(area.x + area.width, a.width) - r.x;
  r.height = std::min(area.y + area.height, a.height) - r.y;
  return r;
}

bool SameRect(const ScreenRect& a, const ScreenRect& b) {
  return a.x == b.x && a.y == b.y && a.width == b.width && a.height == b.height;
}

bool PlausibleIcon(const ScreenRect& box) {
  return box.width >= kMinIconSidePixels && box.height >= kMinIconSidePixels &&
         box.width <= kMaxIconSidePixels && box.height <= kMaxIconSidePixels;
}

}  // namespace

constexpr char kLaunchReport[] = "host-launch.txt";
constexpr char kLaunchLog[] = "host-launch.log";

std::string HostLaunch::Describe() const {
  if (!launched) return "nothing launched: " + detail;
  return "launched with " + token + " token; the launched process " +
         (status ? "ended with " + std::to_string(*status) + " after " +
                       std::to_string(ran.count()) + " ms"
                 : std::string("did not end"));
}

void WriteLauncherEntry(DesktopSession& session, const std::string& id) {
  const fs::path script = session.home().root() / "launch-quietlark.sh";
  const fs::path report = session.artifacts() / kLaunchReport;
  {
    // Only the kind of token is reported: the token itself is the launch's
    // own business.
    std::ofstream out(script);
    out << "#!/bin/sh\n"
        << "token=none\n"
        << "[ -n \"$DESKTOP_STARTUP_ID\" ] && token=startup-notification\n"
        << "[ -n \"$XDG_ACTIVATION_TOKEN\" ] && token=xdg-activation\n"
        << "started=$(date +%s%N)\n"
        << "'" << ProgramPath().string() << "' >>'" << (session.artifacts() / kLaunchLog).string()
        << "' 2>&1\n"
        << "status=$?\n"
        << "ran=$(( ($(date +%s%N) - started) / 1000000 ))\n"
        << "echo \"$status $ran $token\" >'" << report.string() << ".part'\n"
        << "mv '" << report.string() << ".part' '" << report.string() << "'\n";
  }
  fs::permissions(script, fs::perms::owner_all);
  const fs::path applications = fs::path(session.env().Get("XDG_DATA_HOME")) / "applications";
  fs::create_directories(applications);
  std::ofstream(applications / id) << "[Desktop Entry]\n"
                                   << "Type=Application\n"
                                   << "Name=Quietlark\n"
                                   << "Exec=" << script.string() << "\n"
                                   << "Terminal=false\n"
                                   << "StartupNotify=true\n";
}

void ForgetHostLaunch(DesktopSession& session) {
  std::error_code ignored;
  fs::remove(session.artifacts() / kLaunchReport, ignored);
}

void ReadHostLaunch(DesktopSession& session, std::chrono::milliseconds timeout,
                    HostLaunch* launch) {
  const fs::path report = session.artifacts() / kLaunchReport;
  if (!WaitUntil([&] { return fs::exists(report); }, timeout)) return;
  std::ifstream in(report);
  int status = -1;
  long long ran = 0;
  std::string token;
  if (in >> status >> ran >> token) {
    launch->status = status;
    launch->ran = std::chrono::milliseconds(ran);
    launch->token = token;
  }
}

std::string ScreenRect::Describe() const {
  if (empty()) return "nothing";
  return std::to_string(width) + "x" + std::to_string(height) + " at (" + std::to_string(x) + "," +
         std::to_string(y) + ")";
}

std::string WaylandWindow::Describe() const {
  if (!mapped) return "window not mapped";
  return std::string("window mapped") + (minimised ? ", minimised" : "") +
         (focused ? ", focused" : ", not focused");
}

Picture Picture::Load(const fs::path& png) {
  Picture picture;
  GdkPixbuf* pixbuf = gdk_pixbuf_new_from_file(png.c_str(), nullptr);
  if (pixbuf == nullptr) return picture;
  const int channels = gdk_pixbuf_get_n_channels(pixbuf);
  const int stride = gdk_pixbuf_get_rowstride(pixbuf);
  const guchar* pixels = gdk_pixbuf_get_pixels(pixbuf);
  picture.width = gdk_pixbuf_get_width(pixbuf);
  picture.height = gdk_pixbuf_get_height(pixbuf);
  picture.rgb.reserve(static_cast<std::size_t>(picture.width) *
                      static_cast<std::size_t>(picture.height) * 3);
  for (int y = 0; y < picture.height; ++y) {
    const guchar* row = pixels + static_cast<std::ptrdiff_t>(y) * stride;
    for (int x = 0; x < picture.width; ++x) {
      picture.rgb.insert(picture.rgb.end(), row + x * channels, row + x * channels + 3);
    }
  }
  g_object_unref(pixbuf);
  return picture;
}

ScreenRect ChangedBox(const Picture& before, const Picture& after, const ScreenRect& area) {
  const ScreenRect r = Clip(before, after, area);
  int left = r.x + r.width, top = r.y + r.height, right = -1, bottom = -1;
  for (int y = r.y; y < r.y + r.height; ++y) {
    for (int x = r.x; x < r.x + r.width; ++x) {
      if (!Differs(before, after, x, y)) continue;
      left = std::min(left, x);
      right = std::max(right, x);
      top = std::min(top, y);
      bottom = std::max(bottom, y);
    }
  }
  if (right < 0) return {};
  return {left, top, right - left + 1, bottom - top + 1};
}

ScreenRect LargestChange(const Picture& before, const Picture& after, const ScreenRect& area) {
  const ScreenRect r = Clip(before, after, area);
  if (r.empty()) return {};
  const auto index = [&](int x, int y) {
    return static_cast<std::size_t>(y - r.y) * static_cast<std::size_t>(r.width) +
           static_cast<std::size_t>(x - r.x);
  };
  std::vector<char> seen(static_cast<std::size_t>(r.width) * static_cast<std::size_t>(r.height), 0);
  ScreenRect best;
  long bestCount = 0;
  std::vector<std::pair<int, int>> stack;
  for (int y0 = r.y; y0 < r.y + r.height; ++y0) {
    for (int x0 = r.x; x0 < r.x + r.width; ++x0) {
      if (seen[index(x0, y0)] || !Differs(before, after, x0, y0)) continue;
      long count = 0;
      int left = x0, top = y0, right = x0, bottom = y0;
      seen[index(x0, y0)] = 1;
      stack.assign(1, {x0, y0});
      while (!stack.empty()) {
        const auto [x, y] = stack.back();
        stack.pop_back();
        ++count;
        left = std::min(left, x), right = std::max(right, x);
        top = std::min(top, y), bottom = std::max(bottom, y);
        // Neighbours across a narrow gap count too: text on a menu is one
        // region with the menu's background even where it leaves a gap.
        for (int dy = -2; dy <= 2; ++dy) {
          for (int dx = -2; dx <= 2; ++dx) {
            const int nx = x + dx, ny = y + dy;
            if (nx < r.x || ny < r.y || nx >= r.x + r.width || ny >= r.y + r.height) continue;
            if (seen[index(nx, ny)] || !Differs(before, after, nx, ny)) continue;
            seen[index(nx, ny)] = 1;
            stack.emplace_back(nx, ny);
          }
        }
      }
      if (count > bestCount) {
        bestCount = count;
        best = {left, top, right - left + 1, bottom - top + 1};
      }
    }
  }
  return best;
}

ScreenRect FindPaintedAppIcon(const Picture& screen) {
  // The icon as the build drew it, with its alpha.
  const fs::path png = fs::path(QUIETLARK_BINARY_DIR) / "data/icons/32x32/quietlark.png";
  GdkPixbuf* icon = gdk_pixbuf_new_from_file(png.c_str(), nullptr);
  if (icon == nullptr || !screen.ok()) {
    if (icon != nullptr) g_object_unref(icon);
    ADD_FAILURE() << "cannot read " << png << " or the screenshot";
    return {};
  }
  // Its opaque pixels of two kinds: the rim's grey and the waves' blue. The
  // control window's background and the panel inside the rim are one colour,
  // and the Enable button's face is the waves' blue: only both kinds in
  // their places are the icon.
  constexpr int kBackground[3] = {15, 23, 42};
  constexpr int kTolerance = 8;
  constexpr int kMinShare = 10;  // one in this many of each kind, the rest may be covered
  struct Spot {
    int x, y, r, g, b;
  };
  std::vector<Spot> rim;
  std::vector<Spot> waves;
  const int side = gdk_pixbuf_get_width(icon);
  const int channels = gdk_pixbuf_get_n_channels(icon);
  const int stride = gdk_pixbuf_get_rowstride(icon);
  const guchar* pixels = gdk_pixbuf_get_pixels(icon);
  for (int y = 0; y < gdk_pixbuf_get_height(icon); ++y) {
    for (int x = 0; x < side; ++x) {
      const guchar* p = pixels + y * stride + x * channels;
      if (channels < 4 || p[3] != 255) continue;
      const Spot spot{x, y, p[0], p[1], p[2]};
      const int distance = std::abs(spot.r - kBackground[0]) + std::abs(spot.g - kBackground[1]) +
                           std::abs(spot.b - kBackground[2]);
      if (distance < 60) continue;
      (spot.b - spot.r > 60 ? waves : rim).push_back(spot);
    }
  }
  g_object_unref(icon);
  const auto matches = [&](const std::vector<Spot>& spots, int left, int top) {
    int count = 0;
    for (const Spot& s : spots) {
      const std::size_t at =
          (static_cast<std::size_t>(top + s.y) * static_cast<std::size_t>(screen.width) +
           static_cast<std::size_t>(left + s.x)) *
          3;
      if (std::abs(screen.rgb[at] - s.r) <= kTolerance &&
          std::abs(screen.rgb[at + 1] - s.g) <= kTolerance &&
          std::abs(screen.rgb[at + 2] - s.b) <= kTolerance) {
        ++count;
      }
    }
    return count;
  };
  if (rim.empty() || waves.empty()) return {};
  for (int top = 0; top + side <= screen.height; ++top) {
    for (int left = 0; left + side <= screen.width; ++left) {
      if (matches(rim, left, top) * kMinShare < static_cast<int>(rim.size())) continue;
      if (matches(waves, left, top) * kMinShare < static_cast<int>(waves.size())) continue;
      return {left, top, side, side};
    }
  }
  return {};
}

namespace {

// The story's state and the user's actions on one desktop. The test's
// thread; every step blocks for its bounded waits.
class Story {
 public:
  explicit Story(WaylandDesktop& desktop) : desktop_(desktop), log_(desktop.Host()) {}

  // The whole story, then its table.
  void Run() {
    const auto started = Clock::now();
    Steps();
    if (program_ != nullptr) program_->Stop();
    log_.Summary(Clock::now() - started);
    std::cout << "[desktop] " << desktop_.Host()
              << " | evidence: " << desktop_.Session().artifacts().string() << std::endl;
  }

 private:
  void Steps();

  // A screenshot kept as evidence under `name`; an empty picture when the
  // compositor gives none.
  Picture Shot(const std::string& name) {
    const fs::path png =
        desktop_.Session().artifacts() / (std::to_string(++shots_) + "-" + name + ".png");
    if (!desktop_.Screenshot(png)) return {};
    return Picture::Load(png);
  }
  // A screenshot for a poll, overwritten each time.
  Picture Look() {
    const fs::path png = desktop_.Session().artifacts() / "latest.png";
    if (!desktop_.Screenshot(png)) return {};
    return Picture::Load(png);
  }
  // Where the program's icon shows, once it shows within `timeout`; empty
  // otherwise. The pointer is parked first, so that no highlight counts.
  // The place counts once two looks in a row agree on it: a tray lays out a
  // new item before its picture arrives, and a click at the centre of that
  // first, narrower box lands beside the icon.
  ScreenRect WaitForIcon(std::chrono::milliseconds timeout, const std::string& evidence) {
    desktop_.ParkPointer();
    ScreenRect icon, previous;
    WaitUntil(
        [&] {
          previous = icon;
          icon = ChangedBox(reference_, Look(), desktop_.TrayStrip());
          return PlausibleIcon(icon) && SameRect(icon, previous);
        },
        timeout, 250ms);
    Shot(evidence);
    return PlausibleIcon(icon) ? icon : ScreenRect{};
  }
  bool WaitForNoIcon(std::chrono::milliseconds timeout) {
    desktop_.ParkPointer();
    return WaitUntil([&] { return ChangedBox(reference_, Look(), desktop_.TrayStrip()).empty(); },
                     timeout, 250ms);
  }
  WaylandWindow Window() { return desktop_.WindowOf(program_->pid(), kTitle); }
  bool WaitForWindow(const std::function<bool(const WaylandWindow&)>& wanted,
                     std::chrono::milliseconds timeout, WaylandWindow* last) {
    return WaitUntil(
        [&] {
          *last = Window();
          return wanted(*last);
        },
        timeout);
  }
  static bool ShownAndFocused(const WaylandWindow& w) { return w.Shown() && w.focused; }
  bool Processing(std::string* detail) {
    const auto streams = desktop_.Session().rig().StreamsOf(program_->pid());
    if (!streams) {
      *detail = "the sound server did not answer";
      return false;
    }
    *detail = std::to_string(streams->recording) + " recording and " +
              std::to_string(streams->playing) + " playing streams";
    // The microphone and the loudspeaker's loopback; the output.
    return streams->recording >= 2 && streams->playing >= 1;
  }
  bool WaitForProcessing(std::chrono::milliseconds timeout, std::string* detail) {
    return WaitUntil([&] { return Processing(detail); }, timeout, 250ms);
  }
  bool StartProgram(std::unique_ptr<ChildProcess>* process, const std::string& logName) {
    *process = desktop_.Session().LaunchProgram(logName);
    return *process != nullptr;
  }
  // The icon's menu, opened with the right button; empty when none opened.
  ScreenRect OpenMenu(const ScreenRect& icon, const std::string& evidence) {
    desktop_.ParkPointer();
    const Picture before = Look();
    desktop_.Click(icon.CenterX(), icon.CenterY(), 3);
    // Around the icon, below and beside it, where hosts put a menu.
    const ScreenRect around{icon.CenterX() - 300, 0, 600, before.height / 2};
    ScreenRect menu;
    WaitUntil(
        [&] {
          menu = LargestChange(before, Look(), around);
          return menu.width > 2 * icon.width && menu.height > 2 * icon.height;
        },
        kMenuTimeout, 250ms);
    Shot(evidence);
    return menu;
  }
  // The window back in the notification area: closed, with the icon shown.
  ScreenRect CloseToTray(std::string* detail) {
    // A close key acts on the focused window: a window that came back
    // without the focus gets a click first, in its middle, where only its
    // status lines are.
    if (const WaylandWindow w = Window(); w.Shown() && !w.focused) {
      desktop_.ParkPointer();
      const Picture now = Look();
      const ScreenRect below{0, desktop_.TrayStrip().height, now.width, now.height};
      const ScreenRect window = LargestChange(reference_, now, below);
      if (!window.empty()) desktop_.Click(window.CenterX(), window.CenterY(), 1);
    }
    desktop_.CloseWindow(program_->pid());
    WaylandWindow w;
    const bool gone =
        WaitForWindow([](const WaylandWindow& s) { return !s.mapped; }, kWindowTimeout, &w);
    const ScreenRect icon = WaitForIcon(kIconTimeout, "closed");
    *detail = w.Describe() + ", icon " + icon.Describe();
    return gone ? icon : ScreenRect{};
  }
  // The window in the notification area whatever state an earlier step left
  // it in: a minimised one is first taken back through the host.
  ScreenRect ToTray(std::string* detail) {
    WaylandWindow w = Window();
    if (w.mapped && w.minimised) {
      desktop_.RecoverWindow();
      WaitForWindow([](const WaylandWindow& s) { return s.Shown(); }, kWindowTimeout, &w);
    }
    if (w.mapped) return CloseToTray(detail);
    const ScreenRect icon = WaitForIcon(kIconTimeout, "in-tray");
    *detail = w.Describe() + ", icon " + icon.Describe();
    return icon;
  }
  // The window shown and focused, as the compositor says, and drawn on the
  // screen, as a person sees it (the compositor lists a window before its
  // first frame is on the screen, and could list one that never gets there).
  bool WaitForRestored(const std::string& evidence, std::string* detail) {
    WaylandWindow w;
    const bool shown = WaitForWindow(ShownAndFocused, kWindowTimeout, &w);
    *detail = w.Describe();
    if (!shown) {
      Shot(evidence);
      return false;
    }
    desktop_.ParkPointer();
    const auto start = Clock::now();
    const ScreenRect below{0, desktop_.TrayStrip().height, reference_.width, reference_.height};
    ScreenRect drawn;
    const bool onScreen = WaitUntil(
        [&] {
          drawn = LargestChange(reference_, Look(), below);
          return drawn.width >= kMinWindowSidePixels && drawn.height >= kMinWindowSidePixels;
        },
        kWindowTimeout, 250ms);
    const auto took =
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
    Shot(evidence);
    *detail += onScreen ? ", drawn " + drawn.Describe() + " " + std::to_string(took) +
                              " ms after the compositor listed it"
                        : ", not drawn on the screen";
    return onScreen;
  }
  bool ClickRestores(const ScreenRect& icon, std::string* detail) {
    desktop_.ActivateIcon(icon.CenterX(), icon.CenterY());
    return WaitForRestored("restored", detail);
  }

  WaylandDesktop& desktop_;
  StoryLog log_;
  int shots_ = 0;
  Picture reference_;
  std::unique_ptr<ChildProcess> program_;
};

void Story::Steps() {
  std::string why;
  if (!desktop_.StartTrayHost(&why)) {
    log_.Step("-", "the notification area starts", false, why);
    return;
  }
  desktop_.ParkPointer();
  reference_ = Shot("without-icon");
  if (!reference_.ok()) {
    log_.Step("-", "the compositor gives screenshots", false, "no picture");
    return;
  }

  desktop_.Session().SaveSelection("Microphone", "Speakers", "Virtual Cable");

  // (a) A start with a saved selection: processing, an icon and no window.
  {
    if (!StartProgram(&program_, "program.log")) {
      log_.Step("a", "start with a saved selection", false, "the program did not start");
      return;
    }
    bool windowSeen = false;
    std::string streams;
    const bool processing = WaitUntil(
        [&] {
          windowSeen = windowSeen || Window().mapped;
          return Processing(&streams);
        },
        kStreamsTimeout, 250ms);
    const ScreenRect icon = WaitForIcon(kIconTimeout, "started");
    windowSeen = windowSeen || Window().mapped;
    std::string users;
    const bool asUser = desktop_.Session().RunsAsProgramUser(program_->pid(), &users);
    log_.Step("a", "start with a saved selection: processing, an icon, no window",
              processing && PlausibleIcon(icon) && !windowSeen && asUser,
              streams + "; icon " + icon.Describe() + "; window " +
                  (windowSeen ? "seen" : "never mapped") + "; " + users);
    if (!PlausibleIcon(icon)) return;

    // (b) A click on the icon restores the window and takes the icon away.
    std::string detail;
    const bool restored = ClickRestores(icon, &detail);
    const bool iconGone = WaitForNoIcon(kWindowTimeout);
    log_.Step("b", "a click on the icon restores (shown, focused, icon gone)", restored && iconGone,
              detail + (iconGone ? ", icon gone" : ", icon still there"));
  }

  // (c) Closing sends the window to the notification area; processing goes on.
  ScreenRect icon;
  {
    std::string detail, streams;
    icon = CloseToTray(&detail);
    const bool processing = program_->Running() && Processing(&streams);
    log_.Step("c", "close to the tray (icon back, processing running)",
              PlausibleIcon(icon) && processing, detail + "; " + streams);
    if (!PlausibleIcon(icon)) return;
  }

  // (d) Minimising sends it there too, where the host has a minimise.
  {
    std::string detail;
    if (!ClickRestores(icon, &detail)) {
      log_.Step("d", "minimise to the tray, a click restores", false,
                "the window did not come back before the minimise: " + detail);
      return;
    }
    std::string none;
    if (!desktop_.MinimiseWindow(&none)) {
      std::cout << "[desktop] " << desktop_.Host()
                << " | d | minimise to the tray, a click restores | N/A | " << none << std::endl;
      icon = CloseToTray(&detail);
    } else {
      WaylandWindow w;
      WaitForWindow([](const WaylandWindow& s) { return !s.Shown(); }, kWindowTimeout, &w);
      const ScreenRect minimisedIcon = WaitForIcon(kIconTimeout, "minimised");
      const std::string after = w.Describe() + ", icon " + minimisedIcon.Describe();
      bool back = false;
      if (PlausibleIcon(minimisedIcon)) {
        back = ClickRestores(minimisedIcon, &detail);
        detail = "; after the click: " + detail;
      } else if (w.minimised) {
        // The host minimised the window without telling the program (no
        // icon came): a person then launches the program again from the
        // host's launcher. The launcher's activation token goes with the
        // second process's request to the running one, and only with it
        // may the window take the focus from the compositor.
        const HostLaunch launch = desktop_.LaunchFromHost(kSecondLaunchBound);
        std::string window;
        back = launch.launched && launch.status == 0 && launch.ran <= kSecondLaunchBound &&
               WaitForRestored("host-launch-minimised", &window);
        log_.Step("d",
                  "minimised by the host, unknown to the program: a launch from the host's "
                  "launcher hands its token over, the window shows focused, the second process "
                  "ends within 5 s",
                  back,
                  "after the minimise: " + after + "; " + launch.Describe() + "; then " +
                      (window.empty() ? Window().Describe() : window));
      }
      if (PlausibleIcon(minimisedIcon) || !w.minimised) {
        log_.Step("d", "minimise to the tray, a click restores", !w.Shown() && back,
                  "after the minimise: " + after + detail);
      }
      if (!Window().Shown()) {
        // The rest of the story needs the window; a person would take it
        // from the host's own window list.
        desktop_.RecoverWindow();
      }
      icon = CloseToTray(&detail);
    }
    if (!PlausibleIcon(icon)) {
      log_.Step("d", "back to the tray for the next step", false, detail);
      return;
    }
  }

  // (e) The icon's menu: "Settings..." restores, "Exit" ends the program.
  {
    ScreenRect menu = OpenMenu(icon, "menu");
    bool restored = false;
    std::string detail = "menu " + menu.Describe();
    if (!menu.empty()) {
      desktop_.Click(menu.CenterX(), menu.y + menu.height / 4, 1);
      std::string window;
      restored = WaitForRestored("settings", &window);
      detail += "; " + window;
    }
    log_.Step("e1", "the menu's \"Settings...\" restores", restored, detail);

    icon = CloseToTray(&detail);
    menu = PlausibleIcon(icon) ? OpenMenu(icon, "menu-again") : ScreenRect{};
    detail = "menu " + menu.Describe();
    std::optional<int> status;
    bool iconGone = false;
    if (!menu.empty()) {
      desktop_.Click(menu.CenterX(), menu.y + menu.height * 3 / 4, 1);
      status = program_->WaitForExit(kExitTimeout);
      iconGone = WaitForNoIcon(kWindowTimeout);
      Shot("exited");
    }
    const auto streams = desktop_.Session().rig().StreamsOf(program_->pid());
    const bool streamsGone = streams && streams->Total() == 0;
    detail += "; exit status " + (status ? std::to_string(*status) : std::string("none yet")) +
              (iconGone ? ", icon gone" : ", icon still there") + ", " +
              (streams ? std::to_string(streams->Total()) : std::string("?")) + " streams left";
    log_.Step("e2", "the menu's \"Exit\" ends with status 0, icon and streams gone",
              status == 0 && iconGone && streamsGone, detail);
    if (!status) return;
  }

  // (f) A notification area that starts after the program, as at a login
  // where the autostart entry runs first: the icon comes and the window goes
  // to it.
  {
    desktop_.StopTrayHost();
    if (!StartProgram(&program_, "program-before-host.log")) {
      log_.Step("f", "a tray host started after the program", false, "no start");
      return;
    }
    std::string streams;
    WaitForProcessing(kStreamsTimeout, &streams);
    std::this_thread::sleep_for(kSettleTime);
    const WaylandWindow before = Window();
    const Picture beforeHost = Shot("before-host");
    // Whether the compositor minimised the window or left it on screen
    // (sway has no minimise), nothing shows the application icon in place
    // of its controls.
    const ScreenRect painted = FindPaintedAppIcon(beforeHost);
    log_.Step("f0",
              "without a notification area the window shows no application icon painted in it",
              beforeHost.ok() && painted.empty(),
              before.Describe() + "; " +
                  (beforeHost.ok() ? "icon painted: " + painted.Describe() : "no screenshot"));
    if (!desktop_.StartTrayHost(&why)) {
      log_.Step("f", "a tray host started after the program", false, why);
      return;
    }
    icon = WaitForIcon(kIconTimeout, "host-after");
    WaylandWindow w;
    const bool hidden =
        WaitForWindow([](const WaylandWindow& s) { return !s.Shown(); }, kWindowTimeout, &w);
    std::string after;
    const bool restored = PlausibleIcon(icon) && ClickRestores(icon, &after);
    log_.Step("f", "a tray host started after the program: the icon comes and restores the window",
              PlausibleIcon(icon) && hidden && restored,
              "before the host: " + before.Describe() + "; icon " + icon.Describe() + "; then " +
                  w.Describe() + "; after the click: " + after);
  }

  // (g) The notification area restarts while the program waits in it.
  {
    std::string detail;
    const bool iconBefore = PlausibleIcon(ToTray(&detail));
    desktop_.StopTrayHost();
    const bool started = desktop_.StartTrayHost(&why);
    icon = started ? WaitForIcon(kIconTimeout, "host-restarted") : ScreenRect{};
    bool restored = false;
    std::string after;
    if (PlausibleIcon(icon)) restored = ClickRestores(icon, &after);
    log_.Step("g", "the tray host restarted: the icon comes back, a click restores",
              iconBefore && PlausibleIcon(icon) && restored,
              std::string(started ? "" : "host: " + why + "; ") + "icon before " +
                  (iconBefore ? "shown" : "missing") + ", after " + icon.Describe() +
                  "; after the click: " + after);
  }

  // (h) A second launch while the window waits in the notification area.
  {
    std::string detail;
    ToTray(&detail);
    const bool hiddenBefore = !Window().mapped;
    std::unique_ptr<ChildProcess> second;
    const auto launched = Clock::now();
    std::optional<int> status;
    if (StartProgram(&second, "second-launch.log"))
      status = second->WaitForExit(kSecondLaunchBound);
    const auto took =
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - launched);
    std::string window;
    const bool shown = WaitForRestored("second-launch", &window);
    log_.Step("h", "a second launch while hidden: the window shows, the second ends with status 0",
              hiddenBefore && status == 0 && shown,
              std::string("window ") + (hiddenBefore ? "hidden" : "not hidden") +
                  " before; second process " +
                  (status ? "ended with " + std::to_string(*status) + " after " +
                                std::to_string(took.count()) + " ms"
                          : "still running after " + std::to_string(took.count()) + " ms") +
                  "; " + window);
  }
}

}  // namespace

void RunTrayStory(WaylandDesktop& desktop) {
  Story(desktop).Run();
}

}  // namespace desktoptest
