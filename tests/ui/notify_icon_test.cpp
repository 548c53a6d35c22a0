// Notification-area icons, popup menus and the window lookup of other
// processes, under a real X server with a running notification area.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cwchar>
#include <string>
#include <vector>

#include "platform/gtk/window_channel.h"
#include "platform/mfc.h"
#include "platform/runtime_folder.h"
#include "res/resource.h"
#include "tests/ui/xvfb_display.h"

namespace {

using namespace std::chrono_literals;

// Exercises the notification icon from both ends: the test adds or removes it through the shell
// call, then asks the X server what the tray holds and clicks there with simulated input. The
// clicks come back to an owner window as callback messages, which it records and may answer with
// the popup menu, whose commands it records too. The tray is shared by the tests, so each icon
// test waits for it to be empty before it ends. The last tests fork a child that looks for windows
// of other processes and reports through its exit code.
constexpr UINT kIconMessage = WM_USER + 1;
constexpr UINT kIconId = 1;

// A window on the control window's template that writes down the icon's
// callbacks and the commands it receives; the right button's release opens
// menu 129 at the pointer.
class IconOwner : public CDialogEx {
 public:
  IconOwner() : CDialogEx(IDD_TIDEWELL_DIALOG) {}
  // Callback messages in order of arrival, so a test can compare a whole click sequence and not
  // just its last event.
  std::vector<UINT> mouse;
  std::vector<UINT> commands;
  bool menuOnRightRelease = false;

  // Built afresh from the current window handle, so it names the right icon only between the
  // window's creation and its destruction.
  NOTIFYICONDATAW Record() {
    NOTIFYICONDATAW data{};
    data.cbSize = sizeof data;
    data.hWnd = GetSafeHwnd();
    data.uID = kIconId;
    data.uFlags = NIF_MESSAGE | NIF_ICON | NIF_TIP;
    data.uCallbackMessage = kIconMessage;
    data.hIcon = ::LoadIconW(GetModuleHandleW(nullptr), MAKEINTRESOURCEW(IDR_MAINFRAME));
    // Copies at most one character less than the field holds; the zeroed record then supplies the
    // terminator.
    std::wcsncpy(data.szTip, L"Quietlark", std::size(data.szTip) - 1);
    return data;
  }
  bool Saw(UINT message) const {
    return std::find(mouse.begin(), mouse.end(), message) != mouse.end();
  }

 protected:
  afx_msg LRESULT OnIcon(WPARAM wParam, LPARAM lParam) {
    // In this form of the callback, wParam carries the icon's id and lParam the mouse message
    // itself.
    EXPECT_EQ(wParam, kIconId);
    mouse.push_back(static_cast<UINT>(lParam));
    if (menuOnRightRelease && static_cast<UINT>(lParam) == WM_RBUTTONUP) {
      CMenu menu;
      EXPECT_TRUE(menu.LoadMenu(IDR_TRAY_MENU));
      CMenu* popup = menu.GetSubMenu(0);
      EXPECT_NE(popup, nullptr);
      POINT at{};
      EXPECT_TRUE(GetCursorPos(&at));
      // A popup opened from a tray icon closes on a click elsewhere only if its owner is the
      // foreground window.
      SetForegroundWindow();
      if (popup != nullptr) popup->TrackPopupMenu(TPM_RIGHTBUTTON, at.x, at.y, this);
      // The popup belongs to this menu, so the menu may go only after tracking has ended.
      menu.DestroyMenu();
    }
    return 0;
  }
  afx_msg void OnSettings() { commands.push_back(ID_TRAY_SETTINGS); }
  afx_msg void OnExit() { commands.push_back(ID_TRAY_EXIT); }

