// Opening, starting, closing endpoint streams and writing output frames, on
// simulated endpoints.
#include "audio/endpoint_stream.h"

#include <gtest/gtest.h>

#include <vector>

#include "dsp/frame_block.h"
#include "dsp/output_queue_bound.h"
#include "sim/sim_test_util.h"

namespace {

using audio::EndpointStream;
using audio::WriteOutcome;
using platform::sim::EndpointConfig;
using platform::sim::SampleType;
using platform::sim::SimCall;
using platform::sim::SimEndpoint;
using simtest::Config;
using simtest::Ref;
using namespace std::chrono_literals;

// Opens loopback, capture and render streams on simulated endpoints and checks the buffers they
// get, what they hold after a failed step and which output frames they accept. Tables drive many
// cases: Open picks the function for a kind, Add makes the matching endpoint, and the client's
// buffer size and padding are read back beside the simulator's call counts and recording. A
// started stream plays as a test advances the simulated clock, so a queue can be compared exactly
// between advances. The output tests share a fixture whose OpenOutput has to run before stream_
// and frame_ are used.
enum class Kind { kLoopback, kCapture, kRender };

bool Open(Kind kind, IMMDevice* device, EndpointStream& stream) {
  switch (kind) {
    case Kind::kLoopback:
      return audio::OpenLoopbackStream(device, stream);
    case Kind::kCapture:
      return audio::OpenCaptureStream(device, stream);
    case Kind::kRender:
      return audio::OpenRenderStream(device, stream);
  }
  // Reached when `kind` holds none of the three enumerators; the caller then sees a failed open.
  return false;
}

// A failed call is recorded as a test failure and yields 0 frames, so the caller's comparison
// still runs.
UINT32 BufferFrames(IAudioClient* client) {
  UINT32 frames = 0;
  EXPECT_EQ(client->GetBufferSize(&frames), S_OK);
  return frames;
}

// On a render client the padding is what is queued and not yet played, which makes it the measure
// of what a write added.
UINT32 Padding(IAudioClient* client) {
  UINT32 frames = 0;
  EXPECT_EQ(client->GetCurrentPadding(&frames), S_OK);
  return frames;
}

// Queues `frames` frames of silence on a render client directly.
void Queue(IAudioRenderClient* render, UINT32 frames) {
  BYTE* data = nullptr;
  // A failed ASSERT leaves this helper but not the test that called it, so the caller goes on with
  // a shorter queue than it asked for.
  ASSERT_EQ(render->GetBuffer(frames, &data), S_OK);
  // The silent flag makes the device ignore the buffer's contents, so `data` needs no filling.
  ASSERT_EQ(render->ReleaseBuffer(frames, AUDCLNT_BUFFERFLAGS_SILENT), S_OK);
}

class EndpointStreamTest : public simtest::SimFixture {
 protected:
  // A loopback stream records what a render endpoint plays, so both kLoopback and kRender get a
  // render endpoint here; FlowOf makes the same choice when the device is looked up.
  SimEndpoint Add(Kind kind, EndpointConfig config) {
    return kind == Kind::kCapture ? backend_->AddCapture(std::move(config))
                                  : backend_->AddRender(std::move(config));
  }
  static EDataFlow FlowOf(Kind kind) { return kind == Kind::kCapture ? eCapture : eRender; }
};

// At 48 kHz the accepted requests come to 200 ms for the two recording kinds (9600 frames) and 100
// ms for render (4800). Refused, all three end at 20 ms: 48000 * 0.020 = 960.
TEST_F(EndpointStreamTest, BuffersAreAskedForAndFallBackToTheMinimum) {
  struct Case {
    Kind kind;
    bool refuse;
    UINT32 expected;  // frames at 48 kHz; the minimum is 20 ms
  } cases[] = {
      {Kind::kLoopback, false, 9600}, {Kind::kCapture, false, 9600}, {Kind::kRender, false, 4800},
      {Kind::kLoopback, true, 960},   {Kind::kCapture, true, 960},   {Kind::kRender, true, 960},
  };
  for (const Case& c : cases) {
    // The trace number joins kind and refusal: 21 is a render stream whose requested duration is
    // refused, 10 a capture stream whose request is granted.
    SCOPED_TRACE(static_cast<int>(c.kind) * 10 + c.refuse);
    SimEndpoint ep = Add(c.kind, Config(L"E", SampleType::kFloat32, 48000, 2));
    ep.RefuseNonZeroBufferDuration(c.refuse);
    // Each case has its own endpoint, the last of its flow.
    auto device = Device(FlowOf(c.kind), -1);
    EndpointStream stream;
    ASSERT_TRUE(Open(c.kind, device.get(), stream));
    EXPECT_EQ(BufferFrames(stream.client), c.expected);
    // Opening a loopback stream also initializes its keep-alive client on the same endpoint, once,
    // and that call is taken off. A refused loopback thus counts 3 calls, less 1, giving the same
    // 2 as the other kinds: the request and the fallback.
    EXPECT_EQ(ep.CallCount(SimCall::kInitialize) - (c.kind == Kind::kLoopback ? 1 : 0),
              c.refuse ? 2u : 1u);
    // Loopback reads through a capture client although its endpoint is a render one, so render is
    // the one kind without it.
    EXPECT_EQ(stream.captureClient != nullptr, c.kind != Kind::kRender);
    EXPECT_EQ(stream.renderClient != nullptr, c.kind == Kind::kRender);
    ASSERT_NE(stream.format, nullptr);
    EXPECT_EQ(stream.format->nSamplesPerSec, 48000u);
  }
}

// The steps run in the table's order, and each row tells what the earlier ones had already stored.
// A failed open does not clear the stream: after a failed GetMixFormat the client is still held,
// and the caller has to call Close to release it.
TEST_F(EndpointStreamTest, FailedOpenKeepsWhatItGotAndCloseGivesItBack) {
  struct Case {
    SimCall call;
    bool hasClient;
    bool hasFormat;
  } cases[] = {
      {SimCall::kActivate, false, false},
      {SimCall::kGetMixFormat, true, false},
      {SimCall::kInitialize, true, true},  // both attempts
      {SimCall::kGetService, true, true},
  };
  for (Kind kind : {Kind::kLoopback, Kind::kCapture, Kind::kRender}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(static_cast<int>(c.call));
      SimEndpoint ep = Add(kind, Config(L"E", SampleType::kPcm16, 44100, 1));
      ep.FailCall(c.call, E_FAIL);
      auto device = Device(FlowOf(kind), -1);
      EndpointStream stream;
      EXPECT_FALSE(Open(kind, device.get(), stream));
      EXPECT_EQ(stream.client != nullptr, c.hasClient);
      EXPECT_EQ(stream.format != nullptr, c.hasFormat);
      // The keep-alive is set up after the loopback client itself is complete, so a failure in the
      // main client's steps leaves none, for loopback as for the other kinds.
      EXPECT_EQ(stream.keepAliveClient, nullptr);
      // The test's own device reference is dropped first; otherwise the live object count could
      // stay above zero for a reason that has nothing to do with Close.
      device.Reset();
      stream.Close();
      stream.Close();  // twice is harmless
      EXPECT_EQ(backend_->LiveObjects(), 0);
    }
  }
}

