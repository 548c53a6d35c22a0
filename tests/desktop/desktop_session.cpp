#include "tests/desktop/desktop_session.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <regex>
#include <set>
#include <sstream>
#include <thread>

// Last: the X library's macros (None, Status, Bool) would clash with names
// in the headers above.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

extern char** environ;

namespace desktoptest {
namespace {

using namespace std::chrono_literals;

std::vector<char*> CStrings(std::vector<std::string>& strings) {
  std::vector<char*> pointers;
  for (std::string& s : strings) pointers.push_back(s.data());
  pointers.push_back(nullptr);
  return pointers;
}

// Whether a process still runs; one that ended and waits for its parent to
// reap it counts as gone.
bool Alive(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return false;
  const std::size_t close = line.rfind(')');
  if (close == std::string::npos || close + 2 >= line.size()) return false;
  const char state = line[close + 2];
  return state != 'Z' && state != 'X';
}

int StatusOf(int waitStatus) {
  if (WIFEXITED(waitStatus)) return WEXITSTATUS(waitStatus);
  if (WIFSIGNALED(waitStatus)) return 128 + WTERMSIG(waitStatus);
  return -1;
}

// The X server reports a window that vanished between two calls as an
// error; here that only means the window is gone.
int IgnoreXError(Display*, XErrorEvent*) {
  return 0;
}

Display* Dpy(void* display) {
  return static_cast<Display*>(display);
}

std::string AtomName(Display* display, Atom atom) {
  char* name = XGetAtomName(display, atom);
  if (name == nullptr) return {};
  std::string result = name;
  XFree(name);
  return result;
}

// A property of 32-bit items (windows, atoms, cardinals), as longs.
std::vector<unsigned long> LongProperty(Display* display, Window window, const char* name) {
  std::vector<unsigned long> values;
  Atom type = 0;
  int format = 0;
  unsigned long count = 0;
  unsigned long after = 0;
  unsigned char* data = nullptr;
  const Atom property = XInternAtom(display, name, False);
  if (XGetWindowProperty(display, window, property, 0, 1024, False, AnyPropertyType, &type, &format,
                         &count, &after, &data) == Success &&
      data != nullptr) {
    if (format == 32) {
      const auto* items = reinterpret_cast<const unsigned long*>(data);
      values.assign(items, items + count);
    }
    XFree(data);
  }
  return values;
}

std::string TextProperty(Display* display, Window window, const char* name) {
  Atom type = 0;
  int format = 0;
  unsigned long count = 0;
  unsigned long after = 0;
  unsigned char* data = nullptr;
  std::string text;
  if (XGetWindowProperty(display, window, XInternAtom(display, name, False), 0, 4096, False,
                         AnyPropertyType, &type, &format, &count, &after, &data) == Success &&
      data != nullptr) {
    if (format == 8) text.assign(reinterpret_cast<const char*>(data), count);
    XFree(data);
  }
  return text;
}

std::string Title(Display* display, Window window) {
  std::string title = TextProperty(display, window, "_NET_WM_NAME");
  return title.empty() ? TextProperty(display, window, "WM_NAME") : title;
}

// Every window below `parent`, depth first.
void AllWindows(Display* display, Window parent, std::vector<Window>* out, int depth = 0) {
  if (depth > 6) return;
  Window root = 0;
  Window up = 0;
  Window* children = nullptr;
  unsigned int count = 0;
  if (XQueryTree(display, parent, &root, &up, &children, &count) == 0) return;
  const std::vector<Window> list(children, children + count);
  if (children != nullptr) XFree(children);
  for (const Window child : list) {
    out->push_back(child);
    AllWindows(display, child, out, depth + 1);
  }
}

}  // namespace

// ---------------------------------------------------------------------------

std::string Environment::Get(const std::string& name) const {
  const auto found = overrides_.find(name);
  if (found != overrides_.end()) return found->second.value_or("");
  const char* value = std::getenv(name.c_str());
  return value != nullptr ? value : "";
}

std::vector<std::string> Environment::Entries() const {
  std::vector<std::string> entries;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string entry = *e;
    const std::string name = entry.substr(0, entry.find('='));
    if (overrides_.count(name) == 0) entries.push_back(entry);
  }
  for (const auto& [name, value] : overrides_) {
    if (value) entries.push_back(name + "=" + *value);
  }
  return entries;
}

