#include "tests/ui/xvfb_display.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "platform/gtk/toolkit.h"
// Last: the X library's macros would clash with names in the headers above.
#include <gdk/gdkx.h>

namespace uitest {
namespace {

pid_t g_trayHost = -1;

// Output of a shell command.
std::string Capture(const std::string& command) {
  std::string out;
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return out;
  char buffer[256];
  while (fgets(buffer, sizeof buffer, pipe) != nullptr) out += buffer;
  pclose(pipe);
  return out;
}

// The notification area's panel among the windows of class trayer.
struct TrayGeometry {
  int x = 0, y = 0, width = 0, height = 0;
};
bool FindTray(TrayGeometry* tray) {
  const std::string out =
      Capture("xdotool search --class trayer getwindowgeometry --shell %@ 2>/dev/null");
  TrayGeometry current;
  bool found = false;
  std::size_t start = 0;
  while (start < out.size()) {
    std::size_t end = out.find('\n', start);
    if (end == std::string::npos) end = out.size();
    const std::string line = out.substr(start, end - start);
    start = end + 1;
    const std::size_t eq = line.find('=');
    if (eq == std::string::npos) continue;
    const std::string key = line.substr(0, eq);
    const int value = std::atoi(line.c_str() + eq + 1);
    if (key == "X") current.x = value;
    if (key == "Y") current.y = value;
    if (key == "WIDTH") current.width = value;
    if (key == "HEIGHT") current.height = value;
    if (key == "SCREEN") {
      // The panel is the tallest; trayer's other window is a small square.
      if (!found || current.height > tray->height) *tray = current;
      found = true;
      current = {};
    }
  }
  return found;
}

// Whether a notification area has taken the screen's tray manager
// selection: only then does it take icons.
bool TrayManagerSelectionOwned() {
  GdkDisplay* display = gdk_display_get_default();
  const Atom selection = gdk_x11_get_xatom_by_name_for_display(display, "_NET_SYSTEM_TRAY_S0");
  return XGetSelectionOwner(gdk_x11_display_get_xdisplay(display), selection) != None;
}

// Starts Xvfb on the first free display (it picks one and reports it), and
// the toolkit on it.
class XvfbEnvironment : public testing::Environment {
 public:
  void SetUp() override {
    setenv("NO_AT_BRIDGE", "1", 1);
    setenv("GSETTINGS_BACKEND", "memory", 1);
    if (OnWayland()) {
      // A test started this program on its own compositor, whose runtime
      // folder and socket are already set.
      int argc = 0;
      char** argv = nullptr;
      ASSERT_TRUE(platform::gtk::InitToolkit(&argc, &argv));
      return;
    }
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    pid_ = fork();
    ASSERT_GE(pid_, 0);
    if (pid_ == 0) {
      prctl(PR_SET_PDEATHSIG, SIGTERM);  // never outlive the test program
      close(fds[0]);
      const int devnull = open("/dev/null", O_RDWR);
      dup2(devnull, 1);
      dup2(devnull, 2);
      const std::string fd = std::to_string(fds[1]);
      execlp("Xvfb", "Xvfb", "-displayfd", fd.c_str(), "-screen", "0", "1024x768x24", "-nolisten",
             "tcp", "-dpi", "96", nullptr);
      _exit(127);
    }
    close(fds[1]);
    std::string display;
    pollfd p{fds[0], POLLIN, 0};
    char c = 0;
    while (poll(&p, 1, 10000) > 0 && read(fds[0], &c, 1) == 1 && c != '\n') display += c;
    close(fds[0]);
    ASSERT_FALSE(display.empty()) << "Xvfb did not start";
    setenv("DISPLAY", (":" + display).c_str(), 1);
    setenv("GDK_BACKEND", "x11", 1);
    // A runtime folder of the program's own: its windows answer lookups
    // there, and locks are taken there, away from any other program.
    char runtime[] = "/tmp/ql-ui-runtime-XXXXXX";
    ASSERT_NE(mkdtemp(runtime), nullptr);
    runtime_ = runtime;
    setenv("XDG_RUNTIME_DIR", runtime, 1);
    StartSessionBus();
    int argc = 0;
    char** argv = nullptr;
    ASSERT_TRUE(platform::gtk::InitToolkit(&argc, &argv));
  }

  void TearDown() override {
    StopTrayHost();
    if (bus_ > 0) {
      kill(bus_, SIGTERM);
      waitpid(bus_, nullptr, 0);
    }
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
    if (!runtime_.empty()) {
      std::error_code ignored;
      std::filesystem::remove_all(runtime_, ignored);
    }
  }

