/*
 * Builds a private desktop for one test and lets the test look inside it: a throwaway home, a
 * D-Bus session bus and, on request, an Xvfb display and a sound rig. DesktopSession starts them
 * in a fixed order, since each step writes into a shared Environment what later children need.
 * Long-lived programs run as ChildProcess objects in process groups of their own, while short
 * tools go through RunCommand, which collects their output. X state is read over a direct Xlib
 * connection; bus and sound state is parsed from what gdbus and pactl print.
 */
#include "tests/desktop/desktop_session.h"

#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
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

// The C library defines this list, but POSIX leaves the declaration to the program; Entries()
// walks it.
extern char** environ;

namespace desktoptest {
namespace {

using namespace std::chrono_literals;

// The result points into `strings`, which must therefore outlive it and stay unchanged. The
// closing null is how execvpe finds the end of both the arguments and the environment.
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
  // The program name stands in parentheses and may itself hold blanks and parentheses, so the last
  // ')' counts. In `42 (a) b) S 1` the state letter S is two characters after it.
  const std::size_t close = line.rfind(')');
  if (close == std::string::npos || close + 2 >= line.size()) return false;
  const char state = line[close + 2];
  return state != 'Z' && state != 'X';
}

// Follows the shell's convention: an exit with 3 gives 3, a death by SIGKILL (9) gives 137. A
// status that is neither gives -1.
int StatusOf(int waitStatus) {
  if (WIFEXITED(waitStatus)) return WEXITSTATUS(waitStatus);
  if (WIFSIGNALED(waitStatus)) return 128 + WTERMSIG(waitStatus);
  return -1;
}

// The X server reports a window that vanished between two calls as an
// error; here that only means the window is gone.
int IgnoreXError(Display*, XErrorEvent*) {
  // Returning is enough, since the failed call also reports through its own result. Xlib's default
  // handler would print the error and end the test process.
  return 0;
}

Display* Dpy(void* display) {
  return static_cast<Display*>(display);
}

constexpr char kCookieProtocol[] = "MIT-MAGIC-COOKIE-1";
constexpr std::size_t kCookieBytes = 16;
// An authority entry for any address family, so that a client on the
// display's local socket finds it whatever its host name.
constexpr unsigned kFamilyWild = 0xFFFF;

// Random bytes for a cookie; empty when there are none to read.
std::string NewCookie() {
  std::ifstream random("/dev/urandom", std::ios::binary);
  std::string cookie(kCookieBytes, '\0');
  // A short read counts as a failure too, so a cookie has either its full 16 bytes or none.
  if (!random.read(cookie.data(), static_cast<std::streamsize>(cookie.size()))) return {};
  return cookie;
}

// An X authority file of one entry (the format libXau reads: the family,
// then address, display number, protocol and data, each a big-endian
// 16-bit length and its bytes), readable by its owner only.
bool WriteXAuthority(const fs::path& file, const std::string& displayNumber,
                     const std::string& cookie) {
  std::string bytes;
  // High byte first: the protocol name is 18 characters long, so its length goes out as 00 12 in
  // hexadecimal.
  const auto put16 = [&](std::size_t value) {
    bytes += static_cast<char>((value >> 8) & 0xFF);
    bytes += static_cast<char>(value & 0xFF);
  };
  const auto putText = [&](const std::string& text) {
    put16(text.size());
    bytes += text;
  };
  put16(kFamilyWild);
  // The address stays empty, because the wild family matches without one.
  putText("");
  putText(displayNumber);
  putText(kCookieProtocol);
  putText(cookie);
  // O_NOFOLLOW makes the call fail when the path is a symbolic link. The mode applies only when
  // the file is created; rewriting an existing file keeps the mode it has.
  const int fd = open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return false;
  const bool written = write(fd, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size());
  // close() stands first so that the descriptor is released even after a failed or short write,
  // which is still reported as false.
  return close(fd) == 0 && written;
}

// The account's name; the account is made once on a machine and kept.
constexpr char kDesktopUser[] = "quietlark-desktop";
// useradd's status when the name is taken: another test made it just now.
constexpr int kUseraddNameInUse = 9;
// Other tests may hold the account files' lock for a moment.
constexpr int kUseraddAttempts = 20;
// Twenty attempts with this pause add up to about five seconds, besides the time useradd itself
// takes.
constexpr auto kUseraddRetry = 250ms;

// Xlib allocates the name, so it is copied before being freed. An atom the server does not know
// gives an empty string.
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
  // The length counts 32-bit units, so at most 1024 items are read and a longer list is cut there.
  // A missing property is no error: it comes back with no items, and the result is empty.
  if (XGetWindowProperty(display, window, property, 0, 1024, False, AnyPropertyType, &type, &format,
                         &count, &after, &data) == Success &&
      data != nullptr) {
    // Xlib hands 32-bit items over as C longs, which take 8 bytes each on a 64-bit system. Reading
    // them through a 32-bit type would give wrong values, hence the cast to unsigned long.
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
  // 4096 units of 32 bits allow for 16384 bytes of text; anything beyond is cut off.
  if (XGetWindowProperty(display, window, XInternAtom(display, name, False), 0, 4096, False,
                         AnyPropertyType, &type, &format, &count, &after, &data) == Success &&
      data != nullptr) {
    // The length is passed along, so the text need not end at a null byte. Properties with wider
    // items are not text and leave the result empty.
    if (format == 8) text.assign(reinterpret_cast<const char*>(data), count);
    XFree(data);
  }
  return text;
}

// Prefers the UTF-8 title of the newer window manager convention and falls back to the classic
// property when that is absent or empty.
std::string Title(Display* display, Window window) {
  std::string title = TextProperty(display, window, "_NET_WM_NAME");
  return title.empty() ? TextProperty(display, window, "WM_NAME") : title;
}

// Every window below `parent`, depth first.
void AllWindows(Display* display, Window parent, std::vector<Window>* out, int depth = 0) {
  // The first call lists the children at depth 0, so windows down to seven levels below the start
  // are found.
  if (depth > 6) return;
  Window root = 0;
  Window up = 0;
  Window* children = nullptr;
  unsigned int count = 0;
  // A window that vanished in the meantime fails here, and the walk goes on with its siblings.
  if (XQueryTree(display, parent, &root, &up, &children, &count) == 0) return;
  // Copied so that Xlib's array can be freed before the recursion. Without children the pointer is
  // null and the count 0, which makes an empty list.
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
  // An override without a value stands for a removed variable: it reads as empty even if the test
  // process has that variable.
  if (found != overrides_.end()) return found->second.value_or("");
  if (!inherit_) return {};
  const char* value = std::getenv(name.c_str());
  return value != nullptr ? value : "";
}

// Builds the full NAME=value list for a child: first the inherited entries that no override
// touches, then the overrides that carry a value. An overridden name thus never appears beside its
// inherited value.
std::vector<std::string> Environment::Entries() const {
  std::vector<std::string> entries;
  // Without inheritance the loop starts at null and its body does not run.
  for (char** e = inherit_ ? environ : nullptr; e != nullptr && *e != nullptr; ++e) {
    const std::string entry = *e;
    const std::string name = entry.substr(0, entry.find('='));
    // A removed variable is also a key of the overrides, so it is dropped here and not added again
    // below.
    if (overrides_.count(name) == 0) entries.push_back(entry);
  }
  for (const auto& [name, value] : overrides_) {
    if (value) entries.push_back(name + "=" + *value);
  }
  return entries;
}

// Runs a tool to its end and returns its standard output; standard error goes to `errorLog`, or
// nowhere if that is empty. It works in two phases: read until the output ends or the time is up,
// then reap the process. The status is that of StatusOf, or -1 after a timeout.
CommandResult RunCommand(const std::vector<std::string>& argv, const Environment& env,
                         std::chrono::milliseconds timeout, const fs::path& errorLog) {
  CommandResult result;
  // exec wants writable strings, hence the copies. They are made before the fork, so the child has
  // nothing left to allocate.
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
    // Parent and child both make this call, so the group exists whichever of them runs first, and
    // kill(-pid) below reaches the tool together with what it starts.
    setpgid(0, 0);
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    // The copy on descriptor 1 stays open across exec, while both original pipe ends are closed by
    // O_CLOEXEC.
    dup2(fds[1], 1);
    const int in = open("/dev/null", O_RDONLY);
    dup2(in, 0);
    const int err = errorLog.empty() ? open("/dev/null", O_WRONLY)
                                     : open(errorLog.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    dup2(err, 2);
    execvpe(cargs[0], cargs.data(), cenv.data());
    // 127 is the shell's status for a command that was not found. _exit skips the exit handlers
    // and stream buffers that the child copied from the test.
    _exit(127);
  }
  setpgid(pid, pid);
  // As long as the parent held a write end itself, read() would never report the end of the
  // output.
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
    // A timeout or an interrupted call goes back to the top, where the remaining time decides
    // whether to go on.
    if (poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    char buffer[4096];
    const ssize_t n = read(fds[0], buffer, sizeof buffer);
    // The end comes when the last copy of the write end is closed, so a child of the tool that
    // keeps its output open prolongs the wait as well.
    if (n <= 0) break;
    result.out.append(buffer, static_cast<std::size_t>(n));
  }
  close(fds[0]);
  if (timedOut) kill(-pid, SIGKILL);
  int status = 0;
  // The output ended: the program ends at once (or was just killed).
  for (int i = 0; i < 500; ++i) {
    if (waitpid(pid, &status, WNOHANG) == pid) {
      // After a timeout the kill would show up as 137; -1 tells callers that the tool ran out of
      // time.
      result.status = timedOut ? -1 : StatusOf(status);
      return result;
    }
    // About three seconds in (300 rounds of 10 ms), a program that closed its output but keeps
    // running is killed. As no timeout was noted, its status is then 137 and not -1.
    if (i == 300) kill(-pid, SIGKILL);
    std::this_thread::sleep_for(10ms);
  }
  kill(-pid, SIGKILL);
  waitpid(pid, &status, 0);
  result.status = -1;
  return result;
}

// The condition is tested before the clock, so even a timeout of zero tests it once;
// ChildProcess::Running relies on that. The last sleep may overrun the timeout by up to one
// period, and one more test follows it.
bool WaitUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout,
               std::chrono::milliseconds period) {
  const auto deadline = Clock::now() + timeout;
  for (;;) {
    if (done()) return true;
    if (Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(period);
  }
}

// Takes over `fd` and closes it, whatever the outcome. On a timeout or at the end of the stream
// the characters read so far are returned without a mark, so an empty result means that nothing
// came.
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
    // One byte per call keeps the loop from waiting for more data than the single line a daemon
    // sends.
    if (read(fd, &c, 1) != 1 || c == '\n') break;
    line += c;
  }
  close(fd);
  return line;
}