CommandResult RunCommand(const std::vector<std::string>& argv, const Environment& env,
                         std::chrono::milliseconds timeout, const fs::path& errorLog) {
  CommandResult result;
  std::vector<std::string> args = argv;
  std::vector<std::string> entries = env.Entries();
  std::vector<char*> cargs = CStrings(args);
  std::vector<char*> cenv = CStrings(entries);
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return result;
  const pid_t pid = fork();
  if (pid < 0) {
    close(fds[0]);
    close(fds[1]);
    return result;
  }
  if (pid == 0) {
    setpgid(0, 0);
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    dup2(fds[1], 1);
    const int in = open("/dev/null", O_RDONLY);
    dup2(in, 0);
    const int err = errorLog.empty() ? open("/dev/null", O_WRONLY)
                                     : open(errorLog.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    dup2(err, 2);
    execvpe(cargs[0], cargs.data(), cenv.data());
    _exit(127);
  }
  setpgid(pid, pid);
  close(fds[1]);
  const auto deadline = Clock::now() + timeout;
  bool timedOut = false;
  for (;;) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left <= 0ms) {
      timedOut = true;
      break;
    }
    pollfd p{fds[0], POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    char buffer[4096];
    const ssize_t n = read(fds[0], buffer, sizeof buffer);
    if (n <= 0) break;
    result.out.append(buffer, static_cast<std::size_t>(n));
  }
  close(fds[0]);
  if (timedOut) kill(-pid, SIGKILL);
  int status = 0;
  // The output ended: the program ends at once (or was just killed).
  for (int i = 0; i < 500; ++i) {
    if (waitpid(pid, &status, WNOHANG) == pid) {
      result.status = timedOut ? -1 : StatusOf(status);
      return result;
    }
    if (i == 300) kill(-pid, SIGKILL);
    std::this_thread::sleep_for(10ms);
  }
  kill(-pid, SIGKILL);
  waitpid(pid, &status, 0);
  result.status = -1;
  return result;
}

bool WaitUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout,
               std::chrono::milliseconds period) {
  const auto deadline = Clock::now() + timeout;
  for (;;) {
    if (done()) return true;
    if (Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(period);
  }
}

std::string ReadLine(int fd, std::chrono::milliseconds timeout) {
  std::string line;
  const auto deadline = Clock::now() + timeout;
  char c = 0;
  for (;;) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left <= 0ms) break;
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    if (read(fd, &c, 1) != 1 || c == '\n') break;
    line += c;
  }
  close(fd);
  return line;
}

// ---------------------------------------------------------------------------

std::unique_ptr<ChildProcess> ChildProcess::Start(const std::vector<std::string>& argv,
                                                  const Environment& env, const fs::path& log,
                                                  int readyFd, int* readyPipe) {
  std::vector<std::string> args = argv;
  std::vector<std::string> entries = env.Entries();
  std::vector<char*> cargs = CStrings(args);
  std::vector<char*> cenv = CStrings(entries);
  int fds[2] = {-1, -1};
  if (readyFd >= 0 && pipe2(fds, O_CLOEXEC) != 0) return nullptr;
  const pid_t pid = fork();
  if (pid < 0) return nullptr;
  if (pid == 0) {
    // A group of its own, so that what it starts ends with it; and it never
    // outlives the test.
    setpgid(0, 0);
    prctl(PR_SET_PDEATHSIG, SIGTERM);
    const int in = open("/dev/null", O_RDONLY);
    dup2(in, 0);
    const int out = open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    dup2(out, 1);
    dup2(out, 2);
    if (readyFd >= 0) {
      // dup2 clears close-on-exec on the copy.
      if (fds[1] == readyFd) fcntl(readyFd, F_SETFD, 0);
      dup2(fds[1], readyFd);
    }
    execvpe(cargs[0], cargs.data(), cenv.data());
    _exit(127);
  }
  setpgid(pid, pid);
  if (readyFd >= 0) {
    close(fds[1]);
    *readyPipe = fds[0];
  }
  return std::unique_ptr<ChildProcess>(new ChildProcess(pid));
}

