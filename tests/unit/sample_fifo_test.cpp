#include "dsp/sample_fifo.h"

#include <gtest/gtest.h>

#include <numeric>
#include <vector>

namespace {

using dsp::SampleFifo;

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
    const std::size_t add = 37 + static_cast<std::size_t>(round % 7) * 101;
    const auto chunk = Ramp(add, next_in);
    fifo.Append(chunk.data(), chunk.size());
    next_in += static_cast<float>(add);
    const std::size_t remove = fifo.Size() / 2 + 1;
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
  const auto v = Ramp(3, 1.0f);
  fifo.Append(v.data(), v.size());
  EXPECT_EQ(fifo.At(0), 1.0f);
}

}  // namespace
