#include "dsp/queue_trimmer.h"

#include <algorithm>
#include <cmath>

#include "dsp/frame_block.h"
#include "dsp/output_queue_bound.h"

namespace dsp {
namespace {

// The window over which the queue's lowest level is taken: long enough to
// hold several of a server's scheduling cycles, short enough that a late
// call is back at its level within a few seconds.
constexpr int kWindowMs = 500;
constexpr int kWindowBlocks = kWindowMs / kBlockDurationMs;
// A distance from the target below this is left: the queue's lows move by
// a little from window to window with the phase of the server's cycles, and
// chasing that would only trade cuts for stretches. Above it, the delay of
// a call would depend on how it began.
constexpr double kToleranceMs = 1.0;
// Near-silence: a block whose level stays below this (relative to full
// scale) is where cuts go first. The noise suppressor leaves speech pauses
// far below it.
constexpr double kQuietLevelDb = -45.0;
// The most removed from one block: in near-silence, and in sound.
constexpr double kMaxQuietCutMs = 2.0;
constexpr double kMaxSoundCutMs = 0.25;
// The most a block in near-silence grows by.
constexpr double kMaxQuietAddMs = 2.0;
// Windows of excess without any quiet block before sound is cut as well.
constexpr std::uint32_t kLoudWindowsBeforeSoundCuts = 4;
// The cut is blended over this long, so that no step in the wave is heard.
constexpr double kCrossfadeMs = 2.5;
// How much an empty queue raises the target, and how far it may go: below
// the output stream's hard bound.
constexpr double kTargetStepMs = 2.0;
constexpr double kMaxTargetMs = kMaxQueueTargetMs;

std::uint32_t FramesOf(double ms, std::uint32_t rateHz) {
  return static_cast<std::uint32_t>(std::lround(ms * rateHz / 1000.0));
}

}  // namespace

void QueueTrimmer::Reset(std::uint32_t rateHz, std::uint32_t channels, std::uint32_t normalFrames) {
  rateHz_ = rateHz;
  channels_ = std::max<std::uint32_t>(channels, 1);
  normalFrames_ = normalFrames;
  targetFrames_ = normalFrames;
  raiseFrames_ = 0;
  windowMinFrames_ = UINT32_MAX;
  windowBlocks_ = 0;
  blocksPerWindow_ = kWindowBlocks;
  budgetFrames_ = 0;
  shortfallFrames_ = 0;
  lastWindowMinFrames_ = UINT32_MAX;
  stretchedThisWindow_ = false;
  loudWindows_ = 0;
  quietSeenInWindow_ = false;
  cutThisWindow_ = false;
  cutLastWindow_ = false;
  lastQueuedFrames_ = 0;
  pendingCutFrames_ = 0;
  pendingAddFrames_ = 0;
  pendingQuiet_ = false;
  const auto blockFrames = static_cast<std::uint32_t>(FramesPerBlock(rateHz));
  blockFrames_ = blockFrames;
  crossfadeFrames_ = std::min(FramesOf(kCrossfadeMs, rateHz), blockFrames / 4);
  // A cut and its blend must fit in one block.
  const std::uint32_t room = blockFrames > crossfadeFrames_ ? blockFrames - crossfadeFrames_ : 0;
  maxQuietCutFrames_ = std::min(FramesOf(kMaxQuietCutMs, rateHz), room);
  maxSoundCutFrames_ = std::min(FramesOf(kMaxSoundCutMs, rateHz), room);
  maxAddFrames_ = std::min(FramesOf(kMaxQuietAddMs, rateHz), blockFrames);
  toleranceFrames_ = FramesOf(kToleranceMs, rateHz);
  quietRms_ = std::pow(10.0, kQuietLevelDb / 20.0);
  targetStepFrames_ = FramesOf(kTargetStepMs, rateHz);
  maxTargetFrames_ = std::max(FramesOf(kMaxTargetMs, rateHz), normalFrames);
  counters_ = Counters{};
  counters_.targetFrames = targetFrames_;
}

void QueueTrimmer::CommitPending() {
  if (pendingCutFrames_ > 0) {
    budgetFrames_ -= std::min(budgetFrames_, pendingCutFrames_);
    cutThisWindow_ = true;
    counters_.framesCut += pendingCutFrames_;
    ++(pendingQuiet_ ? counters_.quietCuts : counters_.soundCuts);
  }
  if (pendingAddFrames_ > 0) {
    shortfallFrames_ -= std::min(shortfallFrames_, pendingAddFrames_);
    stretchedThisWindow_ = true;
    counters_.framesAdded += pendingAddFrames_;
    ++counters_.stretches;
  }
}

void QueueTrimmer::Observe(std::uint32_t queuedFrames, bool written) {
  if (written) CommitPending();
  pendingCutFrames_ = 0;
  pendingAddFrames_ = 0;
  // Ran dry after cuts, straight from the level the cuts hold it at: this
  // machine needs more than the target. A queue that was well above that
  // level at the last look was emptied by its reader throwing away what
  // waited (a program that starts recording, a flush), not by playing: it
  // says nothing about the target, the cuts before it no longer hold the
  // queue anywhere, and the excess they were removing is gone. One dry
  // spell is one piece of evidence, however many writes find the queue
  // empty before it fills again: only a dry spell after new cuts raises the
  // target further, or a single start-up would lift it for good.
  const bool fellFromTarget =
      lastQueuedFrames_ > 0 && lastQueuedFrames_ <= targetFrames_ + toleranceFrames_;
  const bool flushed = queuedFrames == 0 && lastQueuedFrames_ > targetFrames_ + toleranceFrames_;
  lastQueuedFrames_ = queuedFrames;
  if (flushed) {
    cutThisWindow_ = false;
    cutLastWindow_ = false;
    budgetFrames_ = 0;
    loudWindows_ = 0;
  }
  if (queuedFrames == 0 && fellFromTarget && (cutThisWindow_ || cutLastWindow_)) {
    raiseFrames_ = std::min(raiseFrames_ + targetStepFrames_, maxTargetFrames_);
    targetFrames_ = std::min(normalFrames_ + raiseFrames_, maxTargetFrames_);
    counters_.targetFrames = targetFrames_;
    budgetFrames_ = 0;
    cutThisWindow_ = false;
    cutLastWindow_ = false;
  }
  windowMinFrames_ = std::min(windowMinFrames_, queuedFrames);
  if (++windowBlocks_ < blocksPerWindow_) return;

  counters_.lastWindowMinFrames = windowMinFrames_;
  const std::uint32_t excess =
      windowMinFrames_ > targetFrames_ ? windowMinFrames_ - targetFrames_ : 0;
  budgetFrames_ = excess > toleranceFrames_ ? excess : 0;
  // A shortfall must show in two windows running, and counts as the smaller
  // of the two: a single low look (a late cycle) is no reason to add. A
  // window with stretches in it saw the queue before they were played and
  // is not evidence either way; what is left to add stays due.
  if (!stretchedThisWindow_) {
    const std::uint32_t low = std::max(windowMinFrames_, lastWindowMinFrames_);
    const std::uint32_t shortfall = low < targetFrames_ ? targetFrames_ - low : 0;
    shortfallFrames_ = shortfall > toleranceFrames_ && budgetFrames_ == 0 ? shortfall : 0;
    lastWindowMinFrames_ = windowMinFrames_;
  } else {
    lastWindowMinFrames_ = UINT32_MAX;
  }
  stretchedThisWindow_ = false;
  loudWindows_ = budgetFrames_ > 0 && !quietSeenInWindow_ ? loudWindows_ + 1 : 0;
  quietSeenInWindow_ = false;
  cutLastWindow_ = cutThisWindow_;
  cutThisWindow_ = false;
  windowMinFrames_ = UINT32_MAX;
  windowBlocks_ = 0;
}

std::size_t QueueTrimmer::Adjust(std::span<float> buffer, std::uint32_t growRoomFrames) {
  pendingCutFrames_ = 0;
  pendingAddFrames_ = 0;
  const std::size_t ch = channels_;
  const std::size_t frames = blockFrames_;
  if (frames == 0 || buffer.size() < (frames + maxAddFrames_) * ch) return 0;
  const std::span<float> block = buffer.first(frames * ch);
  double energy = 0.0;
  for (float s : block) energy += static_cast<double>(s) * static_cast<double>(s);
  const double rms = std::sqrt(energy / static_cast<double>(block.size()));
  const bool quiet = rms < quietRms_;
  if (quiet) quietSeenInWindow_ = true;
  if (shortfallFrames_ > 0 && quiet) return frames + Stretch(buffer, growRoomFrames);
  if (budgetFrames_ == 0) return frames;

  std::uint32_t cut = 0;
  if (quiet) {
    cut = std::min(budgetFrames_, maxQuietCutFrames_);
  } else if (loudWindows_ >= kLoudWindowsBeforeSoundCuts) {
    cut = std::min(budgetFrames_, maxSoundCutFrames_);
  }
  if (cut == 0 || cut + crossfadeFrames_ > frames) return frames;

  // The cut starts the block: its first frame still follows the last one
  // written, and the blend carries the wave across to the frames after the
  // cut; the rest moves forward. Reading runs ahead of writing, so in place
  // is safe.
  const std::size_t fade = crossfadeFrames_;
  for (std::size_t i = 0; i < fade; ++i) {
    const float w = static_cast<float>(i) / static_cast<float>(fade);
    for (std::size_t c = 0; c < ch; ++c) {
      const float kept = block[i * ch + c];
      const float next = block[(i + cut) * ch + c];
      block[i * ch + c] = kept * (1.0f - w) + next * w;
    }
  }
  std::copy(block.begin() + static_cast<std::ptrdiff_t>((fade + cut) * ch), block.end(),
            block.begin() + static_cast<std::ptrdiff_t>(fade * ch));
  pendingCutFrames_ = cut;
  pendingQuiet_ = quiet;
  return frames - cut;
}

std::size_t QueueTrimmer::Stretch(std::span<float> buffer, std::uint32_t growRoomFrames) {
  const std::size_t ch = channels_;
  const std::size_t from = blockFrames_;
  const std::size_t add = std::min({shortfallFrames_, maxAddFrames_, growRoomFrames});
  const std::size_t to = from + add;
  if (add == 0 || from < 2) return 0;
  // The block read at a slower pace: its first and last frames stay where
  // they were, so it joins the blocks on either side without a step, and
  // every frame in between is taken from the two it falls between. Each
  // output frame after the first reads from frames before its own place,
  // or from its own before writing it, so going from the end backwards
  // never reads what was already written.
  for (std::size_t i = to; i-- > 0;) {
    const std::size_t num = i * (from - 1);
    const std::size_t idx = num / (to - 1);
    const std::size_t rem = num % (to - 1);
    const float frac = static_cast<float>(rem) / static_cast<float>(to - 1);
    // A frame that falls on an input frame reads that one alone.
    const std::size_t next = rem == 0 ? idx : idx + 1;
    for (std::size_t c = 0; c < ch; ++c) {
      const float a = buffer[idx * ch + c];
      const float b = buffer[next * ch + c];
      buffer[i * ch + c] = a + (b - a) * frac;
    }
  }
  pendingAddFrames_ = static_cast<std::uint32_t>(add);
  return add;
}

}  // namespace dsp
