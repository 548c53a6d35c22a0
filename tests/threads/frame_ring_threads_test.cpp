// The frame ring is what the PipeWire graph's data thread and a stream's
// owner share: one side writes frames while the other reads them, with no
// lock. Run under ThreadSanitizer in the test script.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <thread>
#include <vector>

#include "platform/server/frame_ring.h"

namespace {

using platform::server::FrameRing;

// Each frame holds its own running number twice, so that a frame torn
// between two writes, a lost one and a repeated one all show.
constexpr std::uint32_t kFrameBytes = 2 * sizeof(std::uint32_t);
constexpr std::size_t kCapacityFrames = 61;
constexpr std::uint32_t kTotalFrames = 400000;
constexpr std::size_t kLongestChunkFrames = 17;

std::size_t ChunkFrames(std::uint32_t step) {
  return 1 + (step * 7) % kLongestChunkFrames;
}

void Fill(std::uint32_t first, std::size_t frames, std::vector<BYTE>* bytes) {
  for (std::size_t i = 0; i < frames; ++i) {
    const auto n = static_cast<std::uint32_t>(first + i);
    std::memcpy(bytes->data() + i * kFrameBytes, &n, sizeof(n));
    std::memcpy(bytes->data() + i * kFrameBytes + sizeof(n), &n, sizeof(n));
  }
}

TEST(FrameRingThreads, ReaderGetsEveryFrameInOrderWhileTheWriterWaitsForRoom) {
  FrameRing ring;
  ring.Configure(kCapacityFrames, kFrameBytes);
  std::atomic<bool> overfilled{false};
  std::thread writer([&] {
    std::vector<BYTE> chunk(kLongestChunkFrames * kFrameBytes);
    std::uint32_t next = 0;
    for (std::uint32_t step = 0; next < kTotalFrames; ++step) {
      const std::size_t want = std::min<std::size_t>(ChunkFrames(step), kTotalFrames - next);
      Fill(next, want, &chunk);
      // Only what fits is taken; the rest is offered again.
      next += static_cast<std::uint32_t>(ring.Write(chunk.data(), want));
      if (ring.Fill() > kCapacityFrames) overfilled.store(true);
    }
  });
  std::vector<BYTE> got(kLongestChunkFrames * kFrameBytes);
  std::uint32_t expected = 0;
  std::uint32_t wrong = 0;
  for (std::uint32_t step = 0; expected < kTotalFrames; ++step) {
    const std::size_t frames = ring.Read(got.data(), ChunkFrames(step + 3));
    for (std::size_t i = 0; i < frames; ++i, ++expected) {
      std::uint32_t a = 0;
      std::uint32_t b = 0;
      std::memcpy(&a, got.data() + i * kFrameBytes, sizeof(a));
      std::memcpy(&b, got.data() + i * kFrameBytes + sizeof(b), sizeof(b));
      if (a != expected || b != expected) ++wrong;
    }
  }
  writer.join();
  EXPECT_EQ(wrong, 0u);
  EXPECT_FALSE(overfilled.load());
  EXPECT_EQ(ring.Fill(), 0u);
}

TEST(FrameRing, DiscardsFromEitherSideLeaveItEmptyAndUsable) {
  constexpr std::size_t kCapacity = 8;
  FrameRing ring;
  ring.Configure(kCapacity, kFrameBytes);
  std::vector<BYTE> bytes(kCapacity * kFrameBytes);
  Fill(0, kCapacity, &bytes);
  EXPECT_EQ(ring.Write(bytes.data(), kCapacity + 1), kCapacity);
  EXPECT_EQ(ring.WritableFrames(), 0u);

  // The writer's discard frees the room at once; the reader skips the rest.
  ring.DiscardAsWriter();
  EXPECT_EQ(ring.Fill(), 0u);
  EXPECT_EQ(ring.WritableFrames(), kCapacity);
  Fill(100, 3, &bytes);
  ASSERT_EQ(ring.Write(bytes.data(), 3), 3u);
  std::vector<BYTE> got(kCapacity * kFrameBytes);
  ASSERT_EQ(ring.Read(got.data(), kCapacity), 3u);
  std::uint32_t first = 0;
  std::memcpy(&first, got.data(), sizeof(first));
  EXPECT_EQ(first, 100u);

  // Silence is written as zeros; the reader's discard drops what waits.
  ASSERT_EQ(ring.Write(nullptr, 2), 2u);
  ASSERT_EQ(ring.Read(got.data(), 1), 1u);
  std::uint32_t zero = 1;
  std::memcpy(&zero, got.data(), sizeof(zero));
  EXPECT_EQ(zero, 0u);
  ring.DiscardAsReader();
  EXPECT_EQ(ring.Fill(), 0u);
  EXPECT_EQ(ring.Read(got.data(), kCapacity), 0u);
}

}  // namespace
