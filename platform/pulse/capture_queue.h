// Captured packets between the main-loop thread, which appends them as the
// server delivers them, and the thread that reads the capture client. A
// fixed ring: when the reader falls behind by more than the buffer, the
// oldest packets are lost and the next packet carries the discontinuity flag,
// as the platform's capture buffer does.
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <vector>

#include "platform/core_audio.h"

namespace platform::pulse {

class CaptureQueue {
 public:
  // Sizes the ring for `capacityFrames` frames of `frameBytes` bytes.
  // Before the stream delivers anything; allocates.
  void Configure(std::size_t capacityFrames, std::uint32_t frameBytes);
  std::size_t CapacityFrames() const { return capacityFrames_; }

  // Main-loop thread: appends one packet (data nullptr: a gap in the
  // stream, kept as silence flagged as a discontinuity). A packet larger
  // than the ring keeps its newest frames. Never allocates.
  void Push(const BYTE* data, std::size_t frames, DWORD flags);

  // Reader thread. Frames of the oldest packet, 0 when none. Never blocks
  // for long (the lock is held only while packets are copied).
  std::uint32_t FrontFrames();
  std::size_t QueuedFrames();
  // Moves the oldest packet's bytes to dst (room for CapacityFrames()),
  // returning false when there is none. Never allocates.
  bool Pop(BYTE* dst, std::uint32_t* frames, DWORD* flags);
  void Clear();

 private:
  struct Mark {
    std::uint32_t frames;
    DWORD flags;
  };
  void DropOldestLocked();
  void CopyOut(std::size_t fromByte, std::size_t bytes, BYTE* dst) const;

  std::mutex mutex_;
  std::vector<BYTE> ring_;
  std::size_t capacityFrames_ = 0;
  std::uint32_t frameBytes_ = 0;
  std::size_t readByte_ = 0;
  std::size_t usedFrames_ = 0;
  std::vector<Mark> marks_;
  std::size_t markHead_ = 0;
  std::size_t markCount_ = 0;
  DWORD pendingFlags_ = 0;
};

}  // namespace platform::pulse
