// The pieces of a private desktop session in which the real program runs
// under real window managers and notification areas: a throwaway home, a
// private X server, a private session bus, a private sound server, the
// processes started in it (each in a process group of its own, so that
// whatever it starts ends with it), and what the X server says about a
// window. Every process started here inherits the test's environment, and
// with it the test run's mark, so that a run's leftovers can always be found.
//
// Threads: everything here belongs to the test's one thread. Every wait has a
// bound; calls that wait say so.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace desktoptest {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// The environment a started process gets: the test's own, with overrides;
// or, once cleared, only what is set.
class Environment {
 public:
  void Set(const std::string& name, const std::string& value) { overrides_[name] = value; }
  void Unset(const std::string& name) { overrides_[name] = std::nullopt; }
  // Nothing of the test's own environment from now on, as for a process of
  // another user's session.
  void ClearInherited() { inherit_ = false; }
  // The override, else the test's own value, else empty.
  std::string Get(const std::string& name) const;
  // NAME=VALUE entries for execve. Allocates.
  std::vector<std::string> Entries() const;

 private:
  std::map<std::string, std::optional<std::string>> overrides_;
  bool inherit_ = true;
};

// An ordinary account the program runs as, where root would hide what a
// user meets. Made once on this machine and kept; it has no home of its own
// there: each session gives it one.
struct ProgramUser {
  std::string name;
  uid_t uid = 0;
  gid_t gid = 0;
};
// The account, made when it is not there yet; nothing, with *error, when it
// cannot be (the test does not run as root). Blocks while useradd runs.
std::optional<ProgramUser> DesktopUser(std::string* error);

// The real, effective, saved and file-system user ids of a running process,
// as /proc/PID/status lists them; nothing when it is gone.
std::optional<std::vector<uid_t>> ProcessUids(pid_t pid);

struct CommandResult {
  // The exit status; 128 + the signal when one ended it; -1 when it was
  // ended for running past its bound or could not start.
  int status = -1;
  std::string out;
};
// Runs a program (no shell) and collects its standard output; its standard
// error goes to `errorLog` when given, else nowhere. Blocks for at most
// `timeout`, then ends the program.
CommandResult RunCommand(const std::vector<std::string>& argv, const Environment& env,
                         std::chrono::milliseconds timeout = std::chrono::seconds(10),
                         const fs::path& errorLog = {});

// Polls `done` every `period` until it holds or `timeout` passes; returns
// whether it held. Blocks.
bool WaitUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout,
               std::chrono::milliseconds period = std::chrono::milliseconds(100));

// A started process and the process group it leads. Ends the group when it
// goes.
class ChildProcess {
 public:
  // Starts `argv` with `env`, its output appended to `log`. When `readyFd`
  // is given, the child's descriptor of that number is the write end of a
  // pipe whose read end `readyPipe` receives (for programs that report an
  // address or a display on a descriptor). With `user`, the child drops
  // root's privileges for that user's (its groups, then its group, then its
  // user) and starts in the environment's HOME, before it runs anything;
  // the log is opened first, by root. Null when it cannot start.
  static std::unique_ptr<ChildProcess> Start(const std::vector<std::string>& argv,
                                             const Environment& env, const fs::path& log,
                                             int readyFd = -1, int* readyPipe = nullptr,
                                             const ProgramUser* user = nullptr);
  ~ChildProcess() { Stop(); }
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  pid_t pid() const { return pid_; }
  // The exit status (128 + signal when a signal ended it) once the process
  // has ended within `timeout`; nothing while it still runs. Blocks for at
  // most `timeout`.
  std::optional<int> WaitForExit(std::chrono::milliseconds timeout);
  bool Running();
  // Ends the process and its group: SIGTERM, then SIGKILL after `grace`.
  // Blocks for at most about twice `grace`. Returns the exit status.
  std::optional<int> Stop(std::chrono::milliseconds grace = std::chrono::seconds(3));

