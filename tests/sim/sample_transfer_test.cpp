// Draining captured packets into a FIFO, on simulated endpoints.
#include <gtest/gtest.h>

#include <vector>

#include "audio/endpoint_stream.h"
#include "dsp/sample_fifo.h"
#include "platform/sim/sample_source.h"
#include "sim/sim_test_util.h"

namespace {

using audio::EndpointStream;
using platform::sim::FunctionSource;
using platform::sim::SampleType;
using platform::sim::SimCall;
using platform::sim::SimEndpoint;
using simtest::Config;
using namespace std::chrono_literals;

// Copies without consuming, oldest sample first, so a test can check the contents and then go on
// using the FIFO.
std::vector<float> Contents(const dsp::SampleFifo& fifo) {
  std::vector<float> v(fifo.Size());
  for (std::size_t k = 0; k < v.size(); ++k) v[k] = fifo.At(k);
  return v;
}

// A constant tone every format carries exactly.
std::unique_ptr<FunctionSource> Constant(std::uint16_t channels, float value) {
  // The value ignores time and channel, so the expected sample is the same wherever a packet
  // begins or ends.
  return std::make_unique<FunctionSource>(48000, channels,
                                          [value](std::uint64_t, std::uint16_t) { return value; });
}

class ReadAvailableTest : public simtest::SimFixture {
 protected:
  void OpenMic(SampleType type, std::uint16_t channels = 2, bool extensible = true) {
    mic_ = backend_->AddCapture(Config(L"Mic", type, 48000, channels, extensible));
    mic_.SetSource(Constant(channels, 0.25f));
    // The format test opens one microphone per row and the earlier ones stay in the backend, so
    // the last one is taken.
    auto device = Device(eCapture, -1);
    ASSERT_TRUE(audio::OpenCaptureStream(device.get(), stream_));
    ASSERT_TRUE(stream_.Start());
  }
  void OpenLoopback() {
    speakers_ = backend_->AddRender(Config(L"Speakers", SampleType::kFloat32, 48000, 2));
    // Plays the part of the program sound that the loopback is to pick up, apart from the
    // keep-alive's silence.
    speakers_.SetSource(Constant(2, 0.25f));
    auto device = Device(eRender, -1);
    ASSERT_TRUE(audio::OpenLoopbackStream(device.get(), stream_));
    // KeepAlivePadding uses the keep-alive client without a check, so a loopback opened without
    // one must stop here.
    ASSERT_NE(stream_.keepAliveRender, nullptr);
    ASSERT_TRUE(stream_.Start());
  }
  UINT32 KeepAlivePadding() {
    UINT32 frames = 0;
    EXPECT_EQ(stream_.keepAliveClient->GetCurrentPadding(&frames), S_OK);
    return frames;
  }

  SimEndpoint mic_;
  SimEndpoint speakers_;
  // One stream and one FIFO for the whole test: a test that opens again must close the stream and
  // clear the FIFO first.
  EndpointStream stream_;
  dsp::SampleFifo fifo_;
};

TEST_F(ReadAvailableTest, EveryCapturedFormatClassArrivesAsFloats) {
  // 24-bit samples are not converted: the stream opens and reads succeed, but the frames arrive as
  // zeros. Their number is kept, so the timing of the stream still holds.
  struct Case {
    SampleType type;
    bool extensible;
    float expected;  // 0.25 as the format carries it, or silence
  } cases[] = {
      {SampleType::kPcm16, false, 0.25f},  {SampleType::kPcm16, true, 0.25f},
      {SampleType::kPcm32, true, 0.25f},   {SampleType::kFloat32, false, 0.25f},
      {SampleType::kFloat32, true, 0.25f}, {SampleType::kPcm24, true, 0.0f},
      {SampleType::kPcm24, false, 0.0f},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.type) * 10 + c.extensible);
    stream_.Close();
    fifo_.Clear();
    OpenMic(c.type, 2, c.extensible);
    clock_.AdvanceBy(100ms);
    ASSERT_TRUE(stream_.ReadAvailable(fifo_));
    // Whole frames, about 100 ms of them, all converted.
    EXPECT_EQ(fifo_.Size() % 2, 0u);
    // Up to one packet may still be filling. The largest is 12 ms, 576 frames, so more than 2 *
    // (4800 - 576) = 8448 samples must have arrived.
    EXPECT_GT(fifo_.Size(), 2u * (4800 - 12 * 48));
    for (float v : Contents(fifo_)) ASSERT_EQ(v, c.expected);
    // Nothing more is ready: true, FIFO unchanged.
    const std::size_t before = fifo_.Size();
    EXPECT_TRUE(stream_.ReadAvailable(fifo_));
    EXPECT_EQ(fifo_.Size(), before);
  }
}

