/*
 * Keeps packets in a byte ring beside a second ring of marks, one mark per packet with its frame
 * count and flags. Push appends behind the used frames, dropping whole packets from the front to
 * make room, and Pop hands out the front packet whole. The write position is derived from the read
 * position and the used frames, so both rings must change together under the mutex. Until
 * Configure has sized them, Push discards its data.
 */
#include "platform/pulse/capture_queue.h"

#include <algorithm>
#include <cstring>

namespace platform::pulse {

void CaptureQueue::Configure(std::size_t capacityFrames, std::uint32_t frameBytes) {
  std::lock_guard lock(mutex_);
  // At least one frame, so that the modulo by marks_.size() never divides by zero.
  capacityFrames_ = std::max<std::size_t>(capacityFrames, 1);
  frameBytes_ = frameBytes;
  ring_.assign(capacityFrames_ * frameBytes_, 0);
  // Worst case: every packet one frame long.
  marks_.assign(capacityFrames_, Mark{});
  readByte_ = 0;
  usedFrames_ = 0;
  markHead_ = 0;
  markCount_ = 0;
  pendingFlags_ = 0;
}

// Caller holds the mutex and has checked that a packet is queued. With a capacity of 480 frames
// and three packets of 160, a push of 200 drops two, since 320 + 200 is still too many, and the
// third gets the flag.
void CaptureQueue::DropOldestLocked() {
  const Mark oldest = marks_[markHead_];
  markHead_ = (markHead_ + 1) % marks_.size();
  --markCount_;
  usedFrames_ -= oldest.frames;
  readByte_ = (readByte_ + std::size_t{oldest.frames} * frameBytes_) % ring_.size();
  // The gap lies before the packet that is now the oldest.
  if (markCount_ > 0) {
    marks_[markHead_].flags |= AUDCLNT_BUFFERFLAGS_DATA_DISCONTINUITY;
  } else {
    pendingFlags_ |= AUDCLNT_BUFFERFLAGS_DATA_DISCONTINUITY;
  }
}

void CaptureQueue::Push(const BYTE* data, std::size_t frames, DWORD flags) {
  // A mark of zero frames would make FrontFrames report an empty queue.
  if (frames == 0) return;
  std::lock_guard lock(mutex_);
  if (ring_.empty()) return;
  if (data == nullptr) flags |= AUDCLNT_BUFFERFLAGS_DATA_DISCONTINUITY | AUDCLNT_BUFFERFLAGS_SILENT;
  if (frames > capacityFrames_) {
    if (data != nullptr) data += (frames - capacityFrames_) * frameBytes_;
    frames = capacityFrames_;
    flags |= AUDCLNT_BUFFERFLAGS_DATA_DISCONTINUITY;
  }
  while (markCount_ > 0 &&
         (usedFrames_ + frames > capacityFrames_ || markCount_ == marks_.size())) {
    DropOldestLocked();
  }
  const std::size_t bytes = frames * frameBytes_;
  std::size_t writeByte = (readByte_ + usedFrames_ * frameBytes_) % ring_.size();
  std::size_t done = 0;
  // Two chunks at most, as bytes never exceeds the ring: 320 bytes written at 1760 of 1920 put 160
  // at the end and 160 at the start.
  while (done < bytes) {
    const std::size_t chunk = std::min(bytes - done, ring_.size() - writeByte);
    if (data != nullptr) {
      std::memcpy(ring_.data() + writeByte, data + done, chunk);
    } else {
      std::memset(ring_.data() + writeByte, 0, chunk);
    }
    done += chunk;
    writeByte = (writeByte + chunk) % ring_.size();
  }
  const std::size_t tail = (markHead_ + markCount_) % marks_.size();
  marks_[tail] = Mark{static_cast<std::uint32_t>(frames), flags | pendingFlags_};
  pendingFlags_ = 0;
  ++markCount_;
  usedFrames_ += frames;
}

// Only a snapshot: a Push may drop this packet before the reader calls Pop, which can then return
// a larger one.
std::uint32_t CaptureQueue::FrontFrames() {
  std::lock_guard lock(mutex_);
  return markCount_ == 0 ? 0 : marks_[markHead_].frames;
}

std::size_t CaptureQueue::QueuedFrames() {
  std::lock_guard lock(mutex_);
  return usedFrames_;
}

// Caller holds the mutex. The second copy has length zero when the range does not wrap.
void CaptureQueue::CopyOut(std::size_t fromByte, std::size_t bytes, BYTE* dst) const {
  const std::size_t first = std::min(bytes, ring_.size() - fromByte);
  std::memcpy(dst, ring_.data() + fromByte, first);
  std::memcpy(dst + first, ring_.data(), bytes - first);
}

bool CaptureQueue::Pop(BYTE* dst, std::uint32_t* frames, DWORD* flags) {
  std::lock_guard lock(mutex_);
  if (markCount_ == 0) return false;
  const Mark front = marks_[markHead_];
  CopyOut(readByte_, std::size_t{front.frames} * frameBytes_, dst);
  *frames = front.frames;
  *flags = front.flags;
  markHead_ = (markHead_ + 1) % marks_.size();
  --markCount_;
  usedFrames_ -= front.frames;
  readByte_ = (readByte_ + std::size_t{front.frames} * frameBytes_) % ring_.size();
  return true;
}

void CaptureQueue::Clear() {
  std::lock_guard lock(mutex_);
  readByte_ = 0;
  usedFrames_ = 0;
  markHead_ = 0;
  markCount_ = 0;
  pendingFlags_ = 0;
}

}  // namespace platform::pulse
