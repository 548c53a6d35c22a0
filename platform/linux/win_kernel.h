// Kernel objects the start-up code uses, declared for Linux: the named mutex
// that keeps one instance per login session, and the thread's last error.
#pragma once

#include "platform/linux/win_types.h"

struct SECURITY_ATTRIBUTES;
using LPSECURITY_ATTRIBUTES = SECURITY_ATTRIBUTES*;

inline constexpr DWORD ERROR_SUCCESS = 0;
inline constexpr DWORD ERROR_PATH_NOT_FOUND = 3;
inline constexpr DWORD ERROR_ACCESS_DENIED = 5;
inline constexpr DWORD ERROR_INVALID_NAME = 123;
inline constexpr DWORD ERROR_ALREADY_EXISTS = 183;

// Any thread: the calling thread's last error, set by the calls below.
DWORD GetLastError();
void SetLastError(DWORD error);

// Any thread; short file-system calls, never waits for another process.
//
// A named mutex is a lock file in the user's private runtime folder
// (platform/runtime_folder.h), held with an exclusive flock(2) by the handle
// that created it. The system drops the lock when that process ends in any
// way, so a killed instance never leaves the name taken. A "Local\" prefix
// names the login session, which the runtime folder already is.
//
// The first creator of a name gets a handle and ERROR_SUCCESS; while that
// handle is open, every further creation of the name, in any process of the
// user, gets a handle of its own and ERROR_ALREADY_EXISTS. Null with the
// reason as last error when the folder or the file cannot be had. The
// security attributes are ignored (the folder is the user's alone); a null
// name makes a mutex that nobody else can find.
HANDLE CreateMutexW(LPSECURITY_ATTRIBUTES attributes, BOOL initialOwner, LPCWSTR name);
// Releases a handle from CreateMutexW (the lock with it when it holds one).
BOOL CloseHandle(HANDLE handle);
