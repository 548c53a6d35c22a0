// The control window's life in the notification area, with a notification
// area running on the private display: closing, Alt+F4 and minimizing hide
// it and add the icon; the icon's double-click and "Settings..." bring it
// back; "Exit" and Escape end it with processing stopped.
#include <unistd.h>

#include <cstdio>
#include <functional>
#include <string>

#include "platform/gtk/window_object.h"
#include "tests/ui/control_window_fixture.h"

namespace uitest {
namespace {

using namespace std::chrono_literals;

// Asks the X server through a helper program: not more often than the loop
// needs.
int IconsInTray() {
  uitest::Pump(std::chrono::milliseconds(50));
  int x = 0;
  int y = 0;
  int icons = -1;
  return TrayArea(&x, &y, &icons) ? icons : -1;
}

// Clicks on the one icon in the notification area.
void ClickIcon(const std::string& clicks) {
  int x = 0;
  int y = 0;
  int icons = 0;
  ASSERT_TRUE(TrayArea(&x, &y, &icons));
  ASSERT_EQ(icons, 1);
  ASSERT_EQ(ClickAt(x, y, clicks), 0);
}

// Right-clicks the icon and chooses from its menu with the keyboard.
void ChooseFromIconMenu(const std::string& keys) {
  // The menu runs its own loop inside the window's handler: the keys come
  // from a helper that waits for it to open.
  ASSERT_EQ(Run("(sleep 0.7; xdotool key --delay 50 " + keys + ") &"), 0);
  ClickIcon("click 3");
  Pump(1500ms);
}

// Gives this program's shown control window the keyboard focus and presses
// keys there.
void PressOn(HWND /*window*/, const std::string& keys) {
  std::string id;
  FILE* pipe = popen(("xdotool search --all --onlyvisible --pid " + std::to_string(getpid()) +
                      " --name '^Quietlark Control$' 2>/dev/null")
                         .c_str(),
                     "r");
  if (pipe == nullptr) return;
  char buffer[64];
  if (fgets(buffer, sizeof buffer, pipe) != nullptr) id = buffer;
  pclose(pipe);
  while (!id.empty() && (id.back() == '\n' || id.back() == ' ')) id.pop_back();
  if (id.empty()) return;
  Run("xdotool windowfocus " + id + " key " + keys + " 2>/dev/null");
}

// Presses keys on the window until `done` holds: the window takes the
// keyboard focus a little after it shows.
bool PressUntil(HWND window, const std::string& keys, const std::function<bool()>& done) {
  for (int attempt = 0; attempt < 20; ++attempt) {
    PressOn(window, keys);
    if (PumpUntil(done, 300ms)) return true;
  }
  return false;
}

class TrayLifecycle : public ControlWindowTest {
 protected:
  void SetUp() override { ASSERT_TRUE(StartTrayHost()); }
  void TearDown() override {
    Close();
    PumpUntil([] { return IconsInTray() == 0; });
  }
  bool Shown() const { return IsWindowVisible(dlg_->GetSafeHwnd()) != FALSE; }
  bool InTray() const { return !Shown() && IconsInTray() == 1; }
  bool OnScreenWithoutIcon() const { return Shown() && IconsInTray() == 0; }
};

TEST_F(TrayLifecycle, CloseAltF4AndMinimizeHideTheWindowAndDoubleClickBringsItBack) {
  TestDlg& dlg = Open();
  ASSERT_TRUE(PumpUntil([&] { return OnScreenWithoutIcon(); }));
  const HWND window = dlg.GetSafeHwnd();
  struct Way {
    const char* name;
    std::function<void()> hide;
  };
  const Way ways[] = {
      {"close box", [&] { gtk_window_close(GTK_WINDOW(window->widget)); }},
      {"Alt+F4", [&] { ASSERT_TRUE(PressUntil(window, "alt+F4", [&] { return !Shown(); })); }},
      {"posted minimize", [&] { dlg.PostMessage(WM_SYSCOMMAND, SC_MINIMIZE, 0); }},
  };
  for (const Way& way : ways) {
    SCOPED_TRACE(way.name);
    way.hide();
    ASSERT_TRUE(PumpUntil([&] { return InTray(); }));
    EXPECT_TRUE(IsWindow(window)) << "the window lives on while hidden";
    EXPECT_FALSE(dlg.Running()) << "hiding never starts the worker";

    // Past the double-click time, so that the double-click starts afresh.
    Pump(500ms);
    ClickIcon("click --repeat 2 --delay 80 1");
    ASSERT_TRUE(PumpUntil([&] { return OnScreenWithoutIcon(); }));
    Pump(500ms);
  }
}

TEST_F(TrayLifecycle, SingleClickDoesNothingAndSettingsRestores) {
  TestDlg& dlg = Open();
  ASSERT_TRUE(PumpUntil([&] { return OnScreenWithoutIcon(); }));
  dlg.SendMessage(WM_CLOSE);
  ASSERT_TRUE(PumpUntil([&] { return InTray(); }));

  Pump(500ms);
  ClickIcon("click 1");
  Pump(800ms);
  EXPECT_TRUE(InTray()) << "a single click neither shows the window nor removes the icon";

  ChooseFromIconMenu("Escape");
  Pump(300ms);
  EXPECT_TRUE(InTray()) << "the menu alone shows nothing";

  ChooseFromIconMenu("Down Return");
  ASSERT_TRUE(PumpUntil([&] { return OnScreenWithoutIcon(); }));
}

TEST_F(TrayLifecycle, HidingLeavesProcessingRunning) {
  TestDlg& dlg = Open();
  Choose(0, 1, 2);
  Click(Item(IDC_ENABLE_BUTTON));
  ASSERT_TRUE(PumpUntil([&] { return dlg.Running(); }));
  dlg.SendMessage(WM_CLOSE);
  ASSERT_TRUE(PumpUntil([&] { return InTray(); }));
  Pump(300ms);
  EXPECT_TRUE(dlg.Running());
  EXPECT_EQ(Text(IDC_STATUS_TEXT), L"Status: Running");
  Pump(500ms);
  ClickIcon("click --repeat 2 --delay 80 1");
  ASSERT_TRUE(PumpUntil([&] { return OnScreenWithoutIcon(); }));
  EXPECT_TRUE(dlg.Running());
}

// The control window run modally, as the program runs it, noting whether
// the worker thread was still there when the window was destroyed.
class ModalDlg : public TestDlg {
 public:
  bool threadAtDestroy = false;
  bool destroyed = false;

