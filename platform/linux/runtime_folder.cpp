#include "platform/runtime_folder.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

namespace platform {
namespace {

constexpr mode_t kPrivateMode = S_IRWXU;
constexpr mode_t kOthersBits = S_IRWXG | S_IRWXO;

// Makes `folder` when missing and accepts it only as a real folder (no link)
// owned by this user; access for others is taken away.
bool EnsurePrivateFolder(const std::filesystem::path& folder) {
  if (::mkdir(folder.c_str(), kPrivateMode) != 0 && errno != EEXIST) return false;
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat info {};
  bool ok = ::fstat(fd, &info) == 0 && S_ISDIR(info.st_mode) && info.st_uid == ::geteuid();
  if (ok && (info.st_mode & kOthersBits) != 0) ok = ::fchmod(fd, kPrivateMode) == 0;
  ::close(fd);
  return ok;
}

}  // namespace

std::optional<std::filesystem::path> PrivateRuntimeFolder() {
  std::filesystem::path base;
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  if (runtime != nullptr && runtime[0] == '/') {
    base = runtime;
  } else {
    // No session folder: a folder of this user's own in the temporary folder.
    base = "/tmp/quietlark-runtime-" + std::to_string(::geteuid());
    if (!EnsurePrivateFolder(base)) return std::nullopt;
  }
  std::filesystem::path folder = base / "quietlark";
  if (!EnsurePrivateFolder(folder)) return std::nullopt;
  return folder;
}

}  // namespace platform