std::optional<int> ChildProcess::WaitForExit(std::chrono::milliseconds timeout) {
  if (status_) return status_;
  WaitUntil(
      [&] {
        int status = 0;
        if (waitpid(pid_, &status, WNOHANG) == pid_) status_ = StatusOf(status);
        return status_.has_value();
      },
      timeout, 10ms);
  return status_;
}

bool ChildProcess::Running() {
  return !WaitForExit(0ms).has_value();
}

std::optional<int> ChildProcess::Stop(std::chrono::milliseconds grace) {
  const bool groupAlive = kill(-pid_, 0) == 0;
  if (status_ && !groupAlive) return status_;
  kill(-pid_, SIGCONT);
  kill(-pid_, SIGTERM);
  WaitForExit(grace);
  // The rest of the group (what the process started) goes too.
  if (!WaitUntil([&] { return kill(-pid_, 0) != 0; }, status_ ? grace : 0ms, 20ms)) {
    kill(-pid_, SIGKILL);
    WaitForExit(grace);
  }
  return status_;
}

// ---------------------------------------------------------------------------

ThrowawayHome::ThrowawayHome() {
  char pattern[] = "/tmp/ql-desktop-XXXXXX";
  if (mkdtemp(pattern) == nullptr) return;
  root_ = pattern;
  for (const char* sub : {"home", "config", "data", "cache", "runtime"}) {
    fs::create_directory(root_ / sub);
  }
  fs::permissions(root_ / "runtime", fs::perms::owner_all);
}

ThrowawayHome::~ThrowawayHome() {
  if (root_.empty()) return;
  std::error_code ignored;
  fs::remove_all(root_, ignored);
}

void ThrowawayHome::Apply(Environment* env) const {
  env->Set("HOME", (root_ / "home").string());
  env->Set("XDG_CONFIG_HOME", config().string());
  env->Set("XDG_DATA_HOME", (root_ / "data").string());
  env->Set("XDG_CACHE_HOME", (root_ / "cache").string());
  env->Set("XDG_RUNTIME_DIR", runtime().string());
  // The accessibility bus helpers would outlive the session; settings stay
  // in memory rather than in a settings service the bus would start.
  env->Set("NO_AT_BRIDGE", "1");
  env->Set("GSETTINGS_BACKEND", "memory");
  // The test's own display, bus and sound server must never be reached.
  for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY", "DBUS_SESSION_BUS_ADDRESS",
                           "SESSION_MANAGER", "XDG_SESSION_TYPE", "XDG_CURRENT_DESKTOP",
                           "DESKTOP_SESSION", "PULSE_SERVER", "PIPEWIRE_RUNTIME_DIR"}) {
    env->Unset(name);
  }
}

// ---------------------------------------------------------------------------

XServer::XServer(Environment* env, const fs::path& logFolder) {
  constexpr int kDisplayFd = 5;
  int pipeFd = -1;
  server_ = ChildProcess::Start({"Xvfb", "-displayfd", std::to_string(kDisplayFd), "-screen", "0",
                                 "1024x768x24", "-nolisten", "tcp", "-dpi", "96"},
                                *env, logFolder / "Xvfb.log", kDisplayFd, &pipeFd);
  if (server_ == nullptr) return;
  const std::string number = ReadLine(pipeFd, 10s);
  if (number.empty()) return;
  name_ = ":" + number;
  env->Set("DISPLAY", name_);
  env->Set("GDK_BACKEND", "x11");
  XSetErrorHandler(IgnoreXError);
  display_ = XOpenDisplay(name_.c_str());
}

