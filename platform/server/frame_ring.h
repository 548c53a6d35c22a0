// Interleaved audio frames between exactly one writing and one reading
// thread, without locks: the data thread of the daemon's graph on one side
// and the thread that owns a stream on the other. Positions only grow, so
// either side sees a consistent fill from two atomic loads.
//
// Threads: Configure before either side runs; then the writer calls the
// writer's calls and the reader the reader's. Nothing blocks; only Configure
// allocates.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "platform/core_audio.h"

namespace platform::server {

class FrameRing {
 public:
  void Configure(std::size_t capacityFrames, std::uint32_t frameBytes);
  std::size_t CapacityFrames() const { return capacityFrames_; }

  // Writer. Appends up to `frames` frames (data nullptr: silence) and
  // returns how many fitted.
  std::size_t Write(const BYTE* data, std::size_t frames);
  std::size_t WritableFrames() const { return capacityFrames_ - Fill(); }
  // Drops everything written so far; the reader skips it at its next call.
  // For a stream that is stopped, whose reader takes nothing meanwhile.
  void DiscardAsWriter();

  // Reader. Moves up to `frames` frames to dst and returns how many.
  std::size_t Read(BYTE* dst, std::size_t frames);
  // Drops everything written so far.
  void DiscardAsReader();

  // Frames written and not yet read or dropped. Either side.
  std::size_t Fill() const;

 private:
  std::vector<BYTE> bytes_;
  std::size_t capacityFrames_ = 0;
  std::uint32_t frameBytes_ = 0;
  std::atomic<std::uint64_t> written_{0};    // frames, writer only
  std::atomic<std::uint64_t> read_{0};       // frames, reader only
  std::atomic<std::uint64_t> discardTo_{0};  // frames, writer only
};

}  // namespace platform::server
