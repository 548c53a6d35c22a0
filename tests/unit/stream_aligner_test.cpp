/*
 * Checks how a microphone and a loopback FIFO are kept level, with surpluses judged in
 * milliseconds because the two may differ in rate and channels. Align cuts a large surplus at once
 * and watches a smaller one over a window of passes, which ends in a cut, a pending count or
 * nothing. TakeExtraFrames works the pending count off block by block, while CheckOverflow and
 * PadLoopback deal with overfull FIFOs and a starved loopback. Reset comes first, as it gives the
 * aligner both formats. The tables drive single steps, and the last test chains them as a
 * processing loop would.
 */
#include "audio/stream_aligner.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace {

using audio::StreamAligner;
using dsp::SampleFifo;
using Format = StreamAligner::Format;

constexpr Format kMono48{48000, 1};
constexpr Format kStereo48{48000, 2};
constexpr Format kMono44{44100, 1};

// Fills `fifo` with `frames` frames whose samples count up from `first`, so
// that after a cut the front sample tells how many samples went.
void FillFrames(SampleFifo& fifo, std::uint64_t frames, Format format, float first = 0.0f) {
  // Refills and doesn't add: whatever the last pass left is dropped, so the level is exactly the
  // given number of frames.
  fifo.Clear();
  std::vector<float> samples(static_cast<std::size_t>(frames * format.channels));
  // Counts samples, not frames, so in stereo the frame n starts with first + 2n. Floats hold whole
  // numbers exactly up to 2^24, far above the counts used here, so the tests may compare with
  // equality.
  for (std::size_t k = 0; k < samples.size(); ++k) samples[k] = first + static_cast<float>(k);
  fifo.Append(samples.data(), samples.size());
}

// Serves all three tables. The result becomes part of a test name, so a case's name must be unique
// in its table and made of letters, digits or underscores.
template <class Case>
std::string CaseName(const testing::TestParamInfo<Case>& param) {
  return param.param.name;
}

// The FIFO counts interleaved samples, so a stereo level of 960 is 480 frames.
std::uint64_t Frames(const SampleFifo& fifo, Format format) {
  return fifo.Size() / format.channels;
}

// Align over several passes with the FIFOs refilled to the same levels before
// each pass (as steady capture and processing would leave them); the flags are
// raised before the first pass only. Checks the state after the last pass.
struct AlignCase {
  std::string name;
  Format mic;
  Format loopback;
  std::uint64_t micFrames;
  std::uint64_t loopbackFrames;
  int passes;
  bool micFlag;
  bool loopbackFlag;
  // After the last pass:
  std::uint64_t micFramesAfter;
  std::uint64_t loopbackFramesAfter;
  std::uint64_t pendingMic;
  std::uint64_t pendingLoopback;
  // Passes counted in the current window. It is back at 0 when the fifteenth pass closes the
  // window, and also after an immediate cut.
  std::int32_t windowCount;
  // Only the loopback flag needs an expected value: it can stay raised when both were set, while
  // the microphone's is consumed in each case.
  bool loopbackFlagAfter;
};

void PrintTo(const AlignCase& c, std::ostream* os) {
  *os << c.name;
}

class AlignTable : public testing::TestWithParam<AlignCase> {};