XServer::~XServer() {
  if (display_ != nullptr) XCloseDisplay(Dpy(display_));
  if (server_ != nullptr) server_->Stop();
}

bool XServer::SelectionOwned(const std::string& selection) {
  Display* d = Dpy(display_);
  return XGetSelectionOwner(d, XInternAtom(d, selection.c_str(), False)) != 0;
}

std::vector<unsigned long> XServer::WindowsOf(pid_t pid, const std::string& title) {
  Display* d = Dpy(display_);
  std::vector<Window> all;
  AllWindows(d, DefaultRootWindow(d), &all);
  std::vector<unsigned long> found;
  for (const Window w : all) {
    const auto pids = LongProperty(d, w, "_NET_WM_PID");
    if (pids.empty() || static_cast<pid_t>(pids[0]) != pid) continue;
    if (Title(d, w) == title) found.push_back(w);
  }
  return found;
}

std::vector<unsigned long> XServer::WindowsOfClass(const std::string& windowClass) {
  Display* d = Dpy(display_);
  std::vector<Window> all;
  AllWindows(d, DefaultRootWindow(d), &all);
  std::vector<unsigned long> found;
  for (const Window w : all) {
    XClassHint hint{};
    if (XGetClassHint(d, w, &hint) == 0) continue;
    const bool match = (hint.res_name != nullptr && windowClass == hint.res_name) ||
                       (hint.res_class != nullptr && windowClass == hint.res_class);
    if (hint.res_name != nullptr) XFree(hint.res_name);
    if (hint.res_class != nullptr) XFree(hint.res_class);
    if (match) found.push_back(w);
  }
  return found;
}

std::vector<unsigned long> XServer::WindowsOfType(const std::string& type) {
  Display* d = Dpy(display_);
  const Atom wanted = XInternAtom(d, type.c_str(), False);
  std::vector<Window> all;
  AllWindows(d, DefaultRootWindow(d), &all);
  std::vector<unsigned long> found;
  for (const Window w : all) {
    for (const unsigned long atom : LongProperty(d, w, "_NET_WM_WINDOW_TYPE")) {
      if (atom == wanted) {
        found.push_back(w);
        break;
      }
    }
  }
  return found;
}

XServer::Rect XServer::Geometry(unsigned long window) {
  Display* d = Dpy(display_);
  XWindowAttributes attributes{};
  if (XGetWindowAttributes(d, window, &attributes) == 0) return {};
  int x = 0;
  int y = 0;
  Window child = 0;
  if (!XTranslateCoordinates(d, window, DefaultRootWindow(d), 0, 0, &x, &y, &child)) return {};
  return {x, y, attributes.width, attributes.height};
}

bool XServer::Viewable(unsigned long window) {
  XWindowAttributes attributes{};
  return XGetWindowAttributes(Dpy(display_), window, &attributes) != 0 &&
         attributes.map_state == IsViewable;
}

std::string XServer::WindowState::Describe() const {
  if (!exists) return "window gone";
  std::string net;
  for (const std::string& atom : netWmState) net += (net.empty() ? "" : ",") + atom;
  return "WM_STATE=" + (wmState.empty() ? std::string("absent") : wmState) + " map=" + mapState +
         " _NET_WM_STATE=[" + net + "]" + " focused=" + (focused ? "yes" : "no") +
         " WM_HINTS.initial_state=" + initialState;
}

std::string XServer::WindowState::Brief() const {
  if (!exists) return "gone";
  return (wmState.empty() ? std::string("no-WM_STATE") : wmState) + "/" +
         (mapState == "IsViewable"   ? "viewable"
          : mapState == "IsUnmapped" ? "unmapped"
                                     : "unviewable") +
         (hidden ? "/HIDDEN" : "") + (focused ? "/focused" : "") + " hint=" + initialState;
}