 private:
  explicit ChildProcess(pid_t pid) : pid_(pid) {}
  pid_t pid_;
  std::optional<int> status_;
};

// Reads one line from a pipe within `timeout` and closes it. Blocks.
std::string ReadLine(int fd, std::chrono::milliseconds timeout);

// The throwaway home of one session: home, configuration, data, cache and
// runtime folders, set in `env`; removed when it goes.
class ThrowawayHome {
 public:
  ThrowawayHome();
  ~ThrowawayHome();
  ThrowawayHome(const ThrowawayHome&) = delete;
  ThrowawayHome& operator=(const ThrowawayHome&) = delete;
  const fs::path& root() const { return root_; }
  fs::path config() const { return root_ / "config"; }
  fs::path runtime() const { return root_ / "runtime"; }
  // Sets HOME, XDG_CONFIG_HOME, XDG_DATA_HOME, XDG_CACHE_HOME,
  // XDG_RUNTIME_DIR and the variables that keep desktop helpers quiet.
  void Apply(Environment* env) const;
  bool ok() const { return !root_.empty(); }

 private:
  fs::path root_;
};

// A private X server on a display it picks itself. Blocks while it starts
// (a few seconds at most). With an authority file, it lets in only clients
// that show its cookie, as a login's X server does: the file is written for
// the display it picked, and XAUTHORITY in `env` names it.
class XServer {
 public:
  XServer(Environment* env, const fs::path& logFolder, const fs::path& authority = {});
  ~XServer();
  XServer(const XServer&) = delete;
  XServer& operator=(const XServer&) = delete;
  bool ok() const { return display_ != nullptr; }
  const std::string& name() const { return name_; }
  // Writes an authority file with the server's cookie for its display (for
  // another user's session); false when it has none or cannot.
  bool WriteAuthority(const fs::path& file) const;

  // Whether some client owns the selection (for example a notification
  // area's _NET_SYSTEM_TRAY_S0).
  bool SelectionOwned(const std::string& selection);
  // Top-level client windows of process `pid` whose title is exactly
  // `title`, mapped or not.
  std::vector<unsigned long> WindowsOf(pid_t pid, const std::string& title);
  // Top-level windows whose class (WM_CLASS's instance or class part) is
  // `windowClass`, mapped or not.
  std::vector<unsigned long> WindowsOfClass(const std::string& windowClass);
  // Windows whose _NET_WM_WINDOW_TYPE names `type` (for example
  // _NET_WM_WINDOW_TYPE_POPUP_MENU), mapped or not.
  std::vector<unsigned long> WindowsOfType(const std::string& type);

  struct Rect {
    int x = 0, y = 0, width = 0, height = 0;
    bool empty() const { return width <= 0 || height <= 0; }
  };
  // The window's place on the screen; empty when it is gone.
  Rect Geometry(unsigned long window);
  bool Viewable(unsigned long window);

  // What the X server says about one client window.
  struct WindowState {
    bool exists = false;
    std::string wmState;                  // WM_STATE: Normal, Iconic, Withdrawn, or absent
    std::string mapState;                 // IsViewable, IsUnviewable, IsUnmapped
    std::vector<std::string> netWmState;  // _NET_WM_STATE's atoms
    bool hidden = false;                  // _NET_WM_STATE_HIDDEN among them
    bool focused = false;                 // the window manager's _NET_ACTIVE_WINDOW
    std::string initialState;             // WM_HINTS: Normal, Iconic, or unset
    bool Shown() const {
      return exists && wmState == "Normal" && mapState == "IsViewable" && !hidden;
    }
    bool Withdrawn() const {
      return !exists || (mapState == "IsUnmapped" && wmState != "Normal" && wmState != "Iconic");
    }
    std::string Describe() const;
    // The same in a few words, for a trail of states.
    std::string Brief() const;
  };
  WindowState StateOf(unsigned long window);

