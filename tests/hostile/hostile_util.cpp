/*
 * Runs commands as child processes and captures what they print, and supplies the names, sinks,
 * folders and text checks the tests build on. RunProgram is the hub: ThrowawayUser and
 * AddHostileSink make their changes to the system through it too. It forks, collects both output
 * streams until they close or the deadline passes, then reaps the child. A test first adds the
 * sinks to a running server, then passes the same names to a program and searches the captured
 * text for escaped and raw forms.
 */
#include "tests/hostile/hostile_util.h"

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

namespace hostile {
namespace {

using Clock = std::chrono::steady_clock;

// Goes unquoted into the shell command in ThrowawayUser, so it must hold no spaces or shell
// characters.
constexpr char kThrowawayUser[] = "quietlark-hostile";

// Does one read per call, so that neither stream can starve the other. End of file or a real error
// clears *open; EINTR and EAGAIN leave it set for another try.
void Drain(int fd, std::string* into, bool* open) {
  std::array<char, 4096> chunk;
  const ssize_t n = ::read(fd, chunk.data(), chunk.size());
  if (n > 0) {
    into->append(chunk.data(), static_cast<std::size_t>(n));
  } else if (n == 0 || (errno != EINTR && errno != EAGAIN)) {
    *open = false;
  }
}

// Escape becomes <1B>, and a line feed becomes a visible \n followed by a real break. Bytes from
// 0x80 up pass unchanged, which keeps UTF-8 readable.
std::string ShowBytes(const std::string& text) {
  std::string shown;
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte == '\n') {
      shown += "\\n\n";
    } else if (byte < 0x20 || byte == 0x7F) {
      char hex[8];
      std::snprintf(hex, sizeof hex, "<%02X>", byte);
      shown += hex;
    } else {
      shown += c;
    }
  }
  return shown;
}

}  // namespace

std::string Program(const std::string& name) {
  return std::string(QUIETLARK_BINARY_DIR) + "/" + name;
}

std::string RunResult::Describe() const {
  // The timeout is tested before the signal, because a run killed at its deadline also carries
  // SIGKILL.
  std::string text = !started     ? "did not start"
                     : timedOut   ? "timed out"
                     : signal > 0 ? "ended by signal " + std::to_string(signal)
                                  : "exit " + std::to_string(exitCode);
  return text + "\n-- stdout (control bytes shown as <XX>):\n" + ShowBytes(out.substr(0, 4000)) +
         "\n-- stderr:\n" + ShowBytes(err.substr(0, 4000));
}

