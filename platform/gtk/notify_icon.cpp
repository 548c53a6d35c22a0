// Notification-area icons as toolkit status icons: an icon that the running
// notification area (the X11 system tray) embeds, with its tip, whose mouse
// presses and releases reach the owning window as its callback message.
// Where the desktop runs a status notifier watcher the icon is published on
// the session bus instead, and the X11 tray icon stands in only while no
// watcher is there. The host's activation reaches the window as the icon's
// double-click, its request for a menu as the right button's release.
// Without a running notification area of either kind nothing would ever show
// the icon, so adding one is refused then rather than reported as done.
//
// The toolkit marks its status icon as deprecated in favour of desktop
// specific facilities; it is still the one X11 system-tray client GTK 3 has,
// so this file alone turns those warnings off. Other displays (Wayland) have
// no such tray: there only a watcher can show the icon, and without one the
// icon is refused, as Windows refuses one while no taskbar runs, so that the
// caller keeps its window reachable instead.
#include <gdk/gdkx.h>

#include <cstdio>
#include <cwchar>
#include <map>
#include <memory>
#include <string>
#include <utility>

#include "platform/gtk/menu_capture.h"
#include "platform/gtk/status_notifier_item.h"
#include "platform/gtk/window_object.h"

G_GNUC_BEGIN_IGNORE_DEPRECATIONS

namespace {

struct NotifyIcon {
  HWND window = nullptr;
  std::uint64_t serial = 0;
  UINT id = 0;
  UINT callbackMessage = 0;         // 0: no callbacks
  GtkStatusIcon* status = nullptr;  // the X11 system-tray icon; null on other displays
  std::unique_ptr<platform::gtk::StatusNotifierItem> item;  // null without a session bus

