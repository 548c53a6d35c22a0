/*
 * Runs another program with its standard input and output on pipes, and looks programs up on PATH.
 * RunProgram makes two pipes, spawns the child, then feeds input and collects output in one poll
 * loop, so that neither side can block the other with a full pipe. It then closes its ends, reaps
 * the child and turns the outcome into a status and an error text. Small scope-bound classes
 * release the descriptors, the signal mask and the spawn settings on each return path.
 */
#include "platform/child_process.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

extern char** environ;

namespace platform {
namespace {

// A descriptor closed at the end of its scope.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { Close(); }
  int get() const { return fd_; }
  // Takes ownership of the descriptor and closes the one held before.
  void Reset(int fd) {
    Close();
    fd_ = fd;
  }
  void Close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
};

bool MakePipe(Fd& readEnd, Fd& writeEnd) {
  int fds[2];
  // Close-on-exec keeps these ends out of programs that other threads start meanwhile; the copies
  // made by dup2 in the child do not carry the flag.
  if (::pipe2(fds, O_CLOEXEC) != 0) return false;
  readEnd.Reset(fds[0]);
  writeEnd.Reset(fds[1]);
  return true;
}

// SIGPIPE held back on this thread while it writes to the child, and one
// raised by those writes taken back afterwards, so that a child that exits
// without reading all its input is an error, not the caller's end.
class HeldSigpipe {
 public:
  HeldSigpipe() {
    sigset_t pipe;
    sigemptyset(&pipe);
    sigaddset(&pipe, SIGPIPE);
    sigset_t pending;
    sigpending(&pending);
    // A SIGPIPE already pending before the block is not ours, so the destructor must leave it for
    // the caller.
    wasPending_ = sigismember(&pending, SIGPIPE) == 1;
    pthread_sigmask(SIG_BLOCK, &pipe, &old_);
  }
  HeldSigpipe(const HeldSigpipe&) = delete;
  HeldSigpipe& operator=(const HeldSigpipe&) = delete;
  ~HeldSigpipe() {
    if (!wasPending_) {
      sigset_t pipe;
      sigemptyset(&pipe);
      sigaddset(&pipe, SIGPIPE);
      const timespec now{0, 0};
      // The zero timeout makes this a poll: it takes a pending SIGPIPE or fails at once with
      // EAGAIN. It must run before the old mask returns, or the signal would be delivered then.
      while (sigtimedwait(&pipe, nullptr, &now) == -1 && errno == EINTR) {
      }
    }
    pthread_sigmask(SIG_SETMASK, &old_, nullptr);
  }

 private:
  sigset_t old_{};
  bool wasPending_ = false;
};

// The spawn's settings, destroyed at the end of its scope.
struct SpawnSettings {
  SpawnSettings() {
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attributes);
  }
  SpawnSettings(const SpawnSettings&) = delete;
  SpawnSettings& operator=(const SpawnSettings&) = delete;
  ~SpawnSettings() {
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
  }
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attributes;
};

}  // namespace

