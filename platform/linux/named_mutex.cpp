// Named mutexes as lock files held with flock(2), in the graphical session's
// runtime folder: a name is the session's own, as a name of the session
// namespace is.
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string>

#include "platform/linux/win_kernel.h"
#include "platform/runtime_folder.h"

namespace {

thread_local DWORD t_lastError = ERROR_SUCCESS;

// The record behind a mutex handle.
struct MutexObject {
  int fd = -1;  // the lock file; -1 for an unnamed mutex
};

constexpr std::wstring_view kSessionPrefix = L"Local\\";

// The file name for a mutex name: letters, digits, '-', '_' and '.' stand
// for themselves, anything else as '~' and six hex digits, so that two names
// never share a file and no name can reach outside the folder.
std::string LockFileName(std::wstring_view name) {
  std::string file = "mutex-";
  for (const wchar_t c : name) {
    const bool plain = (c >= L'a' && c <= L'z') || (c >= L'A' && c <= L'Z') ||
                       (c >= L'0' && c <= L'9') || c == L'-' || c == L'_' || c == L'.';
    if (plain) {
      file += static_cast<char>(c);
    } else {
      char escaped[8];
      std::snprintf(escaped, sizeof escaped, "~%06X", static_cast<unsigned>(c) & 0xFFFFFFu);
      file += escaped;
    }
  }
  return file + ".lock";
}

}  // namespace

DWORD GetLastError() {
  return t_lastError;
}

void SetLastError(DWORD error) {
  t_lastError = error;
}

HANDLE CreateMutexW(LPSECURITY_ATTRIBUTES /*attributes*/, BOOL /*initialOwner*/, LPCWSTR name) {
  if (name == nullptr) {
    SetLastError(ERROR_SUCCESS);
    return new MutexObject;
  }
  std::wstring_view rest(name);
  if (rest.starts_with(kSessionPrefix)) rest.remove_prefix(kSessionPrefix.size());
  if (rest.empty()) {
    SetLastError(ERROR_INVALID_NAME);
    return nullptr;
  }
  const auto folder = platform::SessionRuntimeFolder();
  if (!folder) {
    SetLastError(ERROR_PATH_NOT_FOUND);
    return nullptr;
  }
  const std::filesystem::path path = *folder / LockFileName(rest);
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) {
    SetLastError(ERROR_ACCESS_DENIED);
    return nullptr;
  }
  int locked = 0;
  do {
    locked = ::flock(fd, LOCK_EX | LOCK_NB);
  } while (locked != 0 && errno == EINTR);
  if (locked == 0) {
    SetLastError(ERROR_SUCCESS);
  } else if (errno == EWOULDBLOCK) {
    SetLastError(ERROR_ALREADY_EXISTS);
  } else {
    ::close(fd);
    SetLastError(ERROR_ACCESS_DENIED);
    return nullptr;
  }
  return new MutexObject{fd};
}

BOOL CloseHandle(HANDLE handle) {
  if (handle == nullptr) return FALSE;
  auto* mutex = static_cast<MutexObject*>(handle);
  if (mutex->fd >= 0) ::close(mutex->fd);
  delete mutex;
  return TRUE;
}