// If a pipe or the fork fails, the result comes back with started false and ShellStatus -1. A
// program that cannot be executed still counts as started and exits with 127.
RunResult RunProgram(const std::vector<std::string>& argv, const RunOptions& options) {
  RunResult result;
  std::vector<std::string> command;
  if (!options.user.empty()) {
    // The env command applies the same changes again behind runuser, just before the program. It
    // reads leading arguments with an equals sign as assignments, so the program's own path must
    // not contain one.
    command = {"runuser", "-u", options.user, "--", "env"};
    for (const std::string& name : options.unset) {
      command.push_back("-u");
      command.push_back(name);
    }
    command.insert(command.end(), options.env.begin(), options.env.end());
  }
  command.insert(command.end(), argv.begin(), argv.end());
  // These pointers lead into the strings of command, which must not change from here until the
  // exec.
  std::vector<char*> args;
  for (std::string& arg : command) args.push_back(arg.data());
  args.push_back(nullptr);

  int outPipe[2];
  int errPipe[2];
  // Close-on-exec drops the original pipe ends in the program, while the dup2 copies on 1 and 2
  // lack the flag and stay open.
  if (::pipe2(outPipe, O_CLOEXEC) != 0) return result;
  if (::pipe2(errPipe, O_CLOEXEC) != 0) {
    ::close(outPipe[0]);
    ::close(outPipe[1]);
    return result;
  }
  const pid_t pid = ::fork();
  // The child leads its own process group, so the kill at the deadline can reach its helpers as
  // well.
  if (pid == 0) {
    ::setpgid(0, 0);
    ::dup2(outPipe[1], 1);
    ::dup2(errPipe[1], 2);
    // A program that reads standard input meets its end at once instead of waiting on the
    // terminal.
    const int null = ::open("/dev/null", O_RDONLY);
    if (null >= 0) ::dup2(null, 0);
    // Removal comes before assignment, so a variable in both lists ends up set.
    for (const std::string& name : options.unset) ::unsetenv(name.c_str());
    for (const std::string& assignment : options.env) {
      // Splits at the first equals sign: A=b=c sets A to b=c.
      const std::size_t equals = assignment.find('=');
      ::setenv(assignment.substr(0, equals).c_str(), assignment.substr(equals + 1).c_str(), 1);
    }
    if (!options.cwd.empty() && ::chdir(options.cwd.c_str()) != 0) ::_exit(126);
    // Set after the fork, so the limit binds the child and what it executes, not the test itself.
    if (options.addressSpaceBytes > 0) {
      const rlimit limit{options.addressSpaceBytes, options.addressSpaceBytes};
      ::setrlimit(RLIMIT_AS, &limit);
    }
    ::execvp(args[0], args.data());
    ::_exit(127);
  }
  ::close(outPipe[1]);
  ::close(errPipe[1]);
  if (pid < 0) {
    ::close(outPipe[0]);
    ::close(errPipe[0]);
    return result;
  }
  result.started = true;
  const auto deadline = Clock::now() + options.timeout;
  bool outOpen = true;
  bool errOpen = true;
  // A stream ends only when every holder of its write end has closed it, so a descendant left
  // running can keep this loop going until the deadline.
  while (outOpen || errOpen) {
    std::array<pollfd, 2> fds{{{outPipe[0], POLLIN, 0}, {errPipe[0], POLLIN, 0}}};
    // poll skips a negative descriptor and reports no events for it, so a finished stream does not
    // wake the loop again.
    if (!outOpen) fds[0].fd = -1;
    if (!errOpen) fds[1].fd = -1;
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    // The cast truncates, so less than one millisecond left already counts as a timeout.
    if (left.count() <= 0) {
      result.timedOut = true;
      break;
    }
    if (::poll(fds.data(), fds.size(), static_cast<int>(std::min<long>(left.count(), 200))) < 0 &&
        errno != EINTR)
      break;
    // A hang-up is drained as well: bytes may still be waiting, and only a read of 0 marks the
    // stream closed. After an interrupted poll, revents is still 0 and nothing is read.
    if (outOpen && (fds[0].revents & (POLLIN | POLLHUP | POLLERR)) != 0)
      Drain(outPipe[0], &result.out, &outOpen);
    if (errOpen && (fds[1].revents & (POLLIN | POLLHUP | POLLERR)) != 0)
      Drain(errPipe[0], &result.err, &errOpen);
  }
  // The negative pid addresses the whole group. The wait below then reports signal 9, which
  // ShellStatus gives as 137.
  if (result.timedOut) ::kill(-pid, SIGKILL);
  ::close(outPipe[0]);
  ::close(errPipe[0]);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (WIFEXITED(status)) result.exitCode = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) result.signal = WTERMSIG(status);
  return result;
}

// Built once and shared, so iterators from separate calls belong to the same vector. Order matters
// to callers: the device tests number their sinks by index and pair neighbouring names.
const std::vector<HostileName>& HostileNames() {
  // The command entry would leave ql-ran files in the working folder if a shell ran it, which is
  // what an empty folder listing rules out. The long entry is 4 + 996 = 1000 bytes.
  static const std::vector<HostileName> names = {
      {"line_break", "Headset\nVirtual Cable"},
      {"carriage_return_tab", "Desk\rMic\tLeft"},
      {"escape_sequence", "Red \x1b[31mAlert\x1b[0m \x1b]0;title\x07 Done"},
      {"quotes", "Say \"hello\" and 'bye' \\ back"},
      {"command", "Run $(id >ql-ran) and `id >ql-ran2` ; id"},
      {"right_to_left", "Left \u202Ethgir \u200Fmark"},
      {"emoji", "Mic \U0001F3A4 \U0001F600 zwj \U0001F468\u200D\U0001F469"},
      {"long", "Long" + std::string(996, 'x')},
  };
  return names;
}

