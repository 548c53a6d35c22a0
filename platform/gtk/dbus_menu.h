// An icon's menu published on the session bus in the form status notifier
// hosts read it (the dbusmenu protocol): the host asks for the items and
// draws them, and tells which one was clicked. The items are read afresh
// whenever the host asks for the layout or is about to show the menu, so the
// host always sees the menu the program would show itself.
//
// Thread: user-interface thread only (the bus's calls arrive there through
// the default main context); everything allocates, nothing blocks.
#pragma once

#include <gio/gio.h>

#include <functional>
#include <memory>
#include <vector>

#include "platform/gtk/menu_capture.h"

namespace platform::gtk {

class DBusMenu {
 public:
  struct Handlers {
    // The menu as the program would show it now.
    std::function<std::vector<MenuEntry>()> read;
    // The host's click on the item with `command`. Runs from the main loop
    // after the call has been answered, so it may delete the menu.
    std::function<void(UINT command)> chosen;
  };

  // Exports the menu at `path` on `connection`; null when the bus refuses
  // the object.
  static std::unique_ptr<DBusMenu> Export(GDBusConnection* connection, const char* path,
                                          Handlers handlers);
  ~DBusMenu();
  DBusMenu(const DBusMenu&) = delete;
  DBusMenu& operator=(const DBusMenu&) = delete;

 private:
  DBusMenu() = default;
  static void MethodCall(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                         const gchar* method, GVariant* parameters,
                         GDBusMethodInvocation* invocation, gpointer self);
  static GVariant* GetProperty(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                               const gchar* property, GError**, gpointer self);
  // Reads the menu again; true when it differs from what the host was given
  // (the revision has moved on then).
  bool Refresh();
  // The item with the host's id (its place in a depth-first walk, from one),
  // or null; id 0 is the menu itself.
  const MenuEntry* Find(gint32 id) const;
  GVariant* Layout(gint32 id, const MenuEntry* entry, gint32 depth, gint32* next) const;
  GVariant* Properties(const MenuEntry* entry) const;
  void Click(gint32 id);

  GDBusConnection* connection_ = nullptr;
  guint registration_ = 0;
  Handlers handlers_;
  std::vector<MenuEntry> entries_;
  guint32 revision_ = 0;
  bool read_ = false;
};

}  // namespace platform::gtk
