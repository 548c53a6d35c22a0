/*
 * Tries one way after another to raise the calling thread and returns at the first that works. The
 * thread's own request comes first, then real-time priority from each broker, then a better nice
 * level from the brokers that answered. Reasons for real-time refusals are gathered on the way and
 * returned if that stage fails.
 */
#include "platform/linux/realtime_request.h"

#include <algorithm>
#include <vector>

namespace platform::realtime {
namespace {

void AddRefusal(std::string* refusals, const std::string& who, const std::string& why) {
  if (!refusals->empty()) *refusals += "; ";
  *refusals += who + ": " + why;
}

}  // namespace

ThreadPriorityGrant RaiseToTimeCritical(ThreadScheduler& scheduler,
                                        std::span<RealtimeBroker* const> brokers) {
  ThreadPriorityGrant grant;
  std::string error;
  if (scheduler.SetRealtime(kWorkerRealtimePriority, &error)) {
    grant.kind = ThreadPriorityGrant::Kind::kRealtime;
    grant.via = "SCHED_FIFO";
    grant.level = kWorkerRealtimePriority;
    return grant;
  }
  std::string refusals;
  AddRefusal(&refusals, "SCHED_FIFO", error);

  // Kept for the nice-level pass, so that it neither reads limits again nor waits once more for a
  // silent broker.
  struct Answered {
    RealtimeBroker* broker;
    BrokerLimits limits;
  };
  std::vector<Answered> answered;
  for (RealtimeBroker* broker : brokers) {
    BrokerLimits limits;
    error.clear();
    if (!broker->ReadLimits(&limits, &error)) {
      AddRefusal(&refusals, broker->Name(), error);
      continue;
    }
    answered.push_back({broker, limits});
    // The worker's 4 is an upper bound: a broker limit of 20 gives 4, a limit of 2 gives 2, and 0
    // skips the broker.
    const int priority = std::min(kWorkerRealtimePriority, limits.maxRealtimePriority);
    if (priority < 1) {
      AddRefusal(&refusals, broker->Name(), "grants no real-time priority");
      continue;
    }
    error.clear();
    // Must precede MakeRealtime, as the broker requires the limit to be in place. It stays lowered
    // even if the broker then refuses.
    if (!scheduler.LimitRtTime(limits.rtTimeMax_us, &error)) {
      AddRefusal(&refusals, broker->Name(), "cannot limit RLIMIT_RTTIME: " + error);
      continue;
    }
    error.clear();
    if (broker->MakeRealtime(scheduler.ProcessId(), scheduler.ThreadId(),
                             static_cast<std::uint32_t>(priority), &error)) {
      grant.kind = ThreadPriorityGrant::Kind::kRealtime;
      grant.via = broker->Name();
      grant.level = priority;
      return grant;
    }
    AddRefusal(&refusals, broker->Name(), error);
  }

  grant.refusal = refusals;
  for (const Answered& a : answered) {
    // Lower nice values are stronger, so max picks the weaker: with -10 wanted, a minimum of -15
    // gives -10 and one of -5 gives -5. Zero or above would raise nothing.
    const int niceLevel = std::max(kWorkerNiceLevel, a.limits.minNiceLevel);
    if (niceLevel >= 0) continue;
    error.clear();
    if (a.broker->MakeHighPriority(scheduler.ProcessId(), scheduler.ThreadId(), niceLevel,
                                   &error)) {
      grant.kind = ThreadPriorityGrant::Kind::kRaised;
      grant.via = a.broker->Name();
      grant.level = niceLevel;
      return grant;
    }
  }
  return grant;
}

}  // namespace platform::realtime
