// Queue of interleaved float samples of one captured stream, and the frame
// reader that cuts (and gently squeezes) blocks from its front.
#pragma once

#include <cstddef>
#include <span>
#include <vector>

namespace dsp {

// A ring buffer that grows by doubling and never shrinks, so once it has
// seen its working size it stops allocating. Appending at the back and
// removing from the front move nothing; any sample is read by its position
// from the front in constant time.
//
// Thread: owned by one thread (the audio worker); no locking.
// Allocates only when an append exceeds the capacity seen so far.
class SampleFifo {
 public:
  SampleFifo() = default;

  // Appends count samples at the back.
  void Append(const float* samples, std::size_t count);
  // Appends count copies of 0.0 at the back.
  void AppendSilence(std::size_t count);
  // Removes the n oldest samples; never more than the queue holds.
  void RemoveFront(std::size_t n);
  // Sample k from the front; k < Size().
  float At(std::size_t k) const { return buffer_[(head_ + k) & mask_]; }
  std::size_t Size() const { return size_; }
  bool Empty() const { return size_ == 0; }
  // Removes everything; keeps the capacity.
  void Clear();
  // Makes room for at least capacity samples without a later allocation.
  void Reserve(std::size_t capacity);

 private:
  void Grow(std::size_t needed);

  std::vector<float> buffer_;  // power-of-two size (or empty)
  std::size_t mask_ = 0;
  std::size_t head_ = 0;
  std::size_t size_ = 0;
};

// Consumes srcFrames x channels samples from the front of fifo and writes
// dstFrames x channels interleaved samples to dst, stretching or squeezing the
// block between its own end points by linear interpolation. Returns false,
// with fifo and dst untouched, when channels < 1, either frame count is 0,
// dst does not hold exactly dstFrames x channels samples or the fifo holds
// too few samples.
//
// Thread: the fifo's owner. Never allocates.
bool PopFrames(SampleFifo& fifo, std::span<float> dst, std::size_t dstFrames, std::size_t srcFrames,
               int channels);

}  // namespace dsp
