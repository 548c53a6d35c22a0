// How the audio worker gets time-critical priority on Linux. A real-time
// policy needs RLIMIT_RTPRIO or CAP_SYS_NICE, which a desktop user does not
// have; there the desktop hands it out through RealtimeKit on the system
// bus, or inside a sandbox through the desktop portal's Realtime interface.
// The order is the thread's own request first, then each broker in turn for
// real-time priority, then a broker's raised nice level, and finally normal
// priority.
#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "platform/thread_priority.h"

namespace platform::realtime {

// Real-time priorities order only real-time threads among themselves: any of
// them runs before every time-sharing thread. The worker stays below the
// sound server's own threads (PulseAudio's default is the lowest of the
// servers', PipeWire's is higher) so that it never holds up the server it
// feeds.
inline constexpr int kSoundServerRealtimePriority = 5;
inline constexpr int kWorkerRealtimePriority = kSoundServerRealtimePriority - 1;
// The same rule for the nice level when only that is granted.
inline constexpr int kSoundServerNiceLevel = -11;
inline constexpr int kWorkerNiceLevel = kSoundServerNiceLevel + 1;

// What a broker allows, from its properties.
struct BrokerLimits {
  int maxRealtimePriority = 0;
  int minNiceLevel = 0;
  // A thread it makes real-time must belong to a process whose
  // RLIMIT_RTTIME hard limit is at most this.
  std::int64_t rtTimeMax_us = 0;
};

// A service that raises another thread on request: RealtimeKit, or the
// portal. Called on the thread being raised; every call blocks on the bus
// for at most a short timeout and allocates.
class RealtimeBroker {
 public:
  virtual ~RealtimeBroker() = default;
  // "RealtimeKit" or "portal".
  virtual const char* Name() const = 0;
  virtual bool ReadLimits(BrokerLimits* limits, std::string* error) = 0;
  virtual bool MakeRealtime(std::uint64_t pid, std::uint64_t tid, std::uint32_t priority,
                            std::string* error) = 0;
  virtual bool MakeHighPriority(std::uint64_t pid, std::uint64_t tid, std::int32_t niceLevel,
                                std::string* error) = 0;
};

// The calling thread's own scheduling calls. Never blocks.
class ThreadScheduler {
 public:
  virtual ~ThreadScheduler() = default;
  // A real-time policy at `priority`, asked for by the thread itself.
  virtual bool SetRealtime(int priority, std::string* error) = 0;
  // Lowers the process's RLIMIT_RTTIME (soft and hard) to at most `max_us`;
  // a limit already lower stays. The hard limit cannot be raised again.
  virtual bool LimitRtTime(std::int64_t max_us, std::string* error) = 0;
  virtual std::uint64_t ProcessId() const = 0;
  virtual std::uint64_t ThreadId() const = 0;
};

// Raises the calling thread as far as the system grants, in the order
// above, and says what it got. Runs once at the start of the thread: it
// blocks on the brokers' bus calls. Allocates.
ThreadPriorityGrant RaiseToTimeCritical(ThreadScheduler& scheduler,
                                        std::span<RealtimeBroker* const> brokers);

}  // namespace platform::realtime
