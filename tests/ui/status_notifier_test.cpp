// The notification icon as a status notifier item on the test program's own
// session bus, shown by a small watcher written here: the control window
// registers its icon when hidden, the watcher's Activate brings the window
// back, its ContextMenu opens the icon's menu, and a watcher that starts
// after the icon was added still gets it.
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "platform/gtk/window_object.h"
#include "tests/ui/control_window_fixture.h"
#include "tests/ui/status_notifier_watcher.h"

namespace uitest {
namespace {

using namespace std::chrono_literals;

int IconsInTray() {
  Pump(50ms);
  int x = 0;
  int y = 0;
  int icons = -1;
  return TrayArea(&x, &y, &icons) ? icons : -1;
}

class StatusNotifier : public ControlWindowTest {
 protected:
  void TearDown() override {
    Close();
    watcher_.Stop();
    // Stopped only with no icon of ours in it: an embedded window would go
    // down with it.
    PumpUntil([] { return IconsInTray() <= 0; });
    StopTrayHost();
  }
  bool Shown() const {
    return IsWindowVisible(dlg_->GetSafeHwnd()) != FALSE && IsIconic(dlg_->GetSafeHwnd()) == FALSE;
  }
  bool Hidden() const { return IsWindowVisible(dlg_->GetSafeHwnd()) == FALSE; }

