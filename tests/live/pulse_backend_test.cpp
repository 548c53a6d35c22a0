// The sound-server backend against a private server: what the endpoint
// list and the capture and render streams deliver beyond the stream
// contract (stream_contract_tests.cpp checks formats and loopback), and how
// streams fail when their device or the server goes away.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <numbers>
#include <thread>

#include "audio/endpoint_list.h"
#include "live_util.h"
#include "platform/pulse/pulse_error.h"

namespace livetest {
namespace {

constexpr REFERENCE_TIME kHnsPerMs = 10'000;

std::vector<std::wstring> Names(IMMDeviceEnumerator* enumerator, EDataFlow flow) {
  audio::EndpointList list = audio::ListEndpoints(enumerator, flow);
  std::vector<std::wstring> names;
  for (IMMDevice* device : list) names.push_back(audio::GetEndpointFriendlyName(device));
  audio::ReleaseEndpointsExcept(list);
  return names;
}

class PulseBackendTest : public LiveFixture {
 protected:
  // A playback stream into "Virtual Cable" with a 100 ms buffer, opened and
  // not started (E_POINTER when the cable is missing).
  HRESULT OpenCable(Stream* out) {
    Ref<IMMDevice> cable = EndpointFor(eRender, L"Virtual Cable");
    return Open(cable.get(), 0, 100 * kHnsPerMs, out);
  }
};

TEST_F(PulseBackendTest, ListsSourcesThatAreNotMonitorsAndSinksByDescription) {
  Ref<IMMDeviceEnumerator> enumerator = Enumerator();
  ASSERT_TRUE(enumerator);
  EXPECT_EQ(Names(enumerator.get(), eCapture), std::vector<std::wstring>{L"Microphone"});
  EXPECT_EQ(Names(enumerator.get(), eRender),
            (std::vector<std::wstring>{L"Speakers", L"Virtual Cable", L"Mic Feed"}));
}

TEST_F(PulseBackendTest, DevicesAddedAndRemovedShowInTheNextListing) {
  bool ok = false;
  const std::string module = server_.Pactl(
      "load-module module-null-sink sink_name=extra "
      "\"sink_properties=\\\"device.description='Héadset Ö'\\\"\"",
      &ok);
  ASSERT_TRUE(ok);
  Ref<IMMDeviceEnumerator> enumerator = Enumerator();
  ASSERT_TRUE(enumerator);
  const std::vector<std::wstring> withExtra = Names(enumerator.get(), eRender);
  ASSERT_EQ(withExtra.size(), 4u);
  EXPECT_EQ(withExtra.back(), L"H\u00e9adset \u00d6");
  server_.Pactl("unload-module " + module, &ok);
  ASSERT_TRUE(ok);
  EXPECT_EQ(Names(enumerator.get(), eRender).size(), 3u);
}

TEST_F(PulseBackendTest, CapturePacketsArriveAsTheServerDeliversThem) {
  Ref<IMMDevice> feed = EndpointFor(eRender, L"Mic Feed");
  Ref<IMMDevice> mic = EndpointFor(eCapture, L"Microphone");
  ASSERT_TRUE(feed && mic);
  Stream capture;
  ASSERT_EQ(Open(mic.get(), 0, 200 * kHnsPerMs, &capture), S_OK);
  UINT32 bufferFrames = 0;
  ASSERT_EQ(capture.client->GetBufferSize(&bufferFrames), S_OK);
  EXPECT_EQ(bufferFrames, 9600u);
  Stream player;
  ASSERT_EQ(Open(feed.get(), 0, 100 * kHnsPerMs, &player), S_OK);
  ASSERT_EQ(capture.client->Start(), S_OK);
  ASSERT_EQ(player.client->Start(), S_OK);
  std::vector<float> got;
  std::vector<std::uint32_t> sizes;
  ASSERT_EQ(PlaySine(player, 1s, 440.0, 0.25f, &capture, &got, &sizes), S_OK);
  ASSERT_FALSE(sizes.empty());
  std::size_t total = 0;
  for (std::uint32_t n : sizes) total += n;
  EXPECT_EQ(total * 1, got.size());
  const std::size_t frames = got.size();
  ASSERT_GT(frames, 4800u);
  EXPECT_NEAR(Rms(got, 1, 0, frames - 4800, frames), 0.25 / std::numbers::sqrt2, 0.02);
  // Nothing waits once everything was read.
  UINT32 next = 1;
  ASSERT_EQ(capture.client->Stop(), S_OK);
  std::this_thread::sleep_for(50ms);
  std::vector<float> rest;
  ASSERT_EQ(CaptureFrames(capture.capture.get(), 1, 48000, 50ms, &rest), S_OK);
  EXPECT_EQ(capture.capture->GetNextPacketSize(&next), S_OK);
  EXPECT_EQ(next, 0u);
}

TEST_F(PulseBackendTest, RenderPaddingIsWhatIsStillQueued) {
  Stream out;
  ASSERT_EQ(OpenCable(&out), S_OK);
  UINT32 bufferFrames = 0;
  ASSERT_EQ(out.client->GetBufferSize(&bufferFrames), S_OK);
  std::printf("render buffer granted for 100 ms: %u frames\n", bufferFrames);
  EXPECT_GE(bufferFrames, 2400u);  // at least half of what was asked
  EXPECT_LE(bufferFrames, 4800u);
  UINT32 queued = 1;
  ASSERT_EQ(out.client->GetCurrentPadding(&queued), S_OK);
  EXPECT_EQ(queued, 0u);
  ASSERT_EQ(out.client->Start(), S_OK);
  // Keep 30 ms queued for a while, then look at the level while it drains.
  ASSERT_EQ(PlaySine(out, 500ms, 440.0, 0.1f), S_OK);
  ASSERT_EQ(out.client->GetCurrentPadding(&queued), S_OK);
  std::printf("padding while kept at 30 ms: %u frames\n", queued);
  EXPECT_GE(queued, 960u);
  EXPECT_LE(queued, 48u * 60);
  std::this_thread::sleep_for(300ms);
  ASSERT_EQ(out.client->GetCurrentPadding(&queued), S_OK);
  // Well under the level it was kept at: the interpolated clock can lag by a
  // few milliseconds on a busy machine, a stale level would not fall at all.
  EXPECT_LE(queued, 48u * 15) << "a drained stream still reports audio queued";
  // A write larger than the free room is refused, not queued.
  BYTE* data = nullptr;
  EXPECT_EQ(out.render->GetBuffer(bufferFrames + 1, &data), AUDCLNT_E_BUFFER_TOO_LARGE);
}

// The rig's sinks run at 48 kHz.
constexpr UINT32 kFramesPerMs = 48;

// What one watch of the padding between steady writes saw. A reading off
// the value that the one before, the block written since and the time
// played since make is a miss; the misses are told apart by the reading
// that follows them.
struct PaddingWatch {
  // A reading further from the expected value than this is a miss.
  static constexpr std::int64_t kMissFrames = 3 * kFramesPerMs;
  int compared = 0;
  int missed = 0;
  // Misses the next reading carried on from: the level moved once and
  // stayed, as when the server's clock is corrected or a busy sink plays
  // late.
  int steps = 0;
  // Misses the next reading was off from again (or that no reading
  // followed): the padding moved and moved again.
  int jumps = 0;
  // The misses' sizes added up, and added up with their signs.
  std::int64_t grossMissFrames = 0;
  std::int64_t netMissFrames = 0;
  // The share of the misses that later misses took back: a padding that
  // jumps up and down around the queue takes back nearly all it moved,
  // while a level that moves and stays takes back nothing.
  std::int64_t UndoneFrames() const { return (grossMissFrames - std::abs(netMissFrames)) / 2; }
};

// Writes a block into `out` every 10 ms for a while, reading the padding
// before each write, and sorts the readings that are not what the one
// before, the block written since and the time played since make them.
// `recorder` is drained meanwhile. Blocks the calling thread.
void WatchPaddingBetweenWrites(Stream& out, Stream& recorder, PaddingWatch* watch) {
  constexpr int kBlockMs = 10;
  constexpr UINT32 kBlockFrames = kBlockMs * kFramesPerMs;
  // Writes pause above this, so that a device slower than the clock here
  // does not fill the buffer.
  constexpr UINT32 kCeilingFrames = 4 * kBlockFrames;
  constexpr auto kSettle = 1s;
  constexpr auto kWatch = 5s;
  // A pair of readings further apart than this (a late pass on a busy
  // machine) is not compared: the stream may have run dry in between.
  constexpr auto kLongestGap = 3 * std::chrono::milliseconds(kBlockMs);
  using Clock = std::chrono::steady_clock;
  const Clock::time_point start = Clock::now();
  Clock::time_point due = start;
  bool havePrevious = false;
  // What should be queued right after the last write, and when it was.
  std::int64_t expectedAfterWrite = 0;
  Clock::time_point writtenAt{};
  // The last compared reading was a miss that no reading has judged yet.
  bool missPending = false;
  const auto judgePending = [&](bool carriedOn) {
    if (!missPending) return;
    ++(carriedOn ? watch->steps : watch->jumps);
    missPending = false;
  };
  while (Clock::now() - start < kSettle + kWatch) {
    BYTE* data = nullptr;
    UINT32 frames = 0;
    DWORD flags = 0;
    while (recorder.capture->GetBuffer(&data, &frames, &flags, nullptr, nullptr) == S_OK) {
      ASSERT_EQ(recorder.capture->ReleaseBuffer(frames), S_OK);
    }
    if (Clock::now() < due) {
      std::this_thread::sleep_for(1ms);
      continue;
    }
    due += std::chrono::milliseconds(kBlockMs);
    UINT32 queued = 0;
    ASSERT_EQ(out.client->GetCurrentPadding(&queued), S_OK);
    const Clock::time_point now = Clock::now();
    if (queued > kCeilingFrames) {
      havePrevious = false;
      continue;
    }
    // Since the last write the queue can only have played on.
    if (havePrevious && now - start > kSettle && now - writtenAt <= kLongestGap) {
      const std::int64_t playedFrames =
          std::chrono::duration_cast<std::chrono::microseconds>(now - writtenAt).count() *
          kFramesPerMs / 1000;
      const std::int64_t miss = std::int64_t{queued} - (expectedAfterWrite - playedFrames);
      ++watch->compared;
      const bool isMiss = std::abs(miss) > PaddingWatch::kMissFrames;
      judgePending(!isMiss);
      if (isMiss) {
        ++watch->missed;
        watch->grossMissFrames += std::abs(miss);
        watch->netMissFrames += miss;
        missPending = true;
      }
    } else {
      // Nothing to judge the last miss by.
      judgePending(false);
    }
    ASSERT_EQ(out.render->GetBuffer(kBlockFrames, &data), S_OK);
    ASSERT_EQ(out.render->ReleaseBuffer(kBlockFrames, AUDCLNT_BUFFERFLAGS_SILENT), S_OK);
    havePrevious = true;
    expectedAfterWrite = std::int64_t{queued} + kBlockFrames;
    writtenAt = now;
  }
  judgePending(false);
  std::printf(
      "readings off by more than %lld frames: %d of %d, %d steps and %d jumps; "
      "%lld of %lld frames moved taken back\n",
      static_cast<long long>(PaddingWatch::kMissFrames), watch->missed, watch->compared,
      watch->steps, watch->jumps, static_cast<long long>(watch->UndoneFrames()),
      static_cast<long long>(watch->grossMissFrames));
}

// A caller that holds its queue at a level reads the padding before every
// write and takes any change in it for the queue moving. So each reading
// must be what the one before, the block written since and the time played
// since make it; a reading that jumps whenever the server's next timing
// report lands somewhere else in the sink's cycle would be chased as if the
// queue had moved. The cable is recorded meanwhile, as a program recording
// it would.
//
// The padding does step now and then: once the server's clock is corrected,
// or a sink on a busy machine plays late, the level moves by up to a few
// milliseconds and the readings after it carry on from there, in one
// direction. A padding that follows the sink's cycle instead stays within
// one sink block of the queue, so what it moves up it moves down again: its
// misses are followed by more misses, or take back what they moved. So a
// step is no fault, however often a busy machine makes one; a jump is, and
// so is a step taken back.
TEST_F(PulseBackendTest, RenderPaddingMovesLittleBetweenSteadyWrites) {
  Ref<IMMDevice> cable = EndpointFor(eRender, L"Virtual Cable");
  ASSERT_TRUE(cable);
  Stream recorder;
  ASSERT_EQ(Open(cable.get(), AUDCLNT_STREAMFLAGS_LOOPBACK, 200 * kHnsPerMs, &recorder), S_OK);
  ASSERT_EQ(recorder.client->Start(), S_OK);
  Stream out;
  ASSERT_EQ(OpenCable(&out), S_OK);
  ASSERT_EQ(out.client->Start(), S_OK);
  PaddingWatch watch;
  ASSERT_NO_FATAL_FAILURE(WatchPaddingBetweenWrites(out, recorder, &watch));
  ASSERT_GT(watch.compared, 0);
  // Fewer than one in twenty.
  EXPECT_LT(watch.jumps * 20, watch.compared) << "the padding jumps between writes";
  // Steps go one way, so nothing is taken back but by chance; a padding
  // that follows the sink's cycle takes back about as much as each miss
  // moved, so a few of its misses go past this.
  constexpr std::int64_t kMostUndoneFrames = 2 * PaddingWatch::kMissFrames;
  EXPECT_LE(watch.UndoneFrames(), kMostUndoneFrames) << "the padding moves back and forth";
}

// A keep-alive writer tops its buffer up with a few silent frames on every
// pass; however the stream sends them, they count as queued at once, and
// the room left for data shrinks by them.
TEST_F(PulseBackendTest, SmallSilentWritesCountAsQueuedAtOnce) {
  Stream out;
  ASSERT_EQ(OpenCable(&out), S_OK);
  UINT32 bufferFrames = 0;
  ASSERT_EQ(out.client->GetBufferSize(&bufferFrames), S_OK);
  constexpr UINT32 kSmallFrames = 48;  // a pass's worth, 1 ms
  constexpr int kWrites = 3;
  BYTE* data = nullptr;
  for (int i = 0; i < kWrites; ++i) {
    ASSERT_EQ(out.render->GetBuffer(kSmallFrames, &data), S_OK);
    ASSERT_EQ(out.render->ReleaseBuffer(kSmallFrames, AUDCLNT_BUFFERFLAGS_SILENT), S_OK);
  }
  UINT32 queued = 0;
  ASSERT_EQ(out.client->GetCurrentPadding(&queued), S_OK);
  EXPECT_EQ(queued, kWrites * kSmallFrames);
  const UINT32 freeFrames = bufferFrames - kWrites * kSmallFrames;
  EXPECT_EQ(out.render->GetBuffer(freeFrames + 1, &data), AUDCLNT_E_BUFFER_TOO_LARGE);
  ASSERT_EQ(out.render->GetBuffer(freeFrames, &data), S_OK);
  ASSERT_EQ(out.render->ReleaseBuffer(0, 0), S_OK);
  // A reset forgets the silence that was still waiting.
  ASSERT_EQ(out.client->Reset(), S_OK);
  ASSERT_EQ(out.client->GetCurrentPadding(&queued), S_OK);
  EXPECT_EQ(queued, 0u);
}

// A virtual cable that nobody records from yet still takes what is played
// at the real-time rate: a writer that keeps its queue at 30 ms gets every
// frame in, instead of seeing the queue stuck full.
TEST_F(PulseBackendTest, SinkNobodyRecordsFromStillTakesAudioInRealTime) {
  bool ok = false;
  server_.Pactl(
      "load-module module-null-sink sink_name=unread rate=48000 channels=2 "
      "sink_properties=device.description=Unread",
      &ok);
  ASSERT_TRUE(ok);
  Ref<IMMDevice> unread = EndpointFor(eRender, L"Unread");
  ASSERT_TRUE(unread);
  Stream out;
  ASSERT_EQ(Open(unread.get(), 0, 100 * kHnsPerMs, &out), S_OK);
  ASSERT_EQ(out.client->Start(), S_OK);
  // An idle null sink finishes the long block it was rendering first, and
  // what was queued meanwhile drains.
  constexpr UINT32 kBlockFrames = 480;
  constexpr UINT32 kLimitFrames = 1440;  // 30 ms
  ASSERT_EQ(PlaySine(out, 2000ms, 440.0, 0.1f), S_OK);
  UINT32 queued = kLimitFrames + 1;
  const auto drainEnd = std::chrono::steady_clock::now() + 2s;
  while (queued > kLimitFrames && std::chrono::steady_clock::now() < drainEnd) {
    ASSERT_EQ(out.client->GetCurrentPadding(&queued), S_OK);
    std::this_thread::sleep_for(1ms);
  }
  ASSERT_LE(queued, kLimitFrames) << "the queue never drained";

  std::uint64_t written = 0;
  constexpr auto kWriteFor = 1500ms;
  const auto start = std::chrono::steady_clock::now();
  while (std::chrono::steady_clock::now() - start < kWriteFor) {
    ASSERT_EQ(out.client->GetCurrentPadding(&queued), S_OK);
    if (queued <= kLimitFrames) {
      BYTE* data = nullptr;
      ASSERT_EQ(out.render->GetBuffer(kBlockFrames, &data), S_OK);
      ASSERT_EQ(out.render->ReleaseBuffer(kBlockFrames, AUDCLNT_BUFFERFLAGS_SILENT), S_OK);
      written += kBlockFrames;
    }
    std::this_thread::sleep_for(1ms);
  }
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  const double rate = static_cast<double>(written) / seconds;
  std::printf("frames taken per second by an unread sink: %.0f\n", rate);
  // What the sink played in that time went in, less at most the queue it
  // started from; a sink slower than real time, or a queue stuck full for a
  // moment, takes less.
  constexpr double kRealTimeFramesPerS = 1000.0 * kFramesPerMs;
  constexpr double kLeastFramesPerS =
      kRealTimeFramesPerS - kLimitFrames / std::chrono::duration<double>(kWriteFor).count();
  EXPECT_GE(rate, kLeastFramesPerS);
}

TEST_F(PulseBackendTest, RemovedDeviceMakesTheNextCallFailAndItsNameIsGone) {
  Ref<IMMDevice> mic = EndpointFor(eCapture, L"Microphone");
  Ref<IMMDevice> cable = EndpointFor(eRender, L"Virtual Cable");
  ASSERT_TRUE(mic && cable);
  Stream capture;
  ASSERT_EQ(Open(mic.get(), 0, 200 * kHnsPerMs, &capture), S_OK);
  Stream out;
  ASSERT_EQ(Open(cable.get(), 0, 100 * kHnsPerMs, &out), S_OK);
  ASSERT_EQ(capture.client->Start(), S_OK);
  ASSERT_EQ(out.client->Start(), S_OK);

  bool ok = false;
  server_.Pactl("unload-module module-remap-source", &ok);
  ASSERT_TRUE(ok);
  server_.Pactl("unload-module module-null-sink", &ok);  // all three sinks
  ASSERT_TRUE(ok);
  HRESULT captureHr = S_OK;
  HRESULT renderHr = S_OK;
  const auto deadline = std::chrono::steady_clock::now() + 1s;
  while ((SUCCEEDED(captureHr) || SUCCEEDED(renderHr)) &&
         std::chrono::steady_clock::now() < deadline) {
    UINT32 n = 0;
    if (SUCCEEDED(captureHr)) captureHr = capture.capture->GetNextPacketSize(&n);
    if (SUCCEEDED(renderHr)) renderHr = out.client->GetCurrentPadding(&n);
    std::this_thread::sleep_for(1ms);
  }
  EXPECT_EQ(captureHr, AUDCLNT_E_DEVICE_INVALIDATED);
  EXPECT_EQ(renderHr, AUDCLNT_E_DEVICE_INVALIDATED);
  EXPECT_NE(platform::server::LastServerErrorCode(), 0);
  BYTE* data = nullptr;
  EXPECT_EQ(out.render->GetBuffer(480, &data), AUDCLNT_E_DEVICE_INVALIDATED);
  EXPECT_EQ(capture.client->Stop(), AUDCLNT_E_DEVICE_INVALIDATED);
  // The device is no longer listed, and opening it again fails.
  EXPECT_FALSE(EndpointFor(eCapture, L"Microphone"));
  Stream again;
  EXPECT_TRUE(FAILED(Open(mic.get(), 0, 200 * kHnsPerMs, &again)));
}

TEST_F(PulseBackendTest, LostServerFailsStreamsAndANewServerIsFoundAgain) {
  Stream out;
  ASSERT_EQ(OpenCable(&out), S_OK);
  ASSERT_TRUE(server_.Shell("pulseaudio -k"));
  HRESULT hr = S_OK;
  const auto deadline = std::chrono::steady_clock::now() + 2s;
  while (SUCCEEDED(hr) && std::chrono::steady_clock::now() < deadline) {
    UINT32 n = 0;
    hr = out.client->GetCurrentPadding(&n);
    std::this_thread::sleep_for(1ms);
  }
  EXPECT_EQ(hr, AUDCLNT_E_SERVICE_NOT_RUNNING);
  EXPECT_NE(platform::server::LastServerErrorCode(), 0);
  Ref<IMMDeviceEnumerator> none;
  EXPECT_TRUE(FAILED(CoCreateInstance(CLSID_MMDeviceEnumerator, nullptr, CLSCTX_ALL,
                                      IID_IMMDeviceEnumerator, none.put_void())));
  // A server that is back is found by the next enumerator, without restart
  // of the program.
  ASSERT_TRUE(server_.Restart()) << server_.Error();
  EXPECT_TRUE(EndpointFor(eRender, L"Virtual Cable"));
  // The old stream stays broken.
  UINT32 n = 0;
  EXPECT_TRUE(FAILED(out.client->GetCurrentPadding(&n)));
}

}  // namespace
}  // namespace livetest