// ---------------------------------------------------------------------------

std::unique_ptr<ChildProcess> ChildProcess::Start(const std::vector<std::string>& argv,
                                                  const Environment& env, const fs::path& log,
                                                  int readyFd, int* readyPipe,
                                                  const ProgramUser* user) {
  // Starts the program in the background and returns at once. With `readyFd` of 0 or more, the
  // child finds a pipe's write end under that number, and the caller receives the read end in
  // `*readyPipe` and must close it; ReadLine does. With `user`, the program runs under that
  // account, in the HOME of `env`.
  std::vector<std::string> args = argv;
  std::vector<std::string> entries = env.Entries();
  std::vector<char*> cargs = CStrings(args);
  std::vector<char*> cenv = CStrings(entries);
  // Everything the child needs is ready before the fork: it allocates nothing.
  const std::string home = user != nullptr ? env.Get("HOME") : std::string();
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
      // If the pipe end already has the wanted number, dup2 does nothing, which is why the flag is
      // cleared separately above. Any other descriptor under that number is replaced; that does no
      // harm, as 0 to 2 already have their copies.
      dup2(fds[1], readyFd);
    }
    if (user != nullptr) {
      // Root's supplementary groups first: once the user id changes, they
      // could no longer be dropped.
      if (setgroups(1, &user->gid) != 0 || setgid(user->gid) != 0 || setuid(user->uid) != 0 ||
          getuid() != user->uid || chdir(home.c_str()) != 0) {
        // Leaves before exec, so the program never runs with root's rights by accident. 126 sets
        // this case apart from the 127 of a program that could not be started.
        _exit(126);
      }
      // A change of credentials clears the parent-death signal.
      prctl(PR_SET_PDEATHSIG, SIGTERM);
    }
    // glibc looks the program up on the PATH of the test process, not on the one in `env`.
    execvpe(cargs[0], cargs.data(), cenv.data());
    _exit(127);
  }
  // Repeated from the child, as in RunCommand, so that Stop() can signal the group right away.
  setpgid(pid, pid);
  if (readyFd >= 0) {
    // With the write end held only by the child, a daemon that dies before it reports ends the
    // stream, and ReadLine returns without waiting out its time.
    close(fds[1]);
    *readyPipe = fds[0];
  }
  return std::unique_ptr<ChildProcess>(new ChildProcess(pid));
}