 private:
  // A session bus of the program's own, with no watcher of notification
  // icons on it until a test starts one.
  void StartSessionBus() {
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    bus_ = fork();
    ASSERT_GE(bus_, 0);
    if (bus_ == 0) {
      prctl(PR_SET_PDEATHSIG, SIGTERM);
      close(fds[0]);
      const int devnull = open("/dev/null", O_RDWR);
      dup2(devnull, 2);
      const std::string print = "--print-address=" + std::to_string(fds[1]);
      execlp("dbus-daemon", "dbus-daemon", "--session", "--nofork", print.c_str(), nullptr);
      _exit(127);
    }
    close(fds[1]);
    std::string address;
    pollfd p{fds[0], POLLIN, 0};
    char c = 0;
    while (poll(&p, 1, 10000) > 0 && read(fds[0], &c, 1) == 1 && c != '\n') address += c;
    close(fds[0]);
    ASSERT_FALSE(address.empty()) << "dbus-daemon did not start";
    setenv("DBUS_SESSION_BUS_ADDRESS", address.c_str(), 1);
  }

  pid_t pid_ = -1;
  pid_t bus_ = -1;
  std::string runtime_;
};

[[maybe_unused]] testing::Environment* const g_display =
    testing::AddGlobalTestEnvironment(new XvfbEnvironment);

}  // namespace

void Pump(std::chrono::milliseconds duration) {
  const auto end = std::chrono::steady_clock::now() + duration;
  while (std::chrono::steady_clock::now() < end) {
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

bool PumpUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
  const auto end = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
    if (done()) return true;
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

int Run(const std::string& command) {
  return std::system(command.c_str());
}

void Click(HWND window) {
  RECT rect{};
  ASSERT_TRUE(GetWindowRect(window, &rect));
  const int x = (rect.left + rect.right) / 2;
  const int y = (rect.top + rect.bottom) / 2;
  // Let the toolkit map and place everything before the pointer moves.
  Pump(std::chrono::milliseconds(50));
  // A synchronous move to where the pointer already is can wait for a motion
  // that never comes, so the pointer first leaves the spot.
  ASSERT_EQ(Run("xdotool mousemove " + std::to_string(x + 1) + " " + std::to_string(y + 1) +
                " mousemove --sync " + std::to_string(x) + " " + std::to_string(y) + " click 1"),
            0);
}

std::wstring TextOf(HWND window) {
  const int length = GetWindowTextLengthW(window);
  std::wstring text(static_cast<std::size_t>(length) + 1, L'\0');
  const int copied = GetWindowTextW(window, text.data(), length + 1);
  text.resize(static_cast<std::size_t>(copied));
  return text;
}

bool Screenshot(const std::string& path) {
  return Run("import -window root " + path) == 0;
}

int ClickAt(int x, int y, const std::string& clicks) {
  // A move to the pointer's own spot never reports, so it starts one pixel off.
  return Run("xdotool mousemove " + std::to_string(x + 1) + " " + std::to_string(y + 1) +
             " mousemove --sync " + std::to_string(x) + " " + std::to_string(y) + " " + clicks);
}

bool StartTrayHost() {
  if (g_trayHost > 0) return true;
  g_trayHost = fork();
  if (g_trayHost < 0) return false;
  if (g_trayHost == 0) {
    prctl(PR_SET_PDEATHSIG, SIGTERM);
    const int devnull = open("/dev/null", O_RDWR);
    dup2(devnull, 1);
    dup2(devnull, 2);
    execlp("trayer", "trayer", "--edge", "bottom", "--align", "right", "--widthtype", "request",
           "--height", "32", "--SetDockType", "false", nullptr);
    _exit(127);
  }
  TrayGeometry tray;
  return PumpUntil([&] { return FindTray(&tray) && TrayManagerSelectionOwned(); });
}

void StopTrayHost() {
  if (g_trayHost > 0) {
    kill(g_trayHost, SIGTERM);
    waitpid(g_trayHost, nullptr, 0);
    g_trayHost = -1;
  }
}

bool TrayArea(int* centreX, int* centreY, int* icons) {
  TrayGeometry tray;
  if (!FindTray(&tray)) return false;
  *centreX = tray.x + tray.width / 2;
  *centreY = tray.y + tray.height / 2;
  // Icons are as wide as the panel is high; an empty panel is a sliver.
  *icons = tray.height > 0 ? (tray.width + tray.height / 2) / tray.height : 0;
  return true;
}

bool OnWayland() {
  const char* flag = std::getenv(kOnWaylandVariable);
  return flag != nullptr && std::string(flag) == "1";
}

std::string RuntimeFolder() {
  const char* folder = std::getenv("XDG_RUNTIME_DIR");
  return folder != nullptr ? folder : "";
}

}  // namespace uitest
