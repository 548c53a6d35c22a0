/*
 * Serves a tree of menu entries to a bus client that draws it. Calls enter through a static
 * handler, which gets its object back from the pointer given at registration and answers from a
 * cached copy of the entries. Asking for the root layout or announcing that the menu will show
 * reads the entries again, and the revision grows when they differ. Ids are not stored: they are
 * positions in a depth-first walk of the cached copy, so the code that builds layouts and the code
 * that looks up ids must count alike. Clicks leave through a main loop callback.
 */
#include "platform/gtk/dbus_menu.h"

#include <gtk/gtk.h>

#include <string>
#include <utility>

namespace platform::gtk {
namespace {

// Must equal the interface name inside the XML below: the description is looked up by this name,
// and a mismatch would make Export return null.
constexpr const char* kMenuInterface = "com.canonical.dbusmenu";
// The protocol version whose calls and properties are served here.
constexpr guint32 kProtocolVersion = 3;
// Stands for the menu itself. Its entries are numbered from one, so no entry can carry this id.
constexpr gint32 kRootId = 0;

// GDBus checks incoming arguments and outgoing replies against these signatures, so a change here
// has to be matched by the format strings in MethodCall.
constexpr const char* kMenuXml =
    "<node>"
    " <interface name='com.canonical.dbusmenu'>"
    "  <property name='Version' type='u' access='read'/>"
    "  <property name='TextDirection' type='s' access='read'/>"
    "  <property name='Status' type='s' access='read'/>"
    "  <property name='IconThemePath' type='as' access='read'/>"
    "  <method name='GetLayout'>"
    "   <arg type='i' name='parentId' direction='in'/>"
    "   <arg type='i' name='recursionDepth' direction='in'/>"
    "   <arg type='as' name='propertyNames' direction='in'/>"
    "   <arg type='u' name='revision' direction='out'/>"
    "   <arg type='(ia{sv}av)' name='layout' direction='out'/>"
    "  </method>"
    "  <method name='GetGroupProperties'>"
    "   <arg type='ai' name='ids' direction='in'/>"
    "   <arg type='as' name='propertyNames' direction='in'/>"
    "   <arg type='a(ia{sv})' name='properties' direction='out'/>"
    "  </method>"
    "  <method name='GetProperty'>"
    "   <arg type='i' name='id' direction='in'/>"
    "   <arg type='s' name='name' direction='in'/>"
    "   <arg type='v' name='value' direction='out'/>"
    "  </method>"
    "  <method name='Event'>"
    "   <arg type='i' name='id' direction='in'/>"
    "   <arg type='s' name='eventId' direction='in'/>"
    "   <arg type='v' name='data' direction='in'/>"
    "   <arg type='u' name='timestamp' direction='in'/>"
    "  </method>"
    "  <method name='EventGroup'>"
    "   <arg type='a(isvu)' name='events' direction='in'/>"
    "   <arg type='ai' name='idErrors' direction='out'/>"
    "  </method>"
    "  <method name='AboutToShow'>"
    "   <arg type='i' name='id' direction='in'/>"
    "   <arg type='b' name='needUpdate' direction='out'/>"
    "  </method>"
    "  <method name='AboutToShowGroup'>"
    "   <arg type='ai' name='ids' direction='in'/>"
    "   <arg type='ai' name='updatesNeeded' direction='out'/>"
    "   <arg type='ai' name='idErrors' direction='out'/>"
    "  </method>"
    "  <signal name='ItemsPropertiesUpdated'>"
    "   <arg type='a(ia{sv})' name='updatedProps'/>"
    "   <arg type='a(ias)' name='removedProps'/>"
    "  </signal>"
    "  <signal name='LayoutUpdated'>"
    "   <arg type='u' name='revision'/><arg type='i' name='parent'/>"
    "  </signal>"
    "  <signal name='ItemActivationRequested'>"
    "   <arg type='i' name='id'/><arg type='u' name='timestamp'/>"
    "  </signal>"
    " </interface>"
    "</node>";

// The XML is parsed on the first call and the node is kept for the life of the process, because
// the returned description belongs to it. Null when parsing or the lookup fails.
GDBusInterfaceInfo* MenuInterfaceInfo() {
  static GDBusNodeInfo* const node = g_dbus_node_info_new_for_xml(kMenuXml, nullptr);
  return node != nullptr ? g_dbus_node_info_lookup_interface(node, kMenuInterface) : nullptr;
}

// Compares position by position and then down into the submenus, so a reordered menu counts as
// changed even with the same items. That matters because ids follow from positions.
bool SameMenu(const std::vector<MenuEntry>& a, const std::vector<MenuEntry>& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (a[i].label != b[i].label || a[i].command != b[i].command ||
        a[i].separator != b[i].separator || !SameMenu(a[i].children, b[i].children)) {
      return false;
    }
  }
  return true;
}

// How many ids an entry takes: itself and everything below it.
gint32 IdsTaken(const MenuEntry& entry) {
  // An item with two plain children takes 3 ids, a plain item or a separator takes 1.
  gint32 n = 1;
  for (const MenuEntry& child : entry.children) n += IdsTaken(child);
  return n;
}

// Skips whole subtrees until the one holding the id is reached. With A (children B and C) followed
// by D, the ids are A 1, B 2, C 3, D 4. Looking for 3: A starts at 1 and takes 3 ids, 3 is below
// 4, so the search goes into A's children from 2, passes B and finds C. An id of 5 runs off the
// end and gives null.
const MenuEntry* FindIn(const std::vector<MenuEntry>& entries, gint32 firstId, gint32 id) {
  gint32 next = firstId;
  for (const MenuEntry& entry : entries) {
    if (id == next) return &entry;
    const gint32 taken = IdsTaken(entry);
    if (id < next + taken) return FindIn(entry.children, next + 1, id);
    next += taken;
  }
  return nullptr;
}

// Runs a handler from the main loop, after the bus call was answered.
void RunSoon(std::function<void()> handler) {
  if (!handler) return;
  // The handler is moved to the heap and owned by the source, whose destroy callback deletes it
  // after its single run. Default priority, rather than the lower idle one, keeps a click from
  // waiting behind redraws.
  g_idle_add_full(
      G_PRIORITY_DEFAULT,
      [](gpointer data) -> gboolean {
        (*static_cast<std::function<void()>*>(data))();
        return G_SOURCE_REMOVE;
      },
      new std::function<void()>(std::move(handler)),
      [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
}

}  // namespace

std::unique_ptr<DBusMenu> DBusMenu::Export(GDBusConnection* connection, const char* path,
                                           Handlers handlers) {
  GDBusInterfaceInfo* info = MenuInterfaceInfo();
  if (info == nullptr || connection == nullptr) return nullptr;
  std::unique_ptr<DBusMenu> menu(new DBusMenu());
  // The menu holds its own reference, which the destructor gives back, also when registration
  // fails below.
  menu->connection_ = G_DBUS_CONNECTION(g_object_ref(connection));
  menu->handlers_ = std::move(handlers);
  static const GDBusInterfaceVTable vtable = {
      &DBusMenu::MethodCall, &DBusMenu::GetProperty, nullptr, {}};
  // The bare object pointer becomes the user data of later calls, and no free function is given,
  // so the object must be unregistered before it goes away.
  menu->registration_ = g_dbus_connection_register_object(connection, path, info, &vtable,
                                                          menu.get(), nullptr, nullptr);
  if (menu->registration_ == 0) return nullptr;
  return menu;
}

DBusMenu::~DBusMenu() {
  // Unregistering comes first because it needs the connection that the next line may release.
  if (registration_ != 0) g_dbus_connection_unregister_object(connection_, registration_);
  if (connection_ != nullptr) g_object_unref(connection_);
}

bool DBusMenu::Refresh() {
  std::vector<MenuEntry> now = handlers_.read ? handlers_.read() : std::vector<MenuEntry>{};
  // The first read counts as a change even for an empty menu, so the revision then moves from 0 to
  // 1.
  const bool changed = !read_ || !SameMenu(now, entries_);
  read_ = true;
  if (changed) {
    entries_ = std::move(now);
    ++revision_;
  }
  return changed;
}

const MenuEntry* DBusMenu::Find(gint32 id) const {
  return id > kRootId ? FindIn(entries_, kRootId + 1, id) : nullptr;
}

// A null entry means the menu itself, which is marked as a submenu but has no label. The result is
// a floating reference: the container it is put into takes it over, and a caller that only looks
// inside has to sink and release it.
GVariant* DBusMenu::Properties(const MenuEntry* entry) const {
  GVariantBuilder props;
  g_variant_builder_init(&props, G_VARIANT_TYPE("a{sv}"));
  if (entry == nullptr || !entry->children.empty()) {
    g_variant_builder_add(&props, "{sv}", "children-display", g_variant_new_string("submenu"));
  }
  if (entry != nullptr) {
    if (entry->separator) {
      g_variant_builder_add(&props, "{sv}", "type", g_variant_new_string("separator"));
    } else {
      g_variant_builder_add(&props, "{sv}", "label", g_variant_new_string(entry->label.c_str()));
    }
  }
  return g_variant_builder_end(&props);
}

// Builds the node for one id and, recursively, its children. A depth of 0 stops before the
// children, 1 gives them with empty lists of their own, and -1 only moves further from zero, so it
// reaches the whole tree.
GVariant* DBusMenu::Layout(gint32 id, const MenuEntry* entry, gint32 depth, gint32* next) const {
  const std::vector<MenuEntry>& children = entry != nullptr ? entry->children : entries_;
  GVariantBuilder items;
  g_variant_builder_init(&items, G_VARIANT_TYPE("av"));
  gint32 childId = id + 1;
  for (const MenuEntry& child : children) {
    if (depth != 0) {
      gint32 unused = 0;
      g_variant_builder_add(&items, "v", Layout(childId, &child, depth - 1, &unused));
    }
    // Advances past the child's whole subtree even when it was left out for depth, so that ids do
    // not depend on how much was asked for. This has to stay in step with FindIn.
    childId += IdsTaken(child);
  }
  if (next != nullptr) *next = childId;
  return g_variant_new("(i@a{sv}@av)", id, Properties(entry), g_variant_builder_end(&items));
}

void DBusMenu::Click(gint32 id) {
  const MenuEntry* entry = Find(id);
  // An id that is not in the current copy is ignored, as are separators and entries with command
  // 0.
  if (entry == nullptr || entry->separator || entry->command == 0) return;
  // The handler and the command are copied into the callback, so it needs neither this object nor
  // the entry by the time it runs.
  if (handlers_.chosen)
    RunSoon([chosen = handlers_.chosen, command = entry->command] { chosen(command); });
}

void DBusMenu::MethodCall(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                          const gchar* method, GVariant* parameters,
                          GDBusMethodInvocation* invocation, gpointer data) {
  auto* self = static_cast<DBusMenu*>(data);
  const std::string name = method;
  if (name == "GetLayout") {
    gint32 parent = 0;
    gint32 depth = -1;
    g_variant_get(parameters, "(ii@as)", &parent, &depth, nullptr);
    // Only a request for the root reads the menu again. Doing so for a submenu could renumber the
    // items while the host still works with the ids of the earlier layout.
    if (parent == kRootId) self->Refresh();
    const MenuEntry* entry = self->Find(parent);
    if (parent != kRootId && entry == nullptr) {
      g_dbus_method_invocation_return_dbus_error(
          invocation, "org.freedesktop.DBus.Error.InvalidArgs", "no such menu item");
      return;
    }
    // A depth below zero asks for everything.
    const gint32 levels = depth < 0 ? -1 : depth;
    g_dbus_method_invocation_return_value(
        invocation, g_variant_new("(u@(ia{sv}av))", self->revision_,
                                  self->Layout(parent, entry, levels, nullptr)));
  } else if (name == "GetGroupProperties") {
    GVariantIter* ids = nullptr;
    g_variant_get(parameters, "(ai@as)", &ids, nullptr);
    GVariantBuilder out;
    g_variant_builder_init(&out, G_VARIANT_TYPE("a(ia{sv})"));
    gint32 id = 0;
    while (g_variant_iter_next(ids, "i", &id)) {
      const MenuEntry* entry = self->Find(id);
      // Unknown ids are left out of the answer instead of failing the whole group. The root has no
      // entry, so it is let through by its id.
      if (id == kRootId || entry != nullptr) {
        g_variant_builder_add(&out, "(i@a{sv})", id, self->Properties(entry));
      }
    }
    g_variant_iter_free(ids);
    g_dbus_method_invocation_return_value(
        invocation, g_variant_new("(@a(ia{sv}))", g_variant_builder_end(&out)));
  } else if (name == "GetProperty") {
    gint32 id = 0;
    const gchar* property = nullptr;
    g_variant_get(parameters, "(i&s)", &id, &property);
    GVariant* props = self->Properties(self->Find(id));
    GVariant* value = g_variant_lookup_value(props, property, nullptr);
    // The looked-up value holds its own reference, so the dictionary can be dropped here. Sinking
    // first turns the floating reference into one that can be released.
    g_variant_unref(g_variant_ref_sink(props));
    if (value == nullptr) {
      g_dbus_method_invocation_return_dbus_error(
          invocation, "org.freedesktop.DBus.Error.InvalidArgs", "no such property");
      return;
    }
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(v)", value));
    g_variant_unref(value);
  } else if (name == "Event") {
    gint32 id = 0;
    const gchar* event = nullptr;
    g_variant_get(parameters, "(i&svu)", &id, &event, nullptr, nullptr);
    g_dbus_method_invocation_return_value(invocation, nullptr);
    if (std::string(event) == "clicked") self->Click(id);
  } else if (name == "EventGroup") {
    GVariantIter* events = nullptr;
    g_variant_get(parameters, "(a(isvu))", &events);
    GVariantBuilder errors;
    g_variant_builder_init(&errors, G_VARIANT_TYPE("ai"));
    gint32 id = 0;
    const gchar* event = nullptr;
    while (g_variant_iter_next(events, "(i&svu)", &id, &event, nullptr, nullptr)) {
      // Unknown ids are collected for the reply while the remaining events are still carried out.
      // The root is a valid id, but a click on it finds no entry and does nothing.
      if (self->Find(id) == nullptr && id != kRootId) {
        g_variant_builder_add(&errors, "i", id);
      } else if (std::string(event) == "clicked") {
        self->Click(id);
      }
    }
    g_variant_iter_free(events);
    g_dbus_method_invocation_return_value(invocation,
                                          g_variant_new("(@ai)", g_variant_builder_end(&errors)));
  } else if (name == "AboutToShow") {
    const bool changed = self->Refresh();
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(b)", changed));
  } else if (name == "AboutToShowGroup") {
    const bool changed = self->Refresh();
    GVariantBuilder updates;
    g_variant_builder_init(&updates, G_VARIANT_TYPE("ai"));
    // Changes are tracked for the menu as a whole, so the root is reported whichever ids were
    // asked about.
    if (changed) g_variant_builder_add(&updates, "i", kRootId);
    g_dbus_method_invocation_return_value(
        invocation, g_variant_new("(@ai@ai)", g_variant_builder_end(&updates),
                                  g_variant_new_array(G_VARIANT_TYPE_INT32, nullptr, 0)));
  } else {
    g_dbus_method_invocation_return_dbus_error(
        invocation, "org.freedesktop.DBus.Error.UnknownMethod", "unknown method");
  }
}

GVariant* DBusMenu::GetProperty(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                                const gchar* property, GError**, gpointer) {
  const std::string name = property;
  if (name == "Version") return g_variant_new_uint32(kProtocolVersion);
  if (name == "TextDirection") {
    return g_variant_new_string(gtk_widget_get_default_direction() == GTK_TEXT_DIR_RTL ? "rtl"
                                                                                       : "ltr");
  }
  if (name == "Status") return g_variant_new_string("normal");
  if (name == "IconThemePath") return g_variant_new_strv(nullptr, 0);
  return nullptr;
}

}  // namespace platform::gtk
