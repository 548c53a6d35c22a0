// What the scheduler granted the audio worker when it asked for
// time-critical priority, for the programs that tell the user. The request
// itself is SetThreadPriority (platform/thread_timing.h).
#pragma once

#include <optional>
#include <string>

namespace platform {

struct ThreadPriorityGrant {
  enum class Kind {
    kNormal,    // ordinary time-sharing
    kRaised,    // time-sharing at a raised nice level
    kRealtime,  // a real-time policy
  };
  Kind kind = Kind::kNormal;
  // Who granted it: "SCHED_FIFO" (the thread's own request), "RealtimeKit"
  // or "portal"; empty for normal priority.
  std::string via;
  // The real-time priority, or the nice level when raised.
  int level = 0;
  // Why real-time scheduling was refused, each way tried in turn; empty
  // when it was granted. Quotes other programs' error messages.
  std::string refusal;
};

// One line for a status display: "priority: real-time (RealtimeKit, 4)",
// "priority: raised (RealtimeKit, nice -10; real-time refused: ...)" or
// "priority: normal (real-time refused: ...)". The refusal is escaped as
// PrintableText escapes it (platform/printable_text.h). Pure; allocates.
std::string ThreadPriorityText(const ThreadPriorityGrant& grant);

// The outcome of the latest request for time-critical priority on the
// system clock, or nothing before the first. Any thread; takes a lock
// held only while a grant is copied; allocates.
std::optional<ThreadPriorityGrant> LatestTimeCriticalGrant();

// Records a request's outcome for LatestTimeCriticalGrant. Called by the
// platform's SetThreadPriority; any thread; allocates.
void RecordTimeCriticalGrant(ThreadPriorityGrant grant);

}  // namespace platform
