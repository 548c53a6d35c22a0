// Reopening streams on the sound-server backend, as the audio worker does
// after every fault: what one cycle takes from the process (a main-loop
// thread, the shared memory pools) goes back when its objects are released.
// A connection kept across cycles kept every page of the pools that any
// cycle's streams had touched, tens of kilobytes more with each reopen.
#include <fstream>
#include <string>

#include "live_util.h"

namespace livetest {
namespace {

constexpr REFERENCE_TIME kHnsPerMs = 10'000;

// What the process holds of the client library's connections.
struct ConnectionFootprint {
  int threads = 0;
  int poolMappings = 0;  // the shared memory pools mapped
};

ConnectionFootprint Footprint() {
  ConnectionFootprint footprint;
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("Threads:", 0) == 0) footprint.threads = std::stoi(line.substr(8));
  }
  std::ifstream maps("/proc/self/maps");
  for (std::string line; std::getline(maps, line);) {
    if (line.find("/memfd:pulseaudio") != std::string::npos) ++footprint.poolMappings;
  }
  return footprint;
}

class PulseReopenTest : public LiveFixture {
 protected:
  // One worker cycle's streams: loopback on the speakers, capture on the
  // microphone, playback into the cable; started, run for `run` with a
  // sine played into the cable, and left open.
  struct Cycle {
    Stream loopback;
    Stream mic;
    Stream cable;
  };
  void OpenCycle(Cycle* cycle, std::chrono::milliseconds run) {
    Ref<IMMDevice> speakers = EndpointFor(eRender, L"Speakers");
    Ref<IMMDevice> mic = EndpointFor(eCapture, L"Microphone");
    Ref<IMMDevice> cable = EndpointFor(eRender, L"Virtual Cable");
    ASSERT_EQ(Open(speakers.get(), AUDCLNT_STREAMFLAGS_LOOPBACK, 200 * kHnsPerMs, &cycle->loopback),
              S_OK);
    ASSERT_EQ(Open(mic.get(), 0, 200 * kHnsPerMs, &cycle->mic), S_OK);
    ASSERT_EQ(Open(cable.get(), 0, 100 * kHnsPerMs, &cycle->cable), S_OK);
    ASSERT_EQ(cycle->loopback.client->Start(), S_OK);
    ASSERT_EQ(cycle->mic.client->Start(), S_OK);
    ASSERT_EQ(cycle->cable.client->Start(), S_OK);
    std::vector<float> heard;
    ASSERT_EQ(PlaySine(cycle->cable, run, 440.0, 0.3f, &cycle->mic, &heard), S_OK);
    std::vector<float> looped;
    ASSERT_EQ(CaptureFrames(cycle->loopback.capture.get(), cycle->loopback.format->nChannels, 48000,
                            0ms, &looped),
              S_OK);
  }
};

TEST_F(PulseReopenTest, ReleasingTheLastObjectClosesTheConnection) {
  const ConnectionFootprint before = Footprint();
  {
    Cycle cycle;
    ASSERT_NO_FATAL_FAILURE(OpenCycle(&cycle, 100ms));
    const ConnectionFootprint open = Footprint();
    EXPECT_GT(open.threads, before.threads) << "the connection runs its main loop";
    EXPECT_GT(open.poolMappings, before.poolMappings) << "the streams use shared memory";
  }
  const ConnectionFootprint after = Footprint();
  EXPECT_EQ(after.threads, before.threads);
  EXPECT_EQ(after.poolMappings, before.poolMappings);
  // The next cycle connects again.
  Cycle again;
  ASSERT_NO_FATAL_FAILURE(OpenCycle(&again, 100ms));
}

}  // namespace
}  // namespace livetest