// Gives the exit status, or nothing if the process still runs after `timeout`. The status is kept
// because waitpid delivers it once only; afterwards the process is reaped and its id may be used
// again.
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

// A single look without waiting. It also reaps a process that has ended, so it can change the
// stored status.
bool ChildProcess::Running() {
  return !WaitForExit(0ms).has_value();
}

// Ends the whole process group, not just the process: SIGTERM first, up to `grace` for the
// process, up to `grace` again for what it started, then SIGKILL. Gives nothing if the process
// could not be reaped even then.
std::optional<int> ChildProcess::Stop(std::chrono::milliseconds grace) {
  // Signal 0 delivers nothing and only tests whether the group still has a member. A process that
  // ended long ago may have left children there, so its status alone is no reason to return.
  const bool groupAlive = kill(-pid_, 0) == 0;
  if (status_ && !groupAlive) return status_;
  // A stopped process would not act on SIGTERM until it is continued.
  kill(-pid_, SIGCONT);
  kill(-pid_, SIGTERM);
  WaitForExit(grace);
  // The rest of the group (what the process started) goes too.
  if (!WaitUntil([&] { return kill(-pid_, 0) != 0; }, status_ ? grace : 0ms, 20ms)) {
    // Reached at once if the process itself outlasted SIGTERM, since the wait above is then 0 ms,
    // and after a second grace period if only its children linger.
    kill(-pid_, SIGKILL);
    WaitForExit(grace);
  }
  return status_;
}

// ---------------------------------------------------------------------------

ThrowawayHome::ThrowawayHome() {
  // mkdtemp writes the chosen name over the X characters, so this must be a writable array.
  char pattern[] = "/tmp/ql-desktop-XXXXXX";
  // The empty root_ left by a failure tells the destructor that there is nothing to remove.
  if (mkdtemp(pattern) == nullptr) return;
  root_ = pattern;
  for (const char* sub : {"home", "config", "data", "cache", "runtime"}) {
    fs::create_directory(root_ / sub);
  }
  // The XDG base directory specification wants this folder open to its owner alone.
  fs::permissions(root_ / "runtime", fs::perms::owner_all);
}

ThrowawayHome::~ThrowawayHome() {
  if (root_.empty()) return;
  std::error_code ignored;
  // The overload with an error code is used because an exception must not leave a destructor.
  fs::remove_all(root_, ignored);
}

// Must run before the X server and the bus start: it removes DISPLAY and DBUS_SESSION_BUS_ADDRESS,
// which their constructors then set to the session's own values.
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