  // Records from now on what happens to `window` (mapping, unmapping and
  // each change of WM_STATE, _NET_WM_STATE and WM_HINTS), so that a state
  // that lasts only milliseconds is seen too.
  void Watch(unsigned long window);
  // What happened since the last call, in order, each property change with
  // the value it has when the event is read ("WM_STATE now Withdrawn"); a
  // change the next one overtook before it was read shows the later value.
  std::vector<std::string> TakeEvents();
  // Waits up to `timeout` for the next event of a watched window. Blocks.
  void WaitForEvent(std::chrono::milliseconds timeout);

  // RGB pixels of a part of the screen, row by row.
  struct Image {
    Rect rect;
    std::vector<std::uint8_t> rgb;
  };
  Image Capture(const Rect& rect);

 private:
  std::unique_ptr<ChildProcess> server_;
  std::string name_;
  std::string cookie_;       // MIT-MAGIC-COOKIE-1's bytes; empty: no access control
  void* display_ = nullptr;  // the test's own connection (Display*)
};

// A private session bus, started with the session's home already set, so
// that what it starts on demand reads its settings from there. A session bus
// lets in only the user who started it; `alsoUser` is let in as well. Blocks
// while it starts.
class SessionBus {
 public:
  SessionBus(Environment* env, const fs::path& logFolder, const ProgramUser* alsoUser = nullptr);
  ~SessionBus();
  SessionBus(const SessionBus&) = delete;
  SessionBus& operator=(const SessionBus&) = delete;
  bool ok() const { return !address_.empty(); }

  bool HasOwner(const std::string& name) const;
  // The process that owns `name` on the bus, as the bus reports it.
  std::optional<pid_t> OwnerPid(const std::string& name) const;
  // Ends every process still connected to the bus (among them those the bus
  // started on demand, which are nobody's children here), by the process
  // ids the bus reports; then the bus itself. Blocks a few seconds at most.
  void Stop();

 private:
  std::vector<std::string> Names() const;
  Environment env_;
  std::unique_ptr<ChildProcess> daemon_;
  std::string address_;
};

enum class SoundServer { kPulse, kPipeWire };
const char* Name(SoundServer server);

// A private sound server with the virtual devices "Speakers", "Microphone"
// and "Virtual Cable", started by the project's rig script; its client
// variables go into `env`. Blocks while it starts (seconds).
class SoundRig {
 public:
  SoundRig(SoundServer server, const fs::path& folder, Environment* env, const fs::path& log);
  ~SoundRig();
  SoundRig(const SoundRig&) = delete;
  SoundRig& operator=(const SoundRig&) = delete;
  bool ok() const { return started_; }
  // Lets every user reach the server's sockets: the folders on the way
  // become passable, the sockets writable for everybody. False when one
  // cannot be changed.
  bool OpenToOthers() const;
  // A client's variables for another user's session: where the sockets are,
  // and nothing of the rig's own state or configuration.
  void ApplyTo(Environment* env) const;

  struct Streams {
    int recording = 0;  // source outputs (the microphone, the loudspeaker's loopback)
    int playing = 0;    // sink inputs
    int Total() const { return recording + playing; }
  };
  // The streams that process `pid` has open on the server; nothing when the
  // server does not answer. Blocks for one query.
  std::optional<Streams> StreamsOf(pid_t pid) const;
  // Whether a source of that name (pactl's short name) exists. Blocks for
  // one query.
  bool HasSource(const std::string& name) const;

 private:
  fs::path script_;
  fs::path folder_;
  fs::path log_;
  Environment clientEnv_;
  bool started_ = false;
};

// The rig script: QUIETLARK_AUDIO_RIG when set (scripts/with-test-env.sh
// sets it), else the checkout's.
fs::path RigScript();

// The program under test: QUIETLARK_PROGRAM from the environment when set
// (to try another build of it), else the one this tier was built with.
fs::path ProgramPath();

