// The window layer under a real X server: message maps receive real events
// (clicks, keys, timers, posted messages, the close box), and a modal dialog
// runs until it is ended.
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <string>
#include <vector>

#include "platform/mfc.h"
#include "res/resource.h"
#include "tests/ui/xvfb_display.h"

namespace {

using namespace std::chrono_literals;

constexpr UINT kProbeMessage = WM_APP + 5;

// A dialog on the control window's template that writes down what reaches
// its handlers.
class ProbeDialog : public CDialogEx {
 public:
  ProbeDialog() : CDialogEx(IDD_TIDEWELL_DIALOG) {}
  std::vector<std::string> seen;
  int ticks = 0;

 protected:
  BOOL OnInitDialog() override {
    CDialogEx::OnInitDialog();
    seen.push_back("init");
    SetTimer(7, 30, nullptr);
    PostMessage(kProbeMessage, 11, 22);
    return TRUE;
  }
  afx_msg void OnTimer(UINT_PTR nIDEvent) {
    if (nIDEvent == 7) ++ticks;
    CDialogEx::OnTimer(nIDEvent);
  }
  afx_msg void OnEnableClicked() { seen.push_back("enable"); }
  afx_msg void OnRestartClicked() { seen.push_back("restart"); }
  afx_msg LRESULT OnProbe(WPARAM wParam, LPARAM lParam) {
    seen.push_back("probe " + std::to_string(wParam) + " " + std::to_string(lParam));
    return 0;
  }
  afx_msg void OnSysCommand(UINT nID, LPARAM lParam) {
    seen.push_back("syscommand " + std::to_string(nID & 0xFFF0));
    CDialogEx::OnSysCommand(nID, lParam);
  }
  afx_msg void OnClose() {
    seen.push_back("close");
    CDialogEx::OnClose();
  }
  afx_msg void OnDestroy() {
    seen.push_back("destroy");
    CDialogEx::OnDestroy();
  }
  void OnCancel() override {
    seen.push_back("cancel");
    CDialogEx::OnCancel();
  }

