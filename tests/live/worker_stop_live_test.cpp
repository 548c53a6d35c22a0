// Stopping the audio worker while its sound server does not answer (the
// server's process paused with SIGSTOP, as a hung server looks to its
// clients): the stop the window makes (clear `running`, join) returns within
// the worker's own bound for the state it is in, plus a margin, whether the
// server hangs in the start delay, while the worker connects or lists its
// devices, or while it streams.
#include <signal.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

#include "audio/worker.h"
#include "audio/worker_observer.h"
#include "audio/worker_shared.h"
#include "live_util.h"

namespace livetest {
namespace {

using Ms = std::chrono::milliseconds;

// The worker's own bounds for seeing a stop, by state, and the margin a
// stop may take beyond them.
constexpr Ms kStartDelayStep{100};
constexpr Ms kRetryWait{2000};
constexpr Ms kPassWait{1};
constexpr Ms kStopMargin{500};
// The worker touches no device before this.
constexpr Ms kStartDelay{5000};

// Pauses the server's process for the scope of the object (or until Resume),
// so that no test leaves a paused server behind, whichever way it ends.
class ServerPause {
 public:
  explicit ServerPause(int pid) : pid_(pid) {}
  ~ServerPause() { Resume(); }
  ServerPause(const ServerPause&) = delete;
  ServerPause& operator=(const ServerPause&) = delete;

  bool Pause() {
    paused_ = pid_ > 0 && kill(pid_, SIGSTOP) == 0;
    return paused_;
  }
  void Resume() {
    if (paused_) kill(pid_, SIGCONT);
    paused_ = false;
  }

 private:
  const int pid_;
  bool paused_ = false;
};

class StartObserver final : public audio::WorkerObserver {
 public:
  void OnStreamsStarted(const audio::WorkerStreamsInfo&) override { started.store(true); }
  std::atomic<bool> started{false};
};

struct StopCase {
  const char* name;
  // The backend connects to the server before the worker starts, as the
  // window does when it lists the devices: the worker then hangs listing
  // them rather than connecting.
  bool connectFirst;
  // When the server is paused: this long after the worker started, or, when
  // zero, once the worker streams.
  Ms pauseAt;
  Ms stopAfterPause;
  // The worker's own bound in the state the stop meets it in.
  Ms workerBound;
};

void PrintTo(const StopCase& c, std::ostream* out) {
  *out << c.name;
}

class WorkerStopOnPausedServer : public LiveFixture,
                                 public testing::WithParamInterface<StopCase> {};

TEST_P(WorkerStopOnPausedServer, StopReturnsWithinTheWorkersBound) {
  const StopCase& c = GetParam();
  if (c.connectFirst) {
    ASSERT_TRUE(EndpointFor(eCapture, L"Microphone"));
  }

  StartObserver observer;
  ServerPause pause(server_.Pid());
  audio::WorkerShared shared;
  const auto started = std::chrono::steady_clock::now();
  shared.Start(L"Microphone", L"Speakers", L"Virtual Cable", &observer);

  if (c.pauseAt == Ms::zero()) {
    const auto deadline = started + kStartDelay + kRetryWait;
    while (!observer.started.load() && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(Ms(10));
    }
    EXPECT_TRUE(observer.started.load()) << "the worker streams before the server is paused";
    std::this_thread::sleep_for(Ms(500));
  } else {
    std::this_thread::sleep_until(started + c.pauseAt);
  }
  ASSERT_TRUE(pause.Pause());
  std::this_thread::sleep_for(c.stopAfterPause);

  // What the window's StopWorker does.
  const auto stopping = std::chrono::steady_clock::now();
  shared.Stop();
  const auto took = std::chrono::duration_cast<Ms>(std::chrono::steady_clock::now() - stopping);
  pause.Resume();

  std::printf("[ measured ] %s: stop took %lld ms\n", c.name, static_cast<long long>(took.count()));
  EXPECT_LE(took, c.workerBound + kStopMargin) << c.name;
}

INSTANTIATE_TEST_SUITE_P(
    States, WorkerStopOnPausedServer,
    testing::Values(
        StopCase{"StartDelay", false, Ms(1000), Ms(1000), kStartDelayStep},
        // Half a second into the first set-up call.
        StopCase{"Connecting", false, Ms(3000), kStartDelay - Ms(3000) + Ms(500), kRetryWait},
        StopCase{"ListingDevices", true, Ms(3000), kStartDelay - Ms(3000) + Ms(500), kRetryWait},
        StopCase{"Streaming", false, Ms::zero(), Ms(300), kPassWait}),
    [](const testing::TestParamInfo<StopCase>& param) { return std::string(param.param.name); });

}  // namespace
}  // namespace livetest