TEST_F(ReadAvailableTest, FlagsSilenceAndDiscontinuity) {
  OpenMic(SampleType::kPcm16);
  struct Case {
    DWORD flags;
    float expected;
    bool discontinuity;
  } cases[] = {
      {AUDCLNT_BUFFERFLAGS_SILENT, 0.0f, false},
      {AUDCLNT_BUFFERFLAGS_DATA_DISCONTINUITY, 0.25f, true},
      {AUDCLNT_BUFFERFLAGS_SILENT | AUDCLNT_BUFFERFLAGS_DATA_DISCONTINUITY, 0.0f, true},
      {0, 0.25f, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.flags);
    // Empty what is there, then exactly one packet carries the flags (its
    // data is still the tone).
    clock_.AdvanceBy(20ms);
    ASSERT_TRUE(stream_.ReadAvailable(fifo_));
    fifo_.Clear();
    // ReadAvailable only ever sets this, so each row has to clear it or it would see the row
    // before.
    stream_.discontinuity = false;
    mic_.FlagPackets(c.flags, 1);
    // Long enough for at least two packets.
    clock_.AdvanceBy(30ms);
    ASSERT_TRUE(stream_.ReadAvailable(fifo_));
    ASSERT_GT(fifo_.Size(), 0u);
    // The FIFO was emptied, so its first sample comes from the flagged packet. The silent flag
    // wins over the data, which still holds 0.25.
    EXPECT_EQ(fifo_.At(0), c.expected);
    EXPECT_EQ(fifo_.At(fifo_.Size() - 1), 0.25f);  // later packets are unflagged
    EXPECT_EQ(stream_.discontinuity, c.discontinuity);
  }
  // Set here, never cleared here.
  mic_.FlagPackets(AUDCLNT_BUFFERFLAGS_DATA_DISCONTINUITY, 1);
  clock_.AdvanceBy(20ms);
  ASSERT_TRUE(stream_.ReadAvailable(fifo_));
  clock_.AdvanceBy(20ms);
  // This second read meets only unflagged packets, and the mark from the first must survive it.
  ASSERT_TRUE(stream_.ReadAvailable(fifo_));
  EXPECT_TRUE(stream_.discontinuity);
}

TEST_F(ReadAvailableTest, FailuresReturnFalseAndKeepWhatWasAppended) {
  OpenMic(SampleType::kFloat32);
  clock_.AdvanceBy(100ms);
  // Two packets go through, then GetBuffer fails.
  mic_.FailCall(SimCall::kCaptureGetBuffer, E_FAIL, SimEndpoint::kForever, /*skip=*/2);
  EXPECT_FALSE(stream_.ReadAvailable(fifo_));
  const std::size_t kept = fifo_.Size();
  // Two stereo packets of 48 to 576 frames each: between 192 and 2304 samples.
  EXPECT_GE(kept, 2u * 2 * 48);
  EXPECT_LE(kept, 2u * 2 * 576);
  mic_.ClearFaults();

  // The very first size query fails, so nothing is appended.
  mic_.FailCall(SimCall::kGetNextPacketSize, E_FAIL, 1);
  EXPECT_FALSE(stream_.ReadAvailable(fifo_));
  EXPECT_EQ(fifo_.Size(), kept);
  // A packet size failure after a packet: that packet stays appended.
  mic_.FailCall(SimCall::kGetNextPacketSize, AUDCLNT_E_DEVICE_INVALIDATED, 1, /*skip=*/1);
  // The first query passes and its packet is read; the query for the next packet fails. The result
  // is false although samples were added, so a caller cannot take false to mean an unchanged FIFO.
  EXPECT_FALSE(stream_.ReadAvailable(fifo_));
  EXPECT_GT(fifo_.Size(), kept);

  mic_.SetPresent(false);
  EXPECT_FALSE(stream_.ReadAvailable(fifo_));
  EndpointStream none;
  EXPECT_FALSE(none.ReadAvailable(fifo_));
}

