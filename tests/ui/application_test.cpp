// The application object runs the control window modally; the program ends
// when the window has ended.
#include "app/tidewell_app.h"
#include "tests/ui/control_window_fixture.h"

namespace uitest {
namespace {

// Ends the window with Escape once it is on screen, and notes what the
// application object showed meanwhile.
struct EscapeWhenShown {
  CWnd* mainWindow = nullptr;
  std::wstring caption;
  std::wstring status;
  int polls = 0;
};

gboolean PressEscapeWhenShown(gpointer data) {
  auto* seen = static_cast<EscapeWhenShown*>(data);
  CWinApp* app = AfxGetApp();
  if (app == nullptr || app->m_pMainWnd == nullptr) return G_SOURCE_CONTINUE;
  const HWND window = app->m_pMainWnd->GetSafeHwnd();
  if (window == nullptr || !IsWindowVisible(window)) return G_SOURCE_CONTINUE;
  if (TextOf(GetDlgItem(window, IDC_STATUS_TEXT)) != L"Status: Stopped") return G_SOURCE_CONTINUE;
  seen->mainWindow = app->m_pMainWnd;
  seen->caption = TextOf(window);
  seen->status = TextOf(GetDlgItem(window, IDC_STATUS_TEXT));
  // The window takes the keyboard focus a little after it shows; a key that
  // comes too early is pressed again.
  if (++seen->polls % 6 == 0) Run("xdotool key Escape");
  return G_SOURCE_CONTINUE;
}

class Application : public ControlWindowTest {};

TEST_F(Application, RunsTheControlWindowUntilItEndsAndReturnsFalse) {
  CTidewellApp app;
  EscapeWhenShown seen;
  const guint source = g_timeout_add(50, PressEscapeWhenShown, &seen);
  EXPECT_FALSE(app.InitInstance());
  g_source_remove(source);
  EXPECT_NE(seen.mainWindow, nullptr);
  EXPECT_EQ(seen.caption, L"Quietlark Control");
  EXPECT_EQ(seen.status, L"Status: Stopped");
  EXPECT_EQ(app.m_pMainWnd, nullptr);
  // Ending the window never writes the saved selection.
  EXPECT_FALSE(std::filesystem::exists(SelectionFile()));
}

}  // namespace
}  // namespace uitest
