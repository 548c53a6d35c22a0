// The per-frame work of the audio thread must not allocate.
#include <gtest/gtest.h>

#include <vector>

#include "allocation_counter.h"
#include "dsp/echo_canceller.h"
#include "dsp/sample_fifo.h"
#include "eval/synthetic_signals.h"

namespace {

TEST(NoAllocation, PopFrames) {
  dsp::SampleFifo fifo;
  // Room is set aside before counting starts. Packets of 964 samples, 482 stereo frames, then have
  // to fit without growth.
  fifo.Reserve(8192);
  const std::vector<float> packet(964, 0.25f);
  std::vector<float> frame(960);
  testing_support::AllocationCounter count;
  for (int k = 0; k < 50; ++k) {
    fifo.Append(packet.data(), packet.size());
    // Alternates between 482 and 480 frames for an output of 480, so both cases run under the
    // counter.
    ASSERT_TRUE(dsp::PopFrames(fifo, frame, 480, k % 2 == 0 ? 482 : 480, 2));
  }
  EXPECT_EQ(count.count(), 0u);
}

TEST(NoAllocation, ProcessFrame) {
  dsp::EchoCanceller canceller;
  ASSERT_TRUE(canceller.Configure(48000, 2, 44100, 2, 48000, 2));
  const auto voice = eval::SpeechLikeNoise(48000, 480 * 2, 3);
  std::vector<float> loop(441 * 2, 0.1f);
  std::vector<float> out(960);
  // One frame runs before the counter exists, so allocations made on first use are not counted,
  // only those of the repeated work.
  ASSERT_TRUE(canceller.ProcessFrame(voice, loop, out, 0));
  testing_support::AllocationCounter count;
  for (int k = 0; k < 200; ++k)
    ASSERT_TRUE(canceller.ProcessFrame(voice, loop, out, canceller.currentDelayMs));
  EXPECT_EQ(count.count(), 0u);
}

}  // namespace
