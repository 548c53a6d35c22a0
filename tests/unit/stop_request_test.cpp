// The per-thread stop request that lets long waits give up: it follows the
// named flag, applies to the naming thread only, and nested scopes restore
// the outer flag.
#include "platform/stop_request.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace {

TEST(StopRequest, FollowsTheFlagOfTheNamingThreadOnly) {
  EXPECT_FALSE(platform::StopRequested()) << "no flag named: never stopped";
  std::atomic<bool> keepRunning{true};
  platform::ScopedStopFlag scope(keepRunning);
  EXPECT_FALSE(platform::StopRequested());
  keepRunning.store(false);
  EXPECT_TRUE(platform::StopRequested());
  bool otherThreadStopped = true;
  std::thread([&] { otherThreadStopped = platform::StopRequested(); }).join();
  EXPECT_FALSE(otherThreadStopped);
}

TEST(StopRequest, InnerScopeAppliesUntilItEnds) {
  std::atomic<bool> outer{false};
  std::atomic<bool> inner{true};
  platform::ScopedStopFlag outerScope(outer);
  {
    platform::ScopedStopFlag innerScope(inner);
    EXPECT_FALSE(platform::StopRequested());
  }
  EXPECT_TRUE(platform::StopRequested());
}

}  // namespace
