// The live windows, message sending and default processing, destruction,
// and the window relations (parent, children, ids, captions).
#include <algorithm>
#include <atomic>
#include <mutex>
#include <unordered_map>

#include "platform/gtk/afx_wnd.h"
#include "platform/gtk/window_channel.h"
#include "platform/gtk/window_object.h"

HWND__::HWND__() = default;
HWND__::~HWND__() = default;

namespace platform::gtk {
namespace {

// The registry is read by PostMessageW on any thread.
std::mutex& RegistryMutex() {
  static std::mutex m;
  return m;
}
std::unordered_map<HWND, std::uint64_t>& Registry() {
  static std::unordered_map<HWND, std::uint64_t> windows;
  return windows;
}
std::vector<HWND>& TopLevels() {  // creation order; user-interface thread only
  static std::vector<HWND> windows;
  return windows;
}
// Starts at 1 so that SerialOf can return 0 for a window that does not exist.
std::atomic<std::uint64_t> g_nextSerial{1};

// From here on IsLive is false for the handle, although the record stays allocated until
// DeleteRetired.
void Unregister(HWND window) {
  {
    std::lock_guard lock(RegistryMutex());
    Registry().erase(window);
  }
  auto& tops = TopLevels();
  tops.erase(std::remove(tops.begin(), tops.end(), window), tops.end());
}

void SendDestroyParentFirst(HWND window) {
  SendMessageW(window, WM_DESTROY, 0, 0);
  // A copy, because a handler may destroy windows and change the list during the loop; IsLive then
  // skips the children that are gone.
  const std::vector<HWND> children = window->children;
  for (HWND child : children) {
    if (IsLive(child)) SendDestroyParentFirst(child);
  }
}

// For a dialog with controls A and B, the first pass sends WM_DESTROY to the dialog, A, B; this
// one sends WM_NCDESTROY to A, B, the dialog.
void SendNcDestroyChildrenFirst(HWND window) {
  const std::vector<HWND> children = window->children;
  for (HWND child : children) {
    if (IsLive(child)) SendNcDestroyChildrenFirst(child);
  }
  SendMessageW(window, WM_NCDESTROY, 0, 0);
}

// Cuts the routes back into the window before its widget is destroyed: timers, notification icons
// and the signal handlers that carry it as their data. Children are appended to the list before
// their parent.
void Retire(HWND window, std::vector<HWND>& retired) {
  for (HWND child : window->children) Retire(child, retired);
  for (const auto& [id, source] : window->timers) g_source_remove(source);
  window->timers.clear();
  DropNotifyIconsOf(window);
  if (window->widget != nullptr) {
    g_signal_handlers_disconnect_matched(window->widget, G_SIGNAL_MATCH_DATA, 0, 0, nullptr,
                                         nullptr, window);
  }
  // The popup is a widget of its own, so disconnecting the combo box's widget does not reach its
  // handlers.
  if (window->kind == WindowKind::kComboBox && window->combo.popup != nullptr) {
    g_signal_handlers_disconnect_matched(window->combo.popup, G_SIGNAL_MATCH_DATA, 0, 0, nullptr,
                                         nullptr, window);
  }
  window->destroyed = true;
  Unregister(window);
  retired.push_back(window);
}

gboolean DeleteRetired(gpointer data) {
  auto* retired = static_cast<std::vector<HWND>*>(data);
  for (HWND window : *retired) delete window;
  delete retired;
  return G_SOURCE_REMOVE;
}

}  // namespace

HWND NewWindow(WindowKind kind) {
  HWND window = new HWND__;
  window->kind = kind;
  window->serial = g_nextSerial.fetch_add(1);
  // Named after the serial, so two windows do not share a style name even when an address is
  // reused.
  window->cssName = "ql-" + std::to_string(window->serial);
  {
    std::lock_guard lock(RegistryMutex());
    Registry().emplace(window, window->serial);
  }
  if (kind == WindowKind::kDialog) TopLevels().push_back(window);
  return window;
}

bool IsLive(HWND window) {
  if (window == nullptr) return false;
  std::lock_guard lock(RegistryMutex());
  return Registry().count(window) != 0;
}

// A message posted to serial 7 is refused when the same address now belongs to serial 9. Null is
// never registered, so it gives false without a check of its own.
bool IsLive(HWND window, std::uint64_t serial) {
  std::lock_guard lock(RegistryMutex());
  auto it = Registry().find(window);
  return it != Registry().end() && it->second == serial;
}

std::uint64_t SerialOf(HWND window) {
  std::lock_guard lock(RegistryMutex());
  auto it = Registry().find(window);
  return it != Registry().end() ? it->second : 0;
}

// Returns a copy, so a caller can walk it while windows are created or destroyed; a handle in it
// may then need IsLive.
std::vector<HWND> TopLevelWindows() {
  return TopLevels();
}

}  // namespace platform::gtk

using platform::gtk::IsLive;

