/*
 * Compares the two FIFOs by the milliseconds they hold, since their rates may differ, and shortens
 * the one that holds more. Align cuts a large difference at once and otherwise tracks the smallest
 * surplus over a window of passes. A surplus that lasted is cut when the window ends or, if small,
 * left as a pending count that TakeExtraFrames hands out over the following blocks. Reset comes
 * first, because the other steps measure with the formats it stores.
 */
#include "audio/stream_aligner.h"

#include <algorithm>
#include <cmath>

namespace audio {

namespace {

// Removes up to `frames` whole frames from the front; returns how many went.
std::uint64_t CutFrames(dsp::SampleFifo& fifo, std::uint64_t frames, std::uint32_t channels,
                        std::uint64_t held) {
  // The counters add the returned number, so they show frames really removed: 500 asked with 480
  // held gives 480.
  const std::uint64_t cut = std::min(frames, held);
  fifo.RemoveFront(static_cast<std::size_t>(cut * channels));
  return cut;
}

}  // namespace

std::uint64_t StreamAligner::FramesIn(const dsp::SampleFifo& fifo, Format format) {
  // A format without channels holds no whole frame rather than dividing by zero.
  if (format.channels == 0) return 0;
  return fifo.Size() / format.channels;
}

double StreamAligner::MillisecondsIn(const dsp::SampleFifo& fifo, Format format) {
  if (format.rate == 0) return 0.0;
  return static_cast<double>(FramesIn(fifo, format)) * 1000.0 / static_cast<double>(format.rate);
}

std::uint64_t StreamAligner::ToFrames(std::uint32_t rate, double ms) {
  // At 44100 Hz, 1.5 ms is 66.15 frames and gives 66.
  return static_cast<std::uint64_t>(static_cast<double>(rate) * ms / 1000.0);
}

void StreamAligner::Reset(Format mic, Format loopback) {
  mic_ = mic;
  loopback_ = loopback;
  pendingMicFrames = 0;
  pendingLoopbackFrames = 0;
  counters_ = Counters{};
  ResetWindow();
}

void StreamAligner::ResetWindow() {
  windowCount = 0;
  minMicSurplusMs = kNoSurplusSeenMs;
  minLoopbackSurplusMs = kNoSurplusSeenMs;
}

void StreamAligner::PadLoopback(const dsp::SampleFifo& micFifo, dsp::SampleFifo& loopbackFifo) {
  // With blocks of 480 samples on both sides, 960 microphone samples beside 479 of loopback bring
  // one silent block. The 479 stay in front of it, and the loopback then has enough for one block.
  if (micFifo.Size() >= 2 * mic_.BlockSamples() && loopbackFifo.Size() < loopback_.BlockSamples()) {
    loopbackFifo.AppendSilence(loopback_.BlockSamples());
    ++counters_.paddedBlocks;
  }
}

void StreamAligner::CheckOverflow(dsp::SampleFifo& micFifo, dsp::SampleFifo& loopbackFifo) {
  if (!(MillisecondsIn(micFifo, mic_) > kOverflowMs ||
        MillisecondsIn(loopbackFifo, loopback_) > kOverflowMs)) {
    return;
  }
  const std::size_t micBlock = mic_.BlockSamples();
  if (micFifo.Size() > micBlock) {
    const std::size_t cut = micFifo.Size() - micBlock;
    counters_.micCutFrames += mic_.channels == 0 ? 0 : cut / mic_.channels;
    micFifo.RemoveFront(cut);
  }
  const std::size_t loopbackBlock = loopback_.BlockSamples();
  if (loopbackFifo.Size() > loopbackBlock) {
    const std::size_t cut = loopbackFifo.Size() - loopbackBlock;
    counters_.loopbackCutFrames += loopback_.channels == 0 ? 0 : cut / loopback_.channels;
    loopbackFifo.RemoveFront(cut);
  }
  // The pending counts and the window were measured on the levels before the cut; kept, they would
  // skip frames for a surplus that is gone.
  pendingMicFrames = 0;
  pendingLoopbackFrames = 0;
  ++counters_.overflowCuts;
  ResetWindow();
}

StreamAligner::ExtraFrames StreamAligner::TakeExtraFrames(const dsp::SampleFifo& micFifo,
                                                          const dsp::SampleFifo& loopbackFifo) {
  // Never more than the FIFO holds beyond one block, never more than the
  // squeeze limit, never more than is still pending.
  auto take = [](std::uint64_t& pending, std::uint64_t frames, std::size_t blockFrames) {
    if (pending == 0) return std::uint64_t{0};
    // With 483 frames held, a block of 480 and 5 pending, the spare is 3 and the limit 2: 2 are
    // taken now and 3 stay pending for later blocks.
    const std::uint64_t spare = frames > blockFrames ? frames - blockFrames : 0;
    const std::uint64_t extra = std::min({spare, kMaxExtraFrames, pending});
    pending -= extra;
    return extra;
  };
  ExtraFrames extra;
  extra.mic =
      static_cast<std::size_t>(take(pendingMicFrames, FramesIn(micFifo, mic_), mic_.BlockFrames()));
  extra.loopback = static_cast<std::size_t>(
      take(pendingLoopbackFrames, FramesIn(loopbackFifo, loopback_), loopback_.BlockFrames()));
  counters_.micSkippedFrames += extra.mic;
  counters_.loopbackSkippedFrames += extra.loopback;
  return extra;
}

void StreamAligner::Align(dsp::SampleFifo& micFifo, dsp::SampleFifo& loopbackFifo,
                          bool& micDiscontinuity, bool& loopbackDiscontinuity) {
  const std::uint64_t micFrames = FramesIn(micFifo, mic_);
  const std::uint64_t loopbackFrames = FramesIn(loopbackFifo, loopback_);
  const double micMs = MillisecondsIn(micFifo, mic_);
  const double loopbackMs = MillisecondsIn(loopbackFifo, loopback_);
  // Positive when the microphone holds more, negative when the loopback does.
  const double diff = micMs - loopbackMs;

  // One flag per pass: when both are set, the loopback's waits for the next.
  bool discontinuity = micDiscontinuity;
  micDiscontinuity = false;
  if (!discontinuity) {
    discontinuity = loopbackDiscontinuity;
    loopbackDiscontinuity = false;
  }

  const double absDiff = std::fabs(diff);
  // A difference of 10 ms is cut here only after a discontinuity, one of 25 ms in either case. A
  // flag is used up even when the difference is too small to cut.
  if ((absDiff >= kDiscontinuityMs && discontinuity) || absDiff > kImmediateMs) {
    if (micMs > loopbackMs) {
      // The shorter side's duration in this stream's frames: with 10 ms of loopback, a 48000 Hz
      // microphone keeps 480.
      const std::uint64_t target = ToFrames(mic_.rate, loopbackMs);
      if (micFrames > target) {
        counters_.micCutFrames += CutFrames(micFifo, micFrames - target, mic_.channels, micFrames);
      }
      pendingMicFrames = 0;
    } else if (loopbackMs > micMs) {
      const std::uint64_t target = ToFrames(loopback_.rate, micMs);
      if (loopbackFrames > target) {
        counters_.loopbackCutFrames +=
            CutFrames(loopbackFifo, loopbackFrames - target, loopback_.channels, loopbackFrames);
      }
      pendingLoopbackFrames = 0;
    }
    ++counters_.immediateCuts;
    ResetWindow();
    return;
  }

  // Taking the minimum separates a lasting surplus from a burst: passes of 6, 2 and 5 ms leave 2.
  // Each pass brings at least one of the two minimums to 0, so a window corrects at most one
  // stream.
  minMicSurplusMs = std::min(minMicSurplusMs, std::max(diff, 0.0));
  minLoopbackSurplusMs = std::min(minLoopbackSurplusMs, std::max(-diff, 0.0));
  ++windowCount;
  if (windowCount < kWindowPasses) return;

  CorrectLasting(minMicSurplusMs, micFifo, mic_, pendingMicFrames, counters_.micCutFrames);
  CorrectLasting(minLoopbackSurplusMs, loopbackFifo, loopback_, pendingLoopbackFrames,
                 counters_.loopbackCutFrames);
  ResetWindow();
}

void StreamAligner::CorrectLasting(double minSurplusMs, dsp::SampleFifo& fifo, Format format,
                                   std::uint64_t& pendingFrames, std::uint64_t& cutFrames) {
  // A minimum of 9 ms is cut at once. One of 3 ms at 48000 Hz becomes 144 pending frames, which at
  // 2 per block take at least 72 blocks. While some are still pending no new count is set, since
  // the surplus seen then includes frames already due to be skipped.
  if (minSurplusMs >= kWindowCutMs) {
    cutFrames += CutFrames(fifo, ToFrames(format.rate, minSurplusMs), format.channels,
                           FramesIn(fifo, format));
    pendingFrames = 0;
    ++counters_.windowCuts;
  } else if (minSurplusMs >= kGradualMs && pendingFrames == 0) {
    pendingFrames = ToFrames(format.rate, minSurplusMs);
    ++counters_.gradualStarts;
  }
}

}  // namespace audio