  TestWatcher watcher_;
};

TEST_F(StatusNotifier, RegisteredItemShowsTheIconAndActivateRestoresTheWindow) {
  StopTrayHost();  // the watcher is the only host
  ASSERT_TRUE(watcher_.Start());
  TestDlg& dlg = Open();
  ASSERT_TRUE(PumpUntil([&] { return Shown(); }));
  dlg.SendMessage(WM_CLOSE);
  ASSERT_TRUE(PumpUntil([&] { return watcher_.registered.size() == 1; }));
  EXPECT_TRUE(Hidden()) << "the item brings the window back, so it hides";
  const std::string item = watcher_.registered[0];

  EXPECT_EQ(watcher_.StringProperty(item, "Title"), "Quietlark");
  // The tooltip's title is the icon's tip, which hosts show and read out.
  GVariant* tip = watcher_.ItemProperty(item, "ToolTip");
  ASSERT_NE(tip, nullptr);
  const gchar* tipTitle = nullptr;
  const gchar* tipText = nullptr;
  g_variant_get(tip, "(&s@a(iiay)&s&s)", nullptr, nullptr, &tipTitle, &tipText);
  EXPECT_STREQ(tipTitle, "Quietlark");
  EXPECT_STREQ(tipText, "");
  g_variant_unref(tip);
  EXPECT_EQ(watcher_.StringProperty(item, "Status"), "Active");
  GVariant* pixmaps = watcher_.ItemProperty(item, "IconPixmap");
  ASSERT_NE(pixmaps, nullptr);
  ASSERT_EQ(g_variant_n_children(pixmaps), 1u) << "the window's own icon";
  gint32 width = 0;
  gint32 height = 0;
  GVariant* bytes = nullptr;
  g_variant_get_child(pixmaps, 0, "(ii@ay)", &width, &height, &bytes);
  EXPECT_GT(width, 0);
  EXPECT_EQ(g_variant_n_children(bytes), static_cast<gsize>(width) * height * 4);
  g_variant_unref(bytes);
  g_variant_unref(pixmaps);

  ASSERT_TRUE(watcher_.CallItem(item, "Activate", g_variant_new("(ii)", 0, 0)));
  ASSERT_TRUE(PumpUntil([&] { return Shown(); }));
  EXPECT_TRUE(PumpUntil([&] { return !watcher_.NameHasOwner(item); }))
      << "restoring removes the icon, and the item's name goes with it";
}

TEST_F(StatusNotifier, WatcherStartingLaterTakesTheIconFromTheTrayAndItsMenuRestores) {
  ASSERT_TRUE(StartTrayHost());
  TestDlg& dlg = Open();
  ASSERT_TRUE(PumpUntil([&] { return Shown(); }));
  dlg.SendMessage(WM_CLOSE);
  ASSERT_TRUE(PumpUntil([&] { return Hidden() && IconsInTray() == 1; }));
  EXPECT_TRUE(watcher_.registered.empty());

  ASSERT_TRUE(watcher_.Start());
  ASSERT_TRUE(PumpUntil([&] { return watcher_.registered.size() == 1; }));
  EXPECT_TRUE(PumpUntil([&] { return IconsInTray() == 0; }))
      << "one icon: the tray's stand-in goes while the watcher shows it";
  const std::string item = watcher_.registered[0];

  // The menu runs its own loop inside the window's handler: the keys come
  // from a helper that waits for it to open.
  ASSERT_EQ(uitest::Run("(sleep 0.7; xdotool key --delay 50 Down Return) &"), 0);
  ASSERT_TRUE(watcher_.CallItem(item, "ContextMenu", g_variant_new("(ii)", 10, 10)));
  ASSERT_TRUE(PumpUntil([&] { return Shown(); }))
      << "\"Settings...\" from the icon's menu brings the window back";
}

// Hosts that draw the icon's menu themselves read it over the bus: the items
// of the window's own menu, read without showing anything, and a click there
// runs the command as a click in the window's menu does.
TEST_F(StatusNotifier, HostDrawnMenuHasTheIconMenuAndItsClickRunsTheCommand) {
  StopTrayHost();
  ASSERT_TRUE(watcher_.Start());
  TestDlg& dlg = Open();
  ASSERT_TRUE(PumpUntil([&] { return Shown(); }));
  dlg.SendMessage(WM_CLOSE);
  ASSERT_TRUE(PumpUntil([&] { return watcher_.registered.size() == 1; }));
  const std::string item = watcher_.registered[0];
  GVariant* path = watcher_.ItemProperty(item, "Menu");
  ASSERT_NE(path, nullptr);
  const std::string menuPath = g_variant_get_string(path, nullptr);
  g_variant_unref(path);
  ASSERT_EQ(menuPath, "/MenuBar");

  GVariant* layout = watcher_.Call(item, menuPath.c_str(), "com.canonical.dbusmenu", "GetLayout",
                                   g_variant_new("(ii@as)", 0, -1, g_variant_new_strv(nullptr, 0)));
  ASSERT_NE(layout, nullptr);
  GVariant* root = g_variant_get_child_value(layout, 1);
  GVariant* children = g_variant_get_child_value(root, 2);
  std::vector<std::pair<gint32, std::string>> items;
  for (gsize i = 0; i < g_variant_n_children(children); ++i) {
    GVariant* child = g_variant_get_variant(g_variant_get_child_value(children, i));
    gint32 id = 0;
    GVariant* props = nullptr;
    g_variant_get(child, "(i@a{sv}@av)", &id, &props, nullptr);
    const gchar* label = nullptr;
    const gchar* type = nullptr;
    if (g_variant_lookup(props, "type", "&s", &type) && std::string(type) == "separator") {
      items.emplace_back(id, "-");
    } else {
      items.emplace_back(id, g_variant_lookup(props, "label", "&s", &label) ? label : "");
    }
    g_variant_unref(props);
    g_variant_unref(child);
  }
  g_variant_unref(children);
  g_variant_unref(root);
  g_variant_unref(layout);
  ASSERT_EQ(items.size(), 3u);
  EXPECT_EQ(items[0].second, "Settings...");
  EXPECT_EQ(items[1].second, "-");
  EXPECT_EQ(items[2].second, "Exit");
  Pump(200ms);
  EXPECT_TRUE(Hidden()) << "reading the menu shows nothing";

  GVariant* reply =
      watcher_.Call(item, menuPath.c_str(), "com.canonical.dbusmenu", "Event",
                    g_variant_new("(isvu)", items[0].first, "clicked", g_variant_new_int32(0), 0u));
  ASSERT_NE(reply, nullptr);
  g_variant_unref(reply);
  EXPECT_TRUE(PumpUntil([&] { return Shown(); })) << "\"Settings...\" brings the window back";
}

TEST_F(StatusNotifier, NoWatcherAndNoTrayMeansNoIcon) {
  StopTrayHost();
  TestDlg& dlg = Open();
  NOTIFYICONDATAW data{};
  data.cbSize = sizeof data;
  data.hWnd = dlg.GetSafeHwnd();
  data.uID = 1;
  EXPECT_FALSE(Shell_NotifyIconW(NIM_ADD, &data));
  ASSERT_TRUE(watcher_.Start());
  EXPECT_TRUE(Shell_NotifyIconW(NIM_ADD, &data)) << "the watcher alone can show it";
  EXPECT_TRUE(PumpUntil([&] { return watcher_.registered.size() == 1; }));
  EXPECT_TRUE(Shell_NotifyIconW(NIM_DELETE, &data));
}

}  // namespace
}  // namespace uitest
