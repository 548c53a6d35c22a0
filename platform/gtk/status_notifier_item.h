// A notification icon published on the session bus as a status notifier
// item, the form in which desktops without an X11 system tray (and many with
// one) show the icons of programs. The item owns a bus name of its own,
// exports the item object under it and registers with the desktop's status
// notifier watcher whenever one is there, also when the watcher starts later
// or restarts; a change of the watcher's presence is reported, so that the
// owner can show an X11 tray icon in its place while none is there.
//
// Thread: user-interface thread only (the bus's calls arrive there through
// the default main context). Creation and the watcher test block for round
// trips to the bus daemon, never for a call into another program; everything
// allocates.
#pragma once

#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gio/gio.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/gtk/dbus_menu.h"

namespace platform::gtk {

class StatusNotifierItem {
 public:
  struct Handlers {
    // The host's primary activation (a click on the icon). Runs from the
    // main loop after the call has been answered, so it may delete the item.
    // A token the host provided just before (ProvideXdgActivationToken) is
    // the toolkit's while it runs: the window it brings forward may take the
    // focus with it.
    std::function<void()> activate;
    // The host asks for the icon's menu, at x, y on the screen.
    std::function<void(int x, int y)> contextMenu;
    // A watcher appeared (true; the item is registered with it) or went
    // away (false).
    std::function<void(bool present)> watcherPresence;
    // The icon's menu, for hosts that draw it themselves, and the command
    // of the item clicked there (see dbus_menu.h). Without them the host
    // asks for the menu through contextMenu only.
    std::function<std::vector<MenuEntry>()> readMenu;
    std::function<void(UINT command)> menuChosen;
  };

  // Whether a status notifier watcher runs on the session bus; false
  // without a session bus.
  static bool WatcherRunning();
  // Calls `started` from the main loop each time a watcher starts on the
  // session bus from now on (not for one running already), for as long as
  // the process runs. Nothing without a session bus.
  static void WatchForWatcher(void (*started)());

  // Publishes the item with `title` and `icon` (may be null: a standard
  // icon name is given then). Null without a session bus, or when the bus
  // refuses the item's name or object.
  static std::unique_ptr<StatusNotifierItem> Create(const std::string& title, GdkPixbuf* icon,
                                                    Handlers handlers);

  ~StatusNotifierItem();
  StatusNotifierItem(const StatusNotifierItem&) = delete;
  StatusNotifierItem& operator=(const StatusNotifierItem&) = delete;

  void SetTitle(const std::string& title);
  void SetIcon(GdkPixbuf* icon);

 private:
  StatusNotifierItem() = default;
  static void MethodCall(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                         const gchar* method, GVariant* parameters,
                         GDBusMethodInvocation* invocation, gpointer self);
  static GVariant* GetProperty(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                               const gchar* property, GError**, gpointer self);
  static void WatcherAppeared(GDBusConnection*, const gchar*, const gchar*, gpointer self);
  static void WatcherVanished(GDBusConnection*, const gchar*, gpointer self);
  void Emit(const char* signal, GVariant* parameters);

  GDBusConnection* connection_ = nullptr;
  std::string busName_;  // the bus name the item owns
  guint registration_ = 0;
  guint watch_ = 0;
  bool registered_ = false;  // the watcher has been asked to show the item
  std::string title_;
  GVariant* pixmaps_ = nullptr;  // a(iiay), owned
  std::string activationToken_;  // from the host, for its next Activate
  Handlers handlers_;
  std::unique_ptr<DBusMenu> menu_;  // null when the item offers no menu object
  // Cancelled when the item goes, so that no answer of the watcher reaches
  // a deleted item.
  GCancellable* cancellable_ = nullptr;
};

}  // namespace platform::gtk