  ~NotifyIcon() {
    if (status != nullptr) {
      g_signal_handlers_disconnect_matched(status, G_SIGNAL_MATCH_DATA, 0, 0, nullptr, nullptr,
                                           this);
      gtk_status_icon_set_visible(status, FALSE);
      g_object_unref(status);
    }
  }
};

using IconKey = std::pair<HWND, UINT>;

std::map<IconKey, std::unique_ptr<NotifyIcon>>& Icons() {
  static std::map<IconKey, std::unique_ptr<NotifyIcon>> icons;
  return icons;
}

// The icons of windows that are gone, and of windows whose address now
// belongs to another window, are dropped.
void DropIconsOfGoneWindows() {
  auto& icons = Icons();
  for (auto it = icons.begin(); it != icons.end();) {
    if (!platform::gtk::IsLive(it->second->window, it->second->serial)) {
      it = icons.erase(it);
    } else {
      ++it;
    }
  }
}

bool OnX11Display() {
  GdkDisplay* display = gdk_display_get_default();
  return display != nullptr && GDK_IS_X11_DISPLAY(display);
}

// Whether a notification area of the system tray protocol runs on the
// default display's screen: it owns that screen's tray manager selection.
// User-interface thread; one round trip to the X server, no allocation kept.
bool TrayManagerRunning() {
  GdkDisplay* display = gdk_display_get_default();
  if (display == nullptr || !GDK_IS_X11_DISPLAY(display)) return false;
  GdkScreen* screen = gdk_display_get_default_screen(display);
  char selection[32];
  std::snprintf(selection, sizeof selection, "_NET_SYSTEM_TRAY_S%d",
                gdk_x11_screen_get_screen_number(screen));
  const Atom atom = gdk_x11_get_xatom_by_name_for_display(display, selection);
  return XGetSelectionOwner(gdk_x11_display_get_xdisplay(display), atom) != None;
}

// Tells every top-level window that a notification area started, with the
// message the Windows shell sends when its taskbar starts, so that windows
// add their icons (again) as they would there. User-interface thread.
void AnnounceNotificationArea() {
  static const UINT message = RegisterWindowMessageW(L"TaskbarCreated");
  for (HWND window : platform::gtk::TopLevelWindows()) PostMessageW(window, message, 0, 0);
}

// A tray manager announces itself to the root window with a MANAGER message
// naming the selection it took.
GdkFilterReturn TrayManagerStarted(GdkXEvent* raw, GdkEvent*, gpointer) {
  const auto* event = static_cast<const XEvent*>(raw);
  if (event->type != ClientMessage) return GDK_FILTER_CONTINUE;
  GdkDisplay* display = gdk_display_get_default();
  if (event->xclient.message_type != gdk_x11_get_xatom_by_name_for_display(display, "MANAGER")) {
    return GDK_FILTER_CONTINUE;
  }
  char selection[32];
  std::snprintf(selection, sizeof selection, "_NET_SYSTEM_TRAY_S%d",
                gdk_x11_screen_get_screen_number(gdk_display_get_default_screen(display)));
  if (static_cast<Atom>(event->xclient.data.l[1]) ==
      gdk_x11_get_xatom_by_name_for_display(display, selection)) {
    AnnounceNotificationArea();
  }
  return GDK_FILTER_CONTINUE;
}

// From the first icon call on, watches for notification areas that start
// later: an X11 tray manager taking its selection, or a status notifier
// watcher taking its bus name. User-interface thread; the watches last as
// long as the process.
void WatchForNotificationAreas() {
  static bool watching = false;
  if (watching) return;
  watching = true;
  GdkDisplay* display = gdk_display_get_default();
  if (display != nullptr && GDK_IS_X11_DISPLAY(display)) {
    GdkWindow* root = gdk_get_default_root_window();
    gdk_window_set_events(
        root, static_cast<GdkEventMask>(gdk_window_get_events(root) | GDK_STRUCTURE_MASK));
    gdk_window_add_filter(root, TrayManagerStarted, nullptr);
  }
  platform::gtk::StatusNotifierItem::WatchForWatcher(AnnounceNotificationArea);
}

// Sends the icon's callback with `mouse`, if the icon and its window are
// still there.
void SendCallback(const IconKey& key, UINT mouse) {
  const auto found = Icons().find(key);
  if (found == Icons().end()) return;
  const NotifyIcon& icon = *found->second;
  if (icon.callbackMessage == 0 || !platform::gtk::IsLive(icon.window, icon.serial)) return;
  SendMessageW(icon.window, icon.callbackMessage, icon.id, static_cast<LPARAM>(mouse));
}

void ShowTrayIconUnlessWatched(const IconKey& key, bool watched) {
  const auto found = Icons().find(key);
  if (found != Icons().end() && found->second->status != nullptr) {
    gtk_status_icon_set_visible(found->second->status, !watched);
  }
}

std::string TipText(const NOTIFYICONDATAW& data) {
  const std::size_t length = wcsnlen(data.szTip, std::size(data.szTip));
  return platform::gtk::ToUtf8(std::wstring(data.szTip, length));
}

GdkPixbuf* IconImage(const NOTIFYICONDATAW& data) {
  return data.hIcon != nullptr ? data.hIcon->pixbuf : nullptr;
}

UINT MouseMessage(const GdkEventButton* event) {
  struct Messages {
    UINT down, up, doubleClick;
  };
  static constexpr Messages kLeft{WM_LBUTTONDOWN, WM_LBUTTONUP, WM_LBUTTONDBLCLK};
  static constexpr Messages kRight{WM_RBUTTONDOWN, WM_RBUTTONUP, WM_RBUTTONDBLCLK};
  static constexpr Messages kMiddle{0x0207, 0x0208, 0x0209};  // WM_MBUTTON*
  const Messages* button = event->button == GDK_BUTTON_PRIMARY     ? &kLeft
                           : event->button == GDK_BUTTON_SECONDARY ? &kRight
                           : event->button == GDK_BUTTON_MIDDLE    ? &kMiddle
                                                                   : nullptr;
  if (button == nullptr) return 0;
  switch (event->type) {
    case GDK_BUTTON_PRESS:
      return button->down;
    case GDK_2BUTTON_PRESS:
      return button->doubleClick;
    case GDK_BUTTON_RELEASE:
      return button->up;
    default:
      return 0;  // the third press of a triple click adds nothing
  }
}

gboolean ButtonEvent(GtkStatusIcon* status, GdkEventButton* event, gpointer data) {
  const auto* icon = static_cast<const NotifyIcon*>(data);
  const UINT mouse = MouseMessage(event);
  if (mouse == 0 || icon->callbackMessage == 0) return TRUE;
  const HWND window = icon->window;
  if (!platform::gtk::IsLive(window, icon->serial)) return TRUE;
  // The handler may delete this icon (NIM_DELETE): nothing of the record is
  // used after the call, and the toolkit's icon lives until this signal ends.
  g_object_ref(status);
  SendMessageW(window, icon->callbackMessage, icon->id, static_cast<LPARAM>(mouse));
  g_object_unref(status);
  return TRUE;  // the toolkit's own activate and popup-menu signals stay quiet
}

void Apply(NotifyIcon* icon, const NOTIFYICONDATAW& data) {
  if ((data.uFlags & NIF_MESSAGE) != 0) icon->callbackMessage = data.uCallbackMessage;
  if ((data.uFlags & NIF_ICON) != 0) {
    if (icon->status != nullptr && IconImage(data) != nullptr) {
      gtk_status_icon_set_from_pixbuf(icon->status, IconImage(data));
    } else if (icon->status != nullptr) {
      gtk_status_icon_set_from_icon_name(icon->status, "application-x-executable");
    }
    if (icon->item != nullptr) icon->item->SetIcon(IconImage(data));
  }
  if ((data.uFlags & NIF_TIP) != 0) {
    const std::string tip = TipText(data);
    if (icon->status != nullptr) {
      gtk_status_icon_set_tooltip_text(icon->status, tip.c_str());
      gtk_status_icon_set_title(icon->status, tip.c_str());
    }
    if (icon->item != nullptr) icon->item->SetTitle(tip);
  }
}

}  // namespace

