/*
 * Builds the two things a test needs to run a program as an ordinary user: a temporary account
 * made with useradd, and a system bus run by a child script. Each factory hands back an owning
 * object or null with a reason in *error, and the destructors undo the setup. The bus side talks
 * to its script through one folder: the script's output goes to a log there, and the address file
 * appearing in it is the sign that the bus is ready.
 */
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
  // A command ended by a signal has no exit code, so it reports -1 and counts as a failure like a
  // nonzero exit.
  if (status != nullptr) *status = WIFEXITED(result) ? WEXITSTATUS(result) : -1;
  return output;
}

// A file that is missing or cannot be opened reads as an empty string, which the polling in Start
// and the skipping in Logs rely on.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

}  // namespace

std::unique_ptr<ThrowawayUser> ThrowawayUser::Create(std::string* error) {
  static int counter = 0;
  // The process id separates concurrent test programs and the counter separates accounts within
  // one: process 812 names its second user qlrt812x2.
  const std::string name = "qlrt" + std::to_string(getpid()) + "x" + std::to_string(++counter);
  char folder[] = "/tmp/quietlark-user-XXXXXX";
  if (mkdtemp(folder) == nullptr) {
    *error = "cannot make a home folder";
    return nullptr;
  }
  // mkdtemp makes the folder accessible to its owner alone; the new account must pass through it
  // to reach its home.
  chmod(folder, 0755);
  const std::string home = std::string(folder) + "/home";
  std::string output;
  int status = -1;
  // Up to 20 tries with 19 pauses of 250 ms between them, so about 4.75 s of waiting at most
  // besides useradd itself.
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
    // No object exists yet whose destructor would remove the folder.
    std::filesystem::remove_all(folder);
    return nullptr;
  }
  return std::unique_ptr<ThrowawayUser>(new ThrowawayUser(name, home));
}

ThrowawayUser::~ThrowawayUser() {
  // The test has waited for every process it started as the user.
  Run("userdel '" + name_ + "' 2>&1");
  // The home lies one level below the folder from mkdtemp, so removing the parent takes both.
  std::filesystem::remove_all(std::filesystem::path(home_).parent_path());
}

std::unique_ptr<PrivateSystemBus> PrivateSystemBus::Start(bool withRealtimeKit,
                                                          const std::string& grantedUser,
                                                          std::string* error) {
  // Owned from the start, so every early return below runs the destructor, which stops the script
  // if it is running and removes the folder.
  std::unique_ptr<PrivateSystemBus> bus(new PrivateSystemBus);
  char folder[] = "/tmp/quietlark-sysbus-XXXXXX";
  if (mkdtemp(folder) == nullptr) {
    *error = "cannot make the bus folder";
    return nullptr;
  }
  bus->folder_ = folder;
  std::vector<std::string> args{"/bin/bash",
                                std::string(QUIETLARK_SOURCE_DIR) + "/scripts/realtime-bus.sh",
                                "run", "--dir", bus->folder_};
  if (withRealtimeKit) args.push_back("--rtkit");
  if (!grantedUser.empty()) {
    args.push_back("--grant");
    args.push_back(grantedUser);
  }
  std::vector<char*> argv;
  // These pointers refer into the strings of args, which must stay unchanged until the spawn.
  for (std::string& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  const std::string log = bus->folder_ + "/realtime-bus.log";
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
  // Actions run in order: descriptor 1 must already be the log when 2 is made a copy of it.
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  const int failed = posix_spawn(&bus->pid_, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (failed != 0) {
    *error = "cannot start scripts/realtime-bus.sh";
    return nullptr;
  }
  const auto deadline = std::chrono::steady_clock::now() + kStartTimeout;
  while (std::chrono::steady_clock::now() < deadline) {
    bus->address_ = ReadFile(bus->folder_ + "/address");
    if (!bus->address_.empty()) {
      if (bus->address_.back() == '\n') bus->address_.pop_back();
      return bus;
    }
    if (waitpid(bus->pid_, nullptr, WNOHANG) == bus->pid_) {
      // The script has been reaped, so its id may be reused; zero keeps the destructor from
      // signalling or waiting for it.
      bus->pid_ = 0;
      *error = "the private system bus did not come up:\n" + bus->Logs();
      return nullptr;
    }
    std::this_thread::sleep_for(kPollStep);
  }
  *error = "the private system bus did not come up in time:\n" + bus->Logs();
  return nullptr;
}

PrivateSystemBus::~PrivateSystemBus() {
  if (pid_ != 0) {
    kill(pid_, SIGTERM);
    // Waiting before the folder goes keeps it in place while the script shuts down.
    waitpid(pid_, nullptr, 0);
  }
  if (!folder_.empty()) std::filesystem::remove_all(folder_);
}

std::string PrivateSystemBus::Logs() const {
  std::string logs;
  for (const char* name : {"realtime-bus", "dbus-daemon", "polkitd", "rtkit-daemon"}) {
    const std::string text = ReadFile(folder_ + "/" + name + ".log");
    if (!text.empty()) logs += std::string("--- ") + name + "\n" + text;
  }
  return logs;
}

}  // namespace livetest
