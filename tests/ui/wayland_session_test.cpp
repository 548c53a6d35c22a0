// The program as a native Wayland client: started on a private headless
// compositor with no X display at all, its control window is drawn on the
// compositor's screen and answers to its caption over the program's own
// channel, and a second launch hands over to it and ends. And the control
// window in a test program of its own on the compositor, where there is no
// notification area: closing it keeps it reachable.
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gdk/gdkwayland.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "platform/gtk/window_channel.h"
#include "tests/scoped_variable.h"
#include "tests/ui/control_window_fixture.h"
#include "tests/ui/weston_display.h"
#include "tests/ui/xvfb_display.h"
#include "ui/theme.h"

namespace uitest {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr int kScreenWidth = 1024;
constexpr int kScreenHeight = 768;
constexpr wchar_t kCaption[] = L"Quietlark Control";
constexpr auto kChildTimeout = 60s;

#ifdef QUIETLARK_PROGRAM

// Far less than the control window's own background, far more than any
// stray pixel of the compositor's desktop.
constexpr int kWindowSidePixels = 120;
constexpr int kMinBackgroundPixels = kWindowSidePixels * kWindowSidePixels;

// Pixels of exactly the window's background colour on a screenshot; -1 when
// it cannot be read.
int BackgroundPixels(const fs::path& png) {
  GdkPixbuf* shot = gdk_pixbuf_new_from_file(png.c_str(), nullptr);
  if (shot == nullptr) return -1;
  const COLORREF background = ui::theme::kWindowBackground;
  const int channels = gdk_pixbuf_get_n_channels(shot);
  const int stride = gdk_pixbuf_get_rowstride(shot);
  const guchar* pixels = gdk_pixbuf_get_pixels(shot);
  int count = 0;
  for (int y = 0; y < gdk_pixbuf_get_height(shot); ++y) {
    for (int x = 0; x < gdk_pixbuf_get_width(shot); ++x) {
      const guchar* p = pixels + y * stride + x * channels;
      if (p[0] == GetRValue(background) && p[1] == GetGValue(background) &&
          p[2] == GetBValue(background)) {
        ++count;
      }
    }
  }
  g_object_unref(shot);
  return count;
}

using testutil::ScopedVariable;

class WaylandSession : public testing::Test {
 protected:
  void SetUp() override {
    std::string why;
    weston_ = WestonDisplay::Start(kScreenWidth, kScreenHeight, &why);
    if (!weston_) GTEST_SKIP() << "no Wayland compositor, so no Wayland session test: " << why;
    fs::create_directory(weston_->RuntimeFolder() / "config");
  }
  void TearDown() override {
    for (const pid_t pid : started_) {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
    }
    weston_.reset();
  }