 protected:
  afx_msg void OnDestroy() {
    threadAtDestroy = HasThread();
    destroyed = true;
    TestDlg::OnDestroy();
  }
  DECLARE_MESSAGE_MAP()
};

BEGIN_MESSAGE_MAP(ModalDlg, TestDlg)
ON_WM_DESTROY()
END_MESSAGE_MAP()

// Runs `step` from the modal loop every 50 ms until it returns true.
struct Driver {
  std::function<bool()> step;
  bool done = false;
  static gboolean Tick(gpointer data) {
    auto* self = static_cast<Driver*>(data);
    if (!self->done) self->done = self->step();
    return G_SOURCE_CONTINUE;
  }
};

TEST_F(TrayLifecycle, SavedSelectionStartsInTheTrayAndExitStopsTheWorkerBeforeTheEnd) {
  WriteSelectionFile("Headset Microphone\nSpeakers (HDMI)\nCABLE Input (Virtual Cable)\n");
  ModalDlg dlg;
  bool sawRunningInTray = false;
  Driver driver{[&] {
    const HWND window = dlg.GetSafeHwnd();
    if (window == nullptr || IsWindowVisible(window) || IconsInTray() != 1) return false;
    sawRunningInTray = dlg.Running();
    ChooseFromIconMenu("Down Down Return");
    return true;
  }};
  const guint source = g_timeout_add(50, &Driver::Tick, &driver);
  EXPECT_EQ(dlg.DoModal(), IDCANCEL);
  g_source_remove(source);
  EXPECT_TRUE(sawRunningInTray);
  EXPECT_TRUE(dlg.destroyed);
  EXPECT_FALSE(dlg.threadAtDestroy) << "Exit stops the worker before the window ends";
  EXPECT_FALSE(dlg.Running());
  EXPECT_TRUE(PumpUntil([] { return IconsInTray() == 0; }));
}

TEST_F(TrayLifecycle, EscapeEndsTheProgramWithProcessingStopped) {
  ModalDlg dlg;
  bool pressed = false;
  Driver driver{[&] {
    const HWND window = dlg.GetSafeHwnd();
    if (window == nullptr || !IsWindowVisible(window)) return false;
    if (!dlg.Running()) {
      for (const int list : {IDC_MIC_LIST, IDC_SPEAKER_LIST, IDC_OUTPUT_LIST}) {
        SendMessageW(GetDlgItem(window, list), CB_SETCURSEL, list == IDC_MIC_LIST ? 0 : 1, 0);
      }
      SendMessageW(window, WM_COMMAND, MAKEWPARAM(IDC_ENABLE_BUTTON, BN_CLICKED),
                   reinterpret_cast<LPARAM>(GetDlgItem(window, IDC_ENABLE_BUTTON)));
      return false;
    }
    pressed = true;
    PressOn(window, "Escape");
    return false;  // pressed again until the window ends
  }};
  const guint source = g_timeout_add(300, &Driver::Tick, &driver);
  EXPECT_EQ(dlg.DoModal(), IDCANCEL);
  g_source_remove(source);
  EXPECT_TRUE(pressed);
  EXPECT_TRUE(dlg.destroyed);
  EXPECT_FALSE(dlg.Running());
  EXPECT_FALSE(dlg.HasThread());
  EXPECT_EQ(IconsInTray(), 0);
}

}  // namespace
}  // namespace uitest
