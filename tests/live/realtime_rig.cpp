#include "realtime_rig.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

namespace livetest {
namespace {

using namespace std::chrono_literals;

constexpr auto kStartTimeout = 10s;
constexpr auto kPollStep = 50ms;
constexpr int kUseraddAttempts = 20;  // other tests may hold the account files' lock

// Runs a shell command; its standard output, with *status its exit status.
std::string Run(const std::string& command, int* status = nullptr) {
  std::string output;
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) {
    if (status != nullptr) *status = -1;
    return output;
  }
  char chunk[256];
  std::size_t n = 0;
  while ((n = std::fread(chunk, 1, sizeof(chunk), pipe)) > 0) output.append(chunk, n);
  const int result = pclose(pipe);
  if (status != nullptr) *status = WIFEXITED(result) ? WEXITSTATUS(result) : -1;
  return output;
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// A system bus as Debian's own configures it, without the daemon's user and
// socket file: the default policy refuses method calls and names, and the
// packages' files in system.d open what each service needs.
std::string BusConfig(const std::string& address) {
  return R"(<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>system</type>
  <listen>)" +
         address + R"(</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow user="*"/>
    <deny own="*"/>
    <deny send_type="method_call"/>
    <allow send_type="signal"/>
    <allow send_requested_reply="true" send_type="method_return"/>
    <allow send_requested_reply="true" send_type="error"/>
    <allow receive_type="method_call"/>
    <allow receive_type="method_return"/>
    <allow receive_type="error"/>
    <allow receive_type="signal"/>
    <allow send_destination="org.freedesktop.DBus" send_interface="org.freedesktop.DBus"/>
    <allow send_destination="org.freedesktop.DBus"
           send_interface="org.freedesktop.DBus.Introspectable"/>
    <allow send_destination="org.freedesktop.DBus" send_interface="org.freedesktop.DBus.Properties"/>
  </policy>
  <includedir>/usr/share/dbus-1/system.d</includedir>
</busconfig>
)";
}

// What a desktop's login manager gives a user in the active session.
std::string GrantRule(const std::string& user) {
  return "polkit.addRule(function(action, subject) {\n"
         "  if (action.id.indexOf(\"org.freedesktop.RealtimeKit1.\") == 0 && subject.user == \"" +
         user +
         "\")\n"
         "    return polkit.Result.YES;\n"
         "});\n";
}

}  // namespace

std::unique_ptr<ThrowawayUser> ThrowawayUser::Create(std::string* error) {
  static int counter = 0;
  const std::string name = "qlrt" + std::to_string(getpid()) + "x" + std::to_string(++counter);
  char folder[] = "/tmp/quietlark-user-XXXXXX";
  if (mkdtemp(folder) == nullptr) {
    *error = "cannot make a home folder";
    return nullptr;
  }
  chmod(folder, 0755);
  const std::string home = std::string(folder) + "/home";
  std::string output;
  int status = -1;
  for (int attempt = 0; attempt < kUseraddAttempts && status != 0; ++attempt) {
    if (attempt > 0) std::this_thread::sleep_for(250ms);
    output =
        Run("useradd --no-user-group --gid nogroup --shell /usr/sbin/nologin --create-home "
            "--home-dir '" +
                home + "' '" + name + "' 2>&1",
            &status);
  }
  if (status != 0) {
    *error = "useradd " + name + " failed: " + output;
    std::filesystem::remove_all(folder);
    return nullptr;
  }
  return std::unique_ptr<ThrowawayUser>(new ThrowawayUser(name, home));
}

ThrowawayUser::~ThrowawayUser() {
  Run("pkill -KILL -u '" + name_ + "'; userdel '" + name_ + "' 2>&1");
  std::filesystem::remove_all(std::filesystem::path(home_).parent_path());
}

