/*
 * Runs a throwaway sound server, PulseAudio or a PipeWire session, out of a temporary folder, and
 * points this process's environment at it. The constructor makes the folder, writes the
 * configuration, saves and replaces the environment variables and only then starts the server,
 * because the daemons and each pactl call inherit those variables. PulseAudio reads the start-up
 * lines from a script of its own, while for PipeWire they are translated and replayed through
 * pactl once the session manager is connected. Failures leave their reason in error_. The
 * destructor stops the server, puts the environment back and then deletes the folder.
 */
#include "private_server.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string_view>
#include <thread>

extern char** environ;

namespace livetest {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// With both rates equal the server has no second rate to switch to, and an idle time of -1 keeps
// it from exiting when no client is connected.
constexpr char kDaemonConf[] =
    "default-sample-rate = 48000\n"
    "alternate-sample-rate = 48000\n"
    "exit-idle-time = -1\n"
    "realtime-scheduling = no\n"
    "high-priority = no\n";

// One graph rate for the whole session: no rate switching while streams
// come and go, and the rate the rig's devices are made for.
constexpr char kPipeWireRate[] =
    "context.properties = {\n"
    "    default.clock.rate = 48000\n"
    "    default.clock.allowed-rates = [ 48000 ]\n"
    "}\n";

// How long a daemon gets to come up, or to go after a request to end.
constexpr auto kDaemonPatience = 5s;
// WaitUntil sleeps this long between checks, so a wait can outlast its patience by about one step
// plus the time the last check takes.
constexpr auto kPollStep = 20ms;

// Replaces a file that is already there. An open that fails leaves the stream in a failed state,
// so the one test at the end reports a missing folder too.
bool WriteFile(const std::string& path, const std::string& text) {
  std::ofstream out(path);
  out << text;
  return static_cast<bool>(out);
}

// Makes one shell word of any text: inside single quotes the shell expands nothing, so only the
// single quote itself needs care. For example, it's becomes 'it'\''s'.
std::string ShellQuote(const std::string& text) {
  std::string quoted = "'";
  for (const char c : text) {
    if (c == '\'') {
      // Closes the quoted part, adds an escaped quote and opens a new quoted part.
      quoted += "'\\''";
    } else {
      quoted += c;
    }
  }
  return quoted + "'";
}

// Whether a process still runs; one that ended but is not reaped yet counts
// as gone.
bool Alive(int pid) {
  if (pid <= 0) return false;
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text;
  if (!std::getline(stat, text)) return false;
  // The process name stands in parentheses and may itself hold spaces or parentheses, so the last
  // ')' is the one that ends it. In "42 (a) b) S 1" that is index 8, and the state letter is at
  // index 10.
  const std::size_t end = text.rfind(')');
  if (end == std::string::npos || end + 2 >= text.size()) return false;
  const char state = text[end + 2];
  return state != 'Z' && state != 'X';
}

// Reaps a child of this process if it has ended; true when it is gone.
bool Gone(int pid) {
  int status = 0;
  // waitpid gives 0 for a child that still runs and -1 for a process that is not a child or was
  // reaped before; both cases are settled by looking at /proc.
  if (waitpid(pid, &status, WNOHANG) == pid) return true;
  return !Alive(pid);
}

// Tests the condition before the clock, so a condition that already holds succeeds without a
// sleep, even with no patience at all. The steady clock keeps the deadline right when the wall
// clock is changed.
template <typename Done>
bool WaitUntil(Done done, std::chrono::milliseconds patience) {
  const auto deadline = Clock::now() + patience;
  while (!done()) {
    if (Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(kPollStep);
  }
  return true;
}

// Sends a signal to processes (children of this process or not) and waits
// until all are gone; true when they are.
bool EndProcesses(const std::vector<int>& pids, int signal, std::chrono::milliseconds patience) {
  for (const int pid : pids) {
    // Zero and negative ids address whole process groups in kill, so they are skipped here and
    // count as gone below.
    if (pid > 0) kill(pid, signal);
  }
  return WaitUntil(
      [&] {
        bool all = true;
        // Gone stands left of "&& all" so that every process is polled, and reaped if it ended, in
        // each round, even after another one was found running.
        for (const int pid : pids) all = (pid <= 0 || Gone(pid)) && all;
        return all;
      },
      patience);
}

struct ModuleArgument {
  std::string key;
  std::string value;
};

// Splits `key=value key="a value" key='a value' key=a\ value` as PulseAudio
// reads module arguments and property lists: a backslash takes the next
// character as it is.
bool SplitArguments(const std::string& text, std::vector<ModuleArgument>* out, std::string* error) {
  // Entries read before a failure stay in *out, so callers have to go by the result and not by
  // what the vector holds.
  std::size_t i = 0;
  const std::size_t n = text.size();
  while (i < n) {
    while (i < n && std::isspace(static_cast<unsigned char>(text[i]))) ++i;
    if (i == n) break;
    const std::size_t equals = text.find('=', i);
    if (equals == std::string::npos) {
      *error = "an argument without a value: " + text.substr(i);
      return false;
    }
    ModuleArgument argument{text.substr(i, equals - i), {}};
    i = equals + 1;
    char quote = 0;
    // A quote opens a quoted value only as its first character; further on in an unquoted value it
    // is ordinary text, so a=b"c" gives the value b"c".
    if (i < n && (text[i] == '"' || text[i] == '\'')) quote = text[i++];
    // An unquoted value may end with the text, but a quoted one counts as complete only when its
    // own quote character comes again.
    bool closed = quote == 0;
    for (; i < n; ++i) {
      const char c = text[i];
      // Tested before the closing quote and the space, so that an escaped one of either joins the
      // value. A backslash as the very last character has nothing to take and is kept as text.
      if (c == '\\' && i + 1 < n) {
        argument.value += text[++i];
      } else if (quote != 0 && c == quote) {
        closed = true;
        // Steps over the closing quote, or it would become the start of the next key.
        ++i;
        break;
      } else if (quote == 0 && std::isspace(static_cast<unsigned char>(c))) {
        break;
      } else {
        argument.value += c;
      }
    }
    if (!closed) {
      *error = "an unterminated quote in: " + text;
      return false;
    }
    out->push_back(std::move(argument));
  }
  return true;
}

// Looks for both kinds, since the rewritten arguments use double quotes around property values and
// single quotes around the whole list.
bool HasQuote(const std::string& text) {
  return text.find_first_of("'\"") != std::string::npos;
}

// An empty value counts too, so that it is written as key='' and not as a bare key=.
bool NeedsQuotes(const std::string& text) {
  for (const char c : text) {
    if (std::isspace(static_cast<unsigned char>(c))) return true;
  }
  return text.empty();
}

}  // namespace

const char* ServerKindName(ServerKind kind) {
  return kind == ServerKind::kPipeWire ? "PipeWire" : "PulseAudio";
}

std::vector<ServerKind> AllServerKinds() {
  return {ServerKind::kPulseAudio, ServerKind::kPipeWire};
}

std::string PipeWireModuleArguments(const std::string& paArguments, std::string* error) {
  std::vector<ModuleArgument> arguments;
  if (!SplitArguments(paArguments, &arguments, error)) return {};
  std::string out;
  for (const ModuleArgument& argument : arguments) {
    std::string value = argument.value;
    // Such a value is a property list of its own. The first split has already taken one level of
    // backslashes off, and this second split takes off the quotes around each property's value.
    if (argument.key.ends_with("_properties")) {
      std::vector<ModuleArgument> properties;
      if (!SplitArguments(argument.value, &properties, error)) return {};
      value.clear();
      for (const ModuleArgument& property : properties) {
        // The value goes between double quotes that are themselves inside single quotes, and
        // nothing is escaped on the way out, so either kind would end a quoted part early.
        if (HasQuote(property.value)) {
          *error = "a quote inside the property " + property.key;
          return {};
        }
        if (!value.empty()) value += ' ';
        value += property.key + "=\"" + property.value + "\"";
      }
      value = "'" + value + "'";
    } else if (NeedsQuotes(value)) {
      if (HasQuote(value)) {
        *error = "a quote inside the argument " + argument.key;
        return {};
      }
      value = "'" + value + "'";
    }
    if (!out.empty()) out += ' ';
    out += argument.key + "=" + value;
  }
  return out;
}

// Two stereo sinks, and a mono one whose monitor feeds the source mic, so what is played to
// micfeed can be recorded from mic. The line for micfeed has to stay before the remap line, which
// names its monitor as master.
std::string StandardRig() {
  return "load-module module-null-sink sink_name=speakers rate=48000 channels=2 "
         "sink_properties=device.description=Speakers\n"
         "load-module module-null-sink sink_name=cable rate=48000 channels=2 "
         "sink_properties=device.description=\"Virtual\\ Cable\"\n"
         "load-module module-null-sink sink_name=micfeed rate=48000 channels=1 "
         "sink_properties=device.description=\"Mic\\ Feed\"\n"
         "load-module module-remap-source source_name=mic master=micfeed.monitor "
         "source_properties=device.description=Microphone\n";
}

// These names have to match the sink_name values in StandardRig; mic is left out because it is a
// source.
std::vector<std::string> StandardSinks() {
  return {"speakers", "cable", "micfeed"};
}

// Attaches a recorder to each sink's monitor and then suspends and resumes each sink. A sink that
// fails does not stop the others from being tried, but it makes the result false. Nothing here
// ends the recorders, which run on after the call.
bool PrivateServer::WakeSinks(const std::vector<std::string>& sinkNames) const {
  if (kind_ == ServerKind::kPipeWire) return true;
  bool ok = true;
  for (const std::string& sink : sinkNames) {
    // The trailing & lets the shell return at once, so success here means that the command was
    // launched, not that the recorder connected.
    ok = Shell("parecord --raw --latency-msec=10 -d " + sink + ".monitor >/dev/null 2>&1 &") && ok;
  }
  // Let the readers connect before the sinks restart.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  for (const std::string& sink : sinkNames) {
    ok = Shell("pactl suspend-sink " + sink + " 1 && pactl suspend-sink " + sink + " 0") && ok;
  }
  return ok;
}

