/*
 * Stores samples in a ring whose start and length are head_ and size_, and cuts blocks off its
 * front. Appends make room first, then write at the tail in up to two pieces, so the rest of a
 * block that passes the end of the buffer lands at its beginning. PopFrames checks its arguments
 * and the fill level, reads by position from the front, and removes the block last.
 */
#include "dsp/sample_fifo.h"

#include <algorithm>

namespace dsp {

namespace {
// A power of two, so doubling from it keeps mask_ = capacity - 1 valid as a wrap mask.
constexpr std::size_t kMinCapacitySamples = 1024;
}

// Needing 1500 samples on an empty queue gives 1024, then 2048.
void SampleFifo::Grow(std::size_t needed) {
  std::size_t capacity = std::max(buffer_.size(), kMinCapacitySamples);
  while (capacity < needed) capacity *= 2;
  if (capacity == buffer_.size()) return;
  std::vector<float> bigger(capacity);
  // Unrolls the ring through At(), which needs the old buffer_, mask_ and head_; they may change
  // only afterwards.
  for (std::size_t k = 0; k < size_; ++k) bigger[k] = At(k);
  buffer_.swap(bigger);
  mask_ = capacity - 1;
  head_ = 0;
}

void SampleFifo::Reserve(std::size_t capacity) {
  if (capacity > buffer_.size()) Grow(capacity);
}

void SampleFifo::Append(const float* samples, std::size_t count) {
  if (count == 0) return;
  if (size_ + count > buffer_.size()) Grow(size_ + count);
  // Taken after Grow, which moves head_ and mask_.
  std::size_t tail = (head_ + size_) & mask_;
  // With capacity 1024, tail 1000 and count 100, 24 samples fit before the end and 76 wrap to
  // index 0.
  const std::size_t first = std::min(count, buffer_.size() - tail);
  std::copy(samples, samples + first, buffer_.begin() + static_cast<std::ptrdiff_t>(tail));
  std::copy(samples + first, samples + count, buffer_.begin());
  size_ += count;
}

void SampleFifo::AppendSilence(std::size_t count) {
  if (count == 0) return;
  if (size_ + count > buffer_.size()) Grow(size_ + count);
  std::size_t tail = (head_ + size_) & mask_;
  const std::size_t first = std::min(count, buffer_.size() - tail);
  std::fill_n(buffer_.begin() + static_cast<std::ptrdiff_t>(tail), first, 0.0f);
  std::fill_n(buffer_.begin(), count - first, 0.0f);
  size_ += count;
}

void SampleFifo::RemoveFront(std::size_t n) {
  n = std::min(n, size_);
  size_ -= n;
  // An emptied queue restarts at index 0, so the next append begins unwrapped.
  head_ = size_ == 0 ? 0 : ((head_ + n) & mask_);
}

void SampleFifo::Clear() {
  size_ = 0;
  head_ = 0;
}

bool PopFrames(SampleFifo& fifo, std::span<float> dst, std::size_t dstFrames, std::size_t srcFrames,
               int channels) {
  if (channels <= 0 || dstFrames == 0 || srcFrames == 0) return false;
  const std::size_t ch_count = static_cast<std::size_t>(channels);
  if (dst.size() != dstFrames * ch_count) return false;
  const std::size_t need = srcFrames * ch_count;
  if (fifo.Size() < need) return false;

  if (dstFrames == srcFrames) {
    for (std::size_t k = 0; k < need; ++k) dst[k] = fifo.At(k);
  } else {
    for (std::size_t i = 0; i < dstFrames; ++i) {
      // Squeezing 4 frames to 3 reads positions 0, 1.5 and 3; a single output frame takes position
      // 0, avoiding a division by zero.
      const double pos = dstFrames == 1
                             ? 0.0
                             : static_cast<double>(srcFrames - 1) * static_cast<double>(i) /
                                   static_cast<double>(dstFrames - 1);
      const std::size_t idx = static_cast<std::size_t>(pos);
      // The last source frame has no successor in this block, so it is paired with itself.
      const std::size_t next = idx + 1 < srcFrames ? idx + 1 : idx;
      const float frac = static_cast<float>(pos - static_cast<double>(idx));
      for (std::size_t ch = 0; ch < ch_count; ++ch) {
        const float a = fifo.At(idx * ch_count + ch);
        const float b = fifo.At(next * ch_count + ch);
        dst[i * ch_count + ch] = (b - a) * frac + a;
      }
    }
  }
  fifo.RemoveFront(need);
  return true;
}

}  // namespace dsp
