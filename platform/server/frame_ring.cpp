/*
 * Passes audio frames from one writer to one reader through a circular byte buffer without locks.
 * Positions are running frame counts since Configure, taken modulo the capacity only to find a
 * place in the buffer. Readable data starts at the larger of read_ and discardTo_.
 */
#include "platform/server/frame_ring.h"

#include <algorithm>
#include <cstring>

namespace platform::server {

void FrameRing::Configure(std::size_t capacityFrames, std::uint32_t frameBytes) {
  // At least one frame, so the modulo in Write and Read never divides by zero.
  capacityFrames_ = std::max<std::size_t>(capacityFrames, 1);
  frameBytes_ = frameBytes;
  bytes_.assign(capacityFrames_ * frameBytes_, 0);
  written_.store(0, std::memory_order_relaxed);
  read_.store(0, std::memory_order_relaxed);
  discardTo_.store(0, std::memory_order_release);
}

std::size_t FrameRing::Fill() const {
  const std::uint64_t written = written_.load(std::memory_order_acquire);
  const std::uint64_t start =
      std::max(read_.load(std::memory_order_acquire), discardTo_.load(std::memory_order_acquire));
  // The start was loaded after written_ and may have passed it meanwhile.
  return written > start ? static_cast<std::size_t>(written - start) : 0;
}

std::size_t FrameRing::Write(const BYTE* data, std::size_t frames) {
  if (bytes_.empty()) return 0;
  frames = std::min(frames, WritableFrames());
  const std::uint64_t written = written_.load(std::memory_order_relaxed);
  std::size_t done = 0;
  // Splits at the buffer's end: with capacity 8, 6 written and 4 to add, 2 go in at 6 and 2 at 0.
  while (done < frames) {
    const std::size_t at = static_cast<std::size_t>((written + done) % capacityFrames_);
    const std::size_t chunk = std::min(frames - done, capacityFrames_ - at);
    BYTE* to = bytes_.data() + at * frameBytes_;
    if (data != nullptr) {
      std::memcpy(to, data + done * frameBytes_, chunk * frameBytes_);
    } else {
      std::memset(to, 0, chunk * frameBytes_);
    }
    done += chunk;
  }
  written_.store(written + frames, std::memory_order_release);
  return frames;
}

void FrameRing::DiscardAsWriter() {
  // The reader may be storing read_ during a Read, so the writer leaves its own mark and the
  // larger one wins.
  discardTo_.store(written_.load(std::memory_order_relaxed), std::memory_order_release);
}

std::size_t FrameRing::Read(BYTE* dst, std::size_t frames) {
  if (bytes_.empty()) return 0;
  std::uint64_t read =
      std::max(read_.load(std::memory_order_relaxed), discardTo_.load(std::memory_order_acquire));
  // Loaded after the start position, which never exceeds a written_ already published, so the
  // subtraction cannot wrap.
  const std::uint64_t written = written_.load(std::memory_order_acquire);
  frames = std::min<std::size_t>(frames, static_cast<std::size_t>(written - read));
  std::size_t done = 0;
  while (done < frames) {
    const std::size_t at = static_cast<std::size_t>((read + done) % capacityFrames_);
    const std::size_t chunk = std::min(frames - done, capacityFrames_ - at);
    std::memcpy(dst + done * frameBytes_, bytes_.data() + at * frameBytes_, chunk * frameBytes_);
    done += chunk;
  }
  read_.store(read + frames, std::memory_order_release);
  return frames;
}

void FrameRing::DiscardAsReader() {
  read_.store(written_.load(std::memory_order_acquire), std::memory_order_release);
}

}  // namespace platform::server