XServer::WindowState XServer::StateOf(unsigned long window) {
  Display* d = Dpy(display_);
  WindowState state;
  XSync(d, False);
  XWindowAttributes attributes{};
  if (window == 0 || XGetWindowAttributes(d, window, &attributes) == 0) return state;
  state.exists = true;
  state.mapState = attributes.map_state == IsViewable     ? "IsViewable"
                   : attributes.map_state == IsUnviewable ? "IsUnviewable"
                                                          : "IsUnmapped";
  const auto wmState = LongProperty(d, window, "WM_STATE");
  if (!wmState.empty()) {
    state.wmState = wmState[0] == NormalState   ? "Normal"
                    : wmState[0] == IconicState ? "Iconic"
                    : wmState[0] == 0           ? "Withdrawn"
                                                : std::to_string(wmState[0]);
  }
  for (const unsigned long atom : LongProperty(d, window, "_NET_WM_STATE")) {
    state.netWmState.push_back(AtomName(d, atom));
    if (state.netWmState.back() == "_NET_WM_STATE_HIDDEN") state.hidden = true;
  }
  const auto active = LongProperty(d, DefaultRootWindow(d), "_NET_ACTIVE_WINDOW");
  state.focused = !active.empty() && active[0] == window;
  state.initialState = "unset";
  if (XWMHints* hints = XGetWMHints(d, window)) {
    if ((hints->flags & StateHint) != 0) {
      state.initialState = hints->initial_state == IconicState   ? "Iconic"
                           : hints->initial_state == NormalState ? "Normal"
                                                                 : "Withdrawn";
    }
    XFree(hints);
  }
  return state;
}

void XServer::Watch(unsigned long window) {
  Display* d = Dpy(display_);
  XSelectInput(d, window, StructureNotifyMask | PropertyChangeMask);
  XSync(d, False);
}

std::vector<std::string> XServer::TakeEvents() {
  Display* d = Dpy(display_);
  std::vector<std::string> events;
  XSync(d, False);
  while (XPending(d) > 0) {
    XEvent event;
    XNextEvent(d, &event);
    const Window w = event.xany.window;
    switch (event.type) {
      case MapNotify:
        events.push_back("mapped");
        break;
      case UnmapNotify:
        events.push_back("unmapped");
        break;
      case PropertyNotify: {
        const std::string name = AtomName(d, event.xproperty.atom);
        if (name != "WM_STATE" && name != "_NET_WM_STATE" && name != "WM_HINTS") break;
        const WindowState state = StateOf(w);
        std::string value;
        if (name == "WM_STATE") value = state.wmState.empty() ? "absent" : state.wmState;
        if (name == "WM_HINTS") value = "initial_state " + state.initialState;
        if (name == "_NET_WM_STATE") {
          for (const std::string& atom : state.netWmState) {
            value += (value.empty() ? "" : ",") + atom.substr(std::string("_NET_WM_STATE_").size());
          }
          if (value.empty()) value = "[]";
        }
        events.push_back(name + " now " + value);
        break;
      }
      default:
        break;
    }
  }
  return events;
}

void XServer::WaitForEvent(std::chrono::milliseconds timeout) {
  Display* d = Dpy(display_);
  if (XPending(d) > 0) return;
  pollfd p{ConnectionNumber(d), POLLIN, 0};
  poll(&p, 1, static_cast<int>(timeout.count()));
}

XServer::Image XServer::Capture(const Rect& wanted) {
  Display* d = Dpy(display_);
  Image image;
  const int screenWidth = DisplayWidth(d, DefaultScreen(d));
  const int screenHeight = DisplayHeight(d, DefaultScreen(d));
  Rect r = wanted;
  if (r.x < 0) r.width += r.x, r.x = 0;
  if (r.y < 0) r.height += r.y, r.y = 0;
  r.width = std::min(r.width, screenWidth - r.x);
  r.height = std::min(r.height, screenHeight - r.y);
  if (r.empty()) return image;
  XImage* shot = XGetImage(d, DefaultRootWindow(d), r.x, r.y, static_cast<unsigned>(r.width),
                           static_cast<unsigned>(r.height), AllPlanes, ZPixmap);
  if (shot == nullptr) return image;
  image.rect = r;
  image.rgb.reserve(static_cast<std::size_t>(r.width) * static_cast<std::size_t>(r.height) * 3);
  for (int y = 0; y < r.height; ++y) {
    for (int x = 0; x < r.width; ++x) {
      const unsigned long pixel = XGetPixel(shot, x, y);
      image.rgb.push_back(static_cast<std::uint8_t>((pixel & shot->red_mask) >> 16));
      image.rgb.push_back(static_cast<std::uint8_t>((pixel & shot->green_mask) >> 8));
      image.rgb.push_back(static_cast<std::uint8_t>(pixel & shot->blue_mask));
    }
  }
  XDestroyImage(shot);
  return image;
}

