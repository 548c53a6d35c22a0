/*
 * Checks a first-in, first-out ring of float samples and PopFrames, which takes frames from its
 * front and stretches or squeezes them to another frame count. Samples enter through Append or
 * AppendSilence, are read by position with At, and leave through RemoveFront or PopFrames. Samples
 * in the ring are interleaved, so the frame tests convert between frames and samples by
 * multiplying with the channel count. Inputs come from formulas, which lets each test work out the
 * expected value at any position without keeping a second copy of the queue. A refused PopFrames
 * must leave both the ring and the destination as they were.
 */
#include "dsp/sample_fifo.h"

#include <gtest/gtest.h>

#include <numeric>
#include <span>
#include <vector>

namespace {

using dsp::SampleFifo;

// Consecutive whole numbers, which floats hold exactly up to 2^24. The longest run here stays
// below 70000, so the tests can compare with equality.
std::vector<float> Ramp(std::size_t n, float start = 0.0f) {
  std::vector<float> v(n);
  std::iota(v.begin(), v.end(), start);
  return v;
}

TEST(SampleFifo, KeepsOrderAcrossWrapAndGrowth) {
  SampleFifo fifo;
  float next_in = 0.0f;
  float next_out = 0.0f;
  // Uneven appends and removals walk the head around the ring several times
  // and force growth while wrapped.
  for (int round = 0; round < 200; ++round) {
    // Sizes run from 37 to 643 in steps of 101, repeating every seven rounds.
    const std::size_t add = 37 + static_cast<std::size_t>(round % 7) * 101;
    const auto chunk = Ramp(add, next_in);
    fifo.Append(chunk.data(), chunk.size());
    next_in += static_cast<float>(add);
    // Removes a little over half, so a remainder is carried into the next append: round 0 adds 37,
    // removes 19 and leaves 18. The count never exceeds what is held, because at least 37 samples
    // were just added.
    const std::size_t remove = fifo.Size() / 2 + 1;
    // The samples must be checked before they are removed. The assertion ends the test at the
    // first mismatch, since all later positions would be off as well.
    for (std::size_t k = 0; k < remove; ++k)
      ASSERT_EQ(fifo.At(k), next_out + static_cast<float>(k));
    fifo.RemoveFront(remove);
    next_out += static_cast<float>(remove);
  }
  for (std::size_t k = 0; k < fifo.Size(); ++k)
    EXPECT_EQ(fifo.At(k), next_out + static_cast<float>(k));
}

TEST(SampleFifo, RemoveFrontNeverTakesMoreThanHeld) {
  SampleFifo fifo;
  fifo.AppendSilence(10);
  fifo.RemoveFront(25);
  EXPECT_EQ(fifo.Size(), 0u);
  // Appending after the oversized removal shows that the ring is still usable: had its position or
  // size run past the end, At(0) would not be the first new sample.
  const auto v = Ramp(3, 1.0f);
  fifo.Append(v.data(), v.size());
  EXPECT_EQ(fifo.At(0), 1.0f);
}

}  // namespace

