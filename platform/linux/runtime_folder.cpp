#include "platform/runtime_folder.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <string_view>

#include "platform/printable_text.h"

namespace platform {
namespace {

constexpr mode_t kPrivateMode = S_IRWXU;
constexpr mode_t kOthersBits = S_IRWXG | S_IRWXO;
constexpr mode_t kOthersWriteBits = S_IWGRP | S_IWOTH;
// Longer session names are hashed: a socket's path in the folder, and the
// longer name it is made under, must fit in a socket address.
constexpr std::size_t kMaxSessionNameBytes = 24;

// A descriptor of a folder that has passed the checks below.
class FolderFd {
 public:
  FolderFd() = default;
  explicit FolderFd(int fd) : fd_(fd) {}
  FolderFd(FolderFd&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
  FolderFd& operator=(FolderFd&& other) noexcept {
    if (this != &other) {
      if (fd_ >= 0) ::close(fd_);
      fd_ = other.fd_;
      other.fd_ = -1;
    }
    return *this;
  }
  FolderFd(const FolderFd&) = delete;
  FolderFd& operator=(const FolderFd&) = delete;
  ~FolderFd() {
    if (fd_ >= 0) ::close(fd_);
  }
  bool Valid() const { return fd_ >= 0; }
  int Get() const { return fd_; }

 private:
  int fd_ = -1;
};

enum class OthersAccess {
  kRefused,    // a folder others can reach is not used
  kTakenAway,  // a folder of ours others can reach is closed to them
};

// Opens `name` in `parent` (or the absolute path `name` with AT_FDCWD) and
// accepts it only as a folder of this user's own that others cannot use.
// The checks are made on the opened descriptor, so what was checked is what
// is used. `create`: made with access for this user only when missing.
// `followLink`: a link in the last component is followed (for a folder the
// session names); otherwise a link is refused.
FolderFd OpenOwnFolder(int parent, const char* name, bool create, bool followLink,
                       OthersAccess others) {
  if (create && ::mkdirat(parent, name, kPrivateMode) != 0 && errno != EEXIST) return FolderFd();
  const int flags = O_RDONLY | O_DIRECTORY | O_CLOEXEC | (followLink ? 0 : O_NOFOLLOW);
  FolderFd fd(::openat(parent, name, flags));
  if (!fd.Valid()) return FolderFd();
  struct stat info {};
  if (::fstat(fd.Get(), &info) != 0 || !S_ISDIR(info.st_mode) || info.st_uid != ::geteuid()) {
    return FolderFd();
  }
  if ((info.st_mode & kOthersBits) != 0) {
    if (others == OthersAccess::kRefused || ::fchmod(fd.Get(), kPrivateMode) != 0) {
      return FolderFd();
    }
  }
  return fd;
}

// Whether the entries of a shared folder stay where their owners put them:
// in a folder others may write to, only the sticky bit keeps them from
// renaming or removing ours.
bool KeepsEntriesInPlace(const char* folder) {
  struct stat info {};
  if (::stat(folder, &info) != 0 || !S_ISDIR(info.st_mode)) return false;
  return (info.st_mode & kOthersWriteBits) == 0 || (info.st_mode & S_ISVTX) != 0;
}

// Says why a place was passed over, once for as long as the reason stays
// the same; the program's own message says what that means for it.
void Warn(const std::string& text) {
  static std::mutex lock;
  static std::string last;
  const std::lock_guard<std::mutex> hold(lock);
  if (text == last) return;
  last = text;
  // The text quotes the environment's paths as they are.
  std::fprintf(stderr, "quietlark: %s\n", PrintableText(text).c_str());
}

struct Base {
  FolderFd fd;
  std::filesystem::path path;
};

// The folder the others live in: the session's runtime folder, else the
// login manager's folder for this user, else a folder of this user's own in
// the temporary folder. Each one only when it is this user's and no one
// else's: a name anyone can guess in the temporary folder may have been
// made by another user first, and a lock or socket in it would be theirs to
// hold or replace.
std::optional<Base> FindBase() {
  const std::string uid = std::to_string(::geteuid());
  if (const char* runtime = std::getenv("XDG_RUNTIME_DIR"); runtime != nullptr && runtime[0] != 0) {
    if (runtime[0] == '/') {
      FolderFd fd = OpenOwnFolder(AT_FDCWD, runtime, false, true, OthersAccess::kRefused);
      if (fd.Valid()) return Base{std::move(fd), runtime};
    }
    Warn(std::string("XDG_RUNTIME_DIR (") + runtime +
         ") is not a folder of this user's own that only this user can use; it is not used");
  }
  const std::string loginFolder = "/run/user/" + uid;
  if (FolderFd fd =
          OpenOwnFolder(AT_FDCWD, loginFolder.c_str(), false, false, OthersAccess::kRefused);
      fd.Valid()) {
    return Base{std::move(fd), loginFolder};
  }
  const char* tmp = std::getenv("TMPDIR");
  const std::filesystem::path temporary = tmp != nullptr && tmp[0] == '/' ? tmp : "/tmp";
  const std::filesystem::path fallback = temporary / ("quietlark-runtime-" + uid);
  if (!KeepsEntriesInPlace(temporary.c_str())) {
    Warn("no private runtime folder: in " + temporary.string() +
         " others could move a folder of this user's (set XDG_RUNTIME_DIR to one)");
    return std::nullopt;
  }
  FolderFd fd = OpenOwnFolder(AT_FDCWD, fallback.c_str(), true, false, OthersAccess::kRefused);
  if (fd.Valid()) return Base{std::move(fd), fallback};
  Warn("no private runtime folder: " + fallback.string() +
       " is not a folder of this user's own that only this user can use (set XDG_RUNTIME_DIR "
       "to one)");
  return std::nullopt;
}

// Whether `path` still names the folder behind `fd`. Every folder on the way
// is one that only root or this user can change, so it goes on naming it.
bool SameFolder(const std::filesystem::path& path, const FolderFd& fd) {
  struct stat byPath {};
  struct stat byFd {};
  return ::lstat(path.c_str(), &byPath) == 0 && ::fstat(fd.Get(), &byFd) == 0 &&
         byPath.st_dev == byFd.st_dev && byPath.st_ino == byFd.st_ino;
}

// The program's folder in the base, with its descriptor.
std::optional<Base> ProgramFolder() {
  std::optional<Base> base = FindBase();
  if (!base) return std::nullopt;
  // Inside a folder only this user can enter, a folder of ours that others
  // could reach had no visitors: closing it is enough.
  FolderFd fd = OpenOwnFolder(base->fd.Get(), "quietlark", true, false, OthersAccess::kTakenAway);
  if (!fd.Valid()) return std::nullopt;
  return Base{std::move(fd), base->path / "quietlark"};
}

// Letters, digits, '-', '_' and '.' stand for themselves, any other byte as
// '%' and two hex digits: two names never share a folder and none has a '/'.
std::string Escaped(std::string_view text) {
  std::string out;
  for (const char c : text) {
    const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                       c == '-' || c == '_' || c == '.';
    if (plain) {
      out += c;
    } else {
      char escaped[4];
      std::snprintf(escaped, sizeof escaped, "%%%02X", static_cast<unsigned char>(c));
      out += escaped;
    }
  }
  return out;
}

// FNV-1a: a short stable name for a long one.
std::string Hashed(std::string_view text) {
  std::uint64_t hash = 14695981039346656037ull;
  for (const char c : text) {
    hash ^= static_cast<unsigned char>(c);
    hash *= 1099511628211ull;
  }
  char hex[17];
  std::snprintf(hex, sizeof hex, "%016llx", static_cast<unsigned long long>(hash));
  return hex;
}

// A hashed name has '=' where an escaped one has '-', and '=' is never plain
// in an escaped name: the two never meet.
std::string SessionFolderName(std::string_view kind, std::string_view display) {
  const std::string name = std::string(kind) + "-" + Escaped(display);
  if (name.size() <= kMaxSessionNameBytes) return name;
  return std::string(kind) + "=" + Hashed(display);
}

// An X display without its screen number and with the local transport's
// spellings made one: ":1", ":1.0" and "unix:1.0" are the same display.
std::string NormalisedXDisplay(std::string_view display) {
  const std::size_t colon = display.rfind(':');
  if (colon == std::string_view::npos) return std::string(display);
  std::string_view host = display.substr(0, colon);
  std::string_view number = display.substr(colon + 1);
  if (const std::size_t dot = number.find('.'); dot != std::string_view::npos) {
    number = number.substr(0, dot);
  }
  if (host == "unix") host = {};
  return std::string(host) + ":" + std::string(number);
}

}  // namespace

std::optional<std::filesystem::path> PrivateRuntimeFolder() {
  std::optional<Base> folder = ProgramFolder();
  if (!folder || !SameFolder(folder->path, folder->fd)) return std::nullopt;
  return folder->path;
}

std::string GraphicalSessionFolderName() {
  // In a Wayland session DISPLAY names the same session's X server for X
  // programs; the Wayland display is the one every launch there shares,
  // whichever of the two the toolkit then opens.
  if (const char* wayland = std::getenv("WAYLAND_DISPLAY"); wayland != nullptr && wayland[0] != 0) {
    std::string_view name(wayland);
    // An absolute name in the runtime folder is the same display as its
    // bare name there.
    if (const char* runtime = std::getenv("XDG_RUNTIME_DIR"); runtime != nullptr && runtime[0]) {
      const std::string prefix = std::string(runtime) + "/";
      if (name.starts_with(prefix) && name.size() > prefix.size())
        name.remove_prefix(prefix.size());
    }
    return SessionFolderName("wayland", name);
  }
  if (const char* x = std::getenv("DISPLAY"); x != nullptr && x[0] != 0) {
    return SessionFolderName("x11", NormalisedXDisplay(x));
  }
  return "no-display";
}

std::optional<std::filesystem::path> SessionRuntimeFolder() {
  std::optional<Base> program = ProgramFolder();
  if (!program) return std::nullopt;
  const std::string name = GraphicalSessionFolderName();
  FolderFd fd =
      OpenOwnFolder(program->fd.Get(), name.c_str(), true, false, OthersAccess::kTakenAway);
  if (!fd.Valid()) return std::nullopt;
  std::filesystem::path path = program->path / name;
  if (!SameFolder(path, fd)) return std::nullopt;
  return path;
}

}  // namespace platform