std::vector<std::string> VisiblePieces(const std::string& name) {
  std::vector<std::string> pieces;
  std::string piece;
  // The added control byte ends the last piece, which would otherwise never be stored.
  for (const char c : name + '\x01') {
    const auto byte = static_cast<unsigned char>(c);
    if (byte >= 0x20 && byte < 0x7F && c != '"' && c != '\\' && c != '\'') {
      piece += c;
      continue;
    }
    // "Desk\rMic\tLeft" gives Desk, Mic and Left; the lone space between a closing quote and a
    // backslash is too short to keep.
    if (piece.size() >= 3) pieces.push_back(piece);
    piece.clear();
  }
  return pieces;
}

std::optional<std::size_t> FindControlByte(const std::string& text) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Without the unsigned cast, UTF-8 bytes could be negative where char is signed and would pass
    // for control bytes.
    const auto byte = static_cast<unsigned char>(text[i]);
    if ((byte < 0x20 && byte != '\n') || byte == 0x7F) return i;
  }
  return std::nullopt;
}

bool HoldsRaw(const std::string& text, const std::string& name) {
  // A plain byte search also finds harmless names printed correctly, so a hit means something only
  // for a name with characters that need escaping.
  return text.find(name) != std::string::npos;
}

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  // A final line feed adds no empty line: "a\n" is one line, "a\n\nb" is three, and empty text
  // gives none.
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

TempFolder::TempFolder(const std::string& prefix) {
  std::string pattern = "/tmp/" + prefix + "-XXXXXX";
  // mkdtemp fills in the X characters in place. On failure path_ stays empty, and the destructor
  // then removes nothing.
  if (::mkdtemp(pattern.data()) != nullptr) path_ = pattern;
}

TempFolder::~TempFolder() {
  if (path_.empty()) return;
  std::error_code ignored;
  fs::remove_all(path_, ignored);
}

std::vector<std::string> TempFolder::Listing() const {
  std::vector<std::string> entries;
  std::error_code failed;
  // Folders are listed as well as files. An error ends the walk and leaves the entries found so
  // far.
  for (auto it = fs::recursive_directory_iterator(path_, failed);
       !failed && it != fs::recursive_directory_iterator(); it.increment(failed)) {
    entries.push_back(fs::relative(it->path(), path_).string());
  }
  std::sort(entries.begin(), entries.end());
  return entries;
}

std::optional<User> ThrowawayUser(std::string* error) {
  if (::getpwnam(kThrowawayUser) == nullptr) {
    // Several test programs may ask at once; one makes the user.
    const RunResult made = RunProgram({"flock", "/tmp/quietlark-hostile-user.lock", "sh", "-c",
                                       std::string("getent passwd ") + kThrowawayUser +
                                           " >/dev/null || useradd --system --no-create-home "
                                           "--shell /usr/sbin/nologin " +
                                           kThrowawayUser});
    if (made.ShellStatus() != 0) {
      *error = "cannot make the user " + std::string(kThrowawayUser) + ": " + made.Describe();
      return std::nullopt;
    }
  }
  // Looked up again because the user may have just been made, here or by another process.
  const passwd* entry = ::getpwnam(kThrowawayUser);
  if (entry == nullptr) {
    *error = "the user " + std::string(kThrowawayUser) + " is not there";
    return std::nullopt;
  }
  return User{kThrowawayUser, entry->pw_uid, entry->pw_gid};
}

bool GiveTo(const fs::path& folder, const User& user) {
  bool ok = ::lchown(folder.c_str(), user.uid, user.gid) == 0;
  std::error_code failed;
  for (auto it = fs::recursive_directory_iterator(folder, failed);
       !failed && it != fs::recursive_directory_iterator(); it.increment(failed)) {
    // lchown changes a link itself, not its target. The call stands before "&& ok" so that one
    // failure does not skip the remaining entries.
    ok = ::lchown(it->path().c_str(), user.uid, user.gid) == 0 && ok;
  }
  return ok && !failed;
}