namespace {

using dsp::PopFrames;

// Sample values that differ irregularly from frame to frame, so that an
// interpolation between the wrong neighbours cannot pass by accident.
float TestSample(std::size_t frame, std::size_t ch) {
  // The first term is a whole number from -48 to 48, and each channel adds a quarter, so mixed-up
  // channels show too. Frames 0, 1 and 2 of channel 0 give -48, -40 and -30. All these values are
  // exact in a float.
  return static_cast<float>((frame * frame + 7 * frame) % 97) - 48.0f +
         0.25f * static_cast<float>(ch);
}

SampleFifo FilledFifo(std::size_t frames, std::size_t channels) {
  SampleFifo fifo;
  std::vector<float> samples(frames * channels);
  for (std::size_t j = 0; j < frames; ++j)
    for (std::size_t ch = 0; ch < channels; ++ch) samples[j * channels + ch] = TestSample(j, ch);
  fifo.Append(samples.data(), samples.size());
  return fifo;
}

// Output frame i reads at input position i * (srcFrames - 1) / (dstFrames - 1), so first meets
// first and last meets last. inFrame and frac are the whole and fractional parts of that position.
// The formula has no value for a single output frame, which takes input frame 0.
struct StretchCase {
  std::size_t srcFrames;
  std::size_t dstFrames;
  int channels;
  std::size_t outFrame;
  std::size_t inFrame;  // the interpolation starts here...
  double frac;          // ...and moves this far towards the next input frame
};

TEST(PopFrames, WritesEachOutputFrameBetweenTheRightInputFrames) {
  const StretchCase cases[] = {
      {480, 480, 2, 0, 0, 0.0},
      {480, 480, 2, 479, 479, 0.0},
      {482, 480, 2, 0, 0, 0.0},
      {482, 480, 2, 479, 481, 0.0},
      {482, 480, 2, 240, 241, 0.0020877},  // 481 * 240 / 479 = 241.0020877
      {481, 480, 1, 240, 240, 0.5010438},  // 480 * 240 / 479 = 240.5010438
      {478, 480, 2, 240, 238, 0.9979123},  // stretching: 477 * 240 / 479
      {5, 1, 2, 0, 0, 0.0},
      {1, 4, 2, 0, 0, 0.0},
      {1, 4, 2, 3, 0, 0.0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.srcFrames << " -> " << c.dstFrames << " frames, "
                                    << c.channels << " channels, output frame " << c.outFrame);
    const auto channels = static_cast<std::size_t>(c.channels);
    // One frame more than needed stays behind and must become the new front.
    SampleFifo fifo = FilledFifo(c.srcFrames + 1, channels);
    // The filler is far outside the range of TestSample, so an output sample left unwritten fails
    // the comparison.
    std::vector<float> dst(c.dstFrames * channels, -1000.0f);
    ASSERT_TRUE(PopFrames(fifo, dst, c.dstFrames, c.srcFrames, c.channels));
    for (std::size_t ch = 0; ch < channels; ++ch) {
      // The last consumed frame has no right neighbour, so it stands in for itself. The extra
      // frame left in the queue must not be blended in.
      const std::size_t next = c.inFrame + 1 < c.srcFrames ? c.inFrame + 1 : c.inFrame;
      const auto a = static_cast<double>(TestSample(c.inFrame, ch));
      const auto b = static_cast<double>(TestSample(next, ch));
      const double expected = a + (b - a) * c.frac;
      EXPECT_NEAR(static_cast<double>(dst[c.outFrame * channels + ch]), expected, 1e-4)
          << "channel " << ch;
    }
    // One frame remaining means exactly srcFrames were consumed, not dstFrames. The front value
    // then shows that they were the oldest ones.
    EXPECT_EQ(fifo.Size(), channels);
    EXPECT_EQ(fifo.At(0), TestSample(c.srcFrames, 0));
  }
}

TEST(PopFrames, EqualFrameCountsCopyTheOldestSamplesUnchanged) {
  SampleFifo fifo = FilledFifo(500, 2);
  std::vector<float> dst(960);
  ASSERT_TRUE(PopFrames(fifo, dst, 480, 480, 2));
  // Index k splits into frame k / 2 and channel k % 2. Equality is exact because equal counts need
  // no interpolation; 1000 - 960 leaves 40 samples.
  for (std::size_t k = 0; k < dst.size(); ++k) ASSERT_EQ(dst[k], TestSample(k / 2, k % 2));
  EXPECT_EQ(fifo.Size(), 40u);
}

TEST(PopFrames, EndFramesAreExactWhenSqueezing) {
  SampleFifo fifo = FilledFifo(482, 2);
  std::vector<float> dst(960);
  ASSERT_TRUE(PopFrames(fifo, dst, 480, 482, 2));
  for (std::size_t ch = 0; ch < 2; ++ch) {
    EXPECT_EQ(dst[ch], TestSample(0, ch));
    // Compared without tolerance: the last output frame must land on input frame 481 itself, with
    // no rounding residue from the position.
    EXPECT_EQ(dst[479 * 2 + ch], TestSample(481, ch));
  }
}

struct RefusalCase {
  const char* what;
  std::size_t heldSamples;
  std::size_t dstSamples;  // the length of the destination handed over
  std::size_t dstFrames;
  std::size_t srcFrames;
  int channels;
};

// A call needs at least srcFrames * channels samples held, a destination of exactly dstFrames *
// channels, and positive counts. The squeezing case holds 961 samples, enough for the 960 written
// but one less than the 962 read, so the check has to be made against the source count.
TEST(PopFrames, RefusesWithoutTouchingFifoOrDestination) {
  const RefusalCase cases[] = {
      {"one sample short", 959, 960, 480, 480, 2},
      {"one sample short, squeezing", 481 * 2 - 1, 960, 480, 481, 2},
      {"no channels", 960, 960, 480, 480, 0},
      {"negative channels", 960, 960, 480, 480, -2},
      {"no output frames", 960, 0, 0, 480, 2},
      {"no input frames", 960, 960, 480, 0, 2},
      {"destination one sample short", 960, 959, 480, 480, 2},
      {"destination one sample short, squeezing", 964, 959, 480, 482, 2},
      {"destination one sample long", 960, 961, 480, 480, 2},
      {"destination of a mono frame", 960, 480, 480, 480, 2},
      {"no destination", 960, 0, 480, 480, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    SampleFifo fifo;
    const auto held = Ramp(c.heldSamples, 1.0f);
    fifo.Append(held.data(), held.size());
    // The destination handed over is the front of a larger buffer, so that a
    // write past its end shows.
    std::vector<float> dst(2000, -7.0f);
    EXPECT_FALSE(
        PopFrames(fifo, std::span(dst).first(c.dstSamples), c.dstFrames, c.srcFrames, c.channels));
    EXPECT_EQ(fifo.Size(), c.heldSamples);
    EXPECT_EQ(fifo.At(0), 1.0f);
    // Covers the whole buffer, both the part handed over and the part behind it, so even a partial
    // write before the refusal is caught.
    for (float v : dst) ASSERT_EQ(v, -7.0f);
  }
}

}  // namespace
