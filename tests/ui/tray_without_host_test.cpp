// The control window on a desktop where nothing shows notification icons:
// the icon call reports failure, and every way that would hide the window in
// the notification area minimises it instead, so it stays reachable.
//
// The private display has no window manager; a small stand-in here does the
// one part of one that matters: it carries out a window's own request to be
// minimised by unmapping it, as a window manager does.
#include <functional>

#include "platform/gtk/window_object.h"
#include "tests/ui/control_window_fixture.h"
#include "tests/ui/status_notifier_watcher.h"
// Last: the X library's macros would clash with names in the headers above.
#include <gdk/gdkx.h>

namespace uitest {
namespace {

using namespace std::chrono_literals;

// The state a window asks the window manager for to be minimised.
constexpr long kIconicState = 3;

// Unmaps the windows that ask the window manager to minimise them, or, with
// `carryOut` false, ignores the request as a window manager without a
// minimise does. User-interface thread; lives for one test.
class MinimisingStandIn {
 public:
  MinimisingStandIn() {
    root_ = gdk_get_default_root_window();
    events_ = gdk_window_get_events(root_);
    gdk_window_set_events(root_, static_cast<GdkEventMask>(events_ | GDK_SUBSTRUCTURE_MASK));
    // The request names the window that asks, so every event is looked at.
    gdk_window_add_filter(nullptr, &MinimisingStandIn::Filter, this);
  }
  ~MinimisingStandIn() {
    gdk_window_remove_filter(nullptr, &MinimisingStandIn::Filter, this);
    gdk_window_set_events(root_, events_);
  }
  MinimisingStandIn(const MinimisingStandIn&) = delete;
  MinimisingStandIn& operator=(const MinimisingStandIn&) = delete;

  int requests = 0;
  bool carryOut = true;

 private:
  static GdkFilterReturn Filter(GdkXEvent* raw, GdkEvent* /*event*/, gpointer data) {
    auto* self = static_cast<MinimisingStandIn*>(data);
    const auto* event = static_cast<const XEvent*>(raw);
    if (event->type != ClientMessage) return GDK_FILTER_CONTINUE;
    const XClientMessageEvent& message = event->xclient;
    if (message.message_type != gdk_x11_get_xatom_by_name("WM_CHANGE_STATE") ||
        message.data.l[0] != kIconicState) {
      return GDK_FILTER_CONTINUE;
    }
    ++self->requests;
    if (self->carryOut) XUnmapWindow(message.display, message.window);
    return GDK_FILTER_REMOVE;
  }

  GdkWindow* root_ = nullptr;
  GdkEventMask events_{};
};

int IconsInTray() {
  Pump(50ms);
  int x = 0;
  int y = 0;
  int icons = -1;
  return TrayArea(&x, &y, &icons) ? icons : -1;
}

class TrayWithoutHost : public ControlWindowTest {
 protected:
  void SetUp() override {
    StopTrayHost();
    int x = 0;
    int y = 0;
    int icons = 0;
    ASSERT_TRUE(PumpUntil([&] { return !TrayArea(&x, &y, &icons); }));
  }
  void TearDown() override { Close(); }

  // Minimised, and still mapped as far as the program is concerned: on the
  // taskbar, never hidden.
  static bool Minimised(HWND window) {
    return IsWindowVisible(window) != FALSE && IsIconic(window) != FALSE;
  }

