// Menus from the resource table, shown as toolkit popup menus at a screen
// position with a nested loop, and the pointer position.
#include <cwchar>
#include <memory>
#include <string>
#include <vector>

#include "platform/gtk/menu_capture.h"
#include "platform/gtk/toolkit.h"
#include "platform/gtk/window_object.h"
#include "res/resources.h"

// An HMENU is a plain pointer to one of these nodes. Each item owns its submenu, so deleting a
// menu frees the whole tree below it, and a submenu handle is only borrowed from its parent.
struct HMENU__ {
  struct Item {
    std::wstring text;  // empty for a separator
    UINT id = 0;
    bool separator = false;
    std::unique_ptr<HMENU__> popup;
  };
  std::vector<Item> items;
};

namespace {

// Windows marks a mnemonic with '&'; the toolkit with '_'.
std::string MnemonicLabel(const std::wstring& text) {
  std::wstring out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const wchar_t c = text[i];
    // "&Open" becomes "_Open" and "A&&B" becomes "A&B". A '&' at the very end marks nothing and is
    // copied as it is, while a real underscore is doubled so that the toolkit does not take it for
    // a mnemonic.
    if (c == L'&' && i + 1 < text.size()) {
      ++i;
      out += text[i] == L'&' ? std::wstring(L"&") : std::wstring(L"_") + text[i];
    } else if (c == L'_') {
      out += L"__";
    } else {
      out += c;
    }
  }
  return platform::gtk::ToUtf8(out);
}

// The capture that runs now, if any.
platform::gtk::CapturedMenu* g_capture = nullptr;

std::vector<platform::gtk::MenuEntry> Entries(const HMENU__& menu) {
  std::vector<platform::gtk::MenuEntry> entries;
  for (const HMENU__::Item& item : menu.items) {
    platform::gtk::MenuEntry entry;
    entry.separator = item.separator;
    if (!item.separator) entry.label = MnemonicLabel(item.text);
    // Only a leaf carries a command. An item with a submenu gets children instead, and a separator
    // gets neither.
    if (item.popup != nullptr) {
      entry.children = Entries(*item.popup);
    } else if (!item.separator) {
      entry.command = item.id;
    }
    entries.push_back(std::move(entry));
  }
  return entries;
}

// The menus being tracked, innermost last.
std::vector<GtkWidget*> g_openMenus;

// Lives on the stack of TrackPopupMenu, and the signal handlers hold its address. A menu dismissed
// without a choice leaves chosen at 0.
struct Tracking {
  GMainLoop* loop = nullptr;
  UINT chosen = 0;
};

void ItemActivated(GtkMenuItem* item, gpointer data) {
  auto* tracking = static_cast<Tracking*>(data);
  // The id was stored in the pointer value itself by BuildMenu, so there is nothing to free.
  tracking->chosen = GPOINTER_TO_UINT(g_object_get_data(G_OBJECT(item), "ql-command"));
}

gboolean QuitLoop(gpointer data) {
  g_main_loop_quit(static_cast<GMainLoop*>(data));
  return G_SOURCE_REMOVE;
}

// The toolkit closes the menu before it activates the chosen item, so the
// loop ends one turn later, after the activation.
void MenuDeactivated(GtkMenuShell*, gpointer data) {
  auto* tracking = static_cast<Tracking*>(data);
  // The idle source holds its own reference to the loop and gives it back through the destroy
  // notify, so the loop is still there when QuitLoop runs.
  g_idle_add_full(G_PRIORITY_HIGH, QuitLoop, g_main_loop_ref(tracking->loop),
                  reinterpret_cast<GDestroyNotify>(g_main_loop_unref));
}

