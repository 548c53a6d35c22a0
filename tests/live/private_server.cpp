#include "private_server.h"

#include <signal.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

namespace livetest {
namespace {

constexpr char kDaemonConf[] =
    "default-sample-rate = 48000\n"
    "alternate-sample-rate = 48000\n"
    "exit-idle-time = -1\n"
    "realtime-scheduling = no\n"
    "high-priority = no\n";

bool WriteFile(const std::string& path, const std::string& text) {
  std::ofstream out(path);
  out << text;
  return static_cast<bool>(out);
}

}  // namespace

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

std::vector<std::string> StandardSinks() {
  return {"speakers", "cable", "micfeed"};
}

bool PrivateServer::WakeSinks(const std::vector<std::string>& sinkNames) const {
  bool ok = true;
  for (const std::string& sink : sinkNames) {
    ok = Shell("parecord --raw --latency-msec=10 -d " + sink + ".monitor >/dev/null 2>&1 &") && ok;
  }
  // Let the readers connect before the sinks restart.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  for (const std::string& sink : sinkNames) {
    ok = Shell("pactl suspend-sink " + sink + " 1 && pactl suspend-sink " + sink + " 0") && ok;
  }
  return ok;
}

PrivateServer::PrivateServer(const std::string& startupLines) {
  char pattern[] = "/tmp/quietlark-live-XXXXXX";
  if (mkdtemp(pattern) == nullptr) {
    error_ = "cannot make a temporary folder";
    return;
  }
  folder_ = pattern;
  std::filesystem::create_directories(folder_ + "/run");
  std::filesystem::create_directories(folder_ + "/state");
  const std::string paFile = folder_ + "/rig.pa";
  if (!WriteFile(folder_ + "/daemon.conf", kDaemonConf) ||
      !WriteFile(paFile,
                 "load-module module-native-protocol-unix auth-anonymous=1\n" + startupLines)) {
    error_ = "cannot write the server's configuration";
    return;
  }
  setenv("PULSE_RUNTIME_PATH", (folder_ + "/run").c_str(), 1);
  setenv("PULSE_STATE_PATH", (folder_ + "/state").c_str(), 1);
  setenv("PULSE_CONFIG", (folder_ + "/daemon.conf").c_str(), 1);
  unsetenv("PULSE_SERVER");
  running_ = Start();
}

bool PrivateServer::Start() {
  const std::string command = "pulseaudio -D -n -F '" + folder_ +
                              "/rig.pa' --exit-idle-time=-1 --disallow-exit --log-target=file:'" +
                              folder_ + "/server.log' 2>/dev/null";
  if (std::system(command.c_str()) != 0) {
    error_ = "pulseaudio did not start (see " + folder_ + "/server.log)";
    return false;
  }
  if (!Shell("pactl info >/dev/null 2>&1")) {
    error_ = "the private server does not answer";
    return false;
  }
  return true;
}

bool PrivateServer::Restart() {
  // The old server's pid file goes when it has ended.
  for (int i = 0; i < 50 && std::filesystem::exists(folder_ + "/run/pid"); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  running_ = Start();
  return running_;
}

int PrivateServer::Pid() const {
  std::ifstream file(folder_ + "/run/pid");
  int pid = 0;
  if (!(file >> pid)) return 0;
  return pid;
}

PrivateServer::~PrivateServer() {
  if (running_) {
    // A paused server would leave the request to end unanswered.
    const int pid = Pid();
    if (pid > 0) kill(pid, SIGCONT);
    Shell("pulseaudio -k 2>/dev/null");
    // Wait for the server to go, so that nothing of it outlives the test;
    // one that does not go in time is ended without asking.
    for (int i = 0; i < 50 && std::filesystem::exists(folder_ + "/run/pid"); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    if (pid > 0 && std::filesystem::exists(folder_ + "/run/pid")) kill(pid, SIGKILL);
  }
  if (!folder_.empty()) {
    std::error_code ignored;
    std::filesystem::remove_all(folder_, ignored);
  }
}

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
  if (ok != nullptr) *ok = status == 0;
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

bool PrivateServer::Shell(const std::string& command) const {
  return std::system(command.c_str()) == 0;
}

}  // namespace livetest
