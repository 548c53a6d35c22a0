// The ring between the sound server's delivery of captured packets and the
// reader of the capture client.
#include <gtest/gtest.h>

#include <numeric>
#include <vector>

#include "platform/pulse/capture_queue.h"

namespace {

using platform::pulse::CaptureQueue;

constexpr std::uint32_t kFrameBytes = 4;  // one float channel

// Packet `id` of `frames` frames: every byte holds the id.
std::vector<BYTE> Packet(BYTE id, std::size_t frames) {
  // Parentheses pick the count-and-value constructor: Packet(7, 5) is 20 bytes, each of them 7.
  return std::vector<BYTE>(frames * kFrameBytes, id);
}

struct Popped {
  std::uint32_t frames = 0;
  DWORD flags = 0;
  std::vector<BYTE> bytes;
};

// Takes the front packet into a buffer of the ring's full capacity, the largest a packet can be.
// The 0xEE filling makes bytes that Pop reports but does not write differ from the expected ones.
Popped Pop(CaptureQueue& queue) {
  Popped p;
  std::vector<BYTE> buffer(queue.CapacityFrames() * kFrameBytes, 0xEE);
  EXPECT_TRUE(queue.Pop(buffer.data(), &p.frames, &p.flags));
  p.bytes.assign(buffer.begin(), buffer.begin() + p.frames * kFrameBytes);
  return p;
}

TEST(CaptureQueueTest, PacketsComeOutWholeInOrderAcrossTheRingsEnd) {
  CaptureQueue queue;
  queue.Configure(10, kFrameBytes);
  std::uint32_t frames = 0;
  DWORD flags = 0;
  BYTE none[4];
  EXPECT_FALSE(queue.Pop(none, &frames, &flags));
  EXPECT_EQ(queue.FrontFrames(), 0u);
  // Sizes chosen so that later packets wrap around the end of the ring.
  BYTE id = 1;
  // Each round moves 7 frames through a ring of 10. Counted modulo 10, the third round's second
  // packet covers frames 7, 8, 9 and 0, and the fifth round's first covers 8, 9 and 0, so both
  // sizes get split.
  for (int round = 0; round < 5; ++round) {
    for (std::size_t size : {3u, 4u}) {
      const std::vector<BYTE> p = Packet(id, size);
      queue.Push(p.data(), size, 0);
      ++id;
    }
    EXPECT_EQ(queue.QueuedFrames(), 7u);
    for (std::size_t size : {3u, 4u}) {
      EXPECT_EQ(queue.FrontFrames(), size);
      const Popped got = Pop(queue);
      EXPECT_EQ(got.frames, size);
      EXPECT_EQ(got.flags, 0u);
      // Both pushes have already advanced id. After the first round it is 3, so the 3-frame packet
      // is 3 - 2 = 1 and the 4-frame packet is 3 - 1 = 2.
      EXPECT_EQ(got.bytes, Packet(static_cast<BYTE>(id - (size == 3 ? 2 : 1)), size));
    }
  }
  EXPECT_EQ(queue.QueuedFrames(), 0u);
}

TEST(CaptureQueueTest, OverflowLosesTheOldestAndFlagsTheGap) {
  CaptureQueue queue;
  queue.Configure(10, kFrameBytes);
  for (BYTE id = 1; id <= 3; ++id) {
    const std::vector<BYTE> p = Packet(id, 4);
    queue.Push(p.data(), 4, 0);
  }
  // 12 frames pushed into 10: packet 1 is lost; packet 2 follows the gap.
  EXPECT_EQ(queue.QueuedFrames(), 8u);
  // Packets are dropped whole, which is why 8 frames remain and not 10. The flag sits on the first
  // packet after the loss, and the one behind it is unflagged again.
  Popped first = Pop(queue);
  EXPECT_EQ(first.bytes, Packet(2, 4));
  EXPECT_EQ(first.flags, AUDCLNT_BUFFERFLAGS_DATA_DISCONTINUITY);
  Popped second = Pop(queue);
  EXPECT_EQ(second.bytes, Packet(3, 4));
  EXPECT_EQ(second.flags, 0u);
}

TEST(CaptureQueueTest, APacketLargerThanTheRingKeepsItsNewestFrames) {
  CaptureQueue queue;
  queue.Configure(4, kFrameBytes);
  std::vector<BYTE> big(6 * kFrameBytes);
  // Bytes 0 to 23 are all different, so the result shows which frames survived: the last four of
  // six, bytes 8 to 23.
  std::iota(big.begin(), big.end(), BYTE{0});
  queue.Push(big.data(), 6, 0);
  const Popped got = Pop(queue);
  EXPECT_EQ(got.frames, 4u);
  EXPECT_EQ(got.flags, AUDCLNT_BUFFERFLAGS_DATA_DISCONTINUITY);
  EXPECT_EQ(got.bytes, std::vector<BYTE>(big.begin() + 2 * kFrameBytes, big.end()));
}

TEST(CaptureQueueTest, AGapInTheStreamIsSilenceAfterADiscontinuity) {
  CaptureQueue queue;
  queue.Configure(8, kFrameBytes);
  // A null pointer stands for frames the stream never delivered. They still take up their 3 frames
  // in the queue and must come out as written zeros, not as the 0xEE that Pop put in the buffer.
  queue.Push(nullptr, 3, 0);
  const Popped got = Pop(queue);
  EXPECT_EQ(got.frames, 3u);
  EXPECT_EQ(got.flags, AUDCLNT_BUFFERFLAGS_DATA_DISCONTINUITY | AUDCLNT_BUFFERFLAGS_SILENT);
  EXPECT_EQ(got.bytes, std::vector<BYTE>(3 * kFrameBytes, 0));
}

TEST(CaptureQueueTest, ClearForgetsEverything) {
  CaptureQueue queue;
  queue.Configure(8, kFrameBytes);
  const std::vector<BYTE> p = Packet(7, 5);
  queue.Push(p.data(), 5, 0);
  queue.Clear();
  EXPECT_EQ(queue.QueuedFrames(), 0u);
  EXPECT_EQ(queue.FrontFrames(), 0u);
  // The capacity and frame size survive Clear, so the queue takes packets again without another
  // Configure.
  queue.Push(p.data(), 5, 0);
  EXPECT_EQ(Pop(queue).bytes, p);
}

}  // namespace
