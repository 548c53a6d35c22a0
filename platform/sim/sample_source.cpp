#include "platform/sim/sample_source.h"

#include <algorithm>
#include <cmath>
#include <numbers>

namespace platform::sim {

std::size_t SampleSource::Skip(std::size_t frames) {
  constexpr std::size_t kChunkFrames = 4096;
  skip_scratch_.resize(kChunkFrames * Channels());
  std::size_t skipped = 0;
  while (skipped < frames) {
    const std::size_t want = std::min(kChunkFrames, frames - skipped);
    const std::size_t got = Read(skip_scratch_.data(), want);
    skipped += got;
    if (got < want) break;
  }
  return skipped;
}

FunctionSource::FunctionSource(std::uint32_t rate_hz, std::uint16_t channels, Fn fn,
                               std::optional<std::uint64_t> length_frames)
    : rate_hz_(rate_hz), channels_(channels), fn_(std::move(fn)), length_frames_(length_frames) {}

std::size_t FunctionSource::Available(std::size_t frames) const {
  if (!length_frames_) return frames;
  const std::uint64_t left = *length_frames_ > position_ ? *length_frames_ - position_ : 0;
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

std::size_t FunctionSource::Skip(std::size_t frames) {
  const std::size_t n = Available(frames);
  position_ += n;
  return n;
}

std::unique_ptr<SampleSource> MakeSineSource(std::uint32_t rate_hz, std::uint16_t channels,
                                             double frequency_hz, float amplitude,
                                             std::optional<std::uint64_t> length_frames) {
  const double step = 2.0 * std::numbers::pi * frequency_hz / rate_hz;
  return std::make_unique<FunctionSource>(
      rate_hz, channels,
      [step, amplitude](std::uint64_t frame, std::uint16_t) {
        // Reduce the phase in double so that long runs keep their accuracy.
        return amplitude * static_cast<float>(std::sin(std::fmod(step * static_cast<double>(frame),
                                                                 2.0 * std::numbers::pi)));
      },
      length_frames);
}

BufferSource::BufferSource(std::uint32_t rate_hz, std::uint16_t channels,
                           std::vector<float> samples, bool loop)
    : rate_hz_(rate_hz),
      channels_(channels),
      samples_(std::move(samples)),
      loop_(loop),
      frames_(channels == 0 ? 0 : samples_.size() / channels) {}

std::optional<std::uint64_t> BufferSource::LengthFrames() const {
  if (loop_ && frames_ > 0) return std::nullopt;
  return frames_;
}

std::size_t BufferSource::Read(float* dst, std::size_t frames) {
  std::size_t done = 0;
  while (done < frames) {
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
    position_ = (position_ + frames % frames_) % frames_;
    return frames;
  }
  const std::size_t n = std::min(frames, frames_ - position_);
  position_ += n;
  return n;
}

}  // namespace platform::sim
