// The brokers of real-time priority on the buses, over libdbus, and the
// calling thread's own scheduling calls.
#pragma once

#include <memory>
#include <vector>

#include "platform/linux/realtime_request.h"

namespace platform::realtime {

// The brokers to ask, in order: inside a Flatpak sandbox the portal on the
// session bus first (the sandbox rarely reaches the system bus), then
// RealtimeKit on the system bus. The buses are connected on first use, one
// private connection each, closed with the broker. Any thread; the brokers
// are used on the thread being raised.
std::vector<std::unique_ptr<RealtimeBroker>> MakeSystemBrokers();

// The calling thread's scheduling through the kernel. Never blocks.
std::unique_ptr<ThreadScheduler> MakeKernelScheduler();

}  // namespace platform::realtime