  // The program on the compositor, with a configuration folder of its own
  // and no sound server; what it prints goes to a file beside the socket.
  pid_t Launch() {
    const fs::path log =
        weston_->RuntimeFolder() / ("program-" + std::to_string(started_.size()) + ".log");
    const pid_t pid = fork();
    if (pid == 0) {
      weston_->EnterAsClient();
      setenv("XDG_CONFIG_HOME", (weston_->RuntimeFolder() / "config").c_str(), 1);
      setenv("PULSE_SERVER", ("unix:" + (weston_->RuntimeFolder() / "no-server").string()).c_str(),
             1);
      setenv("PULSE_AUTOSPAWN", "0", 1);
      if (freopen(log.c_str(), "w", stderr) == nullptr) _exit(126);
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
  // Whether the program's window with the caption is shown, asked over the
  // program's channel in the compositor's runtime folder, as a process of
  // the compositor's session (a restore of a shown window changes nothing
  // and reports it as shown).
  bool ControlWindowShown() {
    const ScopedVariable runtime("XDG_RUNTIME_DIR", weston_->RuntimeFolder().string());
    const ScopedVariable display("WAYLAND_DISPLAY", weston_->SocketName());
    const HWND window = platform::gtk::FindOtherProcessWindow(kCaption);
    return window != nullptr && platform::gtk::ShowOtherProcessWindow(window, SW_RESTORE);
  }
  int BackgroundOnScreen(const std::string& name) {
    const fs::path png = weston_->RuntimeFolder() / (name + ".png");
    return weston_->Screenshot(png) ? BackgroundPixels(png) : -1;
  }

  std::unique_ptr<WestonDisplay> weston_;
  std::vector<pid_t> started_;
};

TEST_F(WaylandSession, ControlWindowIsDrawnOnTheCompositorAndASecondLaunchHandsOver) {
  ASSERT_EQ(BackgroundOnScreen("desktop"), 0)
      << "the desktop alone has none of the window's colour";

  const pid_t first = Launch();
  ASSERT_TRUE(PumpUntil([&] { return ControlWindowShown(); }))
      << "no shown \"Quietlark Control\" window; the program's output is in "
      << weston_->RuntimeFolder();
  int background = -1;
  EXPECT_TRUE(PumpUntil([&] {
    background = BackgroundOnScreen("window");
    return background >= kMinBackgroundPixels;
  })) << background
      << " pixels of the window's background on the compositor's screen";

  const pid_t second = Launch();
  EXPECT_EQ(WaitForExit(second, 10s), 0) << "the second launch hands over and ends";
  EXPECT_TRUE(ControlWindowShown());
  EXPECT_EQ(WaitForExit(first, 0ms), -1) << "the first instance still runs";
}

#endif  // QUIETLARK_PROGRAM

// Runs the current test again in a test program of its own on a private
// compositor, where OnWayland() holds; true when it ran there and passed.
void RunCurrentTestOnWayland() {
  std::string why;
  const auto weston = WestonDisplay::Start(kScreenWidth, kScreenHeight, &why);
  if (!weston) GTEST_SKIP() << "no Wayland compositor, so no Wayland window test: " << why;
  const testing::TestInfo* test = testing::UnitTest::GetInstance()->current_test_info();
  const std::string filter =
      std::string("--gtest_filter=") + test->test_suite_name() + "." + test->name();
  const fs::path output = weston->RuntimeFolder() / "test-output.txt";
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    weston->EnterAsClient();
    setenv(kOnWaylandVariable, "1", 1);
    if (freopen(output.c_str(), "w", stdout) == nullptr) _exit(126);
    dup2(fileno(stdout), fileno(stderr));
    execl("/proc/self/exe", "quietlark_ui_tests", filter.c_str(), nullptr);
    _exit(127);
  }
  int status = 0;
  pid_t ended = 0;
  PumpUntil([&] { return (ended = waitpid(pid, &status, WNOHANG)) == pid; }, kChildTimeout);
  if (ended != pid) {
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
  }
  std::ifstream file(output);
  std::ostringstream text;
  text << file.rdbuf();
  const std::string printed = text.str();
  EXPECT_TRUE(ended == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0 &&
              printed.find("[  PASSED  ] 1 test.") != std::string::npos)
      << "on the Wayland compositor:\n"
      << printed;
}

class WaylandControlWindow : public ControlWindowTest {};

TEST_F(WaylandControlWindow, ClosingWithoutANotificationAreaKeepsTheWindowShown) {
  if (!OnWayland()) {
    RunCurrentTestOnWayland();
    return;
  }
  ASSERT_TRUE(GDK_IS_WAYLAND_DISPLAY(gdk_display_get_default()));
  const HWND window = Open().GetSafeHwnd();
  ASSERT_TRUE(PumpUntil([&] { return IsWindowVisible(window) != FALSE; }));
  EXPECT_EQ(TextOf(window), kCaption);

  // The toolkit's tray icon is for X11 alone.
  NOTIFYICONDATAW data{};
  data.cbSize = sizeof data;
  data.hWnd = window;
  data.uID = CTidewellDlg::kTrayIconId;
  EXPECT_FALSE(Shell_NotifyIconW(NIM_ADD, &data)) << "an icon nobody could see is refused";

  // Hidden, the window could never come back: it is minimised instead.
  SendMessageW(window, WM_CLOSE, 0, 0);
  Pump(200ms);
  EXPECT_TRUE(IsWindowVisible(window));
  EXPECT_FALSE(Shell_NotifyIconW(NIM_DELETE, &data)) << "no icon was left behind";
}

// The compositor never says whether it carried out a minimise (sway ignores
// the request): the window is then not taken for minimised and keeps
// painting its controls, never the application icon in their place, while
// its placement keeps the request for a notification area that starts later.
TEST_F(WaylandControlWindow, UnansweredMinimisePaintsNoIconInTheWindow) {
  if (!OnWayland()) {
    RunCurrentTestOnWayland();
    return;
  }
  TestDlg& dlg = Open();
  const HWND window = dlg.GetSafeHwnd();
  ASSERT_TRUE(PumpUntil([&] { return IsWindowVisible(window) != FALSE; }));
  const auto placement = [&] {
    WINDOWPLACEMENT p{};
    p.length = sizeof p;
    return GetWindowPlacement(window, &p) != FALSE ? p.showCmd : UINT{0};
  };
  EXPECT_EQ(placement(), static_cast<UINT>(SW_SHOWNORMAL));

  // With no notification area this minimises in place of hiding.
  dlg.PostMessage(WM_SYSCOMMAND, SC_MINIMIZE, 0);
  Pump(300ms);
  EXPECT_TRUE(IsWindowVisible(window));
  EXPECT_FALSE(IsIconic(window)) << "nothing reported the window minimised";
  int candidates = 0;
  EXPECT_EQ(PaintedIconPixels(window, &candidates), 0) << "of " << candidates;
  EXPECT_GT(candidates, 0);
  EXPECT_EQ(placement(), static_cast<UINT>(SW_SHOWMINIMIZED));

  ShowWindow(window, SW_RESTORE);
  Pump(100ms);
  EXPECT_EQ(placement(), static_cast<UINT>(SW_SHOWNORMAL));
  EXPECT_EQ(PaintedIconPixels(window, nullptr), 0);
}

}  // namespace
}  // namespace uitest