// A loopback client gets no packets while its endpoint plays nothing, so the open adds a second,
// render client on the same speakers that plays silence. This follows it from the open through
// Start and playback to the release of both clients.
TEST_F(EndpointStreamTest, LoopbackKeepAliveIsToppedUpToHalfAtStartAndPlaysSilence) {
  SimEndpoint speakers = backend_->AddRender(Config(L"Speakers", SampleType::kFloat32, 48000, 2));
  auto device = Device(eRender);
  EndpointStream stream;
  ASSERT_TRUE(audio::OpenLoopbackStream(device.get(), stream));
  ASSERT_NE(stream.keepAliveClient, nullptr);
  ASSERT_NE(stream.keepAliveRender, nullptr);
  ASSERT_NE(stream.keepAliveFormat, nullptr);
  EXPECT_EQ(BufferFrames(stream.keepAliveClient), 4800u);
  EXPECT_TRUE(stream.Start());
  // Start fills half of the keep-alive's 4800-frame buffer, 2400 frames or 50 ms, before anything
  // has played.
  EXPECT_EQ(Padding(stream.keepAliveClient), 2400u);
  const auto releases = speakers.GetRecording().releases;
  // One release of 2400 frames shows the top-up was made in a single write, not in pieces.
  ASSERT_EQ(releases.size(), 1u);
  EXPECT_EQ(releases[0].frames, 2400u);
  EXPECT_EQ(releases[0].flags, AUDCLNT_BUFFERFLAGS_SILENT);

  // The keep-alive plays, so the loopback delivers (silent) packets although
  // nothing else plays on the speakers.
  clock_.AdvanceBy(30ms);
  // In 30 ms at 48 kHz up to 1440 frames play, so a padding below 2400 proves the keep-alive
  // client was started and not just filled.
  EXPECT_LT(Padding(stream.keepAliveClient), 2400u);
  UINT32 next = 0;
  ASSERT_EQ(stream.captureClient->GetNextPacketSize(&next), S_OK);
  EXPECT_GT(next, 0u);

  stream.Close();
  device.Reset();
  EXPECT_EQ(backend_->LiveObjects(), 0);
  // Both clients belonged to the same endpoint, so zero covers the loopback client and the
  // keep-alive together.
  EXPECT_EQ(speakers.LiveClients(), 0);
}

