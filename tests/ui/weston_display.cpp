/*
 * Runs a headless weston as a child process, lets forked children connect to it as clients, and
 * captures its output as a PNG. Start makes a temporary folder, launches the compositor with that
 * folder as its runtime folder, and polls until its socket appears there. The folder also holds
 * the log and the screenshot client's working folder, so the destructor ends the compositor first
 * and then removes everything together. Screenshot forks a client that takes its environment from
 * EnterAsClient, then moves the picture it wrote to the requested path.
 */
#include "tests/ui/weston_display.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <system_error>
#include <thread>

namespace uitest {
namespace {

using namespace std::chrono_literals;

constexpr auto kStartTimeout = 10s;
constexpr auto kScreenshotTimeout = 10s;
constexpr auto kPollPeriod = 20ms;

// Waits for the child to end within `timeout`; true when it exited with 0.
bool WaitForSuccess(pid_t pid, std::chrono::milliseconds timeout) {
  // The steady clock keeps the limit unaffected by changes to the system time.
  const auto end = std::chrono::steady_clock::now() + timeout;
  int status = 0;
  while (waitpid(pid, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() >= end) {
      kill(pid, SIGKILL);
      // Reaps the killed child, so no zombie stays behind.
      waitpid(pid, nullptr, 0);
      return false;
    }
    std::this_thread::sleep_for(kPollPeriod);
  }
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// Redirects the calling process's own output, so it belongs in a forked child before exec.
void QuietOutput() {
  const int devnull = open("/dev/null", O_RDWR);
  dup2(devnull, 1);
  dup2(devnull, 2);
}

}  // namespace

std::unique_ptr<WestonDisplay> WestonDisplay::Start(int width, int height, std::string* why) {
  std::unique_ptr<WestonDisplay> display(new WestonDisplay);
  // A writable array, because mkdtemp replaces the X characters in place.
  char folder[] = "/tmp/ql-weston-XXXXXX";
  if (mkdtemp(folder) == nullptr) {
    *why = "no temporary folder for the compositor";
    return nullptr;
  }
  display->runtime_ = folder;
  display->socket_ = "ql-wayland";
  const std::filesystem::path log = display->runtime_ / "weston.log";
  const std::string widthOption = "--width=" + std::to_string(width);
  const std::string heightOption = "--height=" + std::to_string(height);
  const std::string socketOption = "--socket=" + display->socket_;
  const std::string logOption = "--log=" + log.string();

  display->pid_ = fork();
  if (display->pid_ < 0) {
    *why = "fork failed";
    return nullptr;
  }
  if (display->pid_ == 0) {
    prctl(PR_SET_PDEATHSIG, SIGTERM);  // never outlive the test program
    QuietOutput();
    setenv("XDG_RUNTIME_DIR", folder, 1);
    // The compositor would otherwise nest itself in the test's X display.
    unsetenv("DISPLAY");
    unsetenv("WAYLAND_DISPLAY");
    execlp("weston", "weston", "--backend=headless-backend.so", "--use-pixman", "--no-config",
           "--idle-time=0", "--debug", socketOption.c_str(), widthOption.c_str(),
           heightOption.c_str(), logOption.c_str(), nullptr);
    // Reached only when exec fails. _exit skips destructors, so the child cannot remove the folder
    // it shares with the parent; the parent reads 127 as weston not being installed.
    _exit(127);
  }

  // Ready once the socket exists; gone early when it could not start.
  const std::filesystem::path socket = display->runtime_ / display->socket_;
  // With a 20 ms pause between looks, 10 s allows about 500 of them.
  const auto end = std::chrono::steady_clock::now() + kStartTimeout;
  for (;;) {
    std::error_code error;
    if (std::filesystem::exists(socket, error)) return display;
    int status = 0;
    if (waitpid(display->pid_, &status, WNOHANG) == display->pid_) {
      // The child is already reaped, so the destructor must not signal or wait for this number
      // again.
      display->pid_ = -1;
      *why = WIFEXITED(status) && WEXITSTATUS(status) == 127
                 ? "weston is not installed (scripts/install-deps.sh installs it)"
                 : "weston ended at start; its log is " + log.string();
      display->runtime_.clear();  // keep the log for whoever reads the message
      return nullptr;
    }
    if (std::chrono::steady_clock::now() >= end) {
      *why = "weston did not open its socket in time; its log is " + log.string();
      return nullptr;
    }
    std::this_thread::sleep_for(kPollPeriod);
  }
}

WestonDisplay::~WestonDisplay() {
  // The guard matters: kill with -1 would signal every process the user may signal.
  if (pid_ > 0) {
    kill(pid_, SIGTERM);
    waitpid(pid_, nullptr, 0);
  }
  if (!runtime_.empty()) {
    std::error_code ignored;
    std::filesystem::remove_all(runtime_, ignored);
  }
}

// Changes the environment of the calling process, which exec then passes on to the client.
void WestonDisplay::EnterAsClient() const {
  setenv("XDG_RUNTIME_DIR", runtime_.c_str(), 1);
  setenv("WAYLAND_DISPLAY", socket_.c_str(), 1);
  setenv("GDK_BACKEND", "wayland", 1);
  unsetenv("DISPLAY");
}

bool WestonDisplay::Screenshot(const std::filesystem::path& png) const {
  // The client writes a file named by the time into its working folder.
  const std::filesystem::path shots = runtime_ / "shots";
  std::error_code error;
  std::filesystem::remove_all(shots, error);
  // Yields false if the old folder is still there, so a picture from an earlier call is never
  // taken for the new one.
  if (!std::filesystem::create_directory(shots, error)) return false;
  const pid_t pid = fork();
  if (pid < 0) return false;
  if (pid == 0) {
    prctl(PR_SET_PDEATHSIG, SIGTERM);
    QuietOutput();
    if (chdir(shots.c_str()) != 0) _exit(126);
    EnterAsClient();
    execlp("weston-screenshooter", "weston-screenshooter", nullptr);
    _exit(127);
  }
  if (!WaitForSuccess(pid, kScreenshotTimeout)) return false;
  for (const auto& entry : std::filesystem::directory_iterator(shots, error)) {
    if (entry.path().extension() == ".png") {
      // Replaces an existing file at the target; a rename works only within one file system.
      std::filesystem::rename(entry.path(), png, error);
      return !error;
    }
  }
  return false;
}

}  // namespace uitest
