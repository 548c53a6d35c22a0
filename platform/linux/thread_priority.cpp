/*
 * Holds the outcome of the process's latest time-critical request and words a grant as one line of
 * text; SetThreadPriority records it, and readers get a copy.
 */
#include "platform/thread_priority.h"

#include <mutex>
#include <utility>

#include "platform/printable_text.h"

namespace platform {
namespace {

std::mutex g_grant_mutex;
// Empty until the first outcome is recorded; each later one replaces it, whichever thread asked.
std::optional<ThreadPriorityGrant> g_latest_grant;

}  // namespace

std::string ThreadPriorityText(const ThreadPriorityGrant& grant) {
  // Error texts come from other programs over the bus: nothing in them may
  // steer a terminal.
  const std::string refusal = "real-time refused: " + PrintableText(grant.refusal);
  switch (grant.kind) {
    case ThreadPriorityGrant::Kind::kRealtime:
      return "priority: real-time (" + grant.via + ", " + std::to_string(grant.level) + ")";
    case ThreadPriorityGrant::Kind::kRaised:
      return "priority: raised (" + grant.via + ", nice " + std::to_string(grant.level) + "; " +
             refusal + ")";
    // Leaves the switch for the final return, which also serves a kind outside the enumerators.
    case ThreadPriorityGrant::Kind::kNormal:
      break;
  }
  return "priority: normal (" + refusal + ")";
}

std::optional<ThreadPriorityGrant> LatestTimeCriticalGrant() {
  std::lock_guard lock(g_grant_mutex);
  // The copy is made before the lock is released, so a concurrent record cannot tear its strings.
  return g_latest_grant;
}

void RecordTimeCriticalGrant(ThreadPriorityGrant grant) {
  std::lock_guard lock(g_grant_mutex);
  g_latest_grant = std::move(grant);
}

}  // namespace platform