// The keep-alive is optional: without it the stream opens and starts as usual, but packets arrive
// only while something else plays on the speakers.
TEST_F(EndpointStreamTest, SpeakerRefusingASecondClientGivesLoopbackWithoutKeepAlive) {
  SimEndpoint speakers = backend_->AddRender(Config(L"Speakers", SampleType::kFloat32, 48000, 2));
  speakers.RefuseSecondClient(true);
  auto device = Device(eRender);
  EndpointStream stream;
  ASSERT_TRUE(audio::OpenLoopbackStream(device.get(), stream));
  EXPECT_NE(stream.captureClient, nullptr);
  // All three keep-alive members are null together, so no half-built keep-alive is left for Start
  // or Close to handle.
  EXPECT_EQ(stream.keepAliveClient, nullptr);
  EXPECT_EQ(stream.keepAliveRender, nullptr);
  EXPECT_EQ(stream.keepAliveFormat, nullptr);
  EXPECT_EQ(speakers.LiveClients(), 1);  // the refused client was released
  EXPECT_TRUE(stream.Start());
  // Nothing plays on the speakers: nothing arrives.
  clock_.AdvanceBy(100ms);
  UINT32 next = 0;
  ASSERT_EQ(stream.captureClient->GetNextPacketSize(&next), S_OK);
  EXPECT_EQ(next, 0u);
}

TEST_F(EndpointStreamTest, KeepAliveFailureAtAnyStepNeverFailsTheOpen) {
  // The loopback client takes the first call of each step; the keep-alive
  // the second.
  for (SimCall call :
       {SimCall::kActivate, SimCall::kGetMixFormat, SimCall::kInitialize, SimCall::kGetService}) {
    SCOPED_TRACE(static_cast<int>(call));
    SimEndpoint speakers = backend_->AddRender(Config(L"S", SampleType::kFloat32, 48000, 2));
    // Skipping one call lets the loopback client pass the step, and the fault then meets the
    // keep-alive at the same step and stays in force.
    speakers.FailCall(call, E_FAIL, SimEndpoint::kForever, /*skip=*/1);
    auto device = Device(eRender, -1);
    EndpointStream stream;
    EXPECT_TRUE(audio::OpenLoopbackStream(device.get(), stream));
    EXPECT_EQ(stream.keepAliveClient, nullptr);
    EXPECT_EQ(stream.keepAliveFormat, nullptr);
    // The one client left is the loopback's. A keep-alive client activated before the failing step
    // has been released during the open, not left for Close.
    EXPECT_EQ(speakers.LiveClients(), 1);
    // Initialize is tried once only for the keep-alive.
    if (call == SimCall::kInitialize) {
      // One call is the loopback client's and one the keep-alive's; a fallback attempt for the
      // keep-alive would make it 3.
      EXPECT_EQ(speakers.CallCount(call), 2u);
    }
  }
}

TEST_F(EndpointStreamTest, StartReportsTheClientsStart) {
  EndpointStream empty;
  // A stream that was not opened has no client to start, and Start answers false instead of using
  // a null pointer.
  EXPECT_FALSE(empty.Start());
  SimEndpoint mic = backend_->AddCapture(Config(L"Mic", SampleType::kPcm16, 48000, 1));
  auto device = Device(eCapture);
  EndpointStream stream;
  ASSERT_TRUE(audio::OpenCaptureStream(device.get(), stream));
  // The fault lasts for one call. The failed Start leaves the client in place, so a second Start
  // on the same stream succeeds without opening it again.
  mic.FailCall(SimCall::kStart, E_FAIL, 1);
  EXPECT_FALSE(stream.Start());
  EXPECT_TRUE(stream.Start());
  stream.Close();
  // Close stops the client once, however many times Start was tried.
  EXPECT_EQ(mic.CallCount(SimCall::kStop), 1u);
}