XServer::XServer(Environment* env, const fs::path& logFolder, const fs::path& authority) {
  // Starts Xvfb and connects to it. Xvfb chooses a free display number itself and writes it to
  // this descriptor once it is ready, so tests running side by side do not compete for a number.
  // An early return leaves the object without a connection.
  constexpr int kDisplayFd = 5;
  std::vector<std::string> argv = {"Xvfb",      "-displayfd", std::to_string(kDisplayFd),
                                   "-screen",   "0",          "1024x768x24",
                                   "-nolisten", "tcp",        "-dpi",
                                   "96"};
  if (!authority.empty()) {
    // The server takes every cookie of its file, whatever display an entry
    // names; the display is known only once it runs.
    cookie_ = NewCookie();
    if (cookie_.empty() || !WriteXAuthority(authority, "0", cookie_)) return;
    argv.insert(argv.end(), {"-auth", authority.string()});
  }
  int pipeFd = -1;
  server_ = ChildProcess::Start(argv, *env, logFolder / "Xvfb.log", kDisplayFd, &pipeFd);
  if (server_ == nullptr) return;
  const std::string number = ReadLine(pipeFd, 10s);
  // Empty when Xvfb ended early or did not report within ten seconds.
  if (number.empty()) return;
  // A reported 7 becomes ":7"; without a host name, clients use the local socket.
  name_ = ":" + number;
  if (!authority.empty()) {
    // Rewritten for the display the clients ask for; the server reads it
    // again only when it resets, and finds the same cookie.
    if (!WriteXAuthority(authority, number, cookie_)) return;
    // Meant for children only. The test process itself hands the cookie to Xlib below and needs no
    // variable.
    env->Set("XAUTHORITY", authority.string());
  }
  env->Set("DISPLAY", name_);
  env->Set("GDK_BACKEND", "x11");
  // The handler holds for the whole process and for every connection, including any the test opens
  // later.
  XSetErrorHandler(IgnoreXError);
  if (!cookie_.empty()) {
    // XSetAuthorization takes pointers to non-const characters, hence the local copies.
    std::string protocol = kCookieProtocol;
    std::string data = cookie_;
    XSetAuthorization(protocol.data(), static_cast<int>(protocol.size()), data.data(),
                      static_cast<int>(data.size()));
  }
  display_ = XOpenDisplay(name_.c_str());
  // Back to the authority files for any later connection of this process.
  if (!cookie_.empty()) XSetAuthorization(nullptr, 0, nullptr, 0);
}

// Writes the same cookie to a further file, for a user who cannot read the first. substr(1) turns
// ":7" into the bare number. False if the server runs without a cookie.
bool XServer::WriteAuthority(const fs::path& file) const {
  return !cookie_.empty() && !name_.empty() && WriteXAuthority(file, name_.substr(1), cookie_);
}

XServer::~XServer() {
  // The connection goes first: Xlib treats a server that disappears under an open connection as
  // fatal and would end the test process.
  if (display_ != nullptr) XCloseDisplay(Dpy(display_));
  if (server_ != nullptr) server_->Stop();
}

// Interning creates the atom if it is new, so asking for an unknown selection just finds no owner.
bool XServer::SelectionOwned(const std::string& selection) {
  Display* d = Dpy(display_);
  return XGetSelectionOwner(d, XInternAtom(d, selection.c_str(), False)) != 0;
}

// Finds windows at any listed level whose announced process id and exact title both match. Clients
// set _NET_WM_PID themselves, so windows without it are left out.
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

// Matches either half of WM_CLASS, the instance name or the class name, by exact comparison.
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
    // Xlib allocates both strings, so they are freed on every path, after the comparison that
    // still needs them.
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
        // A window may list several types; leaving at the first match reports it once.
        break;
      }
    }
  }
  return found;
}

// Gives the window's place on the screen. The attributes hold a position relative to the parent,
// which under a window manager is often a frame, so the window's own corner (0, 0) is translated
// to root coordinates instead. A window that is gone gives a default Rect.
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

// IsViewable means that the window and its ancestors are mapped. It may still be covered by others
// or lie off the screen.
bool XServer::Viewable(unsigned long window) {
  XWindowAttributes attributes{};
  return XGetWindowAttributes(Dpy(display_), window, &attributes) != 0 &&
         attributes.map_state == IsViewable;
}

// The long form, for messages. An unmanaged window reads `WM_STATE=absent map=IsUnmapped
// _NET_WM_STATE=[] focused=no WM_HINTS.initial_state=unset`.
std::string XServer::WindowState::Describe() const {
  if (!exists) return "window gone";
  std::string net;
  for (const std::string& atom : netWmState) net += (net.empty() ? "" : ",") + atom;
  return "WM_STATE=" + (wmState.empty() ? std::string("absent") : wmState) + " map=" + mapState +
         " _NET_WM_STATE=[" + net + "]" + " focused=" + (focused ? "yes" : "no") +
         " WM_HINTS.initial_state=" + initialState;
}

// The short form: a normal window with the focus reads `Normal/viewable/focused hint=Normal`, a
// minimised one perhaps `Iconic/unmapped/HIDDEN hint=unset`.
std::string XServer::WindowState::Brief() const {
  if (!exists) return "gone";
  return (wmState.empty() ? std::string("no-WM_STATE") : wmState) + "/" +
         (mapState == "IsViewable"   ? "viewable"
          : mapState == "IsUnmapped" ? "unmapped"
                                     : "unviewable") +
         (hidden ? "/HIDDEN" : "") + (focused ? "/focused" : "") + " hint=" + initialState;
}

// Collects the state with several requests, so it is no atomic snapshot: a window that changes in
// between can show a mix of old and new. For window 0 or one that is gone, `exists` stays unset.
XServer::WindowState XServer::StateOf(unsigned long window) {
  Display* d = Dpy(display_);
  WindowState state;
  // Waits until the server has handled what was sent before. False keeps queued events, which
  // TakeEvents still has to report.
  XSync(d, False);
  XWindowAttributes attributes{};
  if (window == 0 || XGetWindowAttributes(d, window, &attributes) == 0) return state;
  state.exists = true;
  state.mapState = attributes.map_state == IsViewable     ? "IsViewable"
                   : attributes.map_state == IsUnviewable ? "IsUnviewable"
                                                          : "IsUnmapped";
  // The window manager writes this property: the state first, then an icon window, which is not
  // used here. Its absence means that no manager has taken charge of the window.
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
    // initial_state means something only when its flag is set; otherwise the answer stays "unset".
    if ((hints->flags & StateHint) != 0) {
      state.initialState = hints->initial_state == IconicState   ? "Iconic"
                           : hints->initial_state == NormalState ? "Normal"
                                                                 : "Withdrawn";
    }
    XFree(hints);
  }
  return state;
}