PrivateServer::PrivateServer(const std::string& startupLines, ServerKind kind)
    : kind_(kind), startupLines_(startupLines) {
  // mkdtemp writes the chosen name over the Xs, so this has to be a writable array and not a
  // pointer to a literal.
  char pattern[] = "/tmp/quietlark-live-XXXXXX";
  if (mkdtemp(pattern) == nullptr) {
    error_ = "cannot make a temporary folder";
    return;
  }
  folder_ = pattern;
  std::error_code failed;
  fs::create_directories(folder_ + "/run", failed);
  fs::permissions(folder_ + "/run", fs::perms::owner_all, failed);
  fs::create_directories(folder_ + "/state", failed);
  bool written = !failed;
  if (kind_ == ServerKind::kPulseAudio) {
    // The script has to load the socket module itself, because the -n given in StartPulseAudio
    // leaves out the default script. It comes before the start-up lines.
    written =
        written && WriteFile(folder_ + "/daemon.conf", kDaemonConf) &&
        WriteFile(folder_ + "/rig.pa",
                  "load-module module-native-protocol-unix auth-anonymous=1\n" + startupLines);
  } else {
    fs::create_directories(folder_ + "/run/pulse", failed);
    fs::permissions(folder_ + "/run/pulse", fs::perms::owner_all, failed);
    fs::create_directories(folder_ + "/config/pipewire/pipewire.conf.d", failed);
    written = written && !failed &&
              WriteFile(folder_ + "/config/pipewire/pipewire.conf.d/rate.conf", kPipeWireRate);
  }
  if (!written) {
    error_ = "cannot write the server's configuration";
    return;
  }
  // Saving comes first because Variables looks up the saved values, and activating comes before
  // the start because child processes inherit the result. The early returns above leave nothing
  // saved, so the destructor then has no variable to put back.
  SaveEnvironment();
  Activate();
  running_ = Start();
}

