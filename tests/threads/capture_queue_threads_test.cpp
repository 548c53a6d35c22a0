// The capture queue is the one structure the sound server's thread and the
// audio worker share: the server's thread appends packets while the worker
// takes them. Run under ThreadSanitizer in the test script.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <cstring>
#include <thread>
#include <vector>

#include "platform/pulse/capture_queue.h"

namespace {

using platform::pulse::CaptureQueue;

constexpr std::uint32_t kFrameBytes = sizeof(std::uint32_t);
constexpr std::uint32_t kPacketCount = 20000;
constexpr std::uint32_t kLongestPacketFrames = 13;

// Packet `id` has a length of its own, and every frame holds the id, so
// that a packet torn between two writers' states shows.
std::uint32_t PacketFrames(std::uint32_t id) {
  return 1 + (id * 7) % kLongestPacketFrames;
}

struct Outcome {
  std::uint32_t packets = 0;
  std::uint32_t torn = 0;       // frames that disagree with the packet's id or length
  std::uint32_t reordered = 0;  // ids not above the previous one
  std::uint32_t gaps = 0;       // runs of lost packets
  bool gapUnflagged = false;    // a loss not yet followed by a flagged packet
};

// Reader side: takes one packet and checks it against what the writer wrote.
bool TakeOne(CaptureQueue& queue, std::vector<BYTE>& buffer, std::int64_t& lastId,
             Outcome& outcome) {
  std::uint32_t frames = 0;
  DWORD flags = 0;
  if (!queue.Pop(buffer.data(), &frames, &flags)) return false;
  std::uint32_t id = 0;
  std::memcpy(&id, buffer.data(), sizeof(id));
  for (std::uint32_t f = 1; f < frames; ++f) {
    std::uint32_t other = 0;
    std::memcpy(&other, buffer.data() + f * kFrameBytes, sizeof(other));
    if (other != id) ++outcome.torn;
  }
  if (frames != PacketFrames(id)) ++outcome.torn;
  if (static_cast<std::int64_t>(id) <= lastId) ++outcome.reordered;
  if (static_cast<std::int64_t>(id) > lastId + 1) {
    ++outcome.gaps;
    outcome.gapUnflagged = true;
  }
  if ((flags & AUDCLNT_BUFFERFLAGS_DATA_DISCONTINUITY) != 0) outcome.gapUnflagged = false;
  lastId = id;
  ++outcome.packets;
  return true;
}

// The writer pushes every packet while the reader takes them as fast as it
// can. Small rings make the writer overrun the reader and wrap the ring
// often; a large one loses nothing.
class CaptureQueueThreadsTest : public ::testing::TestWithParam<std::size_t> {};

TEST_P(CaptureQueueThreadsTest, ReaderSeesWholePacketsInOrderAndEveryLossFlagged) {
  const std::size_t capacityFrames = GetParam();
  CaptureQueue queue;
  queue.Configure(capacityFrames, kFrameBytes);
  std::atomic<bool> writerDone{false};

  std::thread writer([&] {
    std::vector<std::uint32_t> packet(kLongestPacketFrames);
    for (std::uint32_t id = 0; id < kPacketCount; ++id) {
      const std::uint32_t frames = PacketFrames(id);
      std::fill_n(packet.begin(), frames, id);
      queue.Push(reinterpret_cast<const BYTE*>(packet.data()), frames, 0);
      if (id % 64 == 0) std::this_thread::yield();
    }
    writerDone.store(true, std::memory_order_release);
  });

  Outcome outcome;
  std::int64_t lastId = -1;
  std::vector<BYTE> buffer(capacityFrames * kFrameBytes);
  while (!writerDone.load(std::memory_order_acquire)) {
    if (!TakeOne(queue, buffer, lastId, outcome)) std::this_thread::yield();
  }
  writer.join();
  while (TakeOne(queue, buffer, lastId, outcome)) {
  }

  EXPECT_EQ(outcome.torn, 0u);
  EXPECT_EQ(outcome.reordered, 0u);
  EXPECT_FALSE(outcome.gapUnflagged) << "a loss reached the reader without a discontinuity";
  EXPECT_EQ(lastId, static_cast<std::int64_t>(kPacketCount) - 1) << "the newest packet is kept";
  EXPECT_EQ(queue.QueuedFrames(), 0u);
  if (capacityFrames >= std::size_t{kPacketCount} * kLongestPacketFrames) {
    EXPECT_EQ(outcome.packets, kPacketCount);
    EXPECT_EQ(outcome.gaps, 0u);
  }
}

INSTANTIATE_TEST_SUITE_P(RingSizes, CaptureQueueThreadsTest,
                         ::testing::Values(std::size_t{kLongestPacketFrames},
                                           std::size_t{4 * kLongestPacketFrames + 3},
                                           std::size_t{kPacketCount} * kLongestPacketFrames));

}  // namespace
