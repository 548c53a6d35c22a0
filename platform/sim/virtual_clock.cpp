#include "platform/sim/virtual_clock.h"

#include <utility>

namespace platform::sim {

VirtualClock::VirtualClock(MonoTime start) : start_(start), now_(start) {}

MonoTime VirtualClock::Now() {
  std::lock_guard lock(mutex_);
  return now_;
}

void VirtualClock::SleepUntil(MonoTime deadline) {
  std::unique_lock lock(mutex_);
  ++sleeps_;
  while (!events_.empty() && events_.top().when <= deadline) {
    // priority_queue only hands out const references. The event is moved
    // out before it is popped, which leaves its time and order (all the
    // queue compares) intact, and running an event allocates nothing.
    Event event = std::move(const_cast<Event&>(events_.top()));
    events_.pop();
    if (event.when > now_) now_ = event.when;
    lock.unlock();
    event.fn();
    lock.lock();
  }
  if (deadline > now_) now_ = deadline;
}

void VirtualClock::ScheduleAt(MonoTime when, std::function<void()> fn) {
  std::lock_guard lock(mutex_);
  events_.push(Event{when, nextOrder_++, std::move(fn)});
}

std::size_t VirtualClock::PendingEvents() {
  std::lock_guard lock(mutex_);
  return events_.size();
}

std::uint64_t VirtualClock::SleepCount() {
  std::lock_guard lock(mutex_);
  return sleeps_;
}

}  // namespace platform::sim