// Has to run before the changes of interest, as events reach TakeEvents only for watched windows.
// The XSync makes sure that the server knows of the request on return, so no later change is
// missed.
void XServer::Watch(unsigned long window) {
  Display* d = Dpy(display_);
  XSelectInput(d, window, StructureNotifyMask | PropertyChangeMask);
  XSync(d, False);
}

// Empties the event queue into short texts, oldest first, such as "mapped" or "WM_STATE now
// Iconic". A property event says that a value changed but not to what, so the value is read on the
// spot; after two quick changes both texts may show the later one.
std::vector<std::string> XServer::TakeEvents() {
  Display* d = Dpy(display_);
  std::vector<std::string> events;
  XSync(d, False);
  // StateOf syncs with the server inside this loop and can queue further events, which are then
  // handled in the same call.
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
        // Leaves the switch, not the loop: other properties change often and are passed over.
        if (name != "WM_STATE" && name != "_NET_WM_STATE" && name != "WM_HINTS") break;
        const WindowState state = StateOf(w);
        std::string value;
        if (name == "WM_STATE") value = state.wmState.empty() ? "absent" : state.wmState;
        if (name == "WM_HINTS") value = "initial_state " + state.initialState;
        if (name == "_NET_WM_STATE") {
          for (const std::string& atom : state.netWmState) {
            // Shortens _NET_WM_STATE_HIDDEN to HIDDEN.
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
  // Events that Xlib has already read no longer make the socket readable, so polling alone could
  // sleep although one is waiting. XPending also sends off requests still in the buffer.
  if (XPending(d) > 0) return;
  pollfd p{ConnectionNumber(d), POLLIN, 0};
  // Returns on any data from the server or after the timeout. The caller learns from TakeEvents
  // whether there was an event.
  poll(&p, 1, static_cast<int>(timeout.count()));
}

// Reads the pixels from the root window, so the picture shows what is on the screen, including
// windows lying over the wanted one. The returned `rect` is the clipped area, which can be smaller
// than the one asked for.
XServer::Image XServer::Capture(const Rect& wanted) {
  Display* d = Dpy(display_);
  Image image;
  const int screenWidth = DisplayWidth(d, DefaultScreen(d));
  const int screenHeight = DisplayHeight(d, DefaultScreen(d));
  Rect r = wanted;
  // XGetImage fails for an area beyond the screen, hence the clipping. An x of -10 with width 100
  // becomes 0 with 90; on a screen 1024 wide, an x of 1000 with width 100 keeps 24.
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
      // The shifts fit a visual with eight bits per colour and red on top, as on a usual 24-bit
      // screen: pixel 0x336699 gives the bytes 0x33, 0x66 and 0x99.
      image.rgb.push_back(static_cast<std::uint8_t>((pixel & shot->red_mask) >> 16));
      image.rgb.push_back(static_cast<std::uint8_t>((pixel & shot->green_mask) >> 8));
      image.rgb.push_back(static_cast<std::uint8_t>(pixel & shot->blue_mask));
    }
  }
  XDestroyImage(shot);
  return image;
}

// ---------------------------------------------------------------------------

SessionBus::SessionBus(Environment* env, const fs::path& logFolder, const ProgramUser* alsoUser) {
  // Starts a dbus-daemon, which prints its address to this descriptor once it listens. Reading
  // that line is both the wait for readiness and the way to learn the address; only then does
  // `env` point to the bus.
  constexpr int kAddressFd = 5;
  std::string config = "--session";
  if (alsoUser != nullptr) {
    // The session bus's own configuration, and one more user who may
    // connect (the user who started the bus still may).
    const fs::path file = logFolder / "session-bus.conf";
    std::ofstream out(file);
    out << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
           " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
           "<busconfig>\n"
           "  <include>/usr/share/dbus-1/session.conf</include>\n"
           "  <policy context=\"default\">\n"
           "    <allow user=\""
        << alsoUser->name
        << "\"/>\n"
           "  </policy>\n"
           "</busconfig>\n";
    out.close();
    // Tested after the close, so that an error in writing out the last buffered text is noticed as
    // well.
    if (!out) return;
    config = "--config-file=" + file.string();
  }
  int pipeFd = -1;
  // --nofork keeps the daemon a direct child, so that Stop() signals and reaps the right process.
  daemon_ = ChildProcess::Start({"dbus-daemon", config, "--nofork", "--nopidfile",
                                 "--print-address=" + std::to_string(kAddressFd)},
                                *env, logFolder / "dbus-daemon.log", kAddressFd, &pipeFd);
  if (daemon_ == nullptr) return;
  address_ = ReadLine(pipeFd, 10s);
  if (address_.empty()) return;
  env->Set("DBUS_SESSION_BUS_ADDRESS", address_);
  // Copied once the address is in it. The gdbus calls below run on this copy, which later changes
  // to the session's environment do not reach.
  env_ = *env;
}

SessionBus::~SessionBus() {
  Stop();
}

// gdbus prints a list such as `(['org.freedesktop.DBus', ':1.0'],)`, and the expression takes out
// what stands in quotes. Unique names like :1.0 are included, so clients that own no well-known
// name are found too.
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
  // The reply is `(true,)` or `(false,)`. A failed call prints neither, so false can also mean
  // that the bus gave no answer.
  return r.out.find("true") != std::string::npos;
}

// Takes 1234 from a reply such as `(uint32 1234,)`. A name without an owner makes the call fail,
// which gives nothing.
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

