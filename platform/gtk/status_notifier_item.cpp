/*
 * Publishes an icon on the session bus under the status notifier protocol and turns a host's calls
 * into calls of the program's handlers. Create takes a bus name, exports the item and, if asked
 * for, its menu, and only then watches for the watcher, so that there is something to read when
 * the item registers. Hosts read the state through GetProperty and hear of changes by the signals
 * the setters send. MethodCall answers first and leaves the handlers to the main loop. The bus
 * callbacks hold a bare pointer to the item, so the destructor ends them before the memory goes.
 */
#include "platform/gtk/status_notifier_item.h"

#include <unistd.h>

#include <utility>

#include "platform/gtk/activation_token.h"

namespace platform::gtk {
namespace {

constexpr const char* kWatcherName = "org.kde.StatusNotifierWatcher";
constexpr const char* kWatcherPath = "/StatusNotifierWatcher";
constexpr const char* kWatcherInterface = "org.kde.StatusNotifierWatcher";
constexpr const char* kItemInterface = "org.kde.StatusNotifierItem";
// Watchers that are given a bus name look for the item at this path.
constexpr const char* kItemPath = "/StatusNotifierItem";
// Where the item's menu object lives, and what the item names instead when
// it has none.
constexpr const char* kMenuPath = "/MenuBar";
constexpr const char* kNoMenuPath = "/NO_DBUSMENU";
// Stands for a program's own image when it has none to give.
constexpr const char* kFallbackIconName = "application-x-executable";
// The bus daemon's name request flag and answer used here.
constexpr guint32 kNameFlagDoNotQueue = 4;
constexpr guint32 kNameReplyPrimaryOwner = 1;

// GDBus checks incoming calls against this description before MethodCall sees them, which is why
// the argument types can be unpacked there without a test. A property added here needs a branch of
// the same type in GetProperty.
constexpr const char* kItemXml =
    "<node>"
    " <interface name='org.kde.StatusNotifierItem'>"
    "  <property name='Category' type='s' access='read'/>"
    "  <property name='Id' type='s' access='read'/>"
    "  <property name='Title' type='s' access='read'/>"
    "  <property name='Status' type='s' access='read'/>"
    "  <property name='WindowId' type='i' access='read'/>"
    "  <property name='IconName' type='s' access='read'/>"
    "  <property name='IconPixmap' type='a(iiay)' access='read'/>"
    "  <property name='OverlayIconName' type='s' access='read'/>"
    "  <property name='OverlayIconPixmap' type='a(iiay)' access='read'/>"
    "  <property name='AttentionIconName' type='s' access='read'/>"
    "  <property name='AttentionIconPixmap' type='a(iiay)' access='read'/>"
    "  <property name='ToolTip' type='(sa(iiay)ss)' access='read'/>"
    "  <property name='ItemIsMenu' type='b' access='read'/>"
    "  <property name='Menu' type='o' access='read'/>"
    "  <method name='ContextMenu'>"
    "   <arg name='x' type='i' direction='in'/><arg name='y' type='i' direction='in'/>"
    "  </method>"
    "  <method name='Activate'>"
    "   <arg name='x' type='i' direction='in'/><arg name='y' type='i' direction='in'/>"
    "  </method>"
    "  <method name='ProvideXdgActivationToken'>"
    "   <arg name='token' type='s' direction='in'/>"
    "  </method>"
    "  <method name='SecondaryActivate'>"
    "   <arg name='x' type='i' direction='in'/><arg name='y' type='i' direction='in'/>"
    "  </method>"
    "  <method name='Scroll'>"
    "   <arg name='delta' type='i' direction='in'/>"
    "   <arg name='orientation' type='s' direction='in'/>"
    "  </method>"
    "  <signal name='NewTitle'/>"
    "  <signal name='NewIcon'/>"
    "  <signal name='NewToolTip'/>"
    "  <signal name='NewStatus'><arg name='status' type='s'/></signal>"
    " </interface>"
    "</node>";

// The description is parsed once and kept for the life of the process. The result points into that
// node, so callers must not release it; it is null if the text cannot be parsed.
GDBusInterfaceInfo* ItemInterfaceInfo() {
  static GDBusNodeInfo* const node = g_dbus_node_info_new_for_xml(kItemXml, nullptr);
  return node != nullptr ? g_dbus_node_info_lookup_interface(node, kItemInterface) : nullptr;
}

// The session bus, or null when there is none.
GDBusConnection* SessionBus() {
  // The reason for a failure is dropped, and callers see only null. On success the caller owns one
  // reference to the connection, which the process shares, and has to give it back.
  GError* error = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  g_clear_error(&error);
  // A session bus that goes away takes the icon with it, never the program.
  if (bus != nullptr) g_dbus_connection_set_exit_on_close(bus, FALSE);
  return bus;
}

// The icon's images in the form the protocol wants: 32-bit ARGB pixels in
// network byte order, one image per size (here the one size there is).
GVariant* Pixmaps(GdkPixbuf* icon) {
  // The result is an owned, non-floating reference to a copy of the pixels, so later changes to
  // the image do not show. A null image, or one without 8 bits per sample, gives an empty array,
  // which GetProperty answers with the fallback icon name.
  GVariantBuilder images;
  g_variant_builder_init(&images, G_VARIANT_TYPE("a(iiay)"));
  if (icon != nullptr && gdk_pixbuf_get_bits_per_sample(icon) == 8) {
    const int width = gdk_pixbuf_get_width(icon);
    const int height = gdk_pixbuf_get_height(icon);
    const int channels = gdk_pixbuf_get_n_channels(icon);
    const int stride = gdk_pixbuf_get_rowstride(icon);
    const bool alpha = gdk_pixbuf_get_has_alpha(icon) != FALSE;
    const guchar* pixels = gdk_pixbuf_read_pixels(icon);
    GVariantBuilder bytes;
    g_variant_builder_init(&bytes, G_VARIANT_TYPE("ay"));
    for (int y = 0; y < height; ++y) {
      const guchar* row = pixels + static_cast<std::ptrdiff_t>(y) * stride;
      for (int x = 0; x < width; ++x) {
        const guchar* p = row + static_cast<std::ptrdiff_t>(x) * channels;
        // The image stores red, green, blue and then alpha, while the protocol wants alpha first:
        // 10 20 30 80 in hex goes out as 80 10 20 30. Without alpha a pixel has only three bytes,
        // so p[3] would belong to the next pixel or lie past the row; such pixels are sent as
        // opaque.
        g_variant_builder_add(&bytes, "y", alpha ? p[3] : guchar{0xFF});
        g_variant_builder_add(&bytes, "y", p[0]);
        g_variant_builder_add(&bytes, "y", p[1]);
        g_variant_builder_add(&bytes, "y", p[2]);
      }
    }
    // Adding the builder by pointer also ends it, so the bytes need no end call of their own. A 16
    // by 16 icon carries 1024 bytes here.
    g_variant_builder_add(&images, "(iiay)", width, height, &bytes);
  }
  // Sinking the floating reference lets the item keep the value and hand out further references to
  // it with each property read.
  return g_variant_ref_sink(g_variant_builder_end(&images));
}

// Runs a handler from the main loop, away from the bus's dispatch, so that
// the handler may delete the item (and run a menu's loop) freely.
void RunSoon(std::function<void()> handler) {
  // An empty handler is dropped here, since calling it later would throw from inside the main
  // loop.
  if (!handler) return;
  // The source takes a plain pointer, so the function moves to the heap. The source's destroy
  // callback deletes it once the handler has returned, or if the source is removed before it ran.
  auto* pending = new std::function<void()>(std::move(handler));
  g_idle_add_full(
      G_PRIORITY_DEFAULT,
      [](gpointer data) -> gboolean {
        (*static_cast<std::function<void()>*>(data))();
        // Removing the source makes the handler run once per request.
        return G_SOURCE_REMOVE;
      },
      pending, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
}

}  // namespace

// Asks the bus daemon and blocks until it answers. No bus, an error and a timeout all count as no
// watcher, because owned stays FALSE unless a reply arrives.
bool StatusNotifierItem::WatcherRunning() {
  GDBusConnection* bus = SessionBus();
  if (bus == nullptr) return false;
  GError* error = nullptr;
  GVariant* reply = g_dbus_connection_call_sync(
      bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "NameHasOwner",
      g_variant_new("(s)", kWatcherName), G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE, -1,
      nullptr, &error);
  g_clear_error(&error);
  gboolean owned = FALSE;
  if (reply != nullptr) {
    g_variant_get(reply, "(b)", &owned);
    g_variant_unref(reply);
  }
  g_object_unref(bus);
  return owned != FALSE;
}

// Calls `started` for watchers that take the name later, not for one that is already there. The
// watch's first report, appeared or vanished, only sets `seen`. With a watcher running at the
// start, its first appearance is swallowed; with none, the vanished report comes first and the
// next appearance calls `started`.
void StatusNotifierItem::WatchForWatcher(void (*started)()) {
  GDBusConnection* bus = SessionBus();
  if (bus == nullptr) return;
  struct Watch {
    void (*started)();
    bool seen = false;  // the first answer tells what runs already
  };
  g_bus_watch_name_on_connection(
      bus, kWatcherName, G_BUS_NAME_WATCHER_FLAGS_NONE,
      [](GDBusConnection*, const gchar*, const gchar*, gpointer data) {
        auto* watch = static_cast<Watch*>(data);
        const bool first = !watch->seen;
        watch->seen = true;
        if (!first) watch->started();
      },
      [](GDBusConnection*, const gchar*, gpointer data) { static_cast<Watch*>(data)->seen = true; },
      new Watch{started}, [](gpointer data) { delete static_cast<Watch*>(data); });
  // The watch holds its own reference to the connection, so this one can go. The watch's id is not
  // kept, as nothing ends it.
  g_object_unref(bus);
}

// Gives null when there is no bus, the name is not granted or the object cannot be exported. From
// the point where the item exists, each early return leaves the cleanup to its destructor.
std::unique_ptr<StatusNotifierItem> StatusNotifierItem::Create(const std::string& title,
                                                               GdkPixbuf* icon, Handlers handlers) {
  GDBusInterfaceInfo* info = ItemInterfaceInfo();
  GDBusConnection* bus = SessionBus();
  if (info == nullptr || bus == nullptr) {
    if (bus != nullptr) g_object_unref(bus);
    return nullptr;
  }
  std::unique_ptr<StatusNotifierItem> item(new StatusNotifierItem());
  // The reference from SessionBus passes to the item here, so the later returns must not release
  // it as well.
  item->connection_ = bus;
  item->cancellable_ = g_cancellable_new();
  item->title_ = title;
  item->pixmaps_ = Pixmaps(icon);
  item->handlers_ = std::move(handlers);

  // The watcher forgets an item when its bus name goes, so each item has a
  // name of its own, given up when the item goes.
  static unsigned serial = 0;
  // The process id separates programs and the counter separates items within one: process 4321
  // asks for names ending in -4321-1, then -4321-2. The counter also moves on when a request
  // fails.
  item->busName_ =
      "org.kde.StatusNotifierItem-" + std::to_string(getpid()) + "-" + std::to_string(++serial);
  GError* error = nullptr;
  GVariant* reply = g_dbus_connection_call_sync(
      bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
      g_variant_new("(su)", item->busName_.c_str(), kNameFlagDoNotQueue), G_VARIANT_TYPE("(u)"),
      G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &error);
  g_clear_error(&error);
  guint32 outcome = 0;
  if (reply != nullptr) {
    g_variant_get(reply, "(u)", &outcome);
    g_variant_unref(reply);
  }
  // Without queueing, any other answer means that the name is not held by this item. Clearing it
  // keeps the destructor from releasing a name that was never granted.
  if (outcome != kNameReplyPrimaryOwner) {
    item->busName_.clear();
    return nullptr;
  }

  // There is no setter because every property in the description is read-only.
  static const GDBusInterfaceVTable vtable = {
      &StatusNotifierItem::MethodCall, &StatusNotifierItem::GetProperty, nullptr, {}};
  item->registration_ =
      g_dbus_connection_register_object(bus, kItemPath, info, &vtable, item.get(), nullptr, &error);
  g_clear_error(&error);
  // The name is already held at this point, and the destructor gives it back.
  if (item->registration_ == 0) return nullptr;
  // The menu is exported before the watch starts, because the Menu property names its path only
  // while menu_ is set and a host may read that property as soon as the item is registered.
  if (item->handlers_.readMenu) {
    item->menu_ =
        DBusMenu::Export(bus, kMenuPath, {item->handlers_.readMenu, item->handlers_.menuChosen});
  }

  // Fires at once when a watcher is already there, and again for every
  // watcher that starts later.
  item->watch_ = g_bus_watch_name_on_connection(
      bus, kWatcherName, G_BUS_NAME_WATCHER_FLAGS_NONE, &StatusNotifierItem::WatcherAppeared,
      &StatusNotifierItem::WatcherVanished, item.get(), nullptr);
  // The watch reports from the main loop and not from within this call, so the caller can store
  // the item before watcherPresence first runs.
  return item;
}

// Cancelling drops interest in a registration still on its way. The watch, the menu and the object
// go while the connection is still held, since each of them was set up on it, and no bus callback
// may reach the item afterwards. Members still unset after a failed Create are passed over.
StatusNotifierItem::~StatusNotifierItem() {
  if (cancellable_ != nullptr) {
    g_cancellable_cancel(cancellable_);
    g_object_unref(cancellable_);
  }
  if (watch_ != 0) g_bus_unwatch_name(watch_);
  menu_.reset();
  if (registration_ != 0) g_dbus_connection_unregister_object(connection_, registration_);
  if (connection_ != nullptr) {
    if (!busName_.empty()) {
      // Not waited for: the watcher drops the item when the name goes.
      g_dbus_connection_call(connection_, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                             "org.freedesktop.DBus", "ReleaseName",
                             g_variant_new("(s)", busName_.c_str()), nullptr,
                             G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr, nullptr);
    }
    g_object_unref(connection_);
  }
  if (pixmaps_ != nullptr) g_variant_unref(pixmaps_);
}

// Two signals are sent because the title is also the text of the ToolTip property. They carry no
// value: hosts read the properties again, so the new title has to be stored first.
void StatusNotifierItem::SetTitle(const std::string& title) {
  title_ = title;
  Emit("NewTitle", nullptr);
  Emit("NewToolTip", nullptr);
}

void StatusNotifierItem::SetIcon(GdkPixbuf* icon) {
  // Only the item's own reference is dropped. A property reply that still holds the old images
  // keeps them alive through its own.
  if (pixmaps_ != nullptr) g_variant_unref(pixmaps_);
  pixmaps_ = Pixmaps(icon);
  Emit("NewIcon", nullptr);
}

// With no destination the signal goes to whoever listens on the bus. Signals without arguments
// pass null parameters, and a failure to send is ignored.
void StatusNotifierItem::Emit(const char* signal, GVariant* parameters) {
  g_dbus_connection_emit_signal(connection_, nullptr, kItemPath, kItemInterface, signal, parameters,
                                nullptr);
}

// Each branch answers the call exactly once, and before any handler is queued, so a host never
// waits for a menu or a window to finish.
void StatusNotifierItem::MethodCall(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                                    const gchar* method, GVariant* parameters,
                                    GDBusMethodInvocation* invocation, gpointer data) {
  auto* self = static_cast<StatusNotifierItem*>(data);
  const std::string name = method;
  // A host's token is for the activation that follows it at once; any other
  // call in between means that activation is not coming.
  std::string token = std::exchange(self->activationToken_, std::string());
  if (name == "ProvideXdgActivationToken") {
    const gchar* given = nullptr;
    // The text is borrowed from the parameters, so what is kept must be a string of the item's
    // own. A token that does not pass the check is stored as empty, the same as none.
    g_variant_get(parameters, "(&s)", &given);
    self->activationToken_ = ValidActivationToken(given).value_or(std::string());
    g_dbus_method_invocation_return_value(invocation, nullptr);
  } else if (name == "Activate" || name == "SecondaryActivate") {
    g_dbus_method_invocation_return_value(invocation, nullptr);
    if (name == "Activate" && self->handlers_.activate) {
      // The handler and the token are captured by value, so the queued call still works if the
      // item is deleted before the main loop reaches it. The scope object lasts until activate
      // returns. SecondaryActivate is answered but queues nothing.
      RunSoon([activate = self->handlers_.activate, token = std::move(token)] {
        const ActivationTokenScope activation(token);
        activate();
      });
    }
  } else if (name == "ContextMenu") {
    gint32 x = 0;
    gint32 y = 0;
    g_variant_get(parameters, "(ii)", &x, &y);
    g_dbus_method_invocation_return_value(invocation, nullptr);
    if (self->handlers_.contextMenu) {
      RunSoon([menu = self->handlers_.contextMenu, x, y] { menu(x, y); });
    }
  } else {
    g_dbus_method_invocation_return_value(invocation, nullptr);  // scrolling does nothing
  }
}

// GDBus takes over the returned value. The freshly made ones are floating, while the stored images
// need an extra reference, or the reply would use up the item's own.
GVariant* StatusNotifierItem::GetProperty(GDBusConnection*, const gchar*, const gchar*,
                                          const gchar*, const gchar* property, GError**,
                                          gpointer data) {
  const auto* self = static_cast<const StatusNotifierItem*>(data);
  const std::string name = property;
  // The program name may be unset, and a string variant cannot be made from null.
  const char* prgname = g_get_prgname();
  if (name == "Category") return g_variant_new_string("ApplicationStatus");
  if (name == "Id") return g_variant_new_string(prgname != nullptr ? prgname : "");
  if (name == "Title") return g_variant_new_string(self->title_.c_str());
  if (name == "Status") return g_variant_new_string("Active");
  if (name == "WindowId") return g_variant_new_int32(0);
  // The name and the images exclude each other: the fallback name is given only when there is no
  // image to send.
  if (name == "IconName") {
    return g_variant_new_string(g_variant_n_children(self->pixmaps_) == 0 ? kFallbackIconName : "");
  }
  if (name == "IconPixmap") return g_variant_ref(self->pixmaps_);
  if (name == "OverlayIconName" || name == "AttentionIconName") return g_variant_new_string("");
  if (name == "OverlayIconPixmap" || name == "AttentionIconPixmap") {
    return g_variant_new_array(G_VARIANT_TYPE("(iiay)"), nullptr, 0);
  }
  if (name == "ToolTip") {
    // The @ marks an array that is passed ready-made, here an empty one. The title fills the third
    // field, the tooltip's heading.
    return g_variant_new("(s@a(iiay)ss)", "",
                         g_variant_new_array(G_VARIANT_TYPE("(iiay)"), nullptr, 0),
                         self->title_.c_str(), "");
  }
  if (name == "ItemIsMenu") return g_variant_new_boolean(FALSE);
  // Without a menu object hosts ask for the menu through ContextMenu.
  if (name == "Menu")
    return g_variant_new_object_path(self->menu_ != nullptr ? kMenuPath : kNoMenuPath);
  return nullptr;
}

// Addresses the owner just reported rather than the well-known name, so the request reaches this
// very watcher even if the name changes hands meanwhile. registered_ is set without waiting for an
// answer, so it means that a watcher is there, not that it accepted the item.
void StatusNotifierItem::WatcherAppeared(GDBusConnection* connection, const gchar*,
                                         const gchar* owner, gpointer data) {
  auto* self = static_cast<StatusNotifierItem*>(data);
  self->registered_ = true;
  // Not waited for: the watcher reads the item's properties before it
  // answers, and those calls are served by this same loop.
  g_dbus_connection_call(connection, owner, kWatcherPath, kWatcherInterface,
                         "RegisterStatusNotifierItem", g_variant_new("(s)", self->busName_.c_str()),
                         nullptr, G_DBUS_CALL_FLAGS_NONE, -1, self->cancellable_, nullptr, nullptr);
  if (self->handlers_.watcherPresence) self->handlers_.watcherPresence(true);
}

// The watch also reports when no watcher is there at the start. registered_ is still false then,
// so the handler hears of an absence only after a presence.
void StatusNotifierItem::WatcherVanished(GDBusConnection*, const gchar*, gpointer data) {
  auto* self = static_cast<StatusNotifierItem*>(data);
  const bool was = self->registered_;
  self->registered_ = false;
  if (was && self->handlers_.watcherPresence) self->handlers_.watcherPresence(false);
}

}  // namespace platform::gtk