std::unique_ptr<PrivateSystemBus> PrivateSystemBus::Start(bool withRealtimeKit,
                                                          const std::string& grantedUser,
                                                          std::string* error) {
  std::unique_ptr<PrivateSystemBus> bus(new PrivateSystemBus);
  char folder[] = "/tmp/quietlark-sysbus-XXXXXX";
  if (mkdtemp(folder) == nullptr) {
    *error = "cannot make the bus folder";
    return nullptr;
  }
  // polkitd reads its rules as its own user.
  chmod(folder, 0755);
  bus->folder_ = folder;
  bus->address_ = std::string("unix:abstract=") + folder + "/system_bus";
  std::ofstream(bus->folder_ + "/bus.conf") << BusConfig(bus->address_);
  if (!bus->SpawnDaemon(
          "dbus-daemon",
          "exec dbus-daemon --nofork --nopidfile --config-file='" + bus->folder_ + "/bus.conf'",
          error) ||
      !bus->WaitForName("org.freedesktop.DBus", error))
    return nullptr;
  if (!withRealtimeKit) return bus;

  const std::string rules = bus->folder_ + "/rules.d";
  std::filesystem::create_directory(rules);
  chmod(rules.c_str(), 0755);
  if (!grantedUser.empty()) std::ofstream(rules + "/50-session.rules") << GrantRule(grantedUser);
  if (!bus->SpawnDaemon("polkitd",
                        "exec unshare --mount --propagation private sh -c 'mount --bind \"$0\" "
                        "/etc/polkit-1/rules.d && exec /usr/lib/polkit-1/polkitd --no-debug' '" +
                            rules + "'",
                        error) ||
      !bus->WaitForName("org.freedesktop.PolicyKit1", error))
    return nullptr;
  // RealtimeKit forbids itself to write files: its log goes through a pipe.
  if (!bus->SpawnDaemon("rtkit-daemon",
                        "exec /usr/libexec/rtkit-daemon --stderr 2> >(exec cat > '" + bus->folder_ +
                            "/rtkit-daemon.log')",
                        error) ||
      !bus->WaitForName("org.freedesktop.RealtimeKit1", error))
    return nullptr;
  return bus;
}

PrivateSystemBus::~PrivateSystemBus() {
  for (auto pid = daemons_.rbegin(); pid != daemons_.rend(); ++pid) {
    if (*pid == 0) continue;
    kill(*pid, SIGTERM);
    waitpid(*pid, nullptr, 0);
  }
  if (!folder_.empty()) std::filesystem::remove_all(folder_);
}

std::string PrivateSystemBus::Logs() const {
  std::string logs;
  for (const char* name : {"dbus-daemon", "polkitd", "rtkit-daemon"}) {
    const std::string text = ReadFile(folder_ + "/" + name + ".log");
    if (!text.empty()) logs += std::string("--- ") + name + "\n" + text;
  }
  return logs;
}

bool PrivateSystemBus::SpawnDaemon(const std::string& name, const std::string& script,
                                   std::string* error) {
  const std::string log = folder_ + "/" + name + ".log";
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  std::string shell = "/bin/bash";
  std::string flag = "-c";
  std::string command = script;
  char* argv[] = {shell.data(), flag.data(), command.data(), nullptr};
  // The daemons find this bus, never the machine's.
  const std::string variable = "DBUS_SYSTEM_BUS_ADDRESS=" + address_;
  std::vector<std::string> variables{variable};
  for (char** entry = environ; *entry != nullptr; ++entry) {
    if (!std::string(*entry).starts_with("DBUS_SYSTEM_BUS_ADDRESS=")) variables.push_back(*entry);
  }
  std::vector<char*> envp;
  for (std::string& v : variables) envp.push_back(v.data());
  envp.push_back(nullptr);
  pid_t pid = 0;
  const int failed = posix_spawn(&pid, shell.c_str(), &actions, nullptr, argv, envp.data());
  posix_spawn_file_actions_destroy(&actions);
  if (failed != 0) {
    *error = "cannot start " + name;
    return false;
  }
  daemons_.push_back(pid);
  return true;
}

bool PrivateSystemBus::WaitForName(const std::string& name, std::string* error) {
  const auto deadline = std::chrono::steady_clock::now() + kStartTimeout;
  while (std::chrono::steady_clock::now() < deadline) {
    for (pid_t& pid : daemons_) {
      int status = 0;
      if (pid != 0 && waitpid(pid, &status, WNOHANG) == pid) {
        pid = 0;
        *error = "a daemon ended while " + name + " was awaited\n" + Logs();
        return false;
      }
    }
    const std::string answer =
        Run("dbus-send --bus='" + address_ +
            "' --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus "
            "org.freedesktop.DBus.NameHasOwner string:" +
            name + " 2>/dev/null");
    if (answer.find("boolean true") != std::string::npos) return true;
    std::this_thread::sleep_for(kPollStep);
  }
  *error = name + " did not appear on the private system bus\n" + Logs();
  return false;
}

}  // namespace livetest