// The rows pin the limits. A surplus of 25 ms is cut at once, but 20 ms still waits for the
// window. After a discontinuity 4 ms (192 frames) is enough for a cut, and 187 frames are not. At
// the window's end 8 ms is cut, 5 ms becomes pending and 43 frames, under 1 ms, are ignored.
TEST_P(AlignTable, LevelsPendingAndWindowAfterPasses) {
  const AlignCase& c = GetParam();
  StreamAligner aligner;
  aligner.Reset(c.mic, c.loopback);
  SampleFifo micFifo;
  SampleFifo loopbackFifo;
  // Align takes the flags by reference and clears what it consumes, so it works on copies of the
  // constant case.
  bool micFlag = c.micFlag;
  bool loopbackFlag = c.loopbackFlag;
  for (int pass = 0; pass < c.passes; ++pass) {
    FillFrames(micFifo, c.micFrames, c.mic);
    FillFrames(loopbackFifo, c.loopbackFrames, c.loopback);
    aligner.Align(micFifo, loopbackFifo, micFlag, loopbackFlag);
  }
  EXPECT_EQ(Frames(micFifo, c.mic), c.micFramesAfter);
  EXPECT_EQ(Frames(loopbackFifo, c.loopback), c.loopbackFramesAfter);
  // Cuts always take the oldest samples.
  if (!micFifo.Empty()) {
    // The front sample's value is the number of samples removed before it: a stereo cut from 960
    // to 480 frames leaves 960 at the front. A cut at the wrong end would leave 0.
    EXPECT_EQ(micFifo.At(0), static_cast<float>((c.micFrames - c.micFramesAfter) * c.mic.channels));
  }
  if (!loopbackFifo.Empty()) {
    EXPECT_EQ(loopbackFifo.At(0),
              static_cast<float>((c.loopbackFrames - c.loopbackFramesAfter) * c.loopback.channels));
  }
  EXPECT_EQ(aligner.pendingMicFrames, c.pendingMic);
  EXPECT_EQ(aligner.pendingLoopbackFrames, c.pendingLoopback);
  EXPECT_EQ(aligner.windowCount, c.windowCount);
  EXPECT_FALSE(micFlag);
  EXPECT_EQ(loopbackFlag, c.loopbackFlagAfter);
}

// Levels in frames: at 48 kHz one millisecond is 48 frames.
INSTANTIATE_TEST_SUITE_P(
    StreamAligner, AlignTable,
    testing::Values(
        // name, mic, loopback, micFrames, loopbackFrames, passes, micFlag, loopbackFlag,
        // micAfter, loopbackAfter, pendingMic, pendingLoopback, windowCount, loopbackFlagAfter
        AlignCase{"EqualLevelsNeverCut", kStereo48, kStereo48, 480, 480, 45, false, false, 480, 480,
                  0, 0, 0, false},
        AlignCase{"EqualMillisecondsAcrossRates", kMono44, kStereo48, 441, 480, 45, false, false,
                  441, 480, 0, 0, 0, false},
        AlignCase{"FiveMsSurplusBeforeWindowEnds", kMono48, kMono48, 720, 480, 14, false, false,
                  720, 480, 0, 0, 14, false},
        AlignCase{"FiveMsSurplusBecomesPendingAtFifteenthPass", kMono48, kMono48, 720, 480, 15,
                  false, false, 720, 480, 240, 0, 0, false},
        AlignCase{"FiveMsLoopbackSurplusBecomesPending", kMono48, kStereo48, 480, 720, 15, false,
                  false, 480, 720, 0, 240, 0, false},
        AlignCase{"TenMsSurplusKeptBeforeWindowEnds", kStereo48, kStereo48, 960, 480, 14, false,
                  false, 960, 480, 0, 0, 14, false},
        AlignCase{"TenMsSurplusCutAtFifteenthPass", kStereo48, kStereo48, 960, 480, 15, false,
                  false, 480, 480, 0, 0, 0, false},
        AlignCase{"EightMsSurplusCut", kMono48, kMono48, 864, 480, 15, false, false, 480, 480, 0, 0,
                  0, false},
        AlignCase{"SurplusUnderOneMsIgnored", kMono48, kMono48, 523, 480, 15, false, false, 523,
                  480, 0, 0, 0, false},
        AlignCase{"TwentyMsIsStillWindowed", kMono48, kMono48, 1440, 480, 1, false, false, 1440,
                  480, 0, 0, 1, false},
        AlignCase{"TwentyFiveMsCutAtOnce", kStereo48, kStereo48, 1680, 480, 1, false, false, 480,
                  480, 0, 0, 0, false},
        AlignCase{"TwentyFiveMsLoopbackCutAtOnce", kMono48, kStereo48, 480, 1680, 1, false, false,
                  480, 480, 0, 0, 0, false},
        AlignCase{"FourMsWithMicDiscontinuityCut", kMono48, kMono48, 672, 480, 1, true, false, 480,
                  480, 0, 0, 0, false},
        AlignCase{"FourMsWithLoopbackDiscontinuityCut", kMono48, kMono48, 480, 672, 1, false, true,
                  480, 480, 0, 0, 0, false},
        AlignCase{"JustUnderFourMsWithDiscontinuityCounts", kMono48, kMono48, 667, 480, 1, true,
                  false, 667, 480, 0, 0, 1, false},
        AlignCase{"FourMsWithoutDiscontinuityCounts", kMono48, kMono48, 672, 480, 1, false, false,
                  672, 480, 0, 0, 1, false},
        // Both flags: the microphone's is consumed now, the loopback's stays for
        // the next pass.
        AlignCase{"BothFlagsConsumeMicFirst", kMono48, kMono48, 672, 480, 1, true, true, 480, 480,
                  0, 0, 0, true},
        AlignCase{"BothFlagsLoopbackSeenNextPass", kMono48, kMono48, 672, 480, 2, true, true, 480,
                  480, 0, 0, 0, false},
        // 1.5 ms of loopback at 44.1 kHz is 66.15 frames: the microphone is cut
        // to 66.
        AlignCase{"ImmediateTargetTruncates", kMono44, kMono48, 1000, 72, 1, false, false, 66, 72,
                  0, 0, 0, false}),
    CaseName<AlignCase>);