// ---------------------------------------------------------------------------

SessionBus::SessionBus(Environment* env, const fs::path& logFolder) {
  constexpr int kAddressFd = 5;
  int pipeFd = -1;
  daemon_ = ChildProcess::Start({"dbus-daemon", "--session", "--nofork", "--nopidfile",
                                 "--print-address=" + std::to_string(kAddressFd)},
                                *env, logFolder / "dbus-daemon.log", kAddressFd, &pipeFd);
  if (daemon_ == nullptr) return;
  address_ = ReadLine(pipeFd, 10s);
  if (address_.empty()) return;
  env->Set("DBUS_SESSION_BUS_ADDRESS", address_);
  env_ = *env;
}

SessionBus::~SessionBus() {
  Stop();
}

std::vector<std::string> SessionBus::Names() const {
  const CommandResult r =
      RunCommand({"gdbus", "call", "--session", "--dest", "org.freedesktop.DBus", "--object-path",
                  "/org/freedesktop/DBus", "--method", "org.freedesktop.DBus.ListNames"},
                 env_, 5s);
  std::vector<std::string> names;
  static const std::regex kName("'([^']+)'");
  for (std::sregex_iterator it(r.out.begin(), r.out.end(), kName), end; it != end; ++it) {
    names.push_back((*it)[1]);
  }
  return names;
}

bool SessionBus::HasOwner(const std::string& name) const {
  // The bus's own answer, without starting a service that is not running.
  const CommandResult r = RunCommand(
      {"gdbus", "call", "--session", "--dest", "org.freedesktop.DBus", "--object-path",
       "/org/freedesktop/DBus", "--method", "org.freedesktop.DBus.NameHasOwner", "--", name},
      env_, 5s);
  return r.out.find("true") != std::string::npos;
}

std::optional<pid_t> SessionBus::OwnerPid(const std::string& name) const {
  const CommandResult r =
      RunCommand({"gdbus", "call", "--session", "--dest", "org.freedesktop.DBus", "--object-path",
                  "/org/freedesktop/DBus", "--method",
                  "org.freedesktop.DBus.GetConnectionUnixProcessID", "--", name},
                 env_, 5s);
  static const std::regex kPid("uint32 ([0-9]+)");
  std::smatch m;
  if (r.status != 0 || !std::regex_search(r.out, m, kPid)) return std::nullopt;
  return static_cast<pid_t>(std::stol(m[1]));
}

void SessionBus::Stop() {
  if (daemon_ == nullptr) return;
  if (!address_.empty()) {
    std::set<pid_t> pids;
    for (const std::string& name : Names()) {
      if (name == "org.freedesktop.DBus") continue;
      if (const auto pid = OwnerPid(name); pid && *pid != getpid() && *pid > 1) pids.insert(*pid);
    }
    for (const pid_t pid : pids) kill(pid, SIGTERM);
    const bool ended = WaitUntil(
        [&] {
          for (const pid_t pid : pids) {
            if (Alive(pid)) return false;
          }
          return true;
        },
        3s, 20ms);
    if (!ended) {
      for (const pid_t pid : pids) {
        if (Alive(pid)) kill(pid, SIGKILL);
      }
    }
  }
  daemon_->Stop();
  daemon_.reset();
}