// Submenus are built by recursion with the same Tracking, so a choice at any depth lands in the
// same chosen field.
GtkWidget* BuildMenu(const HMENU__& menu, Tracking* tracking) {
  GtkWidget* widget = gtk_menu_new();
  for (const HMENU__::Item& item : menu.items) {
    GtkWidget* entry = nullptr;
    if (item.separator) {
      entry = gtk_separator_menu_item_new();
    } else {
      entry = gtk_menu_item_new_with_mnemonic(MnemonicLabel(item.text).c_str());
      if (item.popup != nullptr) {
        gtk_menu_item_set_submenu(GTK_MENU_ITEM(entry), BuildMenu(*item.popup, tracking));
      } else {
        g_object_set_data(G_OBJECT(entry), "ql-command", GUINT_TO_POINTER(item.id));
        g_signal_connect(entry, "activate", G_CALLBACK(ItemActivated), tracking);
      }
    }
    gtk_menu_shell_append(GTK_MENU_SHELL(widget), entry);
  }
  // New menu items start hidden and would be missing from the popup without this.
  gtk_widget_show_all(widget);
  return widget;
}

// Null for a null menu or a position outside 0 to size - 1. The pointer goes into the items vector
// and holds only while that vector is unchanged.
const HMENU__::Item* ItemAt(HMENU menu, int position) {
  if (menu == nullptr || position < 0 || position >= static_cast<int>(menu->items.size())) {
    return nullptr;
  }
  return &menu->items[static_cast<std::size_t>(position)];
}

}  // namespace

HMENU LoadMenuW(HINSTANCE /*instance*/, LPCWSTR name) {
  // Menus are found by number only; a name given as a string yields null.
  if (!IS_INTRESOURCE(name)) return nullptr;
  const res::MenuTemplate* tmpl =
      res::FindMenu(static_cast<int>(reinterpret_cast<std::uintptr_t>(name)));
  if (tmpl == nullptr) return nullptr;
  auto popup = std::make_unique<HMENU__>();
  for (const res::MenuItemTemplate& item : tmpl->items) {
    HMENU__::Item entry;
    entry.separator = item.text == nullptr;
    if (!entry.separator) {
      entry.text = item.text;
      entry.id = static_cast<UINT>(item.id);
    }
    popup->items.push_back(std::move(entry));
  }
  // The popup is wrapped in a bar with a single item, so callers reach the menu to track through
  // GetSubMenu at position 0. The caller owns the bar and frees it with DestroyMenu.
  auto bar = new HMENU__;
  HMENU__::Item top;
  top.text = tmpl->popupText != nullptr ? tmpl->popupText : L"";
  top.popup = std::move(popup);
  bar->items.push_back(std::move(top));
  return bar;
}

// The result still belongs to the parent menu. Null for a plain item, a separator or a position
// out of range.
HMENU GetSubMenu(HMENU menu, int position) {
  const HMENU__::Item* item = ItemAt(menu, position);
  return item != nullptr ? item->popup.get() : nullptr;
}

int GetMenuItemCount(HMENU menu) {
  return menu != nullptr ? static_cast<int>(menu->items.size()) : -1;
}

UINT GetMenuItemID(HMENU menu, int position) {
  const HMENU__::Item* item = ItemAt(menu, position);
  if (item == nullptr) return 0;
  // An existing item without a command answers with all bits set, which keeps it apart from the 0
  // for a missing item.
  if (item->popup != nullptr || item->separator) return static_cast<UINT>(-1);
  return item->id;
}

int GetMenuStringW(HMENU menu, UINT itemRef, LPWSTR buffer, int capacity, UINT flags) {
  const HMENU__::Item* found = nullptr;
  if ((flags & MF_BYPOSITION) != 0) {
    found = ItemAt(menu, static_cast<int>(itemRef));
  } else if (menu != nullptr) {
    // The search by command covers this level only, not submenus, and takes the last match when an
    // id occurs twice.
    for (const HMENU__::Item& item : menu->items) {
      if (!item.separator && item.popup == nullptr && item.id == itemRef) found = &item;
    }
  }
  if (found == nullptr) return 0;
  // Without a usable buffer the full length is returned, not counting the terminator.
  if (buffer == nullptr || capacity <= 0) return static_cast<int>(found->text.size());
  // One place is kept for the terminator: "Restore" with a capacity of 5 is cut to "Rest" and
  // returns 4.
  const std::size_t n = std::min(found->text.size(), static_cast<std::size_t>(capacity) - 1);
  std::wmemcpy(buffer, found->text.data(), n);
  buffer[n] = L'\0';
  return static_cast<int>(n);
}