TEST_F(ReadAvailableTest, KeepAliveIsToppedUpToHalfOnlyWhenBelowHalf) {
  OpenLoopback();
  EXPECT_EQ(KeepAlivePadding(), 2400u);
  // Play until exactly 1000 frames are queued: 1400 frames at 48 kHz.
  clock_.AdvanceBy(std::chrono::nanoseconds(29'166'667));
  EXPECT_EQ(KeepAlivePadding(), 1000u);
  // Drops the release made by Start, so that only the top-up is counted below.
  speakers_.ClearRecording();
  ASSERT_TRUE(stream_.ReadAvailable(fifo_));
  EXPECT_EQ(KeepAlivePadding(), 2400u);
  auto releases = speakers_.GetRecording().releases;
  ASSERT_EQ(releases.size(), 1u);
  // Only the missing part is queued, 2400 - 1000, and in one release.
  EXPECT_EQ(releases[0].frames, 1400u);
  EXPECT_EQ(releases[0].flags, AUDCLNT_BUFFERFLAGS_SILENT);

  // Already half full: nothing is queued.
  ASSERT_TRUE(stream_.ReadAvailable(fifo_));
  EXPECT_EQ(speakers_.GetRecording().releases.size(), 1u);

  // What the loopback hears is the program; the keep-alive adds silence.
  for (float v : Contents(fifo_)) ASSERT_EQ(v, 0.25f);
  EXPECT_GT(fifo_.Size(), 0u);

  // Keep-alive failures do not touch the result.
  clock_.AdvanceBy(30ms);
  // After 30 ms the queue is below half, so a top-up is due and does run into the fault.
  speakers_.FailCall(SimCall::kRenderGetBuffer, E_FAIL, 1);
  EXPECT_TRUE(stream_.ReadAvailable(fifo_));
  speakers_.FailCall(SimCall::kGetCurrentPadding, E_FAIL, 1);
  EXPECT_TRUE(stream_.ReadAvailable(fifo_));
}

TEST_F(ReadAvailableTest, StreamsWithoutKeepAliveSkipTheTopUp) {
  OpenMic(SampleType::kPcm16);
  clock_.AdvanceBy(50ms);
  ASSERT_TRUE(stream_.ReadAvailable(fifo_));
  // Both calls serve the top-up alone. Zero calls show that neither opening nor reading a capture
  // stream makes them.
  EXPECT_EQ(mic_.CallCount(SimCall::kGetBufferSize), 0u);
  EXPECT_EQ(mic_.CallCount(SimCall::kGetCurrentPadding), 0u);
}

TEST_F(ReadAvailableTest, ConvertBufferGrowsToTheLargestPacketOnly) {
  // Mono, so the size of the buffer in samples is also the packet size in frames.
  OpenMic(SampleType::kPcm16, 1);
  std::size_t largest = 0;
  for (int i = 0; i < 200; ++i) {
    clock_.AdvanceBy(1ms);
    ASSERT_TRUE(stream_.ReadAvailable(fifo_));
    largest = std::max(largest, stream_.convertBuffer.size());
  }
  // The buffer keeps its greatest size: smaller packets later on do not shrink it.
  EXPECT_EQ(stream_.convertBuffer.size(), largest);
  EXPECT_LE(largest, 576u);  // the largest packet: 12 ms
  // Guards against a run with tiny packets only, in which the upper bound would prove nothing.
  EXPECT_GE(largest, 400u);
}

}  // namespace
