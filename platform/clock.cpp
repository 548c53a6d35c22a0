/*
 * Keeps one process-wide pointer to the clock in use and falls back to a steady-clock instance
 * while none is installed.
 */
#include "platform/clock.h"

#include <atomic>
#include <thread>

namespace platform {
namespace {

class SteadyClock final : public Clock {
 public:
  MonoTime Now() override { return std::chrono::steady_clock::now(); }
  void SleepUntil(MonoTime deadline) override {
    // sleep_until on steady_clock sleeps again after an early wake-up.
    while (std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_until(deadline);
  }
};

// Not owned: CurrentClock hands out a plain reference, so an installed clock must outlive every
// use of it.
std::atomic<Clock*> g_current{nullptr};

}  // namespace

Clock& SystemClock() {
  static SteadyClock clock;
  return clock;
}

Clock& CurrentClock() {
  Clock* clock = g_current.load();
  return clock != nullptr ? *clock : SystemClock();
}

void SetCurrentClock(Clock* clock) {
  g_current.store(clock);
}

}  // namespace platform
