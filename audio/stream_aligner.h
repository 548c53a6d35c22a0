// Keeps the microphone FIFO and the loopback FIFO in step, so that the two
// frames handed to the echo canceller together were captured at about
// the same time.
#pragma once

#include <cstddef>
#include <cstdint>

#include "dsp/frame_block.h"
#include "dsp/sample_fifo.h"

namespace audio {

// The alignment state of one worker cycle. The FIFOs and the capture streams'
// discontinuity flags are passed to every call, so the aligner owns nothing
// but its counters and can be driven without devices.
//
// Thread: the audio worker (one thread); no locking. Never allocates, except
// that PadLoopback may grow the loopback FIFO the first time it needs room.
class StreamAligner {
 public:
  // Rate and channel count of one captured stream; fixed for a cycle.
  struct Format {
    std::uint32_t rate = 0;  // Hz
    std::uint32_t channels = 0;
    // One block (the canceller's frame), in frames and in interleaved samples.
    std::size_t BlockFrames() const { return dsp::FramesPerBlock(rate); }
    std::size_t BlockSamples() const { return BlockFrames() * channels; }
  };

  // Extra input frames to squeeze into the next block of each stream.
  struct ExtraFrames {
    std::size_t mic = 0;
    std::size_t loopback = 0;
  };

  // What the aligner did to the FIFOs since Reset; kept for observers only,
  // never read by the alignment itself.
  struct Counters {
    std::uint64_t paddedBlocks = 0;       // silence blocks queued as reference
    std::uint64_t overflowCuts = 0;       // times both FIFOs were cut to one block
    std::uint64_t immediateCuts = 0;      // large or post-discontinuity corrections
    std::uint64_t windowCuts = 0;         // lasting surpluses cut at a window's end
    std::uint64_t gradualStarts = 0;      // lasting surpluses handed to TakeExtraFrames
    std::uint64_t micCutFrames = 0;       // microphone frames thrown away by cuts
    std::uint64_t loopbackCutFrames = 0;  // loopback frames thrown away by cuts
    std::uint64_t micSkippedFrames = 0;   // extra microphone frames squeezed in
    std::uint64_t loopbackSkippedFrames = 0;
  };

  // Passes a window holds before a lasting surplus is corrected.
  static constexpr std::int32_t kWindowPasses = 15;
  // Level above which both FIFOs are cut back to their newest block.
  static constexpr double kOverflowMs = 150.0;
  // Differences corrected at once: above this always, ...
  static constexpr double kImmediateMs = 20.0;
  // ... and from this one on right after a capture discontinuity.
  static constexpr double kDiscontinuityMs = 4.0;
  // A lasting surplus of at least this is cut at once at the window's end,
  static constexpr double kWindowCutMs = 8.0;
  // one of at least this is skipped gradually.
  static constexpr double kGradualMs = 1.0;
  // Most extra frames squeezed into one block.
  static constexpr std::uint64_t kMaxExtraFrames = 2;
  // Start value of a window's minimum surplus: larger than any real one.
  static constexpr double kNoSurplusSeenMs = 1000.0;

  // Initial state for a cycle whose streams have these formats.
  void Reset(Format mic, Format loopback);

  // Queues one block of silence as reference when two microphone blocks wait
  // and the loopback has less than one block.
  void PadLoopback(const dsp::SampleFifo& micFifo, dsp::SampleFifo& loopbackFifo);
  // When either FIFO holds more than kOverflowMs, cuts both back to their
  // newest block and cancels every pending correction.
  void CheckOverflow(dsp::SampleFifo& micFifo, dsp::SampleFifo& loopbackFifo);
  // Called before each block is taken, while both FIFOs hold one.
  ExtraFrames TakeExtraFrames(const dsp::SampleFifo& micFifo, const dsp::SampleFifo& loopbackFifo);
  // Called once after a pass that processed at least one block. Reads and
  // clears the microphone flag, and the loopback flag only when the
  // microphone flag was clear.
  void Align(dsp::SampleFifo& micFifo, dsp::SampleFifo& loopbackFifo, bool& micDiscontinuity,
             bool& loopbackDiscontinuity);

  // Frames of `fifo` for a stream of `format` (whole frames only), and the
  // milliseconds they last.
  static std::uint64_t FramesIn(const dsp::SampleFifo& fifo, Format format);
  static double MillisecondsIn(const dsp::SampleFifo& fifo, Format format);
  // The frames of `ms` at `rate`, truncated to whole frames.
  static std::uint64_t ToFrames(std::uint32_t rate, double ms);

  const Counters& counters() const { return counters_; }

  std::uint64_t pendingMicFrames = 0;
  std::uint64_t pendingLoopbackFrames = 0;
  double minMicSurplusMs = kNoSurplusSeenMs;
  double minLoopbackSurplusMs = kNoSurplusSeenMs;
  std::int32_t windowCount = 0;

 private:
  void ResetWindow();
  // The end-of-window correction of one stream.
  void CorrectLasting(double minSurplusMs, dsp::SampleFifo& fifo, Format format,
                      std::uint64_t& pendingFrames, std::uint64_t& cutFrames);

  Format mic_;
  Format loopback_;
  Counters counters_;
};

}  // namespace audio
