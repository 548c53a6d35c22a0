// The real audio worker on simulated endpoints in virtual time: a virtual
// clock and a simulated backend installed for the worker, the shared block,
// and scheduling of events relative to the worker's start. Shared by the
// worker tests and the worker benchmarks (no test framework in here).
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>

#include "audio/worker.h"
#include "audio/worker_observer.h"
#include "audio/worker_shared.h"
#include "platform/clock.h"
#include "platform/sim/sample_source.h"
#include "platform/sim/sim_backend.h"
#include "platform/sim/virtual_clock.h"

namespace simtest {

// Thread: set up and read by the test thread while no worker runs; events
// scheduled with At run on the worker thread, inside its sleeps.
class WorkerRig {
 public:
  WorkerRig() = default;
  ~WorkerRig() { shared.Stop(); }
  WorkerRig(const WorkerRig&) = delete;
  WorkerRig& operator=(const WorkerRig&) = delete;

  // An endpoint named `name` in format (type, rate, channels) on a clock
  // `ppm` off, with 1 to 12 ms packets.
  platform::sim::SimEndpoint AddCapture(std::wstring name, platform::sim::SampleType type,
                                        std::uint32_t rateHz, std::uint16_t channels,
                                        double ppm = 0.0) {
    return backend->AddCapture(Config(std::move(name), type, rateHz, channels, ppm));
  }
  // `record`: keep what is played there (see EndpointConfig::record).
  platform::sim::SimEndpoint AddRender(std::wstring name, platform::sim::SampleType type,
                                       std::uint32_t rateHz, std::uint16_t channels,
                                       double ppm = 0.0, bool record = true) {
    platform::sim::EndpointConfig config = Config(std::move(name), type, rateHz, channels, ppm);
    config.record = record;
    return backend->AddRender(std::move(config));
  }

  // Starts the worker thread on the three names; Now() is the worker's
  // birth (t0) from here on. Schedule the events that end the run first:
  // time only moves while the worker sleeps.
  void Start(std::wstring mic = L"Microphone", std::wstring speaker = L"Speakers",
             std::wstring output = L"Cable") {
    t0 = clock.Now();
    shared.Start(std::move(mic), std::move(speaker), std::move(output), observer);
  }
  // Runs `fn` on the worker thread at t0 + `after`; before Start, t0 is the
  // clock's start, which is where Start finds it.
  void At(platform::MonoDuration after, std::function<void()> fn) {
    clock.ScheduleAt(t0 + after, std::move(fn));
  }
  void StopAt(platform::MonoDuration after) {
    At(after, [this] { shared.running.store(false); });
  }
  void Join() { shared.Join(); }
  // Virtual time since t0.
  platform::MonoDuration Elapsed() { return clock.Now() - t0; }

  audio::StreamStatus MicStatus() {
    std::lock_guard lock(shared.statusMutex);
    return shared.micStatus;
  }
  audio::StreamStatus SpeakerStatus() {
    std::lock_guard lock(shared.statusMutex);
    return shared.speakerStatus;
  }

  // In order of construction: the worker's clock and backend are installed
  // before the shared block exists and removed after it is gone.
  platform::sim::VirtualClock clock;
  platform::sim::ScopedCurrentClock useClock{clock};
  std::shared_ptr<platform::sim::SimBackend> backend =
      std::make_shared<platform::sim::SimBackend>(clock);
  platform::sim::ScopedAudioBackend useBackend{backend};
  audio::WorkerShared shared;
  platform::MonoTime t0 = clock.Start();  // the worker's birth
  // Told what the workers started from now on do (nullptr: nobody). Set
  // before Start; must outlive the worker.
  audio::WorkerObserver* observer = nullptr;

 private:
  static platform::sim::EndpointConfig Config(std::wstring name, platform::sim::SampleType type,
                                              std::uint32_t rateHz, std::uint16_t channels,
                                              double ppm) {
    platform::sim::EndpointConfig config;
    config.name = std::move(name);
    config.format = {type, rateHz, channels, true};
    config.clockPpm = ppm;
    return config;
  }
};

}  // namespace simtest