// An empty optional means that the variable is to be unset. Both kinds list the same seven names
// as SaveEnvironment, so that no setting from outside leaks into the session and every change can
// be undone; a new variable has to be added in all three places.
std::vector<std::pair<std::string, std::optional<std::string>>> PrivateServer::Variables() const {
  // The value a variable had before this server, where it has none of its own.
  const auto original = [this](const std::string& name) -> std::optional<std::string> {
    for (const auto& [saved, value] : savedEnvironment_) {
      if (saved == name) return value;
    }
    return std::nullopt;
  };
  if (kind_ == ServerKind::kPulseAudio) {
    return {
        {"PULSE_SERVER", std::nullopt},
        {"PULSE_RUNTIME_PATH", folder_ + "/run"},
        {"PULSE_STATE_PATH", folder_ + "/state"},
        {"PULSE_CONFIG", folder_ + "/daemon.conf"},
        // No PipeWire socket is there: a native client finds no server.
        {"PIPEWIRE_RUNTIME_DIR", folder_ + "/run"},
        {"PIPEWIRE_REMOTE", std::nullopt},
        {"DBUS_SESSION_BUS_ADDRESS", original("DBUS_SESSION_BUS_ADDRESS")},
    };
  }
  return {
      {"PULSE_SERVER", "unix:" + folder_ + "/run/pulse/native"},
      {"PULSE_RUNTIME_PATH", folder_ + "/run/pulse"},
      {"PULSE_STATE_PATH", folder_ + "/state"},
      {"PULSE_CONFIG", original("PULSE_CONFIG")},
      // The native client finds the session's socket `pipewire-0` here; the
      // process's own XDG_RUNTIME_DIR stays, as other things live there.
      {"PIPEWIRE_RUNTIME_DIR", folder_ + "/run"},
      {"PIPEWIRE_REMOTE", std::nullopt},
      {"DBUS_SESSION_BUS_ADDRESS", "unix:path=" + folder_ + "/run/bus"},
  };
}

