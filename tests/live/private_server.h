// A private PulseAudio server for one test process: its own runtime, state
// and configuration folders under a fresh temporary folder, so that it
// touches nothing shared and several can run side by side. The process's
// environment points the client library (and pactl) at it while it runs.
#pragma once

#include <string>
#include <vector>

namespace livetest {

class PrivateServer {
 public:
  // Starts the server with the given lines of a .pa start-up file (after
  // the native protocol). Blocks until it answers (well under a second).
  // On failure Running() is false and Error() says why.
  explicit PrivateServer(const std::string& startupLines);
  // Stops the server (resuming it first, should a test have paused it with
  // SIGSTOP) and removes its folder.
  ~PrivateServer();
  PrivateServer(const PrivateServer&) = delete;
  PrivateServer& operator=(const PrivateServer&) = delete;

  // Starts the server again in the same folder, after it was stopped with
  // `pulseaudio -k`. Blocks until it answers.
  bool Restart();

  bool Running() const { return running_; }
  // The server's process id (from its pid file), or 0 when none is known.
  int Pid() const;
  const std::string& Error() const { return error_; }
  const std::string& Folder() const { return folder_; }

  // Null sinks that nothing plays into render in long blocks and react to a
  // new stream only after the current block. A low-latency reader on each
  // sink's monitor and one suspend and resume make them render in short
  // blocks from now on, so that tests see audio within milliseconds. The
  // readers end with the server.
  bool WakeSinks(const std::vector<std::string>& sinkNames) const;

  // Runs `pactl ARGS` against this server; returns its standard output
  // without the final newline, or nullopt-like empty string with *ok false.
  std::string Pactl(const std::string& args, bool* ok = nullptr) const;
  // Runs a shell command with this server's environment; true on exit 0.
  bool Shell(const std::string& command) const;

 private:
  bool Start();

  std::string folder_;
  std::string error_;
  bool running_ = false;
};

// The standard rig of the live tests: "Speakers" and "Virtual Cable"
// (48 kHz stereo sinks), a feed sink "Mic Feed" and its remapped source
// "Microphone" (48 kHz mono). Sink names: speakers, cable, micfeed; source
// name: mic.
std::string StandardRig();
std::vector<std::string> StandardSinks();

}  // namespace livetest
