#include "platform/linux/win_thread.h"

#include <atomic>
#include <memory>
#include <vector>

#include "platform/clock.h"
#include "platform/linux/realtime_dbus.h"
#include "platform/thread_priority.h"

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
  // The thread's own request where the system allows it, else the desktop's
  // broker; a refusal leaves normal priority, and the outcome is recorded for
  // the programs that tell the user. Once per worker, before it streams.
  const auto scheduler = platform::realtime::MakeKernelScheduler();
  const auto owned = platform::realtime::MakeSystemBrokers();
  std::vector<platform::realtime::RealtimeBroker*> brokers;
  for (const auto& broker : owned) brokers.push_back(broker.get());
  platform::ThreadPriorityGrant grant =
      platform::realtime::RaiseToTimeCritical(*scheduler, brokers);
  const bool realtime = grant.kind == platform::ThreadPriorityGrant::Kind::kRealtime;
  platform::RecordTimeCriticalGrant(std::move(grant));
  return realtime ? TRUE : FALSE;
}