// Fractions of a frame are dropped, not rounded: 44100 Hz for 1.5 ms is 66.15 frames and gives 66,
// and 48000 Hz for 0.999 ms is 47.952 and gives 47.
TEST(StreamAligner, ToFramesTruncates) {
  EXPECT_EQ(StreamAligner::ToFrames(44100, 1.5), 66u);
  EXPECT_EQ(StreamAligner::ToFrames(48000, 5.0), 240u);
  EXPECT_EQ(StreamAligner::ToFrames(48000, 0.999), 47u);
}

TEST(StreamAligner, SignChangeWithinWindowCorrectsNothing) {
  StreamAligner aligner;
  aligner.Reset(kMono48, kMono48);
  SampleFifo micFifo;
  SampleFifo loopbackFifo;
  bool micFlag = false;
  bool loopbackFlag = false;
  for (int pass = 0; pass < StreamAligner::kWindowPasses; ++pass) {
    // One pass in the middle has the loopback 10 ms ahead, the others have the microphone 10 ms
    // ahead. Neither surplus lasts through the window, so neither side may be cut.
    const bool micAhead = pass != 7;
    FillFrames(micFifo, micAhead ? 960 : 480, kMono48);
    FillFrames(loopbackFifo, micAhead ? 480 : 960, kMono48);
    aligner.Align(micFifo, loopbackFifo, micFlag, loopbackFlag);
  }
  // These are the levels of the last refill, untouched. The window count of 0 below shows that the
  // window did end and wasn't just still running.
  EXPECT_EQ(micFifo.Size(), 960u);
  EXPECT_EQ(loopbackFifo.Size(), 480u);
  EXPECT_EQ(aligner.pendingMicFrames, 0u);
  EXPECT_EQ(aligner.pendingLoopbackFrames, 0u);
  EXPECT_EQ(aligner.windowCount, 0);
}

