/*
 * Generates the sound that simulated endpoints hear or play, either computed per frame or copied
 * from memory. Each source keeps a position in frames, which Read and Skip both advance, so the
 * two calls can be mixed freely. A count smaller than asked is how a source reports its end.
 * Interleaving puts channel ch of frame i at dst[i * channels + ch], and the caller's buffer must
 * hold frames times channels floats.
 */
#include "platform/sim/sample_source.h"

#include <algorithm>
#include <cmath>
#include <numbers>

namespace platform::sim {

// Reads in chunks so the scratch buffer stays at 4096 frames however long the skip: Skip(10000)
// reads 4096, 4096 and 1808. The buffer is kept between calls to save allocating again.
std::size_t SampleSource::Skip(std::size_t frames) {
  constexpr std::size_t kChunkFrames = 4096;
  skipScratch_.resize(kChunkFrames * Channels());
  std::size_t skipped = 0;
  while (skipped < frames) {
    const std::size_t want = std::min(kChunkFrames, frames - skipped);
    const std::size_t got = Read(skipScratch_.data(), want);
    skipped += got;
    // A short read means the source has ended; without this exit, reads of 0 frames would loop
    // forever.
    if (got < want) break;
  }
  return skipped;
}

FunctionSource::FunctionSource(std::uint32_t rateHz, std::uint16_t channels, Fn fn,
                               std::optional<std::uint64_t> lengthFrames)
    : rateHz_(rateHz), channels_(channels), fn_(std::move(fn)), lengthFrames_(lengthFrames) {}

// Caps a request at what is left. The comparison keeps the unsigned subtraction from wrapping, and
// the minimum is taken in 64 bits so that a long length is not cut down first.
std::size_t FunctionSource::Available(std::size_t frames) const {
  if (!lengthFrames_) return frames;
  const std::uint64_t left = *lengthFrames_ > position_ ? *lengthFrames_ - position_ : 0;
  return static_cast<std::size_t>(std::min<std::uint64_t>(frames, left));
}

std::size_t FunctionSource::Read(float* dst, std::size_t frames) {
  const std::size_t n = Available(frames);
  for (std::size_t i = 0; i < n; ++i) {
    for (std::uint16_t ch = 0; ch < channels_; ++ch) dst[i * channels_ + ch] = fn_(position_, ch);
    ++position_;
  }
  return n;
}

// Moves the position without calling fn_, so a function with state of its own sees a gap in the
// frame numbers.
std::size_t FunctionSource::Skip(std::size_t frames) {
  const std::size_t n = Available(frames);
  position_ += n;
  return n;
}

namespace {

// A sine oscillator: exact sin/cos at the start of every block of frames,
// and a rotation by one step per frame within it, so that a long run costs
// a few multiplications per frame and keeps its accuracy.
class SineSource final : public SampleSource {
 public:
  SineSource(std::uint32_t rateHz, std::uint16_t channels, double frequencyHz, float amplitude,
             std::optional<std::uint64_t> lengthFrames)
      : rateHz_(rateHz),
        channels_(channels),
        step_(2.0 * std::numbers::pi * frequencyHz / rateHz),
        amplitude_(amplitude),
        lengthFrames_(lengthFrames),
        stepSin_(std::sin(step_)),
        stepCos_(std::cos(step_)) {}

  std::uint32_t RateHz() const override { return rateHz_; }
  std::uint16_t Channels() const override { return channels_; }
  std::optional<std::uint64_t> LengthFrames() const override { return lengthFrames_; }

