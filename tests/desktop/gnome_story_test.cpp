// The program on GNOME Shell, headless, with the AppIndicator extension as
// its notification area (the extension hosts status notifier items in the
// top bar and serves the watcher itself). The shell reports its windows and
// takes screenshots over its own bus interfaces, which it answers only for
// the desktop's portal and screenshot tool: the test owns those names on the
// session's private bus. Input comes through mutter's remote desktop
// interface, as from a remote person's pointer and keyboard.
//
// The shell needs a system bus (it asks the login manager there when the
// machine runs systemd, and ends when none answers): it gets a private one,
// on which nothing answers, so that it never reaches the machine's own.
#include <gio/gio.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <thread>

#include "tests/desktop/screen_reader.h"
#include "tests/desktop/wayland_desktop.h"

namespace desktoptest {
namespace {

using namespace std::chrono_literals;

constexpr int kScreenWidth = 1280;
constexpr int kScreenHeight = 800;
constexpr int kPanelHeight = 30;
constexpr auto kStartTimeout = 60s;
constexpr auto kCallTimeout = 10s;
constexpr char kSocket[] = "ql-gnome";
constexpr char kExtension[] = "ubuntu-appindicators@ubuntu.com";
constexpr char kExtensionFolder[] =
    "/usr/share/gnome-shell/extensions/ubuntu-appindicators@ubuntu.com";
constexpr char kWatcher[] = "org.kde.StatusNotifierWatcher";
constexpr char kRemoteDesktop[] = "org.gnome.Mutter.RemoteDesktop";
constexpr char kRemoteSession[] = "org.gnome.Mutter.RemoteDesktop.Session";
// Linux input event codes of the mouse buttons.
constexpr int kLeftButtonCode = 0x110;
constexpr int kRightButtonCode = 0x111;
// Keysyms.
constexpr unsigned kEscape = 0xff1b;
constexpr unsigned kAltLeft = 0xffe9;
constexpr unsigned kF4 = 0xffc1;
constexpr unsigned kSuperLeft = 0xffeb;
constexpr unsigned kLetterH = 0x68;
constexpr unsigned kReturn = 0xff0d;
// What a person types into the overview's search to find the program.
constexpr char kSearchText[] = "quietlark";
// The program's entry in the applications folder, as the shell's search
// finds it.
constexpr char kLauncherId[] = "quietlark-from-shell.desktop";

// The settings a person would have changed: no corner that opens the
// overview under a passing pointer, no animations to wait for.
constexpr char kSettings[] = R"([org/gnome/desktop/interface]
enable-hot-corners=false
enable-animations=false

[org/gnome/shell]
enabled-extensions=@as []
disable-user-extensions=false
welcome-dialog-last-shown-version='999'
)";

// GNOME Shell with the AppIndicator extension in a private session. The
// test's thread; starting, the tray host and every call on the bus block for
// bounded waits.
class GnomeDesktop : public WaylandDesktop {
 public:
  // Null, with `why`, when the shell does not come up.
  static std::unique_ptr<GnomeDesktop> Start(std::string* why);
  ~GnomeDesktop() override;

  std::string Host() const override { return "GNOME Shell+AppIndicator"; }
  DesktopSession& Session() override { return session_; }

  bool StartTrayHost(std::string* why) override;
  void StopTrayHost() override;
  ScreenRect TrayStrip() const override {
    return {kScreenWidth * 3 / 5, 0, kScreenWidth - kScreenWidth * 3 / 5, kPanelHeight};
  }
  bool Screenshot(const fs::path& png) override;
  WaylandWindow WindowOf(pid_t pid, const std::string& title) override;
  bool Click(int x, int y, int button) override;
  // A single click opens the item's menu here; the double click activates.
  bool ActivateIcon(int x, int y) override;
  void ParkPointer() override {
    pointerKnown_ = false;
    MoveTo(kScreenWidth / 2, kScreenHeight - 2);
  }
  bool CloseWindow(pid_t) override { return Keys({kAltLeft, kF4}); }
  bool MinimiseWindow(std::string*) override { return Keys({kSuperLeft, kLetterH}); }
  void RecoverWindow() override;
  // Super, the program's name typed into the overview's search, Return: the
  // shell starts the program from its desktop entry with a startup
  // notification id of its own.
  HostLaunch LaunchFromHost(std::chrono::milliseconds bound) override;