// ---------------------------------------------------------------------------

const char* Name(SoundServer server) {
  return server == SoundServer::kPipeWire ? "PipeWire" : "PulseAudio";
}

fs::path RigScript() {
  const char* rig = std::getenv("QUIETLARK_AUDIO_RIG");
  if (rig != nullptr && *rig != '\0') return rig;
  return fs::path(QUIETLARK_SOURCE_DIR) / "scripts" / "audio-rig.sh";
}

SoundRig::SoundRig(SoundServer server, const fs::path& folder, Environment* env,
                   const fs::path& log)
    : script_(RigScript()), folder_(folder), log_(log) {
  std::vector<std::string> argv = {"bash",  script_.string(), "start",
                                   "--dir", folder.string(),  "--no-room"};
  if (server == SoundServer::kPipeWire) {
    argv.push_back("--server");
    argv.push_back("pipewire");
  }
  // The rig runs on the test's own environment: its daemons keep their
  // state in the rig's folder, away from the session's home.
  Environment rigEnv;
  rigEnv.Unset("QUIETLARK_RIG_DIR");
  const CommandResult r = RunCommand(argv, rigEnv, 60s, log);
  started_ = r.status == 0;
  static const std::regex kExport("^export ([A-Z_]+)='([^']*)'$");
  std::istringstream lines(r.out);
  for (std::string line; std::getline(lines, line);) {
    std::smatch m;
    if (!std::regex_match(line, m, kExport)) continue;
    env->Set(m[1], m[2]);
    clientEnv_.Set(m[1], m[2]);
  }
  // A failed start leaves nothing running: the script stops what it began.
}

SoundRig::~SoundRig() {
  Environment stopEnv;
  stopEnv.Set("QUIETLARK_RIG_DIR", folder_.string());
  if (fs::exists(folder_)) RunCommand({"bash", script_.string(), "stop"}, stopEnv, 30s, log_);
}

std::optional<SoundRig::Streams> SoundRig::StreamsOf(pid_t pid) const {
  // A stream names its client, and the client its process; on PipeWire the
  // program's native streams carry the process only on their client.
  const CommandResult clients = RunCommand({"pactl", "list", "clients"}, clientEnv_, 5s);
  if (clients.status != 0) return std::nullopt;
  std::set<std::string> ours;
  static const std::regex kClient("^Client #([0-9]+)$");
  const std::string mark = "application.process.id = \"" + std::to_string(pid) + "\"";
  std::string current;
  std::istringstream clientLines(clients.out);
  for (std::string line; std::getline(clientLines, line);) {
    std::smatch m;
    if (std::regex_match(line, m, kClient)) current = m[1];
    if (!current.empty() && line.find(mark) != std::string::npos) ours.insert(current);
  }
  Streams streams;
  for (const char* kind : {"source-outputs", "sink-inputs"}) {
    const CommandResult r = RunCommand({"pactl", "list", "short", kind}, clientEnv_, 5s);
    if (r.status != 0) return std::nullopt;
    int count = 0;
    std::istringstream rows(r.out);
    for (std::string row; std::getline(rows, row);) {
      // index, device, client, driver, format
      std::istringstream columns(row);
      std::string index, device, client;
      if (columns >> index >> device >> client && ours.count(client) != 0) ++count;
    }
    (std::strcmp(kind, "source-outputs") == 0 ? streams.recording : streams.playing) = count;
  }
  return streams;
}

bool SoundRig::HasSource(const std::string& name) const {
  const CommandResult r = RunCommand({"pactl", "list", "short", "sources"}, clientEnv_, 5s);
  std::istringstream rows(r.out);
  for (std::string row; std::getline(rows, row);) {
    std::istringstream columns(row);
    std::string index, source;
    if (columns >> index >> source && source == name) return true;
  }
  return false;
}

// ---------------------------------------------------------------------------

fs::path ProgramPath() {
  const char* program = std::getenv("QUIETLARK_PROGRAM");
  if (program != nullptr && *program != '\0') return program;
  return QUIETLARK_PROGRAM;
}

