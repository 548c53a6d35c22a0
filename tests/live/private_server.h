// A private sound server for one test process: a PulseAudio server, or a
// PipeWire session (pipewire, wireplumber and pipewire-pulse on a session bus
// of its own), with its runtime, state and configuration folders under a
// fresh temporary folder, so that it touches nothing shared and several can
// run side by side. While it runs, the process's environment points the
// PulseAudio client library (and pactl) at it, and for a PipeWire session
// the native PipeWire client library as well (PIPEWIRE_RUNTIME_DIR); the
// destructor puts the environment back as it found it.
//
// Thread: the test thread only (it changes the process's environment). Every
// call that starts or stops a server blocks for up to a few seconds and
// allocates.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace livetest {

enum class ServerKind { kPulseAudio, kPipeWire };

// "PulseAudio" or "PipeWire", as test names carry it.
const char* ServerKindName(ServerKind kind);
// Both kinds, for tables of test parameters.
std::vector<ServerKind> AllServerKinds();

class PrivateServer {
 public:
  // Starts the server with the given lines of a PulseAudio start-up file
  // (`load-module ...` lines and other pactl commands). PulseAudio reads them
  // itself; on a PipeWire session they are applied through pactl once
  // pipewire-pulse and the session manager are up. Blocks until the devices
  // exist (PulseAudio: well under a second; PipeWire: one to two seconds).
  // On failure Running() is false and Error() says why.
  explicit PrivateServer(const std::string& startupLines,
                         ServerKind kind = ServerKind::kPulseAudio);
  // Stops the server (resuming it first, should a test have paused it with
  // SIGSTOP) and every daemon and bus it started, removes its folder and
  // restores the environment.
  ~PrivateServer();
  PrivateServer(const PrivateServer&) = delete;
  PrivateServer& operator=(const PrivateServer&) = delete;

  ServerKind Kind() const { return kind_; }

  // Points the process's environment at this server again, for tests that
  // keep servers of both kinds at once. Every server sets the same
  // variables, so the last one activated is the one clients reach.
  void Activate();

  // Ends the server without a goodbye to its clients, as a crash would
  // (SIGKILL; on PipeWire to all three daemons, which go down together as
  // their service units do), and waits until it is gone. The session bus
  // stays.
  bool KillServer();
  // Starts the server again in the same folder after it was stopped (with
  // `pulseaudio -k` or KillServer) and makes the devices of the start-up
  // lines again where the server does not keep them (pipewire-pulse loses
  // every device made through it). Blocks until they exist.
  bool Restart();

  bool Running() const { return running_; }
  // The server's process id: PulseAudio's (from its pid file), or the
  // pipewire daemon's; 0 when none is known.
  int Pid() const;
  const std::string& Error() const { return error_; }
  const std::string& Folder() const { return folder_; }

  // Null sinks that nothing plays into render in long blocks on PulseAudio
  // and react to a new stream only after the current block. A low-latency
  // reader on each sink's monitor and one suspend and resume make them
  // render in short blocks from now on, so that tests see audio within
  // milliseconds. The readers end with the server. PipeWire's null sinks
  // follow the graph's short cycle already, and a suspension there leaves a
  // remapped monitor silent for good, so this does nothing there.
  bool WakeSinks(const std::vector<std::string>& sinkNames) const;

  // Runs `pactl ARGS` against this server; returns its standard output
  // without the final newline, or an empty string with *ok false.
  std::string Pactl(const std::string& args, bool* ok = nullptr) const;
  // Runs a shell command with this server's environment; true on exit 0.
  bool Shell(const std::string& command) const;

 private:
  struct Daemon {
    std::string name;
    int pid = 0;
  };

  bool Start();
  bool StartPulseAudio();
  bool StartPipeWire();
  bool StartBus();
  bool Spawn(const std::string& name);
  bool ApplyStartupLines();
  void StopPipeWire();
  // The variables every server sets, and their values for this one
  // (nullopt: unset).
  std::vector<std::pair<std::string, std::optional<std::string>>> Variables() const;
  void SaveEnvironment();
  void RestoreEnvironment();

  const ServerKind kind_;
  const std::string startupLines_;
  std::string folder_;
  std::string error_;
  bool running_ = false;
  // A PipeWire session's daemons (children of this process) and its bus.
  std::vector<Daemon> daemons_;
  int busPid_ = 0;
  // The variables this object changed, with the values they had before.
  std::vector<std::pair<std::string, std::optional<std::string>>> savedEnvironment_;
};

// The standard rig of the live tests: "Speakers" and "Virtual Cable"
// (48 kHz stereo sinks), a feed sink "Mic Feed" and its remapped source
// "Microphone" (48 kHz mono). Sink names: speakers, cable, micfeed; source
// name: mic.
std::string StandardRig();
std::vector<std::string> StandardSinks();

// The arguments of a `load-module` line of a PulseAudio start-up file as
// pipewire-pulse reads them from pactl: each device property list quoted
// whole, since pipewire-pulse ends an unquoted value at its first space
// whatever escapes it. Empty with *error set for arguments it cannot carry
// (an unterminated quote, a quote inside a value that must be quoted).
// Thread: any; allocates.
std::string PipeWireModuleArguments(const std::string& paArguments, std::string* error);

}  // namespace livetest