// Keeps a variable that was not set apart from one set to an empty string, so that the first is
// unset again and not left empty.
void PrivateServer::SaveEnvironment() {
  for (const char* name : {"PULSE_SERVER", "PULSE_RUNTIME_PATH", "PULSE_STATE_PATH", "PULSE_CONFIG",
                           "PIPEWIRE_RUNTIME_DIR", "PIPEWIRE_REMOTE", "DBUS_SESSION_BUS_ADDRESS"}) {
    const char* value = std::getenv(name);
    savedEnvironment_.emplace_back(
        name, value != nullptr ? std::optional<std::string>(value) : std::nullopt);
  }
}

// Changes the environment of the whole process, so no other thread should be reading it meanwhile,
// and clients started afterwards reach the server that was activated last.
void PrivateServer::Activate() {
  for (const auto& [name, value] : Variables()) {
    if (value) {
      setenv(name.c_str(), value->c_str(), 1);
    } else {
      unsetenv(name.c_str());
    }
  }
}

// Goes backwards so that the oldest saved value of a name would win, and clears the list so that a
// second call changes nothing. A server made while another is active has saved the other's values,
// so such servers should be destroyed in reverse order.
void PrivateServer::RestoreEnvironment() {
  for (auto saved = savedEnvironment_.rbegin(); saved != savedEnvironment_.rend(); ++saved) {
    if (saved->second) {
      setenv(saved->first.c_str(), saved->second->c_str(), 1);
    } else {
      unsetenv(saved->first.c_str());
    }
  }
  savedEnvironment_.clear();
}

bool PrivateServer::Start() {
  return kind_ == ServerKind::kPulseAudio ? StartPulseAudio() : StartPipeWire();
}

bool PrivateServer::StartPulseAudio() {
  // With -D the command returns when the server runs in the background or has failed to start. The
  // server is then not a child of this process, which is why Pid reads its id from a file.
  const std::string command = "pulseaudio -D -n -F '" + folder_ +
                              "/rig.pa' --exit-idle-time=-1 --disallow-exit --log-target=file:'" +
                              folder_ + "/server.log' 2>/dev/null";
  if (std::system(command.c_str()) != 0) {
    error_ = "pulseaudio did not start (see " + folder_ + "/server.log)";
    return false;
  }
  // PULSE_SERVER is unset at this point, so pactl finds the socket through PULSE_RUNTIME_PATH.
  if (!Shell("pactl info >/dev/null 2>&1")) {
    error_ = "the private server does not answer";
    return false;
  }
  return true;
}

