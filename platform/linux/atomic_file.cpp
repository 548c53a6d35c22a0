#include "platform/atomic_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <optional>
#include <string>

namespace platform {
namespace {

namespace fs = std::filesystem;

// As many links as the kernel itself follows before it gives up.
constexpr int kMaxLinkHops = 40;

bool WriteAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    // A write may take only part of the bytes; the loop goes on with the rest.
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// The file a chain of symbolic links ends at: the path itself when it is no
// link, and a link's destination even when nothing is there yet (written
// through, as a shell's redirection would). Nothing for a loop.
std::optional<fs::path> FinalTarget(const fs::path& target) {
  fs::path path = target;
  for (int hop = 0; hop < kMaxLinkHops; ++hop) {
    std::error_code error;
    if (!fs::is_symlink(fs::symlink_status(path, error)) || error) return path;
    const fs::path destination = fs::read_symlink(path, error);
    if (error) return std::nullopt;
    path = destination.is_absolute() ? destination : path.parent_path() / destination;
  }
  return std::nullopt;
}

// Gives the new file what the old one had. Owner and group first: a change
// of owner clears the set-user and set-group bits, which the mode then puts
// back. Where the owner may not be given (another user's file in a folder
// this process may write), the group alone is tried.
bool TakeOverAttributes(int fd, const struct stat& old) {
  if (::fchown(fd, old.st_uid, old.st_gid) != 0 &&
      ::fchown(fd, static_cast<uid_t>(-1), old.st_gid) != 0) {
    // Neither the owner nor the group: the new file keeps this process's.
  }
  return ::fchmod(fd, old.st_mode & 07777) == 0;
}

}  // namespace

bool ReplaceFileContents(const fs::path& target, std::string_view bytes) {
  static std::atomic<unsigned> counter{0};
  const std::optional<fs::path> file = FinalTarget(target);
  if (!file) return false;
  struct stat old {};
  const bool existed = ::stat(file->c_str(), &old) == 0;
  if (!existed && errno != ENOENT) return false;
  if (existed && !S_ISREG(old.st_mode)) return false;

  std::string temporary;
  int fd = -1;
  // The new file is created exclusively, so nothing else's file is reused.
  for (int attempt = 0; attempt < 100 && fd < 0; ++attempt) {
    temporary = file->string() + ".tmp-" + std::to_string(::getpid()) + "-" +
                std::to_string(counter.fetch_add(1));
    fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd < 0 && errno != EEXIST) return false;
  }
  if (fd < 0) return false;
  bool ok = (!existed || TakeOverAttributes(fd, old)) && WriteAll(fd, bytes) && ::fsync(fd) == 0;
  ok = (::close(fd) == 0) && ok;
  if (ok) ok = std::rename(temporary.c_str(), file->c_str()) == 0;
  if (!ok) ::unlink(temporary.c_str());
  return ok;
}

}  // namespace platform