namespace platform::gtk {

void DropNotifyIconsOf(HWND window) {
  auto& icons = Icons();
  for (auto it = icons.begin(); it != icons.end();) {
    if (it->second->window == window) {
      it = icons.erase(it);
    } else {
      ++it;
    }
  }
}

}  // namespace platform::gtk

BOOL Shell_NotifyIconW(DWORD message, PNOTIFYICONDATAW data) {
  if (data == nullptr) return FALSE;
  DropIconsOfGoneWindows();
  const IconKey key{data->hWnd, data->uID};
  auto& icons = Icons();
  const auto found = icons.find(key);
  switch (message) {
    case NIM_ADD: {
      if (found != icons.end() || !platform::gtk::IsLive(data->hWnd)) return FALSE;
      WatchForNotificationAreas();
      const bool watched = platform::gtk::StatusNotifierItem::WatcherRunning();
      if (!watched && !TrayManagerRunning()) return FALSE;
      auto icon = std::make_unique<NotifyIcon>();
      icon->window = data->hWnd;
      icon->serial = data->hWnd->serial;
      icon->id = data->uID;
      // The system tray exists only on X11; elsewhere the toolkit's status
      // icon has nothing to live in and complains at every touch.
      if (OnX11Display()) {
        icon->status = gtk_status_icon_new();
        g_signal_connect(icon->status, "button-press-event", G_CALLBACK(ButtonEvent), icon.get());
        g_signal_connect(icon->status, "button-release-event", G_CALLBACK(ButtonEvent), icon.get());
      }
      NOTIFYICONDATAW withIcon = *data;
      withIcon.uFlags |= NIF_ICON;  // an icon without an image would be invisible
      Apply(icon.get(), withIcon);
      platform::gtk::StatusNotifierItem::Handlers handlers;
      handlers.activate = [key] { SendCallback(key, WM_LBUTTONDBLCLK); };
      handlers.contextMenu = [key](int, int) { SendCallback(key, WM_RBUTTONUP); };
      handlers.watcherPresence = [key](bool present) { ShowTrayIconUnlessWatched(key, present); };
      // Hosts that draw the menu themselves get the one the window tracks on
      // the right button's release; its commands go where that menu's would.
      auto menuOwner = std::make_shared<std::pair<HWND, std::uint64_t>>();
      handlers.readMenu = [key, menuOwner] {
        platform::gtk::CapturedMenu menu =
            platform::gtk::CaptureMenu([&] { SendCallback(key, WM_RBUTTONUP); });
        *menuOwner = {menu.owner, platform::gtk::SerialOf(menu.owner)};
        return menu.entries;
      };
      handlers.menuChosen = [menuOwner](UINT command) {
        const auto [owner, serial] = *menuOwner;
        if (owner != nullptr && platform::gtk::IsLive(owner, serial)) {
          PostMessageW(owner, WM_COMMAND, MAKEWPARAM(static_cast<WORD>(command), 0), 0);
        }
      };
      icon->item = platform::gtk::StatusNotifierItem::Create(TipText(withIcon), IconImage(withIcon),
                                                             handlers);
      // A watcher without an item of ours (the bus refused it) shows nothing.
      if (watched && icon->item == nullptr && !TrayManagerRunning()) return FALSE;
      if (icon->status != nullptr) {
        gtk_status_icon_set_visible(icon->status, icon->item == nullptr || !watched);
      }
      icons.emplace(key, std::move(icon));
      return TRUE;
    }
    case NIM_MODIFY:
      if (found == icons.end()) return FALSE;
      Apply(found->second.get(), *data);
      return TRUE;
    case NIM_DELETE:
      if (found == icons.end()) return FALSE;
      icons.erase(found);
      return TRUE;
    default:
      return FALSE;
  }
}

G_GNUC_END_IGNORE_DEPRECATIONS
