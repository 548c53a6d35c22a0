// Holds the output queue at its normal level.
//
// After a hiccup of the sound server several blocks of microphone sound
// arrive at once; all of them are processed and queued, and the output queue
// would stay that much longer for the rest of the call, since nothing plays
// faster than the device. A queue can also settle below its level: it starts
// wherever the first writes meet the reader, and a reader whose clock runs a
// little fast drains it slowly. Either way the delay of a call would depend
// on how it began. The trimmer watches the queue's lowest level over a
// window: what the queue never gives back within a window is lasting excess,
// what it never reaches is a lasting shortfall, while the ups and downs of a
// pass are neither. It then shortens or lengthens blocks by a few frames
// where that is least audible. Excess goes in near-silence, with a short
// cross-fade over the cut; only when it has lasted for a long time without a
// quiet block (continuous speech or music), also in sound, by fewer frames
// per block and again with a cross-fade. It never removes a whole block. A
// shortfall is made up in near-silence only, by stretching the block: a
// queue below its level plays on, it only runs a greater risk of running
// dry, so there is time to wait for a pause.
//
// The target is the stream's normal level (the smallest queue that plays
// without underruns on its sound server, as its backend states it). It is
// never taken from the lows the queue itself showed: the worker sees the
// queue only when it writes, and a stream can run dry between two looks
// without any look finding it empty, so a low once seen proves nothing. A
// queue that runs dry soon after cuts, from the level they hold it at,
// raises the target one step for that dry spell, since the level was too
// low for this machine; one emptied from far above by its reader raises
// nothing, and the cuts made before it count no more.
//
// Thread: one thread (the audio worker). Reset allocates nothing; no call
// allocates or blocks.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace dsp {

class QueueTrimmer {
 public:
  struct Counters {
    // Of blocks that were written; a refused block changed nothing.
    std::uint64_t framesCut = 0;     // frames removed in all
    std::uint64_t quietCuts = 0;     // blocks shortened in near-silence
    std::uint64_t soundCuts = 0;     // blocks shortened in sound
    std::uint64_t framesAdded = 0;   // frames added in all
    std::uint64_t stretches = 0;     // blocks lengthened (in near-silence)
    std::uint32_t targetFrames = 0;  // the level it brings the queue to now
    std::uint32_t lastWindowMinFrames = 0;
  };

  // For a stream of `rateHz` and `channels` whose normal queue is
  // `normalFrames`. Starts with no excess known.
  void Reset(std::uint32_t rateHz, std::uint32_t channels, std::uint32_t normalFrames);

  // The frames the output stream held just before a block was written (or
  // refused), and whether it was written; once per block, after Adjust. The
  // change Adjust made to the block counts only once the block is written:
  // a cut of a refused block removed nothing from the queue and is still
  // due, and a stretch of one added nothing.
  void Observe(std::uint32_t queuedFrames, bool written);

  // The most one block grows by; a buffer handed to Adjust holds one block
  // and room for this many frames after it.
  std::uint32_t maxAddedFrames() const { return maxAddFrames_; }

  // Shortens or lengthens the block at the start of `buffer` (one whole
  // interleaved block of the stream, followed by room for maxAddedFrames())
  // in place when excess is due to go or a shortfall to be made up, and
  // returns the frames to write: the block's length, or less, or more. It
  // grows by no more than `growRoomFrames`, the frames the output can take
  // beyond one block without its queue passing its bound. Returns 0 only
  // for a buffer too small for a block and its room.
  std::size_t Adjust(std::span<float> buffer, std::uint32_t growRoomFrames);

  const Counters& counters() const { return counters_; }

 private:
  // Lengthens the block at the start of `buffer` by up to the shortfall,
  // and no more than `growRoomFrames`, and returns the frames added.
  std::size_t Stretch(std::span<float> buffer, std::uint32_t growRoomFrames);
  // Counts the change to the block just adjusted, once it was written.
  void CommitPending();

  std::uint32_t rateHz_ = 0;
  std::uint32_t channels_ = 1;
  std::uint32_t normalFrames_ = 0;
  std::uint32_t targetFrames_ = 0;
  std::uint32_t raiseFrames_ = 0;  // added after running dry
  std::uint32_t windowMinFrames_ = 0;
  std::uint32_t windowBlocks_ = 0;
  std::uint32_t blocksPerWindow_ = 0;
  std::uint32_t blockFrames_ = 0;
  std::uint32_t budgetFrames_ = 0;     // excess still to remove
  std::uint32_t shortfallFrames_ = 0;  // frames still to add
  // The lowest level of the window before, for a shortfall's second look
  // (none: the largest value).
  std::uint32_t lastWindowMinFrames_ = UINT32_MAX;
  bool stretchedThisWindow_ = false;
  std::uint32_t loudWindows_ = 0;  // windows with excess and no quiet block
  bool quietSeenInWindow_ = false;
  // Whether blocks were cut in this window or the one before: an empty
  // queue soon after cuts means the target is too low.
  bool cutThisWindow_ = false;
  bool cutLastWindow_ = false;
  // The queue at the last look (none yet: zero).
  std::uint32_t lastQueuedFrames_ = 0;
  // What Adjust did to the block not yet observed: counted when it is
  // written, forgotten when it is refused.
  std::uint32_t pendingCutFrames_ = 0;
  std::uint32_t pendingAddFrames_ = 0;
  bool pendingQuiet_ = false;
  std::uint32_t maxQuietCutFrames_ = 0;
  std::uint32_t maxSoundCutFrames_ = 0;
  std::uint32_t maxAddFrames_ = 0;
  std::uint32_t crossfadeFrames_ = 0;
  std::uint32_t toleranceFrames_ = 0;
  double quietRms_ = 0.0;  // the near-silence level as a sample RMS
  std::uint32_t targetStepFrames_ = 0;
  std::uint32_t maxTargetFrames_ = 0;
  Counters counters_;
};

}  // namespace dsp