// A null or dead handle gets 0. An attached object receives the message through its WindowProc;
// without one, default processing answers directly.
LRESULT SendMessageW(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
  if (!IsLive(window)) return 0;
  if (window->permanent != nullptr) return window->permanent->WindowProc(message, wParam, lParam);
  return DefWindowProcW(window, message, wParam, lParam);
}

LRESULT DefWindowProcW(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
  if (!IsLive(window)) return 0;
  if (window->kind == WindowKind::kDialog) {
    return platform::gtk::DefaultDialogProc(window, message, wParam, lParam);
  }
  return platform::gtk::DefaultControlProc(window, message, wParam, lParam);
}

BOOL IsWindow(HWND window) {
  return IsLive(window) ? TRUE : FALSE;
}

BOOL DestroyWindow(HWND window) {
  if (!IsLive(window) || window->destroyed) return FALSE;
  // WM_DESTROY goes to the window before its children, WM_NCDESTROY after
  // them, as on Windows; the objects detach on WM_NCDESTROY.
  platform::gtk::SendDestroyParentFirst(window);
  // A WM_DESTROY handler may have destroyed this window itself; the nested call has then done all
  // the rest.
  if (!IsLive(window)) return TRUE;
  platform::gtk::SendNcDestroyChildrenFirst(window);

  auto* retired = new std::vector<HWND>;
  // Retiring comes before gtk_widget_destroy so that the destruction does not call this window's
  // disconnected handlers. The record is still allocated, so its fields can be read below.
  platform::gtk::Retire(window, *retired);
  if (window->parent != nullptr && IsLive(window->parent)) {
    auto& siblings = window->parent->children;
    siblings.erase(std::remove(siblings.begin(), siblings.end(), window), siblings.end());
  }
  // Lets RunModalLoop return when the dialog is destroyed without EndDialogWindow.
  if (window->kind == WindowKind::kDialog && window->dialog.modalLoop != nullptr) {
    window->dialog.ended = true;
    g_main_loop_quit(window->dialog.modalLoop);
  }
  if (window->widget != nullptr) gtk_widget_destroy(window->widget);
  // The records go later: a toolkit callback further up this stack may still
  // hold one.
  g_idle_add(platform::gtk::DeleteRetired, retired);
  return TRUE;
}

HWND GetParent(HWND window) {
  return IsLive(window) ? window->parent : nullptr;
}

HWND GetWindow(HWND window, UINT relation) {
  if (!IsLive(window)) return nullptr;
  if (relation == GW_CHILD) return window->children.empty() ? nullptr : window->children.front();
  if (relation == GW_OWNER) return nullptr;
  // Windows without a parent count as siblings of one another, in creation order.
  const std::vector<HWND>& siblings =
      window->parent != nullptr ? window->parent->children : platform::gtk::TopLevels();
  auto it = std::find(siblings.begin(), siblings.end(), window);
  if (it == siblings.end()) return nullptr;
  switch (relation) {
    case GW_HWNDFIRST:
      return siblings.front();
    case GW_HWNDLAST:
      return siblings.back();
    case GW_HWNDNEXT:
      return std::next(it) == siblings.end() ? nullptr : *std::next(it);
    case GW_HWNDPREV:
      return it == siblings.begin() ? nullptr : *std::prev(it);
    default:
      return nullptr;
  }
}

HWND GetDlgItem(HWND dialog, int id) {
  if (!IsLive(dialog)) return nullptr;
  // Ids may repeat; the first child in template order wins.
  for (HWND child : dialog->children) {
    if (child->id == id) return child;
  }
  return nullptr;
}

int GetDlgCtrlID(HWND window) {
  return IsLive(window) ? window->id : 0;
}

// The class name is ignored. This process's windows are searched first, and a null caption matches
// the first of them. Other processes are asked by caption only, so a null one ends here.
HWND FindWindowW(LPCWSTR /*className*/, LPCWSTR caption) {
  for (HWND window : platform::gtk::TopLevels()) {
    if (caption == nullptr || window->text == caption) return window;
  }
  if (caption == nullptr) return nullptr;
  return platform::gtk::FindOtherProcessWindow(caption);
}

BOOL SetWindowTextW(HWND window, LPCWSTR text) {
  return static_cast<BOOL>(SendMessageW(window, WM_SETTEXT, 0, reinterpret_cast<LPARAM>(text)));
}

// The capacity includes the terminator, the returned length does not. Going through the message
// makes a combo box give its selected item.
int GetWindowTextW(HWND window, LPWSTR buffer, int capacity) {
  return static_cast<int>(SendMessageW(window, WM_GETTEXT, static_cast<WPARAM>(capacity),
                                       reinterpret_cast<LPARAM>(buffer)));
}

int GetWindowTextLengthW(HWND window) {
  return static_cast<int>(SendMessageW(window, WM_GETTEXTLENGTH, 0, 0));
}