// Ends the clients first, because only a running bus can tell who is connected, and the daemon
// last. Calling it again does nothing.
void SessionBus::Stop() {
  if (daemon_ == nullptr) return;
  if (!address_.empty()) {
    std::set<pid_t> pids;
    for (const std::string& name : Names()) {
      if (name == "org.freedesktop.DBus") continue;
      // The test may be connected itself and must not signal its own process. The set keeps each
      // process once, although a client usually has a unique name and others besides.
      if (const auto pid = OwnerPid(name); pid && *pid != getpid() && *pid > 1) pids.insert(*pid);
    }
    for (const pid_t pid : pids) kill(pid, SIGTERM);
    const bool ended = WaitUntil(
        [&] {
          for (const pid_t pid : pids) {
            // A client that has ended but is not yet reaped counts as gone here; kill(pid, 0)
            // would still find it and use up the three seconds.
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

// A non-empty variable replaces the script of the source tree.
fs::path RigScript() {
  const char* rig = std::getenv("QUIETLARK_AUDIO_RIG");
  if (rig != nullptr && *rig != '\0') return rig;
  return fs::path(QUIETLARK_SOURCE_DIR) / "scripts" / "audio-rig.sh";
}

SoundRig::SoundRig(SoundServer server, const fs::path& folder, Environment* env,
                   const fs::path& log)
    : script_(RigScript()), folder_(folder), log_(log) {
  // Runs the rig script, which starts the sound daemons and prints the variables that clients
  // need. They go into the session's environment and into clientEnv_, on which the pactl calls of
  // this class run.
  std::vector<std::string> argv = {"bash",  script_.string(), "start",
                                   "--dir", folder.string(),  "--no-room"};
  if (server == SoundServer::kPipeWire) {
    argv.push_back("--server");
    argv.push_back("pipewire");
  }
  // The rig runs on the test's own environment: its daemons keep their
  // state in the rig's folder, away from the session's home.
  Environment rigEnv;
  // The folder is given by --dir; a value left over from another rig is kept away from the script.
  rigEnv.Unset("QUIETLARK_RIG_DIR");
  const CommandResult r = RunCommand(argv, rigEnv, 60s, log);
  started_ = r.status == 0;
  // Takes name and value from a line such as `export PULSE_SERVER='unix:/tmp/x'`. Other lines of
  // the output are passed over.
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
  // The script learns from the variable which rig to stop. It needs the folder, so the rig has to
  // be destroyed before the throwaway home around it.
  if (fs::exists(folder_)) RunCommand({"bash", script_.string(), "stop"}, stopEnv, 30s, log_);
}

// Counts a process's recording and playing streams in two passes: first the clients that belong to
// `pid`, then the streams whose client is among them. Nothing is returned if pactl fails, which is
// different from two zeros.
std::optional<SoundRig::Streams> SoundRig::StreamsOf(pid_t pid) const {
  // A stream names its client, and the client its process; on PipeWire the
  // program's native streams carry the process only on their client.
  const CommandResult clients = RunCommand({"pactl", "list", "clients"}, clientEnv_, 5s);
  if (clients.status != 0) return std::nullopt;
  std::set<std::string> ours;
  static const std::regex kClient("^Client #([0-9]+)$");
  // The quotes belong to the mark: without them process 12 would also match 123.
  const std::string mark = "application.process.id = \"" + std::to_string(pid) + "\"";
  std::string current;
  std::istringstream clientLines(clients.out);
  for (std::string line; std::getline(clientLines, line);) {
    std::smatch m;
    // Properties follow the header of their client, so the last number seen is the one they belong
    // to.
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
      // In a row beginning `7 2 31`, the third column, 31, is the client to look up.
      if (columns >> index >> device >> client && ours.count(client) != 0) ++count;
    }
    (std::strcmp(kind, "source-outputs") == 0 ? streams.recording : streams.playing) = count;
  }
  return streams;
}

// Compares the whole second column, so a source whose name merely begins the same does not count.
// If pactl fails there are no rows, and the answer is false.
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

// Lets another user reach the sound server. Mode 0711 allows passing through the folders without
// listing them, and connecting to a Unix socket needs write permission on it, hence 0666.
bool SoundRig::OpenToOthers() const {
  const fs::path runtime = folder_ / "runtime";
  bool ok = true;
  for (const fs::path& passage : {folder_, runtime, runtime / "pulse"}) {
    // `&& ok` comes last so that the mode is still changed after an earlier failure. A folder that
    // does not exist is no failure.
    if (fs::is_directory(passage)) ok = chmod(passage.c_str(), 0711) == 0 && ok;
  }
  for (const fs::path& socketFolder : {runtime, runtime / "pulse"}) {
    std::error_code failed;
    for (const auto& entry : fs::directory_iterator(socketFolder, failed)) {
      if (entry.is_socket()) ok = chmod(entry.path().c_str(), 0666) == 0 && ok;
    }
  }
  return ok;
}

// Passes on just the two variables by which clients find the sound server, and leaves out an empty
// one.
void SoundRig::ApplyTo(Environment* env) const {
  for (const char* name : {"PULSE_SERVER", "PIPEWIRE_RUNTIME_DIR"}) {
    if (const std::string value = clientEnv_.Get(name); !value.empty()) env->Set(name, value);
  }
}

// ---------------------------------------------------------------------------

std::optional<ProgramUser> DesktopUser(std::string* error) {
  // Finds the account or creates it. Adding accounts and switching to another user both take
  // root's rights, so any other caller gets an error text and no user.
  if (geteuid() != 0) {
    *error = "the program runs as another user only when the test runs as root";
    return std::nullopt;
  }
  if (getpwnam(kDesktopUser) == nullptr) {
    CommandResult made;
    for (int attempt = 0; attempt < kUseraddAttempts; ++attempt) {
      made = RunCommand({"useradd", "--system", "--no-create-home", "--home-dir", "/nonexistent",
                         "--shell", "/usr/sbin/nologin", kDesktopUser},
                        Environment(), 30s);
      // A name already in use is as good as success, since another test has just created the
      // account. Any other status is tried again after a pause.
      if (made.status == 0 || made.status == kUseraddNameInUse) break;
      std::this_thread::sleep_for(kUseraddRetry);
    }
    if (made.status != 0 && made.status != kUseraddNameInUse) {
      *error = "useradd " + std::string(kDesktopUser) + " failed with status " +
               std::to_string(made.status);
      return std::nullopt;
    }
  }
  // Looked up again, as the account may have been made only a moment ago. The entry lies in
  // storage that the library reuses, so its values are copied into the result.
  const passwd* entry = getpwnam(kDesktopUser);
  // An account with user id 0 would be root under another name, and switching to it would give up
  // no rights.
  if (entry == nullptr || entry->pw_uid == 0) {
    *error = "no ordinary account " + std::string(kDesktopUser);
    return std::nullopt;
  }
  return ProgramUser{kDesktopUser, entry->pw_uid, entry->pw_gid};
}

// Reads the four ids from a line like `Uid: 1000 1000 1000 1000`: real, effective, saved and file
// system. Nothing is returned once the process is gone.
std::optional<std::vector<uid_t>> ProcessUids(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("Uid:", 0) != 0) continue;
    std::istringstream fields(line.substr(4));
    std::vector<uid_t> uids;
    for (uid_t uid = 0; fields >> uid;) uids.push_back(uid);
    return uids;
  }
  return std::nullopt;
}

// ---------------------------------------------------------------------------

fs::path ProgramPath() {
  // The variable lets a run test another binary than the one set at build time; an empty value
  // counts as unset.
  const char* program = std::getenv("QUIETLARK_PROGRAM");
  if (program != nullptr && *program != '\0') return program;
  return QUIETLARK_PROGRAM;
}

// Looks through PATH as a shell would and gathers the names of all programs not found, separated
// by blanks, so that one message can list them together.
bool Installed(const std::vector<std::string>& programs, std::string* missing) {
  missing->clear();
  for (const std::string& program : programs) {
    bool found = false;
    std::istringstream path(std::getenv("PATH") != nullptr ? std::getenv("PATH") : "");
    for (std::string dir; std::getline(path, dir, ':') && !found;) {
      // An empty PATH element, which a shell takes as the current folder, is skipped.
      found = !dir.empty() && access((fs::path(dir) / program).c_str(), X_OK) == 0;
    }
    if (!found) *missing += (missing->empty() ? "" : " ") + program;
  }
  return missing->empty();
}

DesktopSession::DesktopSession(const SessionOptions& options) {
  // Logs and screenshots go to the build folder and not into the throwaway home, so they remain
  // after the session. Those of an earlier run with the same name are removed first.
  artifacts_ = fs::path(QUIETLARK_BINARY_DIR) / "desktop" / options.name;
  std::error_code ignored;
  fs::remove_all(artifacts_, ignored);
  fs::create_directories(artifacts_);
  if (!home_.ok()) {
    error_ = "no throwaway home";
    return;
  }
  home_.Apply(&env_);
  // Comes before the X server, because user_ decides whether the display demands a cookie. The
  // function sets error_ itself.
  if (options.programAsUser && !MakeUserFolders()) return;
  if (options.x11) {
    // An empty path starts the server without an authority file; one is made only if a second user
    // has to connect.
    x_ = std::make_unique<XServer>(&env_, artifacts_,
                                   user_ ? home_.root() / "xauthority" : fs::path());
    if (!x_->ok()) {
      error_ = "the X server did not start";
      return;
    }
    // The user's own session keeps the display's cookie in ~/.Xauthority.
    const fs::path userAuthority = ProgramHome() / ".Xauthority";
    // The test writes this file as root with mode 0600, so the program's user could not read it
    // before the change of owner.
    if (user_ && (!x_->WriteAuthority(userAuthority) ||
                  lchown(userAuthority.c_str(), user_->uid, user_->gid) != 0)) {
      error_ = "no X authority for the program's user";
      return;
    }
  }
  // Started after the display, so that the daemon, and with it the services it launches, inherits
  // DISPLAY.
  bus_ = std::make_unique<SessionBus>(&env_, artifacts_, programUser());
  if (!bus_->ok()) {
    error_ = "the session bus did not start";
    return;
  }
  if (options.sound) {
    rig_ = std::make_unique<SoundRig>(*options.sound, home_.root() / "rig", &env_,
                                      artifacts_ / "audio-rig.log");
    if (!rig_->ok()) {
      error_ = std::string("the ") + Name(*options.sound) + " rig did not start";
    } else if (user_ && !rig_->OpenToOthers()) {
      error_ = "the sound server's sockets cannot be opened to the program's user";
    }
  }
}

bool DesktopSession::MakeUserFolders() {
  user_ = DesktopUser(&error_);
  if (!user_) return false;
  // The session's own folders stay root's; the user only passes through.
  userRoot_ = home_.root() / "user";
  std::error_code failed;
  fs::create_directory(userRoot_, failed);
  // mkdtemp creates the root with mode 0700; without the change to 0711 the user could not reach
  // even the folders that belong to them.
  bool ok =
      !failed && chmod(home_.root().c_str(), 0711) == 0 && chmod(userRoot_.c_str(), 0711) == 0;
  for (const char* sub : {"home", "runtime"}) {
    const fs::path folder = userRoot_ / sub;
    // The chain stops at the first failure. create_directory also gives false for a folder that
    // already exists, which cannot happen in a fresh root.
    ok = ok && fs::create_directory(folder, failed) && chmod(folder.c_str(), 0700) == 0 &&
         lchown(folder.c_str(), user_->uid, user_->gid) == 0;
  }
  if (!ok) error_ = "the program user's home cannot be made under " + userRoot_.string();
  return ok;
}

// Builds the environment of the program's user from nothing, so that no variable of root's slips
// in unnoticed. It needs user_ to be set.
Environment DesktopSession::UserEnvironment() const {
  Environment env;
  env.ClearInherited();
  env.Set("PATH", "/usr/local/bin:/usr/bin:/bin");
  env.Set("HOME", (userRoot_ / "home").string());
  env.Set("XDG_RUNTIME_DIR", (userRoot_ / "runtime").string());
  env.Set("USER", user_->name);
  env.Set("LOGNAME", user_->name);
  // The session's display and bus, how its programs are told to behave,
  // the locale and the test run's mark; the display's cookie comes from
  // ~/.Xauthority, the user's configuration from ~/.config.
  for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY", "DBUS_SESSION_BUS_ADDRESS", "GDK_BACKEND",
                           "NO_AT_BRIDGE", "GSETTINGS_BACKEND", "XDG_SESSION_TYPE",
                           "XDG_CURRENT_DESKTOP", "LANG", "LC_ALL", "QUIETLARK_TEST_RUN"}) {
    // A variable that is empty in the session is left out, as some programs treat an empty value
    // differently from a missing one.
    if (const std::string value = env_.Get(name); !value.empty()) env.Set(name, value);
  }
  if (rig_ != nullptr) rig_->ApplyTo(&env);
  return env;
}

