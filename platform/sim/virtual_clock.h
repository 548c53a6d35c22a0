// A clock that runs in virtual time: sleeping advances it instead of
// blocking, and events scheduled for a moment run on the sleeping thread when
// its sleep passes that moment. With simulated devices, whose state is a
// function of this clock's Now(), a worker that polls every millisecond runs
// a simulated minute in a fraction of a real second, the same way every run.
//
// Typical test:
//   platform::sim::VirtualClock clock;
//   platform::sim::ScopedCurrentClock use_clock(clock);  // the worker's clock
//   auto backend = std::make_shared<platform::sim::SimBackend>(clock);
//   ...add endpoints...
//   clock.ScheduleAt(clock.Start() + 20s, [&] { mic.SetPresent(false); });
//   clock.ScheduleAt(clock.Start() + 60s, [&] { shared.running = false; });
//   shared.Start(mic, speaker, output);
//   shared.Join();  // returns after virtual 60 s
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <queue>
#include <vector>

#include "platform/clock.h"

namespace platform::sim {

// Thread: all members may be called from any thread. Time only moves when a
// thread sleeps (or a test calls AdvanceBy); it is meant to be slept on by
// one thread at a time, normally the worker. With several sleepers, time
// moves whenever any of them sleeps and each returns once it is past its own
// deadline.
class VirtualClock final : public Clock {
 public:
  // Where virtual time starts unless told otherwise: an hour after the
  // clock's epoch, so that times a little before the start stay valid.
  static constexpr MonoTime kDefaultStart = MonoTime(std::chrono::hours(1));

  explicit VirtualClock(MonoTime start = kDefaultStart);
  VirtualClock(const VirtualClock&) = delete;
  VirtualClock& operator=(const VirtualClock&) = delete;

  // The current virtual time. Never blocks.
  MonoTime Now() override;

  // Runs every event due at or before `deadline` in time order (events of
  // the same time in the order they were scheduled), setting Now() to each
  // event's time while it runs, then sets Now() to `deadline` (time never
  // goes back) and returns. Events scheduled by a running event are run in
  // the same sleep when they are due by the deadline. Events run on the
  // calling thread without the clock's lock held, so they may call anything,
  // including ScheduleAt; they must not sleep on this clock.
  void SleepUntil(MonoTime deadline) override;
  // SleepUntil a span from now, for test code that drives time itself.
  void AdvanceBy(MonoDuration duration) { SleepUntil(Now() + duration); }

  // Schedules `fn` to run at `when` on whichever thread's sleep passes that
  // moment. An event for a moment already past runs at the next sleep.
  // Allocates; never blocks for long.
  void ScheduleAt(MonoTime when, std::function<void()> fn);
  void ScheduleAfter(MonoDuration delay, std::function<void()> fn) {
    ScheduleAt(Now() + delay, std::move(fn));
  }

  // The time this clock started at.
  MonoTime Start() const { return start_; }
  // Events not yet run.
  std::size_t PendingEvents();
  // Calls of SleepUntil so far (a measure of how many passes a worker made).
  std::uint64_t SleepCount();

 private:
  struct Event {
    MonoTime when;
    std::uint64_t order;
    std::function<void()> fn;
  };
  struct Later {
    bool operator()(const Event& a, const Event& b) const {
      return a.when != b.when ? a.when > b.when : a.order > b.order;
    }
  };

  const MonoTime start_;
  std::mutex mutex_;
  MonoTime now_;
  std::uint64_t nextOrder_ = 0;
  std::uint64_t sleeps_ = 0;
  std::priority_queue<Event, std::vector<Event>, Later> events_;
};

// Installs a clock as platform::CurrentClock() for the life of this object
// and restores the system clock afterwards. For tests and the evaluation
// program, before any worker starts.
class ScopedCurrentClock {
 public:
  explicit ScopedCurrentClock(Clock& clock) { SetCurrentClock(&clock); }
  ~ScopedCurrentClock() { SetCurrentClock(nullptr); }
  ScopedCurrentClock(const ScopedCurrentClock&) = delete;
  ScopedCurrentClock& operator=(const ScopedCurrentClock&) = delete;
};

}  // namespace platform::sim