// A pending gradual correction is consumed at most two frames per block, only
// from what the FIFO holds beyond one block, and a new window does not
// replace it.
TEST(StreamAligner, GradualCorrectionIsSqueezedInTwoFramesAtATime) {
  StreamAligner aligner;
  aligner.Reset(kMono48, kMono48);
  SampleFifo micFifo;
  SampleFifo loopbackFifo;
  bool micFlag = false;
  bool loopbackFlag = false;
  for (int pass = 0; pass < StreamAligner::kWindowPasses; ++pass) {
    // 720 against 480 frames is a lasting surplus of 240 frames, or 5 ms, which the window turns
    // into a pending correction.
    FillFrames(micFifo, 720, kMono48);
    FillFrames(loopbackFifo, 480, kMono48);
    aligner.Align(micFifo, loopbackFifo, micFlag, loopbackFlag);
  }
  ASSERT_EQ(aligner.pendingMicFrames, 240u);

  // A further lasting surplus while the first is still pending.
  for (int pass = 0; pass < StreamAligner::kWindowPasses; ++pass) {
    // Now the surplus is 120 frames. The pending count must stay at 240, neither replaced by 120
    // nor raised to 360.
    FillFrames(micFifo, 600, kMono48);
    FillFrames(loopbackFifo, 480, kMono48);
    aligner.Align(micFifo, loopbackFifo, micFlag, loopbackFlag);
  }
  EXPECT_EQ(aligner.pendingMicFrames, 240u);

  // One frame beyond a block of 480, so one may be taken although 240 are pending and the limit
  // per block is two. With exactly 480 frames, below, nothing may be taken.
  FillFrames(micFifo, 481, kMono48);
  FillFrames(loopbackFifo, 480, kMono48);
  auto extra = aligner.TakeExtraFrames(micFifo, loopbackFifo);
  EXPECT_EQ(extra.mic, 1u);
  EXPECT_EQ(extra.loopback, 0u);
  FillFrames(micFifo, 480, kMono48);
  extra = aligner.TakeExtraFrames(micFifo, loopbackFifo);
  EXPECT_EQ(extra.mic, 0u);

  // Far more than a block, so the limit of two is what counts from here on. TakeExtraFrames lowers
  // the pending count but leaves the frames in the FIFO, so one fill lasts for the whole loop.
  FillFrames(micFifo, 2000, kMono48);
  int blocks = 0;
  // Starts at 1 for the frame taken above.
  std::uint64_t taken = 1;
  while (aligner.pendingMicFrames > 0) {
    extra = aligner.TakeExtraFrames(micFifo, loopbackFifo);
    // Also ends the test if nothing is taken while frames are pending, where the loop would
    // otherwise run forever.
    ASSERT_GE(extra.mic, 1u);
    ASSERT_LE(extra.mic, 2u);
    taken += extra.mic;
    ++blocks;
  }
  EXPECT_EQ(taken, 240u);
  // 239 frames were left: 119 blocks with two frames and a last one with a single frame.
  EXPECT_EQ(blocks, 120);
  EXPECT_EQ(aligner.TakeExtraFrames(micFifo, loopbackFifo).mic, 0u);
}

TEST(StreamAligner, CutOfWholeWindowCancelsPendingCorrection) {
  StreamAligner aligner;
  aligner.Reset(kMono48, kMono48);
  // Set by hand in place of an earlier window's result. The 10 ms surplus below is cut whole,
  // after which these 100 frames would shorten a microphone that is already level.
  aligner.pendingMicFrames = 100;
  SampleFifo micFifo;
  SampleFifo loopbackFifo;
  bool micFlag = false;
  bool loopbackFlag = false;
  for (int pass = 0; pass < StreamAligner::kWindowPasses; ++pass) {
    FillFrames(micFifo, 960, kMono48);
    FillFrames(loopbackFifo, 480, kMono48);
    aligner.Align(micFifo, loopbackFifo, micFlag, loopbackFlag);
  }
  EXPECT_EQ(micFifo.Size(), 480u);
  EXPECT_EQ(aligner.pendingMicFrames, 0u);
}

// Levels in frames before and after one CheckOverflow call.
struct OverflowCase {
  std::string name;
  Format mic;
  Format loopback;
  std::uint64_t micFrames;
  std::uint64_t loopbackFrames;
  std::uint64_t micFramesAfter;
  std::uint64_t loopbackFramesAfter;
  bool cancelled;  // pending corrections and window reset
};

