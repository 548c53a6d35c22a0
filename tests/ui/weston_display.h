// A private headless Wayland compositor (weston) for one test: its own
// runtime folder and socket, a CPU renderer so that the screen can be read
// back, and the debugging protocol that lets its screenshot client work.
// Stopped, and its folder removed, when the object goes.
//
// Thread: the test's thread. Start blocks up to a few seconds while the
// compositor comes up; Screenshot blocks while the client runs.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <memory>
#include <string>

namespace uitest {

class WestonDisplay {
 public:
  // The compositor once it accepts clients; null, with `why` saying what
  // went wrong, when it is not installed or does not start.
  static std::unique_ptr<WestonDisplay> Start(int width, int height, std::string* why);
  ~WestonDisplay();
  WestonDisplay(const WestonDisplay&) = delete;
  WestonDisplay& operator=(const WestonDisplay&) = delete;

  // Where the clients' XDG_RUNTIME_DIR points; the socket lies in it.
  const std::filesystem::path& RuntimeFolder() const { return runtime_; }
  // What the clients' WAYLAND_DISPLAY names.
  const std::string& SocketName() const { return socket_; }
  // Sets the environment of a client process about to start (in a child
  // after fork): this compositor's socket, the toolkit's Wayland backend, no
  // X display.
  void EnterAsClient() const;
  // The whole output as PNG at `png`.
  bool Screenshot(const std::filesystem::path& png) const;

 private:
  WestonDisplay() = default;

  pid_t pid_ = -1;
  std::filesystem::path runtime_;
  std::string socket_;
};

}  // namespace uitest
