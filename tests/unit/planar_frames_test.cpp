// Interleaved frames to planar and back, and the refusal of buffers that do
// not fit the frame.
#include "dsp/planar_frames.h"

#include <gtest/gtest.h>

#include <span>
#include <vector>

namespace {

// Negative, so it can be neither a value from Sample nor the 1.0 used as input in the refusal
// tests.
constexpr float kUntouched = -7.0f;
// Elements kept behind the span that is passed on, so a write past its end lands in memory the
// test can inspect.
constexpr std::size_t kGuard = 4;

// Sample j of channel ch, distinct for every pair.
float Sample(std::size_t j, std::size_t ch) {
  // Stays distinct only below ten channels: frame 1 of channel 0 is 10, which channel 10 of frame
  // 0 would repeat.
  return static_cast<float>(j * 10 + ch);
}

std::vector<float> Interleaved(std::size_t frames, std::size_t channels) {
  std::vector<float> v(frames * channels);
  for (std::size_t j = 0; j < frames; ++j)
    for (std::size_t ch = 0; ch < channels; ++ch) v[j * channels + ch] = Sample(j, ch);
  return v;
}

// Exact comparison is right here, because the marker is stored and read back without arithmetic.
bool AllUntouched(const std::vector<float>& v) {
  for (float s : v)
    if (s != kUntouched) return false;
  return true;
}

TEST(Deinterleave, PutsEachChannelInItsOwnPlane) {
  const std::vector<float> src = Interleaved(5, 3);
  std::vector<float> planar(15 + kGuard, kUntouched);
  std::vector<float*> ptrs(3, nullptr);
  ASSERT_TRUE(dsp::Deinterleave(src, 5, 3, ptrs, std::span(planar).first(15)));
  for (std::size_t ch = 0; ch < 3; ++ch) {
    // The pointers lead into the caller's planar buffer, at offsets 0, 5 and 10, so they are
    // usable only as long as that buffer lives.
    EXPECT_EQ(ptrs[ch], planar.data() + ch * 5);
    for (std::size_t j = 0; j < 5; ++j) EXPECT_EQ(ptrs[ch][j], Sample(j, ch));
  }
  for (std::size_t k = 15; k < planar.size(); ++k) EXPECT_EQ(planar[k], kUntouched);
}

// In "no channels" all sizes agree, as 2 * 0 = 0, so the channel count itself has to be refused.
// The count is signed, and -2 must be caught too.
TEST(Deinterleave, RefusesBuffersThatDoNotFitWithoutWriting) {
  // Two frames of two channels unless a case says otherwise.
  const struct {
    const char* what;
    std::size_t srcSamples, ptrCount, planarSamples;
    int channels;
  } cases[] = {
      {"source one sample short", 3, 2, 4, 2},
      {"source one sample long", 5, 2, 4, 2},
      {"planar one sample short", 4, 2, 3, 2},
      {"planar one sample long", 4, 2, 5, 2},
      {"one pointer short", 4, 1, 4, 2},
      {"one pointer too many", 4, 3, 4, 2},
      {"no channels", 0, 0, 0, 0},
      {"negative channels", 4, 2, 4, -2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::vector<float> src(c.srcSamples, 1.0f);
    std::vector<float> planar(c.planarSamples + kGuard, kUntouched);
    float sentinel = 0.0f;
    // Every pointer starts at a known address, including the spare ones, so a refusal that had
    // already set some of them would show.
    std::vector<float*> ptrs(c.ptrCount + kGuard, &sentinel);
    EXPECT_FALSE(dsp::Deinterleave(src, 2, c.channels, std::span(ptrs).first(c.ptrCount),
                                   std::span(planar).first(c.planarSamples)));
    EXPECT_TRUE(AllUntouched(planar));
    for (float* p : ptrs) EXPECT_EQ(p, &sentinel);
  }
}

TEST(InterleavePlanes, FillsEveryChannelFromItsPlaneOrTheFirst) {
  // Two planes of four frames into three channels: the third repeats plane 0.
  std::vector<float> planar(8);
  // k % 4 is the frame and k / 4 the plane: element 5 is frame 1 of plane 1, which is 11.
  for (std::size_t k = 0; k < 8; ++k) planar[k] = Sample(k % 4, k / 4);
  std::vector<float> out(12 + kGuard, kUntouched);
  ASSERT_TRUE(dsp::InterleavePlanes(planar, 2, 4, std::span(out).first(12), 3));
  for (std::size_t j = 0; j < 4; ++j) {
    EXPECT_EQ(out[j * 3 + 0], Sample(j, 0));
    EXPECT_EQ(out[j * 3 + 1], Sample(j, 1));
    EXPECT_EQ(out[j * 3 + 2], Sample(j, 0));
  }
  for (std::size_t k = 12; k < out.size(); ++k) EXPECT_EQ(out[k], kUntouched);
}

// Two cases have sizes that agree and fail on a count alone: with no planes there is no first
// plane to repeat, and with no output channels 3 * 0 matches the empty output. Two planes of three
// frames need 6 samples, so 3 are too few.
TEST(InterleavePlanes, RefusesBuffersThatDoNotFitWithoutWriting) {
  // One plane of three frames into two channels unless a case says otherwise.
  const struct {
    const char* what;
    std::size_t planarSamples, outSamples;
    int planeCount, outChannels;
  } cases[] = {
      {"output one sample short", 3, 5, 1, 2},
      {"output one sample long", 3, 7, 1, 2},
      {"planar one sample short", 2, 6, 1, 2},
      {"fewer planar samples than planes", 3, 6, 2, 2},
      {"no planes", 0, 6, 0, 2},
      {"no output channels", 3, 0, 1, 0},
      {"negative output channels", 3, 6, 1, -2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::vector<float> planar(c.planarSamples, 1.0f);
    // The buffer is longer than the span handed over, so a write is noticed both inside the output
    // and just behind it.
    std::vector<float> out(c.outSamples + kGuard, kUntouched);
    EXPECT_FALSE(dsp::InterleavePlanes(planar, c.planeCount, 3, std::span(out).first(c.outSamples),
                                       c.outChannels));
    EXPECT_TRUE(AllUntouched(out));
  }
}

}  // namespace
