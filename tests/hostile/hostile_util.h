// What the hostile-input tests share: running the installed programs with
// exact argument vectors (no shell between the test and the program, so a
// name reaches the program byte for byte), the hostile names themselves,
// sound devices that carry them on a private server, a throwaway ordinary
// user, and the checks that a program's output shows a name escaped.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "tests/live/private_server.h"

namespace hostile {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// One of the installed-style programs in the build folder.
std::string Program(const std::string& name);

struct RunOptions {
  // NAME=VALUE assignments added to (or replacing in) the test's environment.
  std::vector<std::string> env;
  // Variables taken out of the environment.
  std::vector<std::string> unset;
  // The program's working folder; the test's when empty.
  fs::path cwd;
  // An address-space limit for the program (RLIMIT_AS); 0: none.
  std::uint64_t addressSpaceBytes = 0;
  std::chrono::milliseconds timeout = 60s;
  // Runs the program as this user (through runuser), when set.
  std::string user;
};

struct RunResult {
  bool started = false;
  bool timedOut = false;
  int exitCode = -1;  // when it exited
  int signal = 0;     // when a signal ended it
  std::string out;
  std::string err;
  // The status as a shell shows it: the exit code, or 128 + the signal.
  int ShellStatus() const { return signal != 0 ? 128 + signal : exitCode; }
  std::string Describe() const;
};

// Runs argv[0] (a path or a name found on PATH) with these arguments.
RunResult RunProgram(const std::vector<std::string>& argv, const RunOptions& options = {});

// A name of a sound device that a user or a device maker chose.
struct HostileName {
  const char* label;  // in test names
  std::string name;
};
const std::vector<HostileName>& HostileNames();

// The pieces of a name that any escaped form still shows as they are: its
// runs of printable ASCII other than quotes and backslashes, three
// characters or longer.
std::vector<std::string> VisiblePieces(const std::string& name);

// Where `text` holds a control byte other than a line feed (the programs'
// own lines end with line feeds alone): C0 or DEL; nullopt when nowhere.
std::optional<std::size_t> FindControlByte(const std::string& text);

// Whether the raw name, with its control characters, appears in `text`.
bool HoldsRaw(const std::string& text, const std::string& name);

// The lines of `text`, without their line feeds.
std::vector<std::string> Lines(const std::string& text);

// A fresh folder under /tmp, removed with the object.
class TempFolder {
 public:
  explicit TempFolder(const std::string& prefix = "ql-hostile");
  ~TempFolder();
  TempFolder(const TempFolder&) = delete;
  TempFolder& operator=(const TempFolder&) = delete;
  const fs::path& path() const { return path_; }
  // Everything below the folder, as paths relative to it, sorted.
  std::vector<std::string> Listing() const;

 private:
  fs::path path_;
};

// A throwaway ordinary user for paths where root would hide what users meet;
// made once on this machine and kept. Empty with *error when it cannot be.
struct User {
  std::string name;
  uid_t uid = 0;
  gid_t gid = 0;
};
std::optional<User> ThrowawayUser(std::string* error);
// Gives the folder (and everything below it) to the user.
bool GiveTo(const fs::path& folder, const User& user);
// Lets the user reach a private server's sockets (the folders on the way
// become passable, the sockets writable for everybody).
bool OpenServerTo(const livetest::PrivateServer& server);

// Adds a playback device (a null sink) with this description to a private
// server: on PulseAudio through module-null-sink with PulseAudio's own
// quoting, on PipeWire as a null-audio-sink node made through pw-cli with
// the name in SPA JSON's escapes. False with *error when it cannot.
bool AddHostileSink(livetest::PrivateServer& server, const std::string& sinkName,
                    const std::string& description, std::string* error);
// PulseAudio's module argument for a null sink with this description: the
// description in double quotes inside the single-quoted property list.
std::string PulseNullSinkArguments(const std::string& sinkName, const std::string& description);

// Reads a whole file; nullopt when it cannot be opened.
std::optional<std::string> ReadBytes(const fs::path& file);
bool WriteBytes(const fs::path& file, const std::string& bytes);

}  // namespace hostile