  DECLARE_MESSAGE_MAP()
};

BEGIN_MESSAGE_MAP(IconOwner, CDialogEx)
ON_MESSAGE(kIconMessage, &IconOwner::OnIcon)
ON_COMMAND(ID_TRAY_SETTINGS, &IconOwner::OnSettings)
ON_COMMAND(ID_TRAY_EXIT, &IconOwner::OnExit)
END_MESSAGE_MAP()

// Asks the X server through a helper program: not more often than the loop
// needs.
int IconsInTray() {
  uitest::Pump(std::chrono::milliseconds(50));
  int x = 0;
  int y = 0;
  // Stays -1 when the query fails, so a failed query is never taken for an empty tray or for one
  // with an icon.
  int icons = -1;
  return uitest::TrayArea(&x, &y, &icons) ? icons : -1;
}

// A failed check here leaves only this function, not the calling test, which then fails on its own
// wait for the click. The tray must hold exactly one icon, or the click could land on another.
void ClickTray(const std::string& clicks) {
  int x = 0;
  int y = 0;
  int icons = 0;
  ASSERT_TRUE(uitest::TrayArea(&x, &y, &icons));
  ASSERT_EQ(icons, 1);
  ASSERT_EQ(uitest::ClickAt(x, y, clicks), 0);
}

class NotifyIconTest : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(uitest::StartTrayHost());
    ASSERT_TRUE(owner.Create(IDD_TIDEWELL_DIALOG));
  }
  void TearDown() override {
    NOTIFYICONDATAW data = owner.Record();
    // The result is ignored because a test may already have removed the icon or destroyed its
    // window.
    Shell_NotifyIconW(NIM_DELETE, &data);
    owner.DestroyWindow();
    // The next test counts every icon in the tray, so a leftover one would upset its checks.
    uitest::PumpUntil([] { return IconsInTray() == 0; });
  }
  void AddIcon() {
    NOTIFYICONDATAW data = owner.Record();
    ASSERT_TRUE(Shell_NotifyIconW(NIM_ADD, &data));
    ASSERT_TRUE(uitest::PumpUntil([] { return IconsInTray() == 1; }));
    uitest::Pump(100ms);
  }
  IconOwner owner;
};

TEST_F(NotifyIconTest, AddShowsOneIconThatDeleteRemoves) {
  AddIcon();
  NOTIFYICONDATAW data = owner.Record();
  EXPECT_FALSE(Shell_NotifyIconW(NIM_ADD, &data)) << "a second add of the same icon fails";
  uitest::Pump(200ms);
  EXPECT_EQ(IconsInTray(), 1);

  // The window and the id alone identify the icon; a removal needs no flags, picture or tip.
  NOTIFYICONDATAW removal{};
  removal.cbSize = sizeof removal;
  removal.hWnd = owner.GetSafeHwnd();
  removal.uID = kIconId;
  EXPECT_TRUE(Shell_NotifyIconW(NIM_DELETE, &removal));
  EXPECT_TRUE(uitest::PumpUntil([] { return IconsInTray() == 0; }));
  EXPECT_FALSE(Shell_NotifyIconW(NIM_DELETE, &removal)) << "nothing left to remove";
}

TEST_F(NotifyIconTest, IconOfADestroyedWindowGoesWithIt) {
  AddIcon();
  // No delete call is made first: the destruction of the window alone has to take the icon away.
  owner.DestroyWindow();
  EXPECT_TRUE(uitest::PumpUntil([] { return IconsInTray() == 0; }));
}

TEST_F(NotifyIconTest, ClicksArriveAsMouseMessages) {
  AddIcon();
  ClickTray("click 1");
  ASSERT_TRUE(uitest::PumpUntil([&] { return owner.Saw(WM_LBUTTONUP); }));
  EXPECT_EQ(owner.mouse, (std::vector<UINT>{WM_LBUTTONDOWN, WM_LBUTTONUP}));

  // Past the double-click time, so the next clicks start afresh.
  uitest::Pump(600ms);
  owner.mouse.clear();
  // The second press of a double click arrives as WM_LBUTTONDBLCLK instead of another
  // WM_LBUTTONDOWN, so the wait counts the two releases.
  ClickTray("click --repeat 2 --delay 80 1");
  ASSERT_TRUE(uitest::PumpUntil(
      [&] { return std::count(owner.mouse.begin(), owner.mouse.end(), WM_LBUTTONUP) == 2; }));
  EXPECT_TRUE(owner.Saw(WM_LBUTTONDBLCLK));

  uitest::Pump(600ms);
  owner.mouse.clear();
  ClickTray("click 3");
  ASSERT_TRUE(uitest::PumpUntil([&] { return owner.Saw(WM_RBUTTONUP); }));
  EXPECT_EQ(owner.mouse, (std::vector<UINT>{WM_RBUTTONDOWN, WM_RBUTTONUP}));
}

TEST_F(NotifyIconTest, MenuAtThePointerPostsTheChosenCommand) {
  AddIcon();
  // Hidden first, so that the check at the end of each round can tell whether bringing the owner
  // forward for the menu made it visible.
  owner.ShowWindow(SW_HIDE);
  owner.menuOnRightRelease = true;
  struct Case {
    const char* keys;
    std::vector<UINT> commands;
  };
  const Case cases[] = {
      {"Down Return", {ID_TRAY_SETTINGS}},
      {"Down Down Return", {ID_TRAY_EXIT}},  // the separator is passed over
      {"Escape", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.keys);
    owner.commands.clear();
    owner.mouse.clear();
    // The menu runs its own loop inside the handler: the keys come from a
    // helper that waits for it to open.
    ASSERT_EQ(uitest::Run("(sleep 0.7; xdotool key --delay 50 " + std::string(c.keys) + ") &"), 0);
    // The key helper already runs in the background, so this click has to open the menu before its
    // 0.7 seconds are over.
    ClickTray("click 3");
    ASSERT_TRUE(uitest::PumpUntil([&] { return owner.Saw(WM_RBUTTONUP); }));
    // The chosen command is posted rather than handled inside the menu's loop, so it needs further
    // pumping to arrive. For Escape this is the time in which a wrong command would show up.
    uitest::Pump(300ms);
    EXPECT_EQ(owner.commands, c.commands);
    EXPECT_FALSE(owner.IsWindowVisible()) << "the menu never shows a hidden window";
  }
}