// True only if all four ids are the expected one: a process that had changed just its effective id
// could still switch back through the saved one. Without a program user, the test's own effective
// id is expected. `detail` is filled in either case.
bool DesktopSession::RunsAsProgramUser(pid_t pid, std::string* detail) const {
  const auto uids = ProcessUids(pid);
  const uid_t expected = user_ ? user_->uid : geteuid();
  std::string listed;
  for (const uid_t uid : uids.value_or(std::vector<uid_t>{})) {
    listed += (listed.empty() ? "" : " ") + std::to_string(uid);
  }
  *detail = "the program's user ids (real, effective, saved, file system): " +
            (uids ? listed : std::string("none, it is gone")) + ", wanted " +
            std::to_string(expected);
  return uids && uids->size() == 4 &&
         std::all_of(uids->begin(), uids->end(), [&](uid_t uid) { return uid == expected; });
}

fs::path DesktopSession::ProgramHome() const {
  return user_ ? userRoot_ / "home" : home_.root() / "home";
}

// Runs a helper with the session's environment under the test's own account, even if the program
// has a user of its own.
std::unique_ptr<ChildProcess> DesktopSession::Start(const std::vector<std::string>& argv,
                                                    const std::string& logName) {
  return ChildProcess::Start(argv, env_, artifacts_ / logName);
}