ProgramRun RunProgram(const std::vector<std::string>& argv, std::string_view input,
                      std::size_t maxOutputBytes) {
  ProgramRun run;
  if (argv.empty()) {
    run.error = "no program to run";
    return run;
  }
  Fd inRead, inWrite, outRead, outWrite;
  if (!MakePipe(inRead, inWrite) || !MakePipe(outRead, outWrite)) {
    run.error = std::string("cannot make a pipe: ") + std::strerror(errno);
    return run;
  }
  SpawnSettings settings;
  posix_spawn_file_actions_adddup2(&settings.actions, inRead.get(), STDIN_FILENO);
  posix_spawn_file_actions_adddup2(&settings.actions, outWrite.get(), STDOUT_FILENO);
  // File actions run in the order added, so the pipe ends are already copied to 0 and 1 when
  // everything above standard error is closed. Standard error stays shared with this process.
  posix_spawn_file_actions_addclosefrom_np(&settings.actions, STDERR_FILENO + 1);
  // The child starts with no signal blocked and SIGPIPE at its default,
  // whatever this thread holds back.
  sigset_t none, pipe;
  sigemptyset(&none);
  sigemptyset(&pipe);
  sigaddset(&pipe, SIGPIPE);
  posix_spawnattr_setsigmask(&settings.attributes, &none);
  posix_spawnattr_setsigdefault(&settings.attributes, &pipe);
  posix_spawnattr_setflags(&settings.attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  std::vector<char*> args;
  // The pointers refer to the strings in argv, which outlive the spawn call; the list must end in
  // a null pointer.
  for (const std::string& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
  args.push_back(nullptr);

  HeldSigpipe held;
  pid_t pid = -1;
  // The result is itself the error number, so the message below uses it rather than errno.
  const int spawned =
      posix_spawnp(&pid, args[0], &settings.actions, &settings.attributes, args.data(), environ);
  if (spawned != 0) {
    run.error = "cannot run " + argv[0] + ": " + std::strerror(spawned);
    return run;
  }
  run.started = true;
  // The child has its own copies. While this process kept outWrite open, reading would never reach
  // end of file.
  inRead.Close();
  outWrite.Close();
  ::fcntl(inWrite.get(), F_SETFL, O_NONBLOCK);
  if (input.empty()) inWrite.Close();

  bool tooMuch = false;
  char buffer[16384];
  while (outRead.get() >= 0) {
    pollfd fds[2] = {{outRead.get(), POLLIN, 0}, {inWrite.get(), POLLOUT, 0}};
    const nfds_t count = inWrite.get() >= 0 ? 2 : 1;
    if (::poll(fds, count, -1) < 0) {
      if (errno == EINTR) continue;
      run.error = std::string("cannot wait for ") + argv[0] + ": " + std::strerror(errno);
      break;
    }
    // Any event counts, including an error: if the child closed its input, the write fails with
    // EPIPE and the pipe is closed here.
    if (count == 2 && fds[1].revents != 0) {
      const ssize_t n = ::write(inWrite.get(), input.data(), input.size());
      if (n > 0) input.remove_prefix(std::size_t(n));
      if ((n < 0 && errno != EAGAIN && errno != EINTR) || input.empty()) inWrite.Close();
    }
    if (fds[0].revents != 0) {
      const ssize_t n = ::read(outRead.get(), buffer, sizeof(buffer));
      if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      if (n <= 0) {
        outRead.Close();
        break;
      }
      // With a limit of 10 and 8 bytes held, a read of 4 makes 12: the child is killed and the
      // output stays at 8. Exactly 10 is accepted.
      if (run.output.size() + std::size_t(n) > maxOutputBytes) {
        tooMuch = true;
        ::kill(pid, SIGKILL);
        break;
      }
      run.output.append(buffer, std::size_t(n));
    }
  }
  // Closed before the wait, so that a child still reading its input sees the end of it instead of
  // waiting forever.
  inWrite.Close();
  outRead.Close();
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (WIFEXITED(status)) run.exitStatus = WEXITSTATUS(status);
  // Tested first, because the kill above would otherwise be reported as a plain death by signal.
  if (tooMuch) {
    run.error = argv[0] + " wrote more than " + std::to_string(maxOutputBytes) + " bytes";
  } else if (run.error.empty() && WIFSIGNALED(status)) {
    run.error = argv[0] + " ended by signal " + std::to_string(WTERMSIG(status));
  } else if (run.error.empty() && run.exitStatus != 0) {
    run.error = argv[0] + " failed with status " + std::to_string(run.exitStatus);
  }
  return run;
}

bool ProgramOnPath(const std::string& name) {
  // Only bare names are searched for; one with a slash is a path and gives false.
  if (name.empty() || name.find('/') != std::string::npos) return false;
  const char* path = std::getenv("PATH");
  std::string_view dirs = path != nullptr ? path : "/usr/bin:/bin";
  while (true) {
    const std::size_t colon = dirs.find(':');
    std::string dir(dirs.substr(0, colon));
    // An empty entry means the current directory: "/usr/bin::/bin" is searched as /usr/bin, then
    // ., then /bin.
    if (dir.empty()) dir = ".";
    const std::string candidate = dir + "/" + name;
    struct stat st {};
    // Directories usually carry execute permission too, hence the test for a regular file; stat
    // follows symbolic links.
    if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
        ::access(candidate.c_str(), X_OK) == 0)
      return true;
    if (colon == std::string_view::npos) return false;
    dirs.remove_prefix(colon + 1);
  }
}

}  // namespace platform
