// Timer resolution and thread priority calls of the worker, declared for
// Linux. Real-time scheduling is asked for where the system grants it; a
// refusal is not an error (the calls report it and the worker carries on).
// Threads whose waits run in virtual time are never made real-time.
#pragma once

#include "platform/linux/win_types.h"

using MMRESULT = UINT;
inline constexpr MMRESULT TIMERR_NOERROR = 0;
inline constexpr int THREAD_PRIORITY_NORMAL = 0;
inline constexpr int THREAD_PRIORITY_HIGHEST = 2;
inline constexpr int THREAD_PRIORITY_TIME_CRITICAL = 15;

// Any thread, never blocks. Linux timers are already fine-grained; these
// only keep count so that calls balance.
MMRESULT timeBeginPeriod(UINT periodMs);
MMRESULT timeEndPeriod(UINT periodMs);

// The calling thread's pseudo handle, as on Windows.
HANDLE GetCurrentThread();
// Only the pseudo handle of the calling thread is supported. Returns TRUE
// when the system granted the priority. THREAD_PRIORITY_TIME_CRITICAL asks
// for a real-time policy, from the kernel or the desktop's broker: then the
// call blocks on the bus for up to a few seconds and allocates, so it is made
// once, before streaming; its outcome is in platform/thread_priority.h.
BOOL SetThreadPriority(HANDLE thread, int priority);