  DECLARE_MESSAGE_MAP()
};

BEGIN_MESSAGE_MAP(ProbeDialog, CDialogEx)
ON_WM_TIMER()
ON_BN_CLICKED(IDC_ENABLE_BUTTON, &ProbeDialog::OnEnableClicked)
ON_BN_CLICKED(IDC_RESTART_BUTTON, &ProbeDialog::OnRestartClicked)
ON_MESSAGE(kProbeMessage, &ProbeDialog::OnProbe)
ON_WM_SYSCOMMAND()
ON_WM_CLOSE()
ON_WM_DESTROY()
END_MESSAGE_MAP()

bool Saw(const ProbeDialog& d, const std::string& what) {
  return std::find(d.seen.begin(), d.seen.end(), what) != d.seen.end();
}

TEST(WindowLayer, ClicksTimersAndPostedMessagesReachTheMessageMap) {
  ProbeDialog dialog;
  ASSERT_TRUE(dialog.Create(IDD_TIDEWELL_DIALOG));
  const HWND hwnd = dialog.GetSafeHwnd();
  EXPECT_EQ(uitest::TextOf(hwnd), L"Quietlark Control");
  ASSERT_TRUE(uitest::PumpUntil([&] { return Saw(dialog, "probe 11 22"); }));
  EXPECT_EQ(dialog.seen.front(), "init");

  uitest::Click(GetDlgItem(hwnd, IDC_ENABLE_BUTTON));
  ASSERT_TRUE(uitest::PumpUntil([&] { return Saw(dialog, "enable"); }));
  uitest::Click(GetDlgItem(hwnd, IDC_RESTART_BUTTON));
  ASSERT_TRUE(uitest::PumpUntil([&] { return Saw(dialog, "restart"); }));
  EXPECT_TRUE(uitest::PumpUntil([&] { return dialog.ticks >= 3; }));
  dialog.DestroyWindow();
  EXPECT_TRUE(Saw(dialog, "destroy"));
  EXPECT_EQ(dialog.GetSafeHwnd(), nullptr);
}

TEST(WindowLayer, ChildrenFollowTheTemplateInOrderAndPlace) {
  ProbeDialog dialog;
  ASSERT_TRUE(dialog.Create(IDD_TIDEWELL_DIALOG));
  std::vector<int> ids;
  for (CWnd* child = dialog.GetWindow(GW_CHILD); child != nullptr;
       child = child->GetWindow(GW_HWNDNEXT)) {
    ids.push_back(child->GetDlgCtrlID());
  }
  EXPECT_EQ(ids,
            (std::vector<int>{-1, 1000, -1, 1001, -1, 1002, 1005, 1006, -1, 1004, 1011, 1003}));
  // Dialog units follow the template font: the Restart button sits left of
  // Enable with the 5-unit gap between them, both on one row.
  uitest::Pump(100ms);
  RECT restart{};
  RECT enable{};
  GetWindowRect(GetDlgItem(dialog.GetSafeHwnd(), IDC_RESTART_BUTTON), &restart);
  GetWindowRect(GetDlgItem(dialog.GetSafeHwnd(), IDC_ENABLE_BUTTON), &enable);
  EXPECT_EQ(restart.top, enable.top);
  EXPECT_EQ(restart.right - restart.left, enable.right - enable.left);
  EXPECT_GT(enable.left, restart.right);
  dialog.DestroyWindow();
}

// Pressed again until the dialog ends: on a busy machine the first press can
// arrive before the window is mapped, and then nothing would ever end it.
gboolean PressEscape(gpointer data) {
  auto* dialog = static_cast<ProbeDialog*>(data);
  if (dialog->GetSafeHwnd() != nullptr) uitest::Run("xdotool key Escape");
  return G_SOURCE_CONTINUE;
}

gboolean SendCloseBox(gpointer data) {
  auto* dialog = static_cast<ProbeDialog*>(data);
  GtkWidget* top = nullptr;
  GList* tops = gtk_window_list_toplevels();
  for (GList* w = tops; w != nullptr; w = w->next) {
    if (gtk_widget_get_visible(GTK_WIDGET(w->data))) top = GTK_WIDGET(w->data);
  }
  g_list_free(tops);
  // Only once start-up is over, including the message the dialog posted to
  // itself, so that the close is the last thing it sees.
  if (top == nullptr || dialog->GetSafeHwnd() == nullptr || !Saw(*dialog, "probe 11 22")) {
    return G_SOURCE_CONTINUE;
  }
  GdkEvent* event = gdk_event_new(GDK_DELETE);
  event->any.window = GDK_WINDOW(g_object_ref(gtk_widget_get_window(top)));
  gtk_main_do_event(event);
  gdk_event_free(event);
  return G_SOURCE_REMOVE;
}

TEST(WindowLayer, EscapeEndsAModalDialogAsCancelled) {
  ProbeDialog dialog;
  const guint presses = g_timeout_add(300, PressEscape, &dialog);
  EXPECT_EQ(dialog.DoModal(), IDCANCEL);
  g_source_remove(presses);
  EXPECT_TRUE(Saw(dialog, "cancel"));
  EXPECT_TRUE(Saw(dialog, "destroy"));
  EXPECT_FALSE(Saw(dialog, "close"));
  EXPECT_EQ(dialog.GetSafeHwnd(), nullptr);
}

TEST(WindowLayer, CloseBoxArrivesAsSystemCommandThenClose) {
  ProbeDialog dialog;
  g_timeout_add(300, SendCloseBox, &dialog);
  EXPECT_EQ(dialog.DoModal(), IDCANCEL);
  const std::vector<std::string> tail(dialog.seen.end() - 4, dialog.seen.end());
  EXPECT_EQ(tail, (std::vector<std::string>{"syscommand " + std::to_string(SC_CLOSE), "close",
                                            "cancel", "destroy"}));
}

}  // namespace