void PrintTo(const OverflowCase& c, std::ostream* os) {
  *os << c.name;
}

class OverflowTable : public testing::TestWithParam<OverflowCase> {};

TEST_P(OverflowTable, CutsBothToNewestBlock) {
  const OverflowCase& c = GetParam();
  StreamAligner aligner;
  aligner.Reset(c.mic, c.loopback);
  // Values that differ from the state after Reset, so that both outcomes show: cleared when a cut
  // happens, and left exactly as they are when none does.
  aligner.pendingMicFrames = 30;
  aligner.pendingLoopbackFrames = 40;
  aligner.windowCount = 5;
  aligner.minMicSurplusMs = 3.0;
  SampleFifo micFifo;
  SampleFifo loopbackFifo;
  FillFrames(micFifo, c.micFrames, c.mic);
  FillFrames(loopbackFifo, c.loopbackFrames, c.loopback);
  aligner.CheckOverflow(micFifo, loopbackFifo);
  EXPECT_EQ(Frames(micFifo, c.mic), c.micFramesAfter);
  EXPECT_EQ(Frames(loopbackFifo, c.loopback), c.loopbackFramesAfter);
  // The newest samples stay.
  if (!micFifo.Empty()) {
    // Samples count up from 0, so the newest one equals the number of samples put in less one:
    // 7200 for 7201 mono frames. It stays there only if the cut took the oldest.
    EXPECT_EQ(micFifo.At(micFifo.Size() - 1), static_cast<float>(c.micFrames * c.mic.channels - 1));
  }
  EXPECT_EQ(aligner.pendingMicFrames, c.cancelled ? 0u : 30u);
  EXPECT_EQ(aligner.pendingLoopbackFrames, c.cancelled ? 0u : 40u);
  EXPECT_EQ(aligner.windowCount, c.cancelled ? 0 : 5);
  // The smallest surplus seen belongs to the window, so it goes back to its starting value
  // together with the count.
  EXPECT_EQ(aligner.minMicSurplusMs, c.cancelled ? StreamAligner::kNoSurplusSeenMs : 3.0);
}

// At 48 kHz the limit is 7200 frames, or 150 ms, and the level must exceed it. One FIFO over the
// limit cuts both to a block of 10 ms, which is 480 frames at 48 kHz and 441 at 44.1 kHz. A FIFO
// holding less than a block, such as 300 frames, keeps what it has.
INSTANTIATE_TEST_SUITE_P(
    StreamAligner, OverflowTable,
    testing::Values(
        // name, mic, loopback, micFrames, loopbackFrames, micAfter, loopbackAfter, cancelled
        OverflowCase{"AtLimitNothingHappens", kMono48, kStereo48, 7200, 7200, 7200, 7200, false},
        OverflowCase{"MicOverLimit", kMono48, kStereo48, 7201, 3000, 480, 480, true},
        OverflowCase{"LoopbackOverLimit", kMono44, kStereo48, 3000, 7201, 441, 480, true},
        OverflowCase{"ShortFifoKeptWhole", kMono48, kStereo48, 300, 9000, 300, 480, true}),
    CaseName<OverflowCase>);

// Levels in frames before one PadLoopback call, and whether it has to add a block of silence.
struct PadCase {
  std::string name;
  std::uint64_t micFrames;
  std::uint64_t loopbackFrames;
  bool padded;
};

void PrintTo(const PadCase& c, std::ostream* os) {
  *os << c.name;
}

class PadTable : public testing::TestWithParam<PadCase> {};