// --- WriteOutputFrame ------------------------------------------------------

class OutputTest : public EndpointStreamTest {
 protected:
  // Opens a (not started, so nothing drains) 16-bit stereo output.
  void OpenOutput(std::uint32_t rate, double minBufferMs = 20.0, bool refuse = false) {
    EndpointConfig config = Config(L"Cable", SampleType::kPcm16, rate, 2);
    // The minimum decides the buffer size when `refuse` is set, since the stream then falls back
    // to it; otherwise the 100 ms request is granted.
    config.minBufferMs = minBufferMs;
    cable_ = backend_->AddRender(config);
    cable_.RefuseNonZeroBufferDuration(refuse);
    auto device = Device(eRender);
    ASSERT_TRUE(audio::OpenRenderStream(device.get(), stream_));
    // Samples are interleaved stereo, two per frame: at 48 kHz a block is 480 frames, so frame_
    // holds 960 samples.
    frame_.assign(dsp::FramesPerBlock(rate) * 2, 0.5f);
  }

  SimEndpoint cable_;
  EndpointStream stream_;
  std::vector<float> frame_;
};

// The limit is inclusive: a queue of exactly the limit still takes a block, one frame more does
// not. With 4320 frames queued a block would just fit the 4800-frame buffer, so that drop comes
// from the limit and not from lack of room.
TEST_F(OutputTest, FrameIsWrittenWhileAtMostTheLimitIsQueued) {
  constexpr UINT32 kLimit48kFrames = dsp::OutputQueueLimitFrames(48000);
  constexpr UINT32 kLimit44kFrames = dsp::OutputQueueLimitFrames(44100);
  struct Case {
    std::uint32_t rate;
    UINT32 queued;
    WriteOutcome outcome;
  } cases[] = {
      {48000, 0, WriteOutcome::kWritten},
      {48000, kLimit48kFrames, WriteOutcome::kWritten},
      {48000, kLimit48kFrames + 1, WriteOutcome::kDropped},
      {48000, 4320, WriteOutcome::kDropped},
      {44100, kLimit44kFrames, WriteOutcome::kWritten},
      {44100, kLimit44kFrames + 1, WriteOutcome::kDropped},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.queued);
    EndpointStream stream;
    EndpointConfig config = Config(L"Cable", SampleType::kPcm16, c.rate, 2);
    SimEndpoint cable = backend_->AddRender(config);
    auto device = Device(eRender, -1);
    ASSERT_TRUE(audio::OpenRenderStream(device.get(), stream));
    // The queue is built past WriteOutputFrame, which would refuse to take it over the limit.
    if (c.queued > 0) Queue(stream.renderClient, c.queued);
    const std::vector<float> frame(dsp::FramesPerBlock(c.rate) * 2, 0.5f);
    EXPECT_EQ(stream.WriteOutputFrame(frame), c.outcome);
    const auto block = static_cast<UINT32>(dsp::FramesPerBlock(c.rate));
    // The stream is not started, so the padding is exact: a written block adds all its frames, a
    // dropped one adds nothing.
    EXPECT_EQ(Padding(stream.client), c.queued + (c.outcome == WriteOutcome::kWritten ? block : 0));
  }
}

TEST_F(OutputTest, WrittenFramesArriveConvertedAndTheQueueStaysBounded) {
  OpenOutput(48000);
  ASSERT_TRUE(stream_.Start());
  // Frames come faster than the device plays: the queue never holds more
  // than the limit plus one block, and what is written arrives intact.
  int written = 0;
  int dropped = 0;
  // Two blocks are offered for every 10 ms, in which one plays: 200 offers against 100 blocks
  // played. The surplus beyond what the queue can hold has to be dropped, hence more than 90 drops
  // and at least 100 writes.
  for (int i = 0; i < 100; ++i) {
    for (int burst = 0; burst < 2; ++burst) {
      const WriteOutcome outcome = stream_.WriteOutputFrame(frame_);
      written += outcome == WriteOutcome::kWritten;
      dropped += outcome == WriteOutcome::kDropped;
      ASSERT_NE(outcome, WriteOutcome::kHardError);
      // A write is accepted at a queue of at most the limit and adds 480 frames, which gives this
      // upper bound right after it.
      ASSERT_LE(Padding(stream_.client), dsp::OutputQueueLimitFrames(48000) + 480u);
    }
    clock_.AdvanceBy(10ms);
  }
  EXPECT_GT(dropped, 90);
  EXPECT_GE(written, 100);
  const platform::sim::Recording rec = cable_.GetRecording();
  // Whole blocks are counted, so a write cut short or made twice would break the equality.
  EXPECT_EQ(rec.Frames(), static_cast<std::size_t>(written) * 480);
  // The value matches 0.5 * 32767 = 16383.5 cut to 16383, read back over 32768. Both are exact in
  // a float, so plain equality works.
  for (float v : rec.samples) ASSERT_EQ(v, 16383.0f / 32768.0f);
}