std::unique_ptr<ChildProcess> DesktopSession::LaunchProgram(const std::string& logName) {
  if (!user_) return Start({ProgramPath().string()}, logName);
  // -1 and the null pointer mean that no ready pipe is wanted.
  return ChildProcess::Start({ProgramPath().string()}, UserEnvironment(), artifacts_ / logName, -1,
                             nullptr, &*user_);
}

// Writes the three choices, one per line with CRLF ends, in the order microphone, speaker, output.
// To have an effect at start, this must happen before LaunchProgram.
void DesktopSession::SaveSelection(const std::string& microphone, const std::string& speaker,
                                   const std::string& output) {
  // The user's configuration is where a session without XDG_CONFIG_HOME
  // has it.
  const fs::path config = user_ ? ProgramHome() / ".config" : home_.config();
  const fs::path folder = config / "Quietlark";
  fs::create_directories(folder);
  const fs::path path = folder / "default_selection.txt";
  {
    // The block closes the file, so its content is written out before the function goes on.
    std::ofstream file(path, std::ios::binary);
    file << microphone << "\r\n" << speaker << "\r\n" << output << "\r\n";
  }
  if (user_) {
    // Folders and file were created by root. The program's user gets all three, so that the
    // program can also save its own changes there.
    for (const fs::path& made : {config, folder, path}) {
      if (lchown(made.c_str(), user_->uid, user_->gid) != 0) {
        ADD_FAILURE() << "cannot give " << made << " to " << user_->name;
      }
    }
  }
}

// Uses ImageMagick's import on the root window; an empty rectangle takes the whole screen. A crop
// reads `300x200+10+20` for width, height, x and y, and +repage drops that offset from the saved
// picture.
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
  // Summary cuts the id off at the first blank, so an id must not contain one.
  steps_.emplace_back(id + " " + title, passed);
  std::cout << "[desktop] " << host_ << " | " << id << " | " << title << " | "
            << (passed ? "PASS" : "FAIL") << (detail.empty() ? "" : " | " + detail) << std::endl;
  // ADD_FAILURE marks the test as failed but lets it run on, so later steps are still carried out
  // and logged.
  if (!passed) ADD_FAILURE() << host_ << ", step " << id << " (" << title << "): " << detail;
}

void StoryLog::Summary(Clock::duration elapsed) const {
  std::cout << "[desktop] " << host_ << " | steps: ";
  for (const auto& [step, passed] : steps_) {
    // A step stored as "3 Open the window" is shown as "3=pass".
    std::cout << step.substr(0, step.find(' ')) << "=" << (passed ? "pass" : "FAIL") << " ";
  }
  std::cout << "| " << std::chrono::duration_cast<std::chrono::seconds>(elapsed).count() << " s"
            << std::endl;
}

}  // namespace desktoptest