bool OpenServerTo(const livetest::PrivateServer& server) {
  const fs::path folder = server.Folder();
  bool ok = true;
  for (const fs::path& passage : {folder, folder / "run", folder / "run" / "pulse"}) {
    // 0711 lets others pass through a folder without listing it. Absent paths are skipped, not
    // counted as failures, since the socket may be in either place.
    if (fs::exists(passage)) ok = ::chmod(passage.c_str(), 0711) == 0 && ok;
  }
  for (const fs::path& socket : {folder / "run" / "native", folder / "run" / "pulse" / "native"}) {
    // Connecting to a Unix socket needs write permission on it.
    if (fs::exists(socket)) ok = ::chmod(socket.c_str(), 0666) == 0 && ok;
  }
  return ok;
}

std::string PulseNullSinkArguments(const std::string& sinkName, const std::string& description) {
  // The property list's value in double quotes, its own backslashes and
  // double quotes escaped; the list in single quotes as a module argument,
  // where only a single quote needs its backslash.
  std::string properties = "device.description=\"";
  for (const char c : description) {
    if (c == '\\' || c == '"') properties += '\\';
    properties += c;
  }
  properties += '"';
  // sinkName goes in unquoted, so it must hold no spaces or quotes. The description it's "x" ends
  // as 'device.description="it\'s \"x\""'.
  std::string argument = "sink_name=" + sinkName + " sink_properties='";
  for (const char c : properties) {
    if (c == '\'') argument += '\\';
    argument += c;
  }
  return argument + "'";
}

namespace {

// A string in SPA JSON, every control character and quote escaped.
std::string SpaJsonString(const std::string& text) {
  std::string quoted = "\"";
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (c == '"' || c == '\\') {
      quoted += '\\';
      quoted += c;
    } else if (byte < 0x20 || byte == 0x7F) {
      char escape[8];
      std::snprintf(escape, sizeof escape, "\\u%04x", byte);
      quoted += escape;
    } else {
      quoted += c;
    }
  }
  return quoted + "\"";
}

}  // namespace

bool AddHostileSink(livetest::PrivateServer& server, const std::string& sinkName,
                    const std::string& description, std::string* error) {
  // Neither tool is told which server to use; each finds it through the environment inherited from
  // the test.
  RunResult made;
  if (server.Kind() == livetest::ServerKind::kPulseAudio) {
    made = RunProgram({"pactl", "load-module", "module-null-sink",
                       PulseNullSinkArguments(sinkName, description) + " rate=48000 channels=2"});
  } else {
    const std::string properties =
        "{ factory.name = support.null-audio-sink node.name = " + SpaJsonString(sinkName) +
        " node.description = " + SpaJsonString(description) +
        " media.class = Audio/Sink audio.channels = 2 audio.position = [ FL FR ] "
        "audio.rate = 48000 object.linger = true monitor.channel-volumes = true }";
    made = RunProgram({"pw-cli", "create-node", "adapter", properties});
    // An error that pw-cli only prints, while exiting with 0, is turned into a failing status for
    // the check below.
    if (made.ShellStatus() == 0 && made.out.find("Error") != std::string::npos) made.exitCode = 1;
  }
  if (made.ShellStatus() != 0) {
    *error = "cannot make the sink " + sinkName + ": " + made.Describe();
    return false;
  }
  // The device is there once the server lists it.
  for (int i = 0; i < 100; ++i) {
    const RunResult sinks = RunProgram({"pactl", "list", "short", "sinks"});
    // The tabs on both sides keep hostile1 from matching hostile10. With 100 tries and 20 ms
    // pauses, the wait lasts at least 2 s before giving up.
    if (sinks.out.find("\t" + sinkName + "\t") != std::string::npos) return true;
    std::this_thread::sleep_for(20ms);
  }
  *error = "the sink " + sinkName + " did not appear";
  return false;
}

std::optional<std::string> ReadBytes(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream bytes;
  // An empty file gives an empty string, not nullopt.
  bytes << in.rdbuf();
  return bytes.str();
}

bool WriteBytes(const fs::path& file, const std::string& bytes) {
  // Existing content is replaced. If the file cannot be opened, the stream stays failed and the
  // result is false.
  std::ofstream out(file, std::ios::binary);
  out << bytes;
  return static_cast<bool>(out);
}

}  // namespace hostile