// 5 ms at 48 kHz is 240 frames, half a block, so even an empty queue has no room. The outcome is a
// drop each time, not a hard error, and no part of the block is written.
TEST_F(OutputTest, BufferSmallerThanOneBlockNeverReceivesAFrame) {
  OpenOutput(48000, /*minBufferMs=*/5.0, /*refuse=*/true);
  EXPECT_EQ(BufferFrames(stream_.client), 240u);
  ASSERT_TRUE(stream_.Start());
  for (int i = 0; i < 20; ++i) {
    EXPECT_EQ(stream_.WriteOutputFrame(frame_), WriteOutcome::kDropped);
    clock_.AdvanceBy(10ms);
  }
  EXPECT_EQ(cable_.GetRecording().Frames(), 0u);
}

TEST_F(OutputTest, FrameOfAnotherLengthIsRefusedBeforeAnythingIsAcquired) {
  OpenOutput(48000);
  ASSERT_TRUE(stream_.Start());
  // One sample short (a read past its end), one sample long, a mono-sized
  // frame for the stereo stream, and nothing at all.
  const std::size_t block = frame_.size();
  // For a 960-sample block the lengths tried are 959, 961, 480 and 0.
  for (std::size_t samples : {block - 1, block + 1, block / 2, std::size_t{0}}) {
    SCOPED_TRACE(samples);
    const std::vector<float> wrong(samples, 0.5f);
    EXPECT_EQ(stream_.WriteOutputFrame(wrong), WriteOutcome::kHardError);
  }
  // The length is checked before GetBuffer. A buffer acquired and then abandoned would make the
  // next GetBuffer fail as out of order.
  EXPECT_EQ(cable_.CallCount(SimCall::kRenderGetBuffer), 0u);
  EXPECT_EQ(Padding(stream_.client), 0u);
  // The stream itself is unharmed: a proper frame goes through.
  EXPECT_EQ(stream_.WriteOutputFrame(frame_), WriteOutcome::kWritten);
  EXPECT_EQ(Padding(stream_.client), 480u);
}

// A block shortened or lengthened by the queue trimmer: its first frames, or
// all of them, go out; a cut of the whole block, a cut of a lengthened one,
// and a block grown by a block or more are refused like a frame of another
// length.
TEST_F(OutputTest, ShortenedOrLengthenedBlockWritesItsFrames) {
  OpenOutput(48000);
  ASSERT_TRUE(stream_.Start());
  const std::size_t blockFrames = frame_.size() / 2;
  // The second argument is the number of frames cut from the block's end: 480 - 100 leaves 380
  // queued.
  EXPECT_EQ(stream_.WriteOutputFrame(frame_, 100), WriteOutcome::kWritten);
  EXPECT_EQ(Padding(stream_.client), blockFrames - 100);
  EXPECT_EQ(stream_.WriteOutputFrame(frame_, blockFrames), WriteOutcome::kHardError);
  EXPECT_EQ(stream_.WriteOutputFrame(frame_), WriteOutcome::kWritten);
  // The clock has not moved, so the 380 frames of the first write are still there; the refused
  // write in between added nothing.
  EXPECT_EQ(stream_.lastQueuedFrames, blockFrames - 100) << "the queue found before the write";

  const std::vector<float> longer(frame_.size() + 2 * 96, 0.25f);
  EXPECT_EQ(stream_.WriteOutputFrame(longer), WriteOutcome::kWritten);
  // The queue adds up as 380 + 480 + 576 = 1436 frames, the last being a block grown by 96.
  EXPECT_EQ(Padding(stream_.client), 3 * blockFrames - 100 + 96);
  EXPECT_EQ(stream_.WriteOutputFrame(longer, 10), WriteOutcome::kHardError);
  const std::vector<float> twoBlocks(2 * frame_.size(), 0.25f);
  EXPECT_EQ(stream_.WriteOutputFrame(twoBlocks), WriteOutcome::kHardError);
  // Neither refused call changed the queue.
  EXPECT_EQ(Padding(stream_.client), 3 * blockFrames - 100 + 96);
}