bool PrivateServer::StartBus() {
  // The bus is not among daemons_, so it outlives KillServer and a restarted session uses it
  // again.
  if (Alive(busPid_)) return true;
  const std::string pidFile = folder_ + "/bus_pid";
  // With --fork the launching command ends while the bus goes on as a process that is not a child
  // of this one. Its id therefore has to be handed over: it is printed to descriptor 3, which the
  // shell directs into the file.
  if (!Shell("dbus-daemon --session --fork --nopidfile --address=" +
             ShellQuote("unix:path=" + folder_ + "/run/bus") + " --print-pid=3 3>" +
             ShellQuote(pidFile) + " </dev/null >/dev/null 2>>" +
             ShellQuote(folder_ + "/bus.log"))) {
    error_ = "the session bus did not start (see " + folder_ + "/bus.log)";
    return false;
  }
  std::ifstream in(pidFile);
  if (!(in >> busPid_)) {
    error_ = "the session bus did not tell its process id";
    return false;
  }
  return true;
}

// Success means only that the process was launched; StartPipeWire waits separately until the
// daemons can be used. The order of the entries in daemons_ is the order of starting, which
// StopPipeWire relies on.
bool PrivateServer::Spawn(const std::string& name) {
  // The daemon's environment: this process's, with the session's folders.
  const std::array<std::pair<std::string, std::string>, 3> overrides{{
      {"XDG_RUNTIME_DIR", folder_ + "/run"},
      {"XDG_CONFIG_HOME", folder_ + "/config"},
      {"XDG_STATE_HOME", folder_ + "/state"},
  }};
  std::vector<std::string> variables;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    const std::string variable = *entry;
    bool replaced = false;
    for (const auto& [key, value] : overrides)
      replaced = replaced || variable.starts_with(key + "=");
    // Leaves out the inherited values of the overridden names, so that each of them appears once.
    // The "=" in the comparison keeps longer names with the same beginning.
    if (!replaced) variables.push_back(variable);
  }
  for (const auto& [key, value] : overrides) variables.push_back(key + "=" + value);
  std::vector<char*> envp;
  // These pointers lead into the strings of variables, so that vector must be complete before this
  // loop and unchanged until the spawn; adding to it could move the strings.
  for (std::string& variable : variables) envp.push_back(variable.data());
  envp.push_back(nullptr);
  std::string program = name;
  std::array<char*, 2> argv{program.data(), nullptr};

  const std::string log = folder_ + "/" + name + ".log";
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The child carries these out in the order given, so descriptor 1 has to be the log before it is
  // copied to 2. O_APPEND keeps the log of an earlier run when the daemon is started again.
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  pid_t pid = 0;
  const int failed =
      posix_spawnp(&pid, program.c_str(), &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  // posix_spawnp returns the error number itself, so errno is not consulted.
  if (failed != 0) {
    error_ = name + " did not start: " + std::strerror(failed);
    return false;
  }
  daemons_.push_back({name, pid});
  return true;
}

// Brings the session up in order of dependence: the bus, then pipewire and its socket, then the
// session manager and the PulseAudio front end, and the start-up lines last. Daemons launched
// before a failing step stay in daemons_, so that the destructor can end them.
bool PrivateServer::StartPipeWire() {
  if (!StartBus()) return false;
  // A killed session's sockets stay behind; waiting for them would not wait.
  std::error_code ignored;
  for (const char* stale : {"/run/pipewire-0", "/run/pulse/native", "/run/pulse/pid"}) {
    fs::remove(folder_ + stale, ignored);
  }
  daemons_.clear();
  if (!Spawn("pipewire")) return false;
  if (!WaitUntil([&] { return fs::exists(folder_ + "/run/pipewire-0"); }, kDaemonPatience)) {
    error_ = "pipewire did not start (see " + folder_ + "/pipewire.log)";
    return false;
  }
  if (!Spawn("wireplumber") || !Spawn("pipewire-pulse")) return false;
  // The pactl command is run again at each step until one call succeeds, since the front end needs
  // some time after its launch.
  if (!WaitUntil([&] { return Shell("pactl info >/dev/null 2>&1"); }, kDaemonPatience)) {
    error_ = "pipewire-pulse does not answer (see " + folder_ + "/pipewire-pulse.log)";
    return false;
  }
  // Devices made before the session manager watches the graph miss their
  // links.
  const auto managed = [&] {
    std::istringstream clients(Pactl("list short clients"));
    for (std::string line; std::getline(clients, line);) {
      // The tab makes the match cover the whole last column, so a client whose name merely ends in
      // these letters does not count.
      if (line.ends_with("\twireplumber")) return true;
    }
    return false;
  };
  if (!WaitUntil(managed, kDaemonPatience)) {
    error_ = "wireplumber did not connect (see " + folder_ + "/wireplumber.log)";
    return false;
  }
  return ApplyStartupLines();
}

