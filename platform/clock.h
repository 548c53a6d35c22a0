// The worker's monotonic clock and its sleeps go through here, so that on
// simulated devices the whole worker can run in virtual time.
#pragma once

#include <chrono>

namespace platform {

// A monotonic time point; only differences mean anything.
using MonoTime = std::chrono::steady_clock::time_point;
using MonoDuration = std::chrono::steady_clock::duration;

// Implementations are thread-safe. SleepUntil blocks the calling thread until
// Now() >= deadline (a virtual clock advances instead of blocking).
class Clock {
 public:
  virtual ~Clock() = default;
  virtual MonoTime Now() = 0;
  virtual void SleepUntil(MonoTime deadline) = 0;
};

// The real monotonic clock (std::chrono::steady_clock, nanosleep).
Clock& SystemClock();

// The clock the worker uses. Defaults to SystemClock(). Installing another
// clock is done by the program (or a test) before any worker starts; it is not
// meant to change while a worker runs. Any thread; never blocks.
Clock& CurrentClock();
void SetCurrentClock(Clock* clock);  // nullptr restores SystemClock()

// Sleeps for a duration as a sleep until a deadline on CurrentClock(), so an
// early wake-up sleeps again for the rest.
inline void SleepFor(MonoDuration duration) {
  Clock& clock = CurrentClock();
  clock.SleepUntil(clock.Now() + duration);
}

}  // namespace platform