 private:
  GnomeDesktop() : session_({"gnome", false, SoundServer::kPulse}) {}
  // A call on the private bus; null when it fails, with the bus's error in
  // `error` when given. Blocks for the answer, within a bound.
  GVariant* Call(const char* destination, const char* path, const char* interface,
                 const char* method, GVariant* parameters, const char* replyType,
                 std::string* error = nullptr);
  bool Own(const char* name);
  bool OverviewActive();
  void MoveTo(int x, int y);
  bool Button(int code, bool pressed);
  bool Keys(const std::vector<unsigned>& keysyms);

  DesktopSession session_;
  std::unique_ptr<SessionBus> systemBus_;
  std::unique_ptr<ChildProcess> shell_;
  GDBusConnection* connection_ = nullptr;
  std::string remote_;
  // Where the pointer is, once a move into the corner has made it known.
  bool pointerKnown_ = false;
  int pointerX_ = 0, pointerY_ = 0;
};

GVariant* GnomeDesktop::Call(const char* destination, const char* path, const char* interface,
                             const char* method, GVariant* parameters, const char* replyType,
                             std::string* error) {
  GError* failure = nullptr;
  GVariant* reply = g_dbus_connection_call_sync(
      connection_, destination, path, interface, method, parameters,
      replyType != nullptr ? G_VARIANT_TYPE(replyType) : nullptr, G_DBUS_CALL_FLAGS_NONE,
      static_cast<int>(std::chrono::milliseconds(kCallTimeout).count()), nullptr, &failure);
  if (reply == nullptr) {
    if (error != nullptr) *error = std::string(interface) + "." + method + ": " + failure->message;
    g_error_free(failure);
  }
  return reply;
}

bool GnomeDesktop::Own(const char* name) {
  GVariant* reply = Call("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                         "RequestName", g_variant_new("(su)", name, 4u), "(u)");
  if (reply == nullptr) return false;
  guint32 result = 0;
  g_variant_get(reply, "(u)", &result);
  g_variant_unref(reply);
  return result == 1;  // the primary owner now
}

bool GnomeDesktop::OverviewActive() {
  GVariant* reply = Call("org.gnome.Shell", "/org/gnome/Shell", "org.freedesktop.DBus.Properties",
                         "Get", g_variant_new("(ss)", "org.gnome.Shell", "OverviewActive"), "(v)");
  if (reply == nullptr) return false;
  GVariant* value = nullptr;
  g_variant_get(reply, "(v)", &value);
  const bool active = g_variant_get_boolean(value);
  g_variant_unref(value);
  g_variant_unref(reply);
  return active;
}

std::unique_ptr<GnomeDesktop> GnomeDesktop::Start(std::string* why) {
  std::unique_ptr<GnomeDesktop> d(new GnomeDesktop);
  if (!d->session_.error().empty()) {
    *why = d->session_.error();
    return nullptr;
  }
  DesktopSession& session = d->session_;
  const fs::path& artifacts = session.artifacts();
  const fs::path settings = session.home().config() / "glib-2.0" / "settings";
  fs::create_directories(settings);
  std::ofstream(settings / "keyfile") << kSettings;

  // The shell reads the applications folder as it starts.
  WriteLauncherEntry(session, kLauncherId);

  Environment systemEnv = session.env();
  fs::create_directories(artifacts / "system-bus");
  d->systemBus_ = std::make_unique<SessionBus>(&systemEnv, artifacts / "system-bus");
  if (!d->systemBus_->ok()) {
    *why = "the private system bus did not start";
    return nullptr;
  }
  const std::string systemBus = systemEnv.Get("DBUS_SESSION_BUS_ADDRESS");
  Environment& client = session.env();
  client.Set("DBUS_SYSTEM_BUS_ADDRESS", systemBus);
  client.Set("XDG_CURRENT_DESKTOP", "GNOME");
  client.Set("XDG_SESSION_TYPE", "wayland");

  Environment shellEnv = client;
  shellEnv.Set("GSETTINGS_BACKEND", "keyfile");
  shellEnv.Set("DISPLAY", "");
  // The shell's own sound indicators stay off the program's sound server
  // (they would come and go in the top bar beside the icon); an explicit
  // server also keeps the client library from starting one.
  shellEnv.Set("PULSE_SERVER", "unix:" + (session.home().runtime() / "no-sound-server").string());
  d->shell_ = ChildProcess::Start(
      {"gnome-shell", "--headless", "--wayland", "--no-x11", "--virtual-monitor",
       std::to_string(kScreenWidth) + "x" + std::to_string(kScreenHeight),
       std::string("--wayland-display=") + kSocket},
      shellEnv, artifacts / "gnome-shell.log");
  if (d->shell_ == nullptr) {
    *why = "gnome-shell did not start";
    return nullptr;
  }
  const fs::path socket = session.home().runtime() / kSocket;
  const bool up = WaitUntil(
      [&] {
        return !d->shell_->Running() ||
               (fs::exists(socket) && session.bus().HasOwner("org.gnome.Shell.Screenshot") &&
                session.bus().HasOwner("org.gnome.Shell.Introspect") &&
                session.bus().HasOwner(kRemoteDesktop));
      },
      kStartTimeout, 250ms);
  if (!up || !d->shell_->Running()) {
    *why = "gnome-shell did not come up headless; its log is " +
           (artifacts / "gnome-shell.log").string();
    return nullptr;
  }
  client.Set("WAYLAND_DISPLAY", kSocket);
  client.Set("GDK_BACKEND", "wayland");
  client.Set("DISPLAY", "");

  GError* error = nullptr;
  d->connection_ = g_dbus_connection_new_for_address_sync(
      client.Get("DBUS_SESSION_BUS_ADDRESS").c_str(),
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, &error);
  if (d->connection_ == nullptr) {
    *why = std::string("no connection to the session bus: ") + error->message;
    g_error_free(error);
    return nullptr;
  }
  if (!d->Own("org.gnome.Screenshot") || !d->Own("org.freedesktop.impl.portal.desktop.gnome")) {
    *why = "the names the shell answers could not be owned";
    return nullptr;
  }
  std::string failure;
  GVariant* reply = d->Call(kRemoteDesktop, "/org/gnome/Mutter/RemoteDesktop", kRemoteDesktop,
                            "CreateSession", nullptr, "(o)", &failure);
  if (reply != nullptr) {
    const gchar* path = nullptr;
    g_variant_get(reply, "(&o)", &path);
    d->remote_ = path;
    g_variant_unref(reply);
    reply = d->Call(kRemoteDesktop, d->remote_.c_str(), kRemoteSession, "Start", nullptr, nullptr,
                    &failure);
  }
  if (reply == nullptr) {
    *why = "no remote desktop session for input: " + failure;
    return nullptr;
  }
  g_variant_unref(reply);

  // The shell opens its overview once it has started up; a person leaves it
  // with Escape.
  WaitUntil([&] { return d->OverviewActive(); }, 10s, 250ms);
  const bool desktop = WaitUntil(
      [&] {
        if (!d->OverviewActive()) return true;
        d->Keys({kEscape});
        return false;
      },
      10s, 500ms);
  if (!desktop) {
    *why = "the shell's overview did not close";
    return nullptr;
  }
  return d;
}

GnomeDesktop::~GnomeDesktop() {
  // The remote desktop session ends with the connection that made it.
  if (connection_ != nullptr) {
    g_dbus_connection_close_sync(connection_, nullptr, nullptr);
    g_object_unref(connection_);
  }
  shell_.reset();
  systemBus_.reset();
}

bool GnomeDesktop::StartTrayHost(std::string* why) {
  if (!fs::exists(kExtensionFolder)) {
    *why = std::string("the extension is not installed: ") + kExtensionFolder;
    return false;
  }
  GVariant* reply = Call("org.gnome.Shell", "/org/gnome/Shell", "org.gnome.Shell.Extensions",
                         "EnableExtension", g_variant_new("(s)", kExtension), "(b)", why);
  if (reply == nullptr) return false;
  g_variant_unref(reply);
  if (!WaitUntil([&] { return session_.bus().OwnerPid(kWatcher) == shell_->pid(); }, 15s)) {
    *why = "the extension did not serve the status notifier watcher; the shell's log is " +
           (session_.artifacts() / "gnome-shell.log").string();
    return false;
  }
  return true;
}

void GnomeDesktop::StopTrayHost() {
  GVariant* reply = Call("org.gnome.Shell", "/org/gnome/Shell", "org.gnome.Shell.Extensions",
                         "DisableExtension", g_variant_new("(s)", kExtension), "(b)");
  if (reply != nullptr) g_variant_unref(reply);
  WaitUntil([&] { return !session_.bus().HasOwner(kWatcher); }, 5s);
}

bool GnomeDesktop::Screenshot(const fs::path& png) {
  // The shell learns that the test owns the screenshot tool's name a moment
  // after it does; until then it refuses.
  bool done = false;
  WaitUntil(
      [&] {
        GVariant* reply = Call("org.gnome.Shell.Screenshot", "/org/gnome/Shell/Screenshot",
                               "org.gnome.Shell.Screenshot", "Screenshot",
                               g_variant_new("(bbs)", FALSE, FALSE, png.c_str()), "(bs)");
        if (reply == nullptr) return false;
        gboolean ok = FALSE;
        g_variant_get(reply, "(b&s)", &ok, nullptr);
        g_variant_unref(reply);
        done = ok;
        return true;
      },
      5s, 250ms);
  return done;
}

// The shell's window list names no process; the title alone finds the
// window, as the program's own second launch finds it.
WaylandWindow GnomeDesktop::WindowOf(pid_t, const std::string& title) {
  WaylandWindow window;
  GVariant* reply = Call("org.gnome.Shell.Introspect", "/org/gnome/Shell/Introspect",
                         "org.gnome.Shell.Introspect", "GetWindows", nullptr, "(a{ta{sv}})");
  if (reply == nullptr) return window;
  GVariant* windows = g_variant_get_child_value(reply, 0);
  GVariantIter iter;
  g_variant_iter_init(&iter, windows);
  guint64 id = 0;
  GVariant* properties = nullptr;
  while (g_variant_iter_next(&iter, "{t@a{sv}}", &id, &properties)) {
    const gchar* name = nullptr;
    gboolean hidden = FALSE, focus = FALSE;
    if (g_variant_lookup(properties, "title", "&s", &name) && name == title) {
      window.mapped = true;
      g_variant_lookup(properties, "is-hidden", "b", &hidden);
      g_variant_lookup(properties, "has-focus", "b", &focus);
      window.minimised = hidden;
      window.focused = focus;
    }
    g_variant_unref(properties);
  }
  g_variant_unref(windows);
  g_variant_unref(reply);
  return window;
}

void GnomeDesktop::MoveTo(int x, int y) {
  // Only relative motion needs no screen cast stream. The pointer's place is
  // made known by a move into the top left corner, where it stops; after
  // that it moves straight, so that it never crosses the top bar's other
  // buttons while a menu of it is open (which would switch menus).
  const auto move = [&](double dx, double dy) {
    GVariant* reply = Call(kRemoteDesktop, remote_.c_str(), kRemoteSession,
                           "NotifyPointerMotionRelative", g_variant_new("(dd)", dx, dy), nullptr);
    if (reply != nullptr) g_variant_unref(reply);
  };
  if (!pointerKnown_) {
    move(-4.0 * kScreenWidth, -4.0 * kScreenHeight);
    pointerX_ = pointerY_ = 0;
    pointerKnown_ = true;
  }
  move(x - pointerX_, y - pointerY_);
  pointerX_ = x;
  pointerY_ = y;
}

bool GnomeDesktop::Button(int code, bool pressed) {
  GVariant* reply = Call(kRemoteDesktop, remote_.c_str(), kRemoteSession, "NotifyPointerButton",
                         g_variant_new("(ib)", code, pressed ? TRUE : FALSE), nullptr);
  if (reply == nullptr) return false;
  g_variant_unref(reply);
  return true;
}

bool GnomeDesktop::Keys(const std::vector<unsigned>& keysyms) {
  bool done = true;
  for (int pass = 0; pass < 2; ++pass) {
    const bool pressed = pass == 0;
    for (std::size_t i = 0; i < keysyms.size(); ++i) {
      const unsigned key = keysyms[pressed ? i : keysyms.size() - 1 - i];
      GVariant* reply = Call(kRemoteDesktop, remote_.c_str(), kRemoteSession,
                             "NotifyKeyboardKeysym", g_variant_new("(ub)", key, pressed), nullptr);
      done = done && reply != nullptr;
      if (reply != nullptr) g_variant_unref(reply);
    }
  }
  std::this_thread::sleep_for(200ms);
  return done;
}

bool GnomeDesktop::Click(int x, int y, int button) {
  MoveTo(x, y);
  const int code = button == 3 ? kRightButtonCode : kLeftButtonCode;
  const bool done = Button(code, true) && Button(code, false);
  std::this_thread::sleep_for(200ms);
  return done;
}

bool GnomeDesktop::ActivateIcon(int x, int y) {
  MoveTo(x, y);
  bool done = true;
  for (int i = 0; i < 2; ++i)
    done = Button(kLeftButtonCode, true) && Button(kLeftButtonCode, false) && done;
  std::this_thread::sleep_for(200ms);
  return done;
}

void GnomeDesktop::RecoverWindow() {
  // The overview shows every window, minimised ones too; one window sits
  // in the middle of it.
  Keys({kSuperLeft});
  WaitUntil([&] { return OverviewActive(); }, 5s);
  Click(kScreenWidth / 2, kScreenHeight / 2, 1);
  WaitUntil([&] { return !OverviewActive(); }, 5s);
}

HostLaunch GnomeDesktop::LaunchFromHost(std::chrono::milliseconds bound) {
  HostLaunch launch;
  ForgetHostLaunch(session_);
  Keys({kSuperLeft});
  if (!WaitUntil([&] { return OverviewActive(); }, 5s)) {
    launch.detail = "the overview did not open";
    return launch;
  }
  for (const char letter : std::string(kSearchText)) {
    Keys({static_cast<unsigned>(letter)});
  }
  // The search shows its results a moment after the last key.
  std::this_thread::sleep_for(1500ms);
  Keys({kReturn});
  launch.launched = WaitUntil([&] { return !OverviewActive(); }, 5s);
  if (!launch.launched) {
    launch.detail = "the search did not start the program";
    Keys({kEscape});
    Keys({kEscape});
    return launch;
  }
  ReadHostLaunch(session_, bound, &launch);
  return launch;
}

TEST(GnomeDesktopTest, TrayStoryWithAppIndicatorExtension) {
  std::string missing;
  if (!Installed({"gnome-shell"}, &missing) || !fs::exists(kExtensionFolder)) {
    GTEST_SKIP() << "GNOME Shell or its AppIndicator extension is not installed "
                    "(scripts/install-deps.sh installs them)";
  }
  std::string why;
  const auto desktop = GnomeDesktop::Start(&why);
  ASSERT_NE(desktop, nullptr) << why;
  RunTrayStory(*desktop);
}

// A screen reader user's story on GNOME Shell: the window read through the
// accessibility bus from another process, devices chosen and Enable and
// Disable pressed from there, each status change heard.
TEST(GnomeDesktopTest, ScreenReaderStory) {
  std::string missing;
  if (!Installed({"gnome-shell"}, &missing) || !ScreenReaderToolsInstalled(&missing)) {
    GTEST_SKIP() << "not installed: " << missing << " (scripts/install-deps.sh installs it)";
  }
  std::string why;
  const auto desktop = GnomeDesktop::Start(&why);
  ASSERT_NE(desktop, nullptr) << why;
  DesktopSession& session = desktop->Session();
  AccessibilityBus accessibility(session);
  ASSERT_EQ(accessibility.error(), "");
  StoryLog log(desktop->Host());
  const auto started = Clock::now();
  const auto program = session.LaunchProgram("quietlark-reader.log");
  ASSERT_NE(program, nullptr);
  ASSERT_TRUE(WaitUntil(
      [&] { return desktop->WindowOf(program->pid(), "Quietlark Control").Shown(); }, 20s, 250ms));
  RunScreenReaderStory(session, program->pid(), log);
  desktop->Screenshot(session.artifacts() / "r-after-disable.png");
  program->Stop();
  log.Summary(Clock::now() - started);
}

}  // namespace
}  // namespace desktoptest