BOOL DestroyMenu(HMENU menu) {
  if (menu == nullptr) return FALSE;
  // Frees the submenus too. A handle from GetSubMenu must not be passed here, since its parent
  // would delete it a second time.
  delete menu;
  return TRUE;
}

BOOL TrackPopupMenu(HMENU menu, UINT flags, int x, int y, int /*reserved*/, HWND owner,
                    LPCRECT /*notUsed*/) {
  if (menu == nullptr || menu->items.empty()) return FALSE;
  if (g_capture != nullptr) {
    // Read for a host that shows the menu itself: the host's click comes
    // back as the command, so nothing is chosen here.
    g_capture->entries = Entries(*menu);
    g_capture->owner = owner;
    return (flags & TPM_RETURNCMD) != 0 ? FALSE : TRUE;
  }
  Tracking tracking;
  tracking.loop = g_main_loop_new(nullptr, FALSE);
  GtkWidget* widget = BuildMenu(*menu, &tracking);
  // Takes a real reference, so that the pointer stays valid through gtk_widget_destroy until the
  // unref below.
  g_object_ref_sink(widget);
  g_signal_connect(widget, "deactivate", G_CALLBACK(MenuDeactivated), &tracking);

  GdkWindow* root = gdk_get_default_root_window();
  const GdkRectangle at{x, y, 1, 1};
  gtk_menu_popup_at_rect(GTK_MENU(widget), root, &at, GDK_GRAVITY_NORTH_WEST,
                         GDK_GRAVITY_NORTH_WEST, nullptr);
  // A menu that could not open (no pointer grab) has nothing to wait for.
  const bool shown = gtk_widget_get_mapped(widget);
  if (shown) {
    g_openMenus.push_back(widget);
    // Blocks the caller here while events are still dispatched, until MenuDeactivated has queued
    // the quit.
    g_main_loop_run(tracking.loop);
    std::erase(g_openMenus, widget);
  }

  // The Tracking dies with this call, so the menu's own signal is cut off before the teardown
  // could set it off again.
  g_signal_handlers_disconnect_matched(widget, G_SIGNAL_MATCH_DATA, 0, 0, nullptr, nullptr,
                                       &tracking);
  gtk_widget_destroy(widget);
  g_object_unref(widget);
  g_main_loop_unref(tracking.loop);
  if (!shown) return FALSE;
  if ((flags & TPM_RETURNCMD) != 0) return static_cast<BOOL>(tracking.chosen);
  // The command is posted, not sent, so the owner handles it after this call has returned. A
  // dismissed menu posts nothing and still counts as success.
  if (tracking.chosen != 0 && owner != nullptr) {
    PostMessageW(owner, WM_COMMAND, MAKEWPARAM(static_cast<WORD>(tracking.chosen), 0), 0);
  }
  return TRUE;
}

BOOL GetCursorPos(LPPOINT point) {
  GdkDisplay* display = gdk_display_get_default();
  // On failure the caller's point is left untouched.
  if (point == nullptr || display == nullptr) return FALSE;
  GdkDevice* pointer = gdk_seat_get_pointer(gdk_display_get_default_seat(display));
  if (pointer == nullptr) return FALSE;
  gint px = 0;
  gint py = 0;
  gdk_device_get_position(pointer, nullptr, &px, &py);
  point->x = px;
  point->y = py;
  return TRUE;
}

platform::gtk::CapturedMenu platform::gtk::CaptureMenu(const std::function<void()>& show) {
  CapturedMenu captured;
  // Captures do not nest: an inner call returns an empty result without running show. While show
  // runs, TrackPopupMenu writes into the local result through g_capture; if it is called more than
  // once, the last menu stays.
  if (g_capture != nullptr) return captured;
  g_capture = &captured;
  show();
  g_capture = nullptr;
  return captured;
}

bool platform::gtk::MenuCaptureActive() {
  return g_capture != nullptr;
}

void platform::gtk::DismissPopupMenus() {
  // Closing a menu ends its loop one turn later (MenuDeactivated).
  const std::vector<GtkWidget*> open = g_openMenus;
  for (GtkWidget* menu : open) gtk_menu_shell_deactivate(GTK_MENU_SHELL(menu));
}