  std::size_t Read(float* dst, std::size_t frames) override {
    const std::size_t n = Available(frames);
    for (std::size_t i = 0; i < n; ++i) {
      // Skip moves only position_ and leaves sin_ and cos_ behind, so the first frame of every
      // Read must recompute them. The resync every 256 frames bounds the rounding error that the
      // rotation builds up.
      if (position_ % kResyncFrames == 0 || i == 0) Resync();
      const auto v = static_cast<float>(amplitude_ * sin_);
      for (std::uint16_t ch = 0; ch < channels_; ++ch) dst[i * channels_ + ch] = v;
      // Angle addition turns the pair by step_. The new sine waits in s because the cosine line
      // still needs the old one.
      const double s = sin_ * stepCos_ + cos_ * stepSin_;
      cos_ = cos_ * stepCos_ - sin_ * stepSin_;
      sin_ = s;
      ++position_;
    }
    return n;
  }
  std::size_t Skip(std::size_t frames) override {
    const std::size_t n = Available(frames);
    position_ += n;
    return n;
  }

 private:
  static constexpr std::uint64_t kResyncFrames = 256;

  std::size_t Available(std::size_t frames) const {
    if (!lengthFrames_) return frames;
    const std::uint64_t left = *lengthFrames_ > position_ ? *lengthFrames_ - position_ : 0;
    return static_cast<std::size_t>(std::min<std::uint64_t>(frames, left));
  }
  void Resync() {
    // Reducing the phase to one turn keeps the argument of sin and cos small however far the
    // source has run.
    const double phase = std::fmod(step_ * static_cast<double>(position_), 2.0 * std::numbers::pi);
    sin_ = std::sin(phase);
    cos_ = std::cos(phase);
  }

  std::uint32_t rateHz_;
  std::uint16_t channels_;
  double step_;
  double amplitude_;
  std::optional<std::uint64_t> lengthFrames_;
  double stepSin_;
  double stepCos_;
  double sin_ = 0.0;
  double cos_ = 1.0;
  std::uint64_t position_ = 0;
};

}  // namespace

std::unique_ptr<SampleSource> MakeSineSource(std::uint32_t rateHz, std::uint16_t channels,
                                             double frequencyHz, float amplitude,
                                             std::optional<std::uint64_t> lengthFrames) {
  return std::make_unique<SineSource>(rateHz, channels, frequencyHz, amplitude, lengthFrames);
}

// frames_ is computed from the member samples_, which must therefore stay declared before it.
// Integer division drops a partial frame: 7 stereo floats give 3 frames.
BufferSource::BufferSource(std::uint32_t rateHz, std::uint16_t channels, std::vector<float> samples,
                           bool loop)
    : rateHz_(rateHz),
      channels_(channels),
      samples_(std::move(samples)),
      loop_(loop),
      frames_(channels == 0 ? 0 : samples_.size() / channels) {}

// A looping source without a whole frame reports length 0, not endless, matching Read, which
// returns 0 for it.
std::optional<std::uint64_t> BufferSource::LengthFrames() const {
  if (loop_ && frames_ > 0) return std::nullopt;
  return frames_;
}

std::size_t BufferSource::Read(float* dst, std::size_t frames) {
  std::size_t done = 0;
  while (done < frames) {
    // Rewinds only when more frames are wanted. With 3 frames, looping, a Read of 8 from position
    // 2 copies 1, 3, 3 and 1 frames and ends at position 1.
    if (position_ == frames_) {
      if (!loop_ || frames_ == 0) break;
      position_ = 0;
    }
    const std::size_t n = std::min(frames - done, frames_ - position_);
    std::copy_n(samples_.begin() + static_cast<std::ptrdiff_t>(position_ * channels_),
                n * channels_, dst + done * channels_);
    position_ += n;
    done += n;
  }
  return done;
}

std::size_t BufferSource::Skip(std::size_t frames) {
  if (loop_ && frames_ > 0) {
    // Reducing frames first keeps the sum from overflowing. Skipping 8 of 3 looping frames from
    // position 2 gives (2 + 2) % 3 = 1, where Read would also end.
    position_ = (position_ + frames % frames_) % frames_;
    return frames;
  }
  const std::size_t n = std::min(frames, frames_ - position_);
  position_ += n;
  return n;
}

}  // namespace platform::sim
