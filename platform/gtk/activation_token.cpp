// Kept apart from the rest of the window layer because the X11 headers it
// needs define names (KeyPress and the like) that clash with the layer's own.
#include "platform/gtk/activation_token.h"

#include <gdk/gdk.h>
#include <gdk/gdkwayland.h>
#include <gdk/gdkx.h>

#include <algorithm>
#include <cstdlib>
#include <utility>

namespace platform::gtk {
namespace {

std::string& KeptToken() {
  static std::string token;
  return token;
}

std::string& TokenInForce() {
  static std::string token;
  return token;
}

bool OnWayland(GdkDisplay* display) {
  return display != nullptr && GDK_IS_WAYLAND_DISPLAY(display);
}

bool OnX11(GdkDisplay* display) {
  return display != nullptr && GDK_IS_X11_DISPLAY(display);
}

}  // namespace

std::optional<std::string> ValidActivationToken(std::string_view text) {
  if (text.empty() || text.size() > kMaxActivationTokenBytes) return std::nullopt;
  const bool printable =
      std::all_of(text.begin(), text.end(), [](char c) { return c > ' ' && c <= '~'; });
  if (!printable) return std::nullopt;
  return std::string(text);
}

void KeepLaunchActivationToken() {
  const char* wayland = std::getenv("XDG_ACTIVATION_TOKEN");
  const char* startup = std::getenv("DESKTOP_STARTUP_ID");
  // A launcher that speaks both gives the same launch under both names; the
  // Wayland one is the newer protocol's.
  std::optional<std::string> token;
  if (wayland != nullptr) token = ValidActivationToken(wayland);
  if (!token && startup != nullptr) token = ValidActivationToken(startup);
  KeptToken() = token.value_or(std::string());
  ::unsetenv("XDG_ACTIVATION_TOKEN");
}

const std::string& LaunchActivationToken() {
  return KeptToken();
}

const std::string& CurrentActivationToken() {
  return TokenInForce();
}

ActivationTokenScope::ActivationTokenScope(const std::string& token) : token_(token) {
  if (token_.empty()) return;
  outer_ = std::exchange(TokenInForce(), token_);
  GdkDisplay* display = gdk_display_get_default();
  // Taken by the toolkit's next focus request of a window, which sends it
  // to the compositor with the request and then forgets it.
  if (OnWayland(display)) gdk_wayland_display_set_startup_notification_id(display, token_.c_str());
}

ActivationTokenScope::~ActivationTokenScope() {
  if (token_.empty()) return;
  TokenInForce() = outer_;
  GdkDisplay* display = gdk_display_get_default();
  if (OnWayland(display)) {
    gdk_wayland_display_set_startup_notification_id(display,
                                                    outer_.empty() ? nullptr : outer_.c_str());
  } else if (OnX11(display)) {
    // The launcher shows a start under way until it hears that the start is
    // complete, and the process it started ends without a window of its own
    // that would have told it.
    gdk_x11_display_broadcast_startup_message(display, "remove", "ID", token_.c_str(), nullptr);
  }
}

}  // namespace platform::gtk