TEST(MenuResource, TrayMenuHasSettingsSeparatorExit) {
  CMenu menu;
  ASSERT_TRUE(menu.LoadMenu(IDR_TRAY_MENU));
  HMENU popup = GetSubMenu(menu, 0);
  ASSERT_NE(popup, nullptr);
  ASSERT_EQ(GetMenuItemCount(popup), 3);
  EXPECT_EQ(GetMenuItemID(popup, 0), static_cast<UINT>(ID_TRAY_SETTINGS));
  EXPECT_EQ(GetMenuItemID(popup, 1), static_cast<UINT>(-1));
  EXPECT_EQ(GetMenuItemID(popup, 2), static_cast<UINT>(ID_TRAY_EXIT));
  wchar_t text[32];
  // The result is the length without the terminator: 8 letters and 3 dots make 11.
  EXPECT_EQ(GetMenuStringW(popup, ID_TRAY_SETTINGS, text, 32, MF_BYCOMMAND), 11);
  EXPECT_STREQ(text, L"Settings...");
  EXPECT_EQ(GetMenuStringW(popup, 2, text, 32, MF_BYPOSITION), 4);
  EXPECT_STREQ(text, L"Exit");
  EXPECT_EQ(LoadMenuW(nullptr, MAKEINTRESOURCEW(999)), nullptr);
}

// Another process finds this one's hidden window by its caption, restores it
// and brings it forward. The child is a copy of this process, windows
// included, so it asks the other processes directly and makes no toolkit
// call.
TEST(OtherProcessWindow, FoundByCaptionRestoredAndBroughtForward) {
  IconOwner owner;
  ASSERT_TRUE(owner.Create(IDD_TIDEWELL_DIALOG));
  owner.ShowWindow(SW_HIDE);
  uitest::Pump(100ms);
  ASSERT_FALSE(owner.IsWindowVisible());

  const pid_t child = fork();
  if (child == 0) {
    using namespace platform::gtk;
    // Each step has its own exit code, so the status seen by the parent names the step that
    // failed. _exit skips the exit handlers the child inherited from the test program.
    if (FindOtherProcessWindow(L"No Such Window") != nullptr) _exit(1);
    HWND other = FindOtherProcessWindow(L"Quietlark Control");
    if (other == nullptr || !IsOtherProcessWindow(other)) _exit(2);
    // Only a restore reaches another process.
    if (ShowOtherProcessWindow(other, SW_HIDE)) _exit(3);
    // The result tells whether the window was visible before, as with ShowWindow, so false is the
    // expected answer here.
    if (ShowOtherProcessWindow(other, SW_RESTORE)) _exit(4);  // it was hidden
    if (!ForegroundOtherProcessWindow(other)) _exit(5);
    _exit(0);
  }
  int status = -1;
  // Polls with WNOHANG to keep the message loop turning: the child is asking for a window that
  // this process has to restore itself.
  ASSERT_TRUE(uitest::PumpUntil([&] { return waitpid(child, &status, WNOHANG) == child; }));
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_TRUE(owner.IsWindowVisible());
  owner.DestroyWindow();
}

TEST(OtherProcessWindow, StaleSocketOfAKilledProcessIsRemoved) {
  // A process that served windows and was killed leaves its socket behind.
  const auto folder = platform::SessionRuntimeFolder();
  ASSERT_TRUE(folder);
  // The number stands where a process id would and is above the highest id Linux gives out, so no
  // live process can own this socket.
  const std::string stale = (*folder / "windows-999999999.sock").string();
  {
    const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::snprintf(address.sun_path, sizeof address.sun_path, "%s", stale.c_str());
    ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    // Closing a bound Unix socket does not remove its file, which leaves the same remains as a
    // killed process.
    close(fd);
  }
  const pid_t child = fork();
  if (child == 0) {
    // The lookup itself has to clear the dead socket away; the child does nothing else.
    _exit(platform::gtk::FindOtherProcessWindow(L"No Such Window") == nullptr ? 0 : 1);
  }
  int status = -1;
  ASSERT_TRUE(uitest::PumpUntil([&] { return waitpid(child, &status, WNOHANG) == child; }));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_NE(access(stale.c_str(), F_OK), 0);
}

}  // namespace
