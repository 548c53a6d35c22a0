#include "platform/linux/win_thread.h"

#include <pthread.h>
#include <sched.h>

#include <atomic>

#include "platform/clock.h"

namespace {
std::atomic<int> g_timer_period_requests{0};
HANDLE const kCurrentThreadPseudoHandle = reinterpret_cast<HANDLE>(-2);
}  // namespace

MMRESULT timeBeginPeriod(UINT /*periodMs*/) {
  ++g_timer_period_requests;
  return TIMERR_NOERROR;
}

MMRESULT timeEndPeriod(UINT /*periodMs*/) {
  --g_timer_period_requests;
  return TIMERR_NOERROR;
}

HANDLE GetCurrentThread() {
  return kCurrentThreadPseudoHandle;
}

BOOL SetThreadPriority(HANDLE thread, int priority) {
  if (thread != kCurrentThreadPseudoHandle) return FALSE;
  if (priority < THREAD_PRIORITY_TIME_CRITICAL) return TRUE;  // normal scheduling already
  // In virtual time the worker's sleeps return at once, so a real-time thread
  // would never yield the processor; it keeps normal scheduling there.
  if (&platform::CurrentClock() != &platform::SystemClock()) return FALSE;
  // A modest real-time priority: enough to beat desktop load, below the
  // sound server's own threads.
  sched_param param{};
  param.sched_priority = sched_get_priority_min(SCHED_FIFO) + 9;
  return pthread_setschedparam(pthread_self(), SCHED_FIFO, &param) == 0 ? TRUE : FALSE;
}
