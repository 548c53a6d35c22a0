// Posted messages and timers. A posted message becomes one idle source of
// its own, so messages keep their order and are delivered inside nested
// loops (a message box, a modal dialog) as on Windows.
#include <map>
#include <mutex>
#include <string>

#include "platform/gtk/window_object.h"

namespace {

struct PostedMessage {
  HWND window;
  std::uint64_t serial;
  UINT message;
  WPARAM wParam;
  LPARAM lParam;
};

// Runs once on the main loop; GLib then calls FreePosted, which frees the record whether or not
// the window was still live.
gboolean DeliverPosted(gpointer data) {
  auto* posted = static_cast<PostedMessage*>(data);
  if (platform::gtk::IsLive(posted->window, posted->serial)) {
    SendMessageW(posted->window, posted->message, posted->wParam, posted->lParam);
  }
  return G_SOURCE_REMOVE;
}

void FreePosted(gpointer data) {
  delete static_cast<PostedMessage*>(data);
}

struct TimerBinding {
  HWND window;
  std::uint64_t serial;
  UINT_PTR id;
  TIMERPROC callback;
};

gboolean DeliverTimer(gpointer data) {
  const auto* timer = static_cast<TimerBinding*>(data);
  if (!platform::gtk::IsLive(timer->window, timer->serial)) return G_SOURCE_REMOVE;
  if (timer->callback != nullptr) {
    // g_get_monotonic_time counts microseconds and the callback takes milliseconds; the 32-bit
    // value wraps after about 49.7 days.
    timer->callback(timer->window, WM_TIMER, timer->id,
                    static_cast<DWORD>(g_get_monotonic_time() / 1000));
  } else {
    SendMessageW(timer->window, WM_TIMER, timer->id, 0);
  }
  return G_SOURCE_CONTINUE;
}

void FreeTimer(gpointer data) {
  delete static_cast<TimerBinding*>(data);
}

}  // namespace

BOOL PostMessageW(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
  // A window destroyed before delivery never receives the message.
  const std::uint64_t serial = platform::gtk::SerialOf(window);
  if (serial == 0) return FALSE;
  auto* posted = new PostedMessage{window, serial, message, wParam, lParam};
  // GLib accepts new sources from any thread. Every post uses the same priority, which keeps them
  // in posting order; the default priority also runs them ahead of the toolkit's redraws.
  g_idle_add_full(G_PRIORITY_DEFAULT, DeliverPosted, posted, FreePosted);
  return TRUE;
}

UINT RegisterWindowMessageW(LPCWSTR name) {
  // Registered messages take the numbers above the ones programs define.
  constexpr UINT kFirstRegisteredMessage = 0xC000;
  constexpr UINT kLastRegisteredMessage = 0xFFFF;
  if (name == nullptr || *name == L'\0') return 0;
  static std::mutex mutex;
  static std::map<std::wstring, UINT> registered;
  std::lock_guard lock(mutex);
  // The number comes from the map's size before the insertion: the first name gets 0xC000, the
  // second 0xC001. A known name keeps its entry and the new number is discarded.
  const auto [it, added] =
      registered.try_emplace(name, kFirstRegisteredMessage + static_cast<UINT>(registered.size()));
  // 0x4000 names fit. One more would get 0x10000; erasing it keeps the size at the limit, so later
  // new names fail too while known ones still resolve.
  if (it->second > kLastRegisteredMessage) {
    registered.erase(it);
    return 0;
  }
  return it->second;
}

UINT_PTR SetTimer(HWND window, UINT_PTR id, UINT elapseMs, TIMERPROC callback) {
  if (!platform::gtk::IsLive(window) || window->destroyed) return 0;
  // A timer with the same id is replaced. Without this call its source would run on after its map
  // entry is overwritten.
  KillTimer(window, id);
  auto* binding = new TimerBinding{window, window->serial, id, callback};
  const guint source =
      g_timeout_add_full(G_PRIORITY_DEFAULT, elapseMs, DeliverTimer, binding, FreeTimer);
  window->timers[id] = source;
  return id == 0 ? 1 : id;
}

BOOL KillTimer(HWND window, UINT_PTR id) {
  if (!platform::gtk::IsLive(window)) return FALSE;
  auto it = window->timers.find(id);
  if (it == window->timers.end()) return FALSE;
  // Removing the source also frees its TimerBinding, through FreeTimer.
  g_source_remove(it->second);
  window->timers.erase(it);
  return TRUE;
}