bool Installed(const std::vector<std::string>& programs, std::string* missing) {
  missing->clear();
  for (const std::string& program : programs) {
    bool found = false;
    std::istringstream path(std::getenv("PATH") != nullptr ? std::getenv("PATH") : "");
    for (std::string dir; std::getline(path, dir, ':') && !found;) {
      found = !dir.empty() && access((fs::path(dir) / program).c_str(), X_OK) == 0;
    }
    if (!found) *missing += (missing->empty() ? "" : " ") + program;
  }
  return missing->empty();
}

DesktopSession::DesktopSession(const SessionOptions& options) {
  artifacts_ = fs::path(QUIETLARK_BINARY_DIR) / "desktop" / options.name;
  std::error_code ignored;
  fs::remove_all(artifacts_, ignored);
  fs::create_directories(artifacts_);
  if (!home_.ok()) {
    error_ = "no throwaway home";
    return;
  }
  home_.Apply(&env_);
  if (options.x11) {
    x_ = std::make_unique<XServer>(&env_, artifacts_);
    if (!x_->ok()) {
      error_ = "the X server did not start";
      return;
    }
  }
  bus_ = std::make_unique<SessionBus>(&env_, artifacts_);
  if (!bus_->ok()) {
    error_ = "the session bus did not start";
    return;
  }
  if (options.sound) {
    rig_ = std::make_unique<SoundRig>(*options.sound, home_.root() / "rig", &env_,
                                      artifacts_ / "audio-rig.log");
    if (!rig_->ok()) error_ = std::string("the ") + Name(*options.sound) + " rig did not start";
  }
}

std::unique_ptr<ChildProcess> DesktopSession::Start(const std::vector<std::string>& argv,
                                                    const std::string& logName) {
  return ChildProcess::Start(argv, env_, artifacts_ / logName);
}

std::unique_ptr<ChildProcess> DesktopSession::LaunchProgram(const std::string& logName) {
  return Start({ProgramPath().string()}, logName);
}

void DesktopSession::SaveSelection(const std::string& microphone, const std::string& speaker,
                                   const std::string& output) {
  const fs::path folder = home_.config() / "Quietlark";
  fs::create_directories(folder);
  std::ofstream file(folder / "default_selection.txt", std::ios::binary);
  file << microphone << "\r\n" << speaker << "\r\n" << output << "\r\n";
}

bool DesktopSession::Screenshot(const std::string& name, const XServer::Rect& rect) {
  std::vector<std::string> argv = {"import", "-window", "root"};
  if (!rect.empty()) {
    argv.insert(argv.end(), {"-crop",
                             std::to_string(rect.width) + "x" + std::to_string(rect.height) + "+" +
                                 std::to_string(rect.x) + "+" + std::to_string(rect.y),
                             "+repage"});
  }
  argv.push_back((artifacts_ / (name + ".png")).string());
  return RunCommand(argv, env_, 10s).status == 0;
}

// ---------------------------------------------------------------------------

void StoryLog::Step(const std::string& id, const std::string& title, bool passed,
                    const std::string& detail) {
  steps_.emplace_back(id + " " + title, passed);
  std::cout << "[desktop] " << host_ << " | " << id << " | " << title << " | "
            << (passed ? "PASS" : "FAIL") << (detail.empty() ? "" : " | " + detail) << std::endl;
  if (!passed) ADD_FAILURE() << host_ << ", step " << id << " (" << title << "): " << detail;
}

void StoryLog::Summary(Clock::duration elapsed) const {
  std::cout << "[desktop] " << host_ << " | steps: ";
  for (const auto& [step, passed] : steps_) {
    std::cout << step.substr(0, step.find(' ')) << "=" << (passed ? "pass" : "FAIL") << " ";
  }
  std::cout << "| " << std::chrono::duration_cast<std::chrono::seconds>(elapsed).count() << " s"
            << std::endl;
}

}  // namespace desktoptest