// Replays the lines one by one and stops at the first that fails; what earlier lines loaded stays
// loaded. Blank lines and those starting with # are skipped.
bool PrivateServer::ApplyStartupLines() {
  std::istringstream lines(startupLines_);
  for (std::string line; std::getline(lines, line);) {
    const std::size_t first = line.find_first_not_of(" \t");
    if (first == std::string::npos || line[first] == '#') continue;
    line = line.substr(first);
    std::string command = "pactl " + line;
    constexpr std::string_view kLoad = "load-module ";
    if (line.starts_with(kLoad)) {
      // For "load-module module-null-sink sink_name=speakers" the name starts at 12 and this finds
      // the space at 28, so the name has 16 characters and the arguments start at 29. Without
      // arguments this is npos, and the substr below takes the rest of the line.
      const std::size_t nameEnd = line.find(' ', kLoad.size());
      const std::string module = line.substr(kLoad.size(), nameEnd - kLoad.size());
      std::string arguments;
      if (nameEnd != std::string::npos) {
        std::string why;
        arguments = PipeWireModuleArguments(line.substr(nameEnd + 1), &why);
        // An empty result without a reason comes from blank arguments, which is no failure.
        if (arguments.empty() && !why.empty()) {
          error_ = "cannot carry the start-up line '" + line + "' to pipewire-pulse: " + why;
          return false;
        }
      }
      // Quoted as one shell word, or the shell would strip the quotes that PipeWireModuleArguments
      // has just put in.
      command = "pactl load-module " + module + " " + ShellQuote(arguments);
    }
    if (!Shell(command + " >/dev/null 2>>" + ShellQuote(folder_ + "/pactl.log"))) {
      error_ = "pipewire-pulse refused '" + line + "' (see " + folder_ + "/pactl.log)";
      return false;
    }
  }
  return true;
}

// Ends the server with SIGKILL, which it cannot handle, so it cleans up nothing. PulseAudio needs
// a readable pid file, or the result is false; for PipeWire an empty daemon list counts as
// success.
bool PrivateServer::KillServer() {
  if (kind_ == ServerKind::kPulseAudio) {
    const int pid = Pid();
    if (pid <= 0) return false;
    const bool gone = EndProcesses({pid}, SIGKILL, kDaemonPatience);
    // The pid file of a killed server stays; a new server must not wait for it.
    std::error_code ignored;
    fs::remove(folder_ + "/run/pid", ignored);
    // A server that would not go still counts as running, so the destructor tries once more to
    // stop it.
    running_ = !gone;
    return gone;
  }
  std::vector<int> pids;
  for (const Daemon& daemon : daemons_) pids.push_back(daemon.pid);
  const bool gone = EndProcesses(pids, SIGKILL, kDaemonPatience);
  if (gone) daemons_.clear();
  running_ = !gone;
  return gone;
}