  MinimisingStandIn windowManager_;
};

TEST_F(TrayWithoutHost, IconCallFailsUntilANotificationAreaRuns) {
  TestDlg& dlg = Open();
  NOTIFYICONDATAW data{};
  data.cbSize = sizeof data;
  data.hWnd = dlg.GetSafeHwnd();
  data.uID = 1;
  data.uFlags = NIF_TIP;
  EXPECT_FALSE(Shell_NotifyIconW(NIM_ADD, &data)) << "nothing could show the icon";
  EXPECT_FALSE(Shell_NotifyIconW(NIM_DELETE, &data)) << "a refused icon is not kept";

  ASSERT_TRUE(StartTrayHost());
  EXPECT_TRUE(Shell_NotifyIconW(NIM_ADD, &data));
  // The notification area is stopped only with no icon of ours in it: an
  // embedded window would go down with it.
  EXPECT_TRUE(PumpUntil([&] { return IconsInTray() == 1; }));
  EXPECT_TRUE(Shell_NotifyIconW(NIM_DELETE, &data));
  EXPECT_TRUE(PumpUntil([&] { return IconsInTray() == 0; }));
  StopTrayHost();
}

TEST_F(TrayWithoutHost, SavedSelectionStartsMinimisedNotHidden) {
  WriteSelectionFile("Headset Microphone\nSpeakers (HDMI)\nCABLE Input (Virtual Cable)\n");
  TestDlg& dlg = Open();
  const HWND window = dlg.GetSafeHwnd();
  EXPECT_TRUE(dlg.Running());
  ASSERT_TRUE(PumpUntil([&] { return Minimised(window); }))
      << "visible " << IsWindowVisible(window) << ", minimise requests " << windowManager_.requests;
  Pump(300ms);
  EXPECT_TRUE(Minimised(window)) << "nothing hides it afterwards";
  EXPECT_TRUE(dlg.Running());

  // Brought back the way a second launch does it.
  ShowWindow(window, SW_RESTORE);
  ASSERT_TRUE(PumpUntil([&] { return IsWindowVisible(window) && !IsIconic(window); }));
}

TEST_F(TrayWithoutHost, CloseAndMinimiseWhileProcessingMinimise) {
  TestDlg& dlg = Open();
  const HWND window = dlg.GetSafeHwnd();
  Choose(0, 1, 2);
  Click(Item(IDC_ENABLE_BUTTON));
  ASSERT_TRUE(PumpUntil([&] { return dlg.Running(); }));
  struct Way {
    const char* name;
    std::function<void()> act;
  };
  const Way ways[] = {
      {"close box", [&] { gtk_window_close(GTK_WINDOW(window->widget)); }},
      {"posted minimize", [&] { dlg.PostMessage(WM_SYSCOMMAND, SC_MINIMIZE, 0); }},
  };
  for (const Way& way : ways) {
    SCOPED_TRACE(way.name);
    ASSERT_TRUE(PumpUntil([&] { return IsWindowVisible(window) && !IsIconic(window); }));
    way.act();
    ASSERT_TRUE(PumpUntil([&] { return Minimised(window); }));
    Pump(300ms);
    EXPECT_TRUE(Minimised(window));
    EXPECT_TRUE(dlg.Running()) << "minimising leaves processing running";
    EXPECT_EQ(Text(IDC_STATUS_TEXT), L"Status: Running");
    ShowWindow(window, SW_RESTORE);
  }
}

// The icon takes the controls' place only while the window manager really
// minimised the window; one that ignores the request leaves the window on
// screen, and its controls are what it paints.
TEST_F(TrayWithoutHost, PaintsTheIconOnlyWhileTheWindowIsMinimisedInFact) {
  struct Case {
    const char* name;
    bool carryOut;
  };
  for (const Case c : {Case{"the window manager minimises it", true},
                       Case{"the window manager ignores the request", false}}) {
    SCOPED_TRACE(c.name);
    windowManager_.carryOut = c.carryOut;
    windowManager_.requests = 0;
    TestDlg& dlg = Open();
    const HWND window = dlg.GetSafeHwnd();
    ASSERT_TRUE(PumpUntil([&] { return IsWindowVisible(window) != FALSE; }));
    int candidates = 0;
    EXPECT_EQ(PaintedIconPixels(window, &candidates), 0) << "shown, of " << candidates;

    dlg.PostMessage(WM_SYSCOMMAND, SC_MINIMIZE, 0);
    ASSERT_TRUE(PumpUntil([&] { return windowManager_.requests > 0; }));
    if (c.carryOut) {
      ASSERT_TRUE(PumpUntil([&] { return Minimised(window); }));
      // The controls, drawn after it, cover the middle rows.
      EXPECT_GT(PaintedIconPixels(window, &candidates), candidates / 10)
          << "minimised, of " << candidates;
    } else {
      Pump(300ms);
      EXPECT_FALSE(IsIconic(window));
      EXPECT_EQ(PaintedIconPixels(window, &candidates), 0) << "still shown, of " << candidates;
    }
    EXPECT_GT(candidates, 0);
    Close();
  }
}

// A notification area that starts after the window was minimised for want of
// one takes the window then, whichever kind it is.
TEST_F(TrayWithoutHost, NotificationAreaStartingLaterTakesTheMinimisedWindow) {
  TestWatcher watcher;
  struct Host {
    const char* name;
    std::function<bool()> start;
    std::function<bool()> showsIcon;
    std::function<void()> stop;
  };
  const Host hosts[] = {
      {"X11 tray", [] { return StartTrayHost(); }, [] { return IconsInTray() == 1; },
       [] {
         // Stopped only with no icon of ours in it: an embedded window would
         // go down with it.
         PumpUntil([] { return IconsInTray() <= 0; });
         StopTrayHost();
       }},
      {"status notifier watcher", [&] { return watcher.Start(); },
       [&] { return watcher.registered.size() == 1; }, [&] { watcher.Stop(); }},
  };
  for (const Host& host : hosts) {
    SCOPED_TRACE(host.name);
    TestDlg& dlg = Open();
    const HWND window = dlg.GetSafeHwnd();
    dlg.PostMessage(WM_SYSCOMMAND, SC_MINIMIZE, 0);
    ASSERT_TRUE(PumpUntil([&] { return Minimised(window); }));

    ASSERT_TRUE(host.start());
    EXPECT_TRUE(PumpUntil([&] { return !IsWindowVisible(window) && host.showsIcon(); }))
        << "visible " << IsWindowVisible(window);
    Close();
    host.stop();
    watcher.registered.clear();
  }
}

}  // namespace
}  // namespace uitest