// A lengthened block goes out only while the queue stays within the limit plus
// one block after it; the room a block may grow by says as much beforehand.
TEST_F(OutputTest, LengthenedBlockKeepsTheQueueWithinItsBound) {
  constexpr UINT32 kLimitFrames = dsp::OutputQueueLimitFrames(48000);
  constexpr UINT32 kBlockFrames = 480;
  const struct {
    UINT32 queued;
    UINT32 grownBy;
    UINT32 room;
    WriteOutcome outcome;
  } cases[] = {
      {kLimitFrames - 96, 96, 96, WriteOutcome::kWritten},
      {kLimitFrames - 48, 48, 48, WriteOutcome::kWritten},
      {kLimitFrames - 48, 96, 48, WriteOutcome::kDropped},
      {kLimitFrames, 1, 0, WriteOutcome::kDropped},
      {kLimitFrames, 0, 0, WriteOutcome::kWritten},
  };
  // The room is the limit less what is queued. Growing by 96 at limit - 96 ends exactly at limit +
  // 480 and is written; at limit - 48 it would end 48 frames above that and the whole block is
  // dropped, not trimmed to fit.
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.queued << " queued, grown by " << c.grownBy);
    EndpointStream stream;
    backend_->AddRender(Config(L"Cable", SampleType::kPcm16, 48000, 2));
    auto device = Device(eRender, -1);
    ASSERT_TRUE(audio::OpenRenderStream(device.get(), stream));
    Queue(stream.renderClient, c.queued);
    audio::OutputQueue queue;
    // The queue is read once and passed to the write, so the room and the write's decision rest on
    // the same reading.
    ASSERT_TRUE(stream.ReadOutputQueue(queue));
    EXPECT_EQ(queue.GrowRoomFrames(), c.room);
    const std::vector<float> frame(std::size_t{kBlockFrames + c.grownBy} * 2, 0.5f);
    EXPECT_EQ(stream.WriteOutputFrame(queue, frame), c.outcome);
    const UINT32 after = Padding(stream.client);
    EXPECT_LE(after, kLimitFrames + kBlockFrames);
    EXPECT_EQ(after,
              c.queued + (c.outcome == WriteOutcome::kWritten ? kBlockFrames + c.grownBy : 0));
  }
}

TEST_F(OutputTest, HardErrorsAndDrops) {
  OpenOutput(48000);
  struct Case {
    SimCall call;
    HRESULT hr;
    WriteOutcome outcome;
  } cases[] = {
      {SimCall::kRenderGetBuffer, AUDCLNT_E_BUFFER_TOO_LARGE, WriteOutcome::kDropped},
      {SimCall::kRenderGetBuffer, AUDCLNT_E_DEVICE_INVALIDATED, WriteOutcome::kHardError},
      {SimCall::kRenderGetBuffer, E_FAIL, WriteOutcome::kHardError},
      {SimCall::kGetBufferSize, E_FAIL, WriteOutcome::kHardError},
      {SimCall::kGetCurrentPadding, AUDCLNT_E_DEVICE_INVALIDATED, WriteOutcome::kHardError},
      // ReleaseBuffer's result is not examined.
      {SimCall::kRenderReleaseBuffer, E_FAIL, WriteOutcome::kWritten},
  };
  // The cases share one stream, so each also shows that the error before it left the stream
  // usable. A buffer reported as too large counts as a momentary lack of room and drops the frame;
  // the other acquire and query errors are hard.
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.call));
    // One failing call is enough for one write; clearing the faults afterwards keeps an unused one
    // from reaching the next case.
    cable_.FailCall(c.call, c.hr, 1);
    EXPECT_EQ(stream_.WriteOutputFrame(frame_), c.outcome);
    cable_.ClearFaults();
  }
  // The endpoint disappears: the next write ends the cycle.
  cable_.SetPresent(false);
  EXPECT_EQ(stream_.WriteOutputFrame(frame_), WriteOutcome::kHardError);

  // A stream without a render client (a capture stream) cannot be written.
  EndpointStream none;
  // The length of frame_ is valid elsewhere, but without a render client there is nowhere to write
  // it, so the result is a hard error and not a drop.
  EXPECT_EQ(none.WriteOutputFrame(frame_), WriteOutcome::kHardError);
}

}  // namespace