// Loads the start-up lines afresh, so modules that a test added by hand are not there afterwards.
// For PulseAudio nothing here ends the old server: it must already be ending, and its pid file
// gets 50 steps of 20 ms, one second, to go before the new start.
bool PrivateServer::Restart() {
  if (kind_ == ServerKind::kPipeWire) {
    // Whichever daemon the test left alive goes first, as after a crash of
    // the session.
    if (!KillServer()) {
      error_ = "the old session's daemons do not end";
      return false;
    }
    running_ = Start();
    return running_;
  }
  // The old server's pid file goes when it has ended.
  for (int i = 0; i < 50 && fs::exists(folder_ + "/run/pid"); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  running_ = Start();
  return running_;
}

// Gives 0 when no server is known, so callers test for a positive id before they signal it. For a
// PipeWire session this is the pipewire daemon, not the session manager or the PulseAudio front
// end.
int PrivateServer::Pid() const {
  if (kind_ == ServerKind::kPipeWire) {
    for (const Daemon& daemon : daemons_) {
      if (daemon.name == "pipewire") return daemon.pid;
    }
    return 0;
  }
  std::ifstream file(folder_ + "/run/pid");
  int pid = 0;
  if (!(file >> pid)) return 0;
  return pid;
}

void PrivateServer::StopPipeWire() {
  // Clients before the daemon they are clients of; a paused one is resumed
  // so that it can end.
  std::vector<int> pids;
  for (auto daemon = daemons_.rbegin(); daemon != daemons_.rend(); ++daemon) {
    kill(daemon->pid, SIGCONT);
    pids.push_back(daemon->pid);
  }
  // All daemons share one period of patience, and SIGKILL follows only if some are left after it.
  if (!EndProcesses(pids, SIGTERM, kDaemonPatience)) EndProcesses(pids, SIGKILL, kDaemonPatience);
  daemons_.clear();
  // The bus goes last because the daemons were started with its address and may still use it while
  // they end.
  if (busPid_ > 0 && !EndProcesses({busPid_}, SIGTERM, kDaemonPatience)) {
    EndProcesses({busPid_}, SIGKILL, kDaemonPatience);
  }
  busPid_ = 0;
}

// PipeWire is stopped whatever running_ says, since a failed start can leave the bus or some
// daemons behind. The environment is restored only after the server was told to end, because that
// command finds it through PULSE_RUNTIME_PATH.
PrivateServer::~PrivateServer() {
  if (kind_ == ServerKind::kPipeWire) {
    StopPipeWire();
  } else if (running_) {
    // A paused server would leave the request to end unanswered.
    const int pid = Pid();
    if (pid > 0) kill(pid, SIGCONT);
    Shell("pulseaudio -k 2>/dev/null");
    // Wait for the server to go, so that nothing of it outlives the test;
    // one that does not go in time is ended without asking.
    for (int i = 0; i < 50 && fs::exists(folder_ + "/run/pid"); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // A pid file that is still there after the one-second wait is taken to mean that the server
    // has not ended.
    if (pid > 0 && fs::exists(folder_ + "/run/pid")) kill(pid, SIGKILL);
  }
  RestoreEnvironment();
  if (!folder_.empty()) {
    std::error_code ignored;
    // The logs that the error messages name are in this folder, so they can be read only while the
    // object exists.
    fs::remove_all(folder_, ignored);
  }
}

// Returns what pactl printed, without the newlines at the end. Its error output is dropped, so an
// empty result can mean failure or simply nothing to list; pass ok to tell them apart.
std::string PrivateServer::Pactl(const std::string& args, bool* ok) const {
  const std::string command = "pactl " + args + " 2>/dev/null";
  FILE* pipe = popen(command.c_str(), "r");
  std::string out;
  if (pipe == nullptr) {
    if (ok != nullptr) *ok = false;
    return out;
  }
  std::array<char, 256> chunk;
  std::size_t n = 0;
  while ((n = std::fread(chunk.data(), 1, chunk.size(), pipe)) > 0) out.append(chunk.data(), n);
  const int status = pclose(pipe);
  // The status is zero only if the command exited with code 0, so a pactl that was refused or
  // killed gives false.
  if (ok != nullptr) *ok = status == 0;
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

// Waits for the command to end, unless the command puts itself in the background. A non-zero exit
// code, a death by signal and a shell that cannot be started all give false.
bool PrivateServer::Shell(const std::string& command) const {
  return std::system(command.c_str()) == 0;
}

}  // namespace livetest