// Whether every one of `programs` is on the PATH; the missing ones, if not.
bool Installed(const std::vector<std::string>& programs, std::string* missing);

struct SessionOptions {
  std::string name;  // names the folder of logs and screenshots
  bool x11 = true;   // a private X server; false for a session on a compositor the test starts
  std::optional<SoundServer> sound;  // a private sound server of that kind
  // The program runs as the ordinary account DesktopUser, with a home and a
  // runtime folder of its own, reaching the desktop (which stays root's) as
  // a user's own session does: the X server by its cookie in the user's
  // ~/.Xauthority, the session bus that lets the user in, the sound
  // server's sockets. Needs root.
  bool programAsUser = false;
};

// A whole private session: a throwaway home, an X server, a session bus and
// a sound server, ended in the reverse order. Logs and screenshots go to a
// folder of the build tree named after the session, emptied at the start.
// Blocks while it starts and while it ends (seconds).
class DesktopSession {
 public:
  explicit DesktopSession(const SessionOptions& options);
  ~DesktopSession() = default;
  DesktopSession(const DesktopSession&) = delete;
  DesktopSession& operator=(const DesktopSession&) = delete;

  // Empty when everything started; else what did not.
  const std::string& error() const { return error_; }
  Environment& env() { return env_; }
  const ThrowawayHome& home() const { return home_; }
  XServer& x() { return *x_; }
  SessionBus& bus() { return *bus_; }
  SoundRig& rig() { return *rig_; }
  const fs::path& artifacts() const { return artifacts_; }
  // The account the program runs as; null when it runs as the test does.
  const ProgramUser* programUser() const { return user_ ? &*user_ : nullptr; }
  // The program's home: the user's own, else the session's.
  fs::path ProgramHome() const;
  // Whether process `pid` runs as the program user (every one of its user
  // ids theirs), or as the test when the session has none; `detail` lists
  // its ids. Reads /proc; does not block.
  bool RunsAsProgramUser(pid_t pid, std::string* detail) const;

  // Starts a program in the session, its output in `<artifacts>/<logName>`.
  std::unique_ptr<ChildProcess> Start(const std::vector<std::string>& argv,
                                      const std::string& logName);
  // Starts the program, as the session's program user when it has one.
  std::unique_ptr<ChildProcess> LaunchProgram(const std::string& logName);
  // The program's saved selection, as it writes it itself, in the
  // program's home (owned by its user).
  void SaveSelection(const std::string& microphone, const std::string& speaker,
                     const std::string& output);
  // A PNG of the screen, or of `rect` of it, in the artifacts folder.
  bool Screenshot(const std::string& name, const XServer::Rect& rect = {});

 private:
  // The program user's home and runtime folder, theirs alone; false with
  // error_ when they cannot be made.
  bool MakeUserFolders();
  // The program user's environment: only what a session of their own would
  // hold. Allocates.
  Environment UserEnvironment() const;

  std::string error_;
  ThrowawayHome home_;
  Environment env_;
  fs::path artifacts_;
  std::optional<ProgramUser> user_;
  fs::path userRoot_;  // holds the user's home and runtime folder
  std::unique_ptr<XServer> x_;
  std::unique_ptr<SessionBus> bus_;
  std::unique_ptr<SoundRig> rig_;
};

// One user step of a story: its result line goes to the output as it
// finishes, so that a table of hosts and steps can be written from it.
class StoryLog {
 public:
  explicit StoryLog(std::string host) : host_(std::move(host)) {}
  // Reports step `id` ("b") with its title and whether it held; a failing
  // step is also a test failure, with `detail` as its evidence.
  void Step(const std::string& id, const std::string& title, bool passed,
            const std::string& detail = {});
  // The table of every step so far.
  void Summary(Clock::duration elapsed) const;

 private:
  std::string host_;
  std::vector<std::pair<std::string, bool>> steps_;
};

}  // namespace desktoptest
