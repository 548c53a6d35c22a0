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

namespace uitest {
namespace {

using namespace std::chrono_literals;

constexpr const char* kWatcherXml =
    "<node>"
    " <interface name='org.kde.StatusNotifierWatcher'>"
    "  <method name='RegisterStatusNotifierItem'>"
    "   <arg name='service' type='s' direction='in'/>"
    "  </method>"
    "  <method name='RegisterStatusNotifierHost'>"
    "   <arg name='service' type='s' direction='in'/>"
    "  </method>"
    "  <property name='RegisteredStatusNotifierItems' type='as' access='read'/>"
    "  <property name='IsStatusNotifierHostRegistered' type='b' access='read'/>"
    "  <property name='ProtocolVersion' type='i' access='read'/>"
    " </interface>"
    "</node>";

// A watcher of status notifier items on a connection of its own, and the
// host's side of the items it was given. Every call it makes is answered by
// this same thread's loop, so all of them are asynchronous and waited for by
// running the loop. User-interface thread.
class TestWatcher {
 public:
  TestWatcher() {
    GError* error = nullptr;
    connection_ = g_dbus_connection_new_for_address_sync(
        g_getenv("DBUS_SESSION_BUS_ADDRESS"),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &error);
    EXPECT_NE(connection_, nullptr) << (error != nullptr ? error->message : "");
    g_clear_error(&error);
    node_ = g_dbus_node_info_new_for_xml(kWatcherXml, nullptr);
  }
  ~TestWatcher() {
    Stop();
    g_dbus_node_info_unref(node_);
    if (connection_ != nullptr) {
      g_dbus_connection_close_sync(connection_, nullptr, nullptr);
      g_object_unref(connection_);
    }
  }
  TestWatcher(const TestWatcher&) = delete;
  TestWatcher& operator=(const TestWatcher&) = delete;

  // Takes the watcher's name; true once it is held.
  bool Start() {
    static const GDBusInterfaceVTable vtable = {
        &TestWatcher::MethodCall, &TestWatcher::GetProperty, nullptr, {}};
    registration_ =
        g_dbus_connection_register_object(connection_, "/StatusNotifierWatcher",
                                          node_->interfaces[0], &vtable, this, nullptr, nullptr);
    owner_ = g_bus_own_name_on_connection(
        connection_, "org.kde.StatusNotifierWatcher", G_BUS_NAME_OWNER_FLAGS_NONE,
        [](GDBusConnection*, const gchar*, gpointer self) {
          static_cast<TestWatcher*>(self)->owned_ = true;
        },
        nullptr, this, nullptr);
    return PumpUntil([&] { return owned_; });
  }
  void Stop() {
    if (owner_ != 0) g_bus_unown_name(owner_);
    if (registration_ != 0) g_dbus_connection_unregister_object(connection_, registration_);
    owner_ = 0;
    registration_ = 0;
    owned_ = false;
    Pump(50ms);
  }

  // A method of the item that registered as `service`; true when answered.
  bool CallItem(const std::string& service, const char* method, GVariant* parameters) {
    bool answered = false;
    g_dbus_connection_call(
        connection_, service.c_str(), "/StatusNotifierItem", "org.kde.StatusNotifierItem", method,
        parameters, nullptr, G_DBUS_CALL_FLAGS_NONE, 5000, nullptr,
        [](GObject* source, GAsyncResult* result, gpointer flag) {
          GVariant* reply =
              g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, nullptr);
          *static_cast<bool*>(flag) = reply != nullptr;
          if (reply != nullptr) g_variant_unref(reply);
        },
        &answered);
    PumpUntil([&] { return answered; }, 2s);
    return answered;
  }

  // A property of the item; null when it cannot be read.
  GVariant* ItemProperty(const std::string& service, const char* name) {
    struct Outcome {
      bool done = false;
      GVariant* value = nullptr;
    } outcome;
    g_dbus_connection_call(
        connection_, service.c_str(), "/StatusNotifierItem", "org.freedesktop.DBus.Properties",
        "Get", g_variant_new("(ss)", "org.kde.StatusNotifierItem", name), G_VARIANT_TYPE("(v)"),
        G_DBUS_CALL_FLAGS_NONE, 5000, nullptr,
        [](GObject* source, GAsyncResult* result, gpointer data) {
          auto* out = static_cast<Outcome*>(data);
          GVariant* reply =
              g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, nullptr);
          if (reply != nullptr) {
            g_variant_get(reply, "(v)", &out->value);
            g_variant_unref(reply);
          }
          out->done = true;
        },
        &outcome);
    PumpUntil([&] { return outcome.done; }, 5s);
    return outcome.value;
  }

  std::string StringProperty(const std::string& service, const char* name) {
    GVariant* value = ItemProperty(service, name);
    if (value == nullptr) return "<unreadable>";
    std::string text = g_variant_get_string(value, nullptr);
    g_variant_unref(value);
    return text;
  }

  // Whether the bus name is held by anyone.
  bool NameHasOwner(const std::string& name) {
    struct Outcome {
      bool done = false;
      gboolean owned = FALSE;
    } outcome;
    g_dbus_connection_call(
        connection_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
        "NameHasOwner", g_variant_new("(s)", name.c_str()), G_VARIANT_TYPE("(b)"),
        G_DBUS_CALL_FLAGS_NONE, 5000, nullptr,
        [](GObject* source, GAsyncResult* result, gpointer data) {
          auto* out = static_cast<Outcome*>(data);
          GVariant* reply =
              g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, nullptr);
          if (reply != nullptr) {
            g_variant_get(reply, "(b)", &out->owned);
            g_variant_unref(reply);
          }
          out->done = true;
        },
        &outcome);
    PumpUntil([&] { return outcome.done; }, 5s);
    return outcome.owned != FALSE;
  }

  std::vector<std::string> registered;  // the services, in order

 private:
  static void MethodCall(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                         const gchar* method, GVariant* parameters,
                         GDBusMethodInvocation* invocation, gpointer data) {
    auto* self = static_cast<TestWatcher*>(data);
    if (std::string(method) == "RegisterStatusNotifierItem") {
      const gchar* service = nullptr;
      g_variant_get(parameters, "(&s)", &service);
      self->registered.emplace_back(service);
    }
    g_dbus_method_invocation_return_value(invocation, nullptr);
  }
  static GVariant* GetProperty(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                               const gchar* property, GError**, gpointer) {
    const std::string name = property;
    if (name == "IsStatusNotifierHostRegistered") return g_variant_new_boolean(TRUE);
    if (name == "ProtocolVersion") return g_variant_new_int32(0);
    return g_variant_new_strv(nullptr, 0);
  }

  GDBusConnection* connection_ = nullptr;
  GDBusNodeInfo* node_ = nullptr;
  guint registration_ = 0;
  guint owner_ = 0;
  bool owned_ = false;
};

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
