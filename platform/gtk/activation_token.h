// The activation token with which a launcher or a notification area lets a
// program bring its window to the user. On Wayland the compositor gives the
// focus only to a request that carries one (xdg-activation); on X11 it is the
// id of the launcher's startup notification. A second launch receives it from
// its launcher and hands it to the running instance with its request; a
// status notifier host hands one to the item just before it activates it.
// A token is outside input: only a bounded run of printable characters
// without spaces is ever used, anything else is ignored.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace platform::gtk {

// The longest token accepted, in bytes.
inline constexpr std::size_t kMaxActivationTokenBytes = 256;

// `text` when it is a usable token: 1 to kMaxActivationTokenBytes bytes of
// printable ASCII, none of them a space. Any thread; never blocks.
std::optional<std::string> ValidActivationToken(std::string_view text);

// Takes the token this process's launcher left in its environment
// (XDG_ACTIVATION_TOKEN, else DESKTOP_STARTUP_ID). Must run before the
// toolkit starts, which reads and removes the startup id. The Wayland token
// is removed from the environment, so that no child takes it for its own.
// User-interface thread, before anything else runs; never blocks.
void KeepLaunchActivationToken();
// The token kept at start, empty when the launcher gave none or an unusable
// one. User-interface thread; never blocks.
const std::string& LaunchActivationToken();

// While it lives, the toolkit's next request to bring a window forward
// carries `token` (on Wayland; on X11 the window is brought forward with the
// X server's time as before, and the launcher is told that the launch the
// token stands for is complete). A token that no request used is dropped
// when it ends, so that no later, unrelated request carries it. An empty
// token changes nothing. User-interface thread; never blocks.
class ActivationTokenScope {
 public:
  explicit ActivationTokenScope(const std::string& token);
  ~ActivationTokenScope();
  ActivationTokenScope(const ActivationTokenScope&) = delete;
  ActivationTokenScope& operator=(const ActivationTokenScope&) = delete;

 private:
  std::string token_;
  std::string outer_;  // the token in force before this scope
};

// The token of the scope that lives now, empty outside any: the one that
// goes with a window brought forward now. User-interface thread; never
// blocks.
const std::string& CurrentActivationToken();

}  // namespace platform::gtk
