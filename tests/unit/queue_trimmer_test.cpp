#include "dsp/queue_trimmer.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <numbers>
#include <string>
#include <vector>

#include "dsp/frame_block.h"

namespace {

using dsp::QueueTrimmer;

constexpr std::uint32_t kRateHz = 48000;
constexpr std::uint32_t kBlockFrames = dsp::FramesPerBlock(kRateHz);
constexpr std::uint32_t kFramesPerMs = kRateHz / 1000;
constexpr std::uint32_t kNormalFrames = 10 * kFramesPerMs;
constexpr int kBlocksPerSecond = dsp::kBlocksPerSecond;
// An output with room for any growth the trimmer makes.
constexpr std::uint32_t kUnbounded = UINT32_MAX;

// A block of a sine at `amplitude`, continuing from `*phase`.
std::vector<float> SineBlock(float amplitude, double* phase, std::uint32_t channels = 1) {
  constexpr double kStep = 2.0 * std::numbers::pi * 200.0 / kRateHz;
  std::vector<float> block(std::size_t{kBlockFrames} * channels);
  for (std::uint32_t i = 0; i < kBlockFrames; ++i) {
    const auto v = static_cast<float>(static_cast<double>(amplitude) * std::sin(*phase));
    *phase += kStep;
    for (std::uint32_t c = 0; c < channels; ++c) block[i * channels + c] = v;
  }
  return block;
}

// One block in a buffer with the trimmer's room after it, as the worker
// hands it over.
std::vector<float> WithRoom(const QueueTrimmer& trimmer, std::vector<float> block,
                            std::uint32_t channels = 1) {
  block.resize(block.size() + std::size_t{trimmer.maxAddedFrames()} * channels, 0.0f);
  return block;
}

// A stream whose queue, before each write, holds `base` plus whatever of
// `excess` the trimmer has not yet taken out, plus what it added. Cuts
// beyond the excess do not lower it: a queue held at its bound by a reader
// that does not read stays there.
struct Played {
  std::uint64_t cut = 0;
  std::uint64_t added = 0;
  std::uint32_t largestCut = 0;
  std::uint32_t largestAdd = 0;
  int blocksUntilFirstCut = -1;
};

Played Stream(QueueTrimmer& trimmer, std::uint32_t baseFrames, std::uint32_t excessFrames,
              float amplitude, int blocks) {
  Played run;
  double phase = 0.0;
  for (int b = 0; b < blocks; ++b) {
    std::vector<float> buffer = WithRoom(trimmer, SineBlock(amplitude, &phase));
    const std::size_t frames = trimmer.Adjust(buffer, kUnbounded);
    const std::size_t cut = frames < kBlockFrames ? kBlockFrames - frames : 0;
    const std::size_t added = frames > kBlockFrames ? frames - kBlockFrames : 0;
    run.cut += cut;
    run.added += added;
    run.largestCut = std::max<std::uint32_t>(run.largestCut, static_cast<std::uint32_t>(cut));
    run.largestAdd = std::max<std::uint32_t>(run.largestAdd, static_cast<std::uint32_t>(added));
    if (cut > 0 && run.blocksUntilFirstCut < 0) run.blocksUntilFirstCut = b;
    const std::uint64_t left = excessFrames > run.cut ? excessFrames - run.cut : 0;
    trimmer.Observe(baseFrames + static_cast<std::uint32_t>(left + run.added), true);
  }
  return run;
}

struct ExcessCase {
  const char* name;
  std::uint32_t excessFrames;
  float amplitude;  // of the sound played
  std::uint64_t expectCutAtLeast;
  std::uint64_t expectCutAtMost;
  std::uint32_t largestCutAtMost;
};

class QueueTrimmerExcess : public testing::TestWithParam<ExcessCase> {};

// Ten seconds of a queue held above its normal level by a lasting excess.
TEST_P(QueueTrimmerExcess, RemovesLastingExcessWhereLeastAudible) {
  const ExcessCase& c = GetParam();
  QueueTrimmer trimmer;
  trimmer.Reset(kRateHz, 1, kNormalFrames);
  const Played run =
      Stream(trimmer, kNormalFrames, c.excessFrames, c.amplitude, 10 * kBlocksPerSecond);
  EXPECT_GE(run.cut, c.expectCutAtLeast);
  EXPECT_LE(run.cut, c.expectCutAtMost);
  EXPECT_LE(run.largestCut, c.largestCutAtMost);
}

INSTANTIATE_TEST_SUITE_P(Cases, QueueTrimmerExcess,
                         testing::Values(
                             // In near-silence a late queue goes back to its level, two
                             // milliseconds a block at most, and no further.
                             ExcessCase{"QuietLateQueue", 40 * kFramesPerMs, 0.001f,
                                        40 * kFramesPerMs, 40 * kFramesPerMs, 2 * kFramesPerMs},
                             // Within tolerance: nothing is worth an audible change.
                             ExcessCase{"SmallExcessIsLeft", kFramesPerMs / 2, 0.001f, 0, 0, 0},
                             // Just above it: a call that began a little late is brought
                             // back too, or its delay would depend on how it began.
                             ExcessCase{"SlightlyLateQueue", 3 * kFramesPerMs, 0.001f,
                                        3 * kFramesPerMs, 3 * kFramesPerMs, 2 * kFramesPerMs},
                             // In continuous sound only tiny cuts, and only after the excess has
                             // lasted a while; the queue still comes back within the run.
                             ExcessCase{"LoudLateQueue", 20 * kFramesPerMs, 0.3f, 20 * kFramesPerMs,
                                        20 * kFramesPerMs, kFramesPerMs / 4}),
                         [](const auto& param) { return std::string(param.param.name); });

TEST(QueueTrimmer, SoundIsCutOnlyAfterTheExcessHasLastedWithoutAPause) {
  QueueTrimmer trimmer;
  trimmer.Reset(kRateHz, 1, kNormalFrames);
  const Played run = Stream(trimmer, kNormalFrames, 20 * kFramesPerMs, 0.3f, 5 * kBlocksPerSecond);
  // Four windows of half a second with excess and no quiet block first.
  EXPECT_GE(run.blocksUntilFirstCut, 2 * kBlocksPerSecond);
  EXPECT_EQ(trimmer.counters().quietCuts, 0u);
  EXPECT_GT(trimmer.counters().soundCuts, 0u);
}

// A queue that settled below its server's norm is brought up to it, in
// near-silence only; one that comes late goes back to the norm and no
// lower. Neither moves the target: a glimpse of a low queue between two
// writes says nothing of whether it ran dry meanwhile.
TEST(QueueTrimmer, QueueIsBroughtToTheNormFromEitherSide) {
  constexpr std::uint32_t kRunsAt = 4 * kFramesPerMs;
  constexpr std::uint32_t kShortfall = kNormalFrames - kRunsAt;
  constexpr std::uint32_t kToleranceFrames = kFramesPerMs;

  QueueTrimmer quiet;
  quiet.Reset(kRateHz, 1, kNormalFrames);
  quiet.Observe(1, true);  // a glimpse of an almost empty queue
  const Played low = Stream(quiet, kRunsAt, 0, 0.001f, 2 * kBlocksPerSecond);
  EXPECT_EQ(low.cut, 0u);
  EXPECT_GE(low.added, kShortfall - kToleranceFrames);
  EXPECT_LE(low.added, kShortfall);
  EXPECT_LE(low.largestAdd, 2 * kFramesPerMs);
  EXPECT_EQ(quiet.counters().targetFrames, kNormalFrames);
  // Thirty milliseconds late: back to the norm, the excess over it cut.
  const Played late =
      Stream(quiet, kRunsAt + low.added, 30 * kFramesPerMs, 0.001f, 5 * kBlocksPerSecond);
  EXPECT_GE(late.cut, 30 * kFramesPerMs - kToleranceFrames);
  EXPECT_LE(late.cut, 30 * kFramesPerMs);
  EXPECT_EQ(late.added, 0u);

  // In sound nothing is stretched: the shortfall waits for a pause.
  QueueTrimmer loud;
  loud.Reset(kRateHz, 1, kNormalFrames);
  const Played talking = Stream(loud, kRunsAt, 0, 0.3f, 5 * kBlocksPerSecond);
  EXPECT_EQ(talking.added, 0u);
  EXPECT_EQ(talking.cut, 0u);
}

TEST(QueueTrimmer, QueueRunningDrySoonAfterCutsRaisesTheTarget) {
  QueueTrimmer trimmer;
  trimmer.Reset(kRateHz, 1, kNormalFrames);
  // The first window finds the excess, the next blocks cut it back to the
  // target.
  Stream(trimmer, kNormalFrames, 20 * kFramesPerMs, 0.001f, kBlocksPerSecond);
  ASSERT_GT(trimmer.counters().framesCut, 0u);
  const std::uint32_t before = trimmer.counters().targetFrames;
  trimmer.Observe(0, true);
  const std::uint32_t raised = trimmer.counters().targetFrames;
  EXPECT_GT(raised, before);
  // The same dry spell, found by the next writes too, is no new evidence.
  for (int i = 0; i < 10; ++i) trimmer.Observe(0, true);
  EXPECT_EQ(trimmer.counters().targetFrames, raised);
  // New excess, new cuts, and dry again: one more step.
  const std::uint64_t cutBefore = trimmer.counters().framesCut;
  Stream(trimmer, kNormalFrames, 20 * kFramesPerMs, 0.001f, kBlocksPerSecond);
  ASSERT_GT(trimmer.counters().framesCut, cutBefore);
  trimmer.Observe(0, true);
  EXPECT_GT(trimmer.counters().targetFrames, raised);

  // A reader that throws away what waited empties a full queue at once:
  // the cuts did not bring it there.
  QueueTrimmer discarded;
  discarded.Reset(kRateHz, 1, kNormalFrames);
  Stream(discarded, 40 * kFramesPerMs, 0, 0.001f, kBlocksPerSecond);
  ASSERT_GT(discarded.counters().framesCut, 0u);
  for (int i = 0; i < 5; ++i) discarded.Observe(0, true);
  EXPECT_EQ(discarded.counters().targetFrames, kNormalFrames);
  // Nor do the cuts before the flush count once the reader plays, and the
  // excess they were removing is gone with it: the first writes after it
  // come and go at a low level before the queue settles, as a program that
  // starts recording takes them, and nothing more is cut.
  const std::uint64_t cutBeforeFlush = discarded.counters().framesCut;
  double phase = 0.0;
  for (int i = 0; i < 5; ++i) {
    std::vector<float> buffer = WithRoom(discarded, SineBlock(0.001f, &phase));
    EXPECT_GE(discarded.Adjust(buffer, kUnbounded), kBlockFrames);
    discarded.Observe(2 * kFramesPerMs, true);
    discarded.Observe(0, true);
  }
  EXPECT_EQ(discarded.counters().framesCut, cutBeforeFlush);
  EXPECT_EQ(discarded.counters().targetFrames, kNormalFrames);

  // Without recent cuts an empty queue is the server's doing, not ours.
  QueueTrimmer untouched;
  untouched.Reset(kRateHz, 1, kNormalFrames);
  Stream(untouched, kNormalFrames, 0, 0.001f, kBlocksPerSecond);
  untouched.Observe(0, true);
  EXPECT_EQ(untouched.counters().targetFrames, kNormalFrames);
}

// Neither a cut nor a stretch leaves a step in the wave: the block starts
// where the last one ended, ends where the next one begins, and moves no
// faster than the sound itself, in every channel alike.
TEST(QueueTrimmer, AdjustedBlockJoinsWithoutAStepAndKeepsTheChannelsTogether) {
  constexpr std::uint32_t kChannels = 2;
  constexpr float kQuiet = 0.004f;  // below the near-silence level
  struct Case {
    const char* name;
    std::uint32_t queuedFrames;
    bool longer;
  };
  for (const Case& c : {Case{"late", kNormalFrames + 20 * kFramesPerMs, false},
                        Case{"low", kNormalFrames / 4, true}}) {
    SCOPED_TRACE(c.name);
    QueueTrimmer trimmer;
    trimmer.Reset(kRateHz, kChannels, kNormalFrames);
    double phase = 0.0;
    // A second at that level, so that a change is due.
    for (int b = 0; b < kBlocksPerSecond; ++b) {
      SineBlock(kQuiet, &phase, kChannels);
      trimmer.Observe(c.queuedFrames, true);
    }
    const std::vector<float> original = SineBlock(kQuiet, &phase, kChannels);
    std::vector<float> buffer = WithRoom(trimmer, original, kChannels);
    const std::size_t frames = trimmer.Adjust(buffer, kUnbounded);
    ASSERT_EQ(frames > kBlockFrames, c.longer);
    ASSERT_NE(frames, kBlockFrames);
    // The sine's largest step from one frame to the next.
    const float maxStep = kQuiet * static_cast<float>(2.0 * std::numbers::pi * 200.0 / kRateHz);
    EXPECT_FLOAT_EQ(buffer[0], original[0]);
    for (std::size_t i = 1; i < frames; ++i) {
      EXPECT_EQ(buffer[i * kChannels], buffer[i * kChannels + 1]) << i;
      EXPECT_LE(std::abs(buffer[i * kChannels] - buffer[(i - 1) * kChannels]), 2.0f * maxStep) << i;
    }
    // The last frame written is the block's own last one.
    EXPECT_FLOAT_EQ(buffer[(frames - 1) * kChannels], original[(kBlockFrames - 1) * kChannels]);
  }
}

// A queue held `queuedFrames` for a second, so that a change is due, and the
// next quiet block handed to Adjust with `growRoomFrames`; returns the
// frames it gave back.
std::size_t DueChange(QueueTrimmer& trimmer, std::uint32_t queuedFrames,
                      std::uint32_t growRoomFrames, double* phase) {
  for (int b = 0; b < kBlocksPerSecond; ++b) trimmer.Observe(queuedFrames, true);
  std::vector<float> buffer = WithRoom(trimmer, SineBlock(0.001f, phase));
  return trimmer.Adjust(buffer, growRoomFrames);
}

// The output refuses a block the trimmer shortened or lengthened (its queue
// is past the bound, or the device will not take it): nothing was removed
// from the queue or added to it, so nothing is counted and the change is
// still due with the next block.
TEST(QueueTrimmer, ChangeToARefusedBlockIsNotCountedAndStaysDue) {
  struct Case {
    const char* name;
    std::uint32_t queuedFrames;
  };
  for (const Case& c :
       {Case{"cut", kNormalFrames + 20 * kFramesPerMs}, Case{"stretch", kNormalFrames / 4}}) {
    SCOPED_TRACE(c.name);
    QueueTrimmer trimmer;
    trimmer.Reset(kRateHz, 1, kNormalFrames);
    double phase = 0.0;
    const std::size_t refused = DueChange(trimmer, c.queuedFrames, kUnbounded, &phase);
    ASSERT_NE(refused, kBlockFrames);
    trimmer.Observe(c.queuedFrames, false);
    const QueueTrimmer::Counters none = trimmer.counters();
    EXPECT_EQ(none.framesCut + none.quietCuts + none.soundCuts, 0u);
    EXPECT_EQ(none.framesAdded + none.stretches, 0u);

    std::vector<float> buffer = WithRoom(trimmer, SineBlock(0.001f, &phase));
    EXPECT_EQ(trimmer.Adjust(buffer, kUnbounded), refused) << "still due";
    trimmer.Observe(c.queuedFrames, true);
    const QueueTrimmer::Counters counted = trimmer.counters();
    const std::size_t changed =
        refused > kBlockFrames ? refused - kBlockFrames : kBlockFrames - refused;
    EXPECT_EQ(counted.framesCut + counted.framesAdded, changed);
    EXPECT_EQ(counted.quietCuts + counted.stretches, 1u);
  }
}

// A block grows by no more than the output can take beyond one block; what
// the room leaves of the shortfall stays due.
TEST(QueueTrimmer, StretchStaysWithinTheRoomGiven) {
  for (std::uint32_t room : {0u, 10u, kFramesPerMs}) {
    SCOPED_TRACE(room);
    QueueTrimmer trimmer;
    trimmer.Reset(kRateHz, 1, kNormalFrames);
    double phase = 0.0;
    const std::size_t frames = DueChange(trimmer, kNormalFrames / 4, room, &phase);
    EXPECT_EQ(frames, kBlockFrames + room);
    trimmer.Observe(kNormalFrames / 4, true);
    EXPECT_EQ(trimmer.counters().framesAdded, room);
    std::vector<float> buffer = WithRoom(trimmer, SineBlock(0.001f, &phase));
    EXPECT_GT(trimmer.Adjust(buffer, kUnbounded), kBlockFrames) << "the rest is still due";
  }
}

// A buffer without the room for a stretch is refused, not overrun.
TEST(QueueTrimmer, BufferWithoutRoomIsRefused) {
  QueueTrimmer trimmer;
  trimmer.Reset(kRateHz, 1, kNormalFrames);
  double phase = 0.0;
  std::vector<float> block = SineBlock(0.001f, &phase);
  EXPECT_EQ(trimmer.Adjust(block, kUnbounded), 0u);
  block = WithRoom(trimmer, block);
  EXPECT_EQ(trimmer.Adjust(block, kUnbounded), kBlockFrames);
}

}  // namespace