TEST_P(PadTable, SilenceBlockWhenMicIsTwoBlocksAhead) {
  const PadCase& c = GetParam();
  StreamAligner aligner;
  aligner.Reset(kMono44, kStereo48);
  SampleFifo micFifo;
  SampleFifo loopbackFifo;
  FillFrames(micFifo, c.micFrames, kMono44);
  // Starts at 1 so that no existing sample is zero and could pass for padding.
  FillFrames(loopbackFifo, c.loopbackFrames, kStereo48, 1.0f);
  aligner.PadLoopback(micFifo, loopbackFifo);
  const std::size_t before = c.loopbackFrames * 2;
  // A padded block is 480 stereo frames, so 960 samples, whatever the loopback held before: 479
  // frames grow to 959 and are not just filled up to 480.
  ASSERT_EQ(loopbackFifo.Size(), before + (c.padded ? 960u : 0u));
  for (std::size_t k = before; k < loopbackFifo.Size(); ++k) ASSERT_EQ(loopbackFifo.At(k), 0.0f);
  EXPECT_EQ(micFifo.Size(), c.micFrames);
}

// Both conditions are tested at their edge. The microphone needs two of its own blocks, 882 frames
// at 44.1 kHz, so 881 is too few; the loopback must hold less than 480 frames, so 480 gets no
// padding.
INSTANTIATE_TEST_SUITE_P(StreamAligner, PadTable,
                         testing::Values(PadCase{"TwoMicBlocksEmptyLoopback", 882, 0, true},
                                         PadCase{"TwoMicBlocksShortLoopback", 900, 479, true},
                                         PadCase{"MicOneFrameShort", 881, 0, false},
                                         PadCase{"LoopbackHoldsABlock", 2000, 480, false}),
                         CaseName<PadCase>);

// The loopback delivers nothing: the reference is padded one block at a time
// and processing keeps the microphone's pace. The microphone block held back
// for the padding counts as a lasting surplus and is cut at each window's end.
TEST(StreamAligner, SilentLoopbackKeepsProcessingAtMicPace) {
  StreamAligner aligner;
  aligner.Reset(kMono48, kMono48);
  SampleFifo micFifo;
  SampleFifo loopbackFifo;
  std::vector<float> packet(480, 0.25f);
  std::vector<float> frame(480);
  bool micFlag = false;
  bool loopbackFlag = false;
  std::uint64_t processed = 0;
  for (int pass = 0; pass < 100; ++pass) {
    micFifo.Append(packet.data(), packet.size());
    // Has to run before the block loop, which needs a block in both FIFOs and would otherwise find
    // the loopback empty.
    aligner.PadLoopback(micFifo, loopbackFifo);
    aligner.CheckOverflow(micFifo, loopbackFifo);
    bool any = false;
    while (micFifo.Size() >= 480 && loopbackFifo.Size() >= 480) {
      // Asked before the pops, because the answer sets how many frames go into this block: 480
      // come out of 480 plus the extra ones.
      const auto extra = aligner.TakeExtraFrames(micFifo, loopbackFifo);
      ASSERT_TRUE(dsp::PopFrames(micFifo, frame, 480, 480 + extra.mic, 1));
      ASSERT_TRUE(dsp::PopFrames(loopbackFifo, frame, 480, 480 + extra.loopback, 1));
      any = true;
      ++processed;
    }
    // A pass that processed nothing is left out, so it doesn't count towards the window.
    if (any) aligner.Align(micFifo, loopbackFifo, micFlag, loopbackFlag);
    ASSERT_LE(micFifo.Size(), 960u);
  }
  EXPECT_GT(processed, 90u);
  EXPECT_EQ(aligner.counters().paddedBlocks, processed);
  // The first pass has one microphone block and processes nothing. From the second on, one block
  // is processed and one stays back as a 10 ms surplus, which is cut after 15 such passes; then
  // the cycle starts again. So 16 passes process 15 blocks, and 100 passes give 6 × 15 + 3 = 93
  // blocks and 6 cuts.
  EXPECT_EQ(aligner.counters().windowCuts, processed / StreamAligner::kWindowPasses);
  EXPECT_EQ(aligner.counters().overflowCuts, 0u);
}

}  // namespace
