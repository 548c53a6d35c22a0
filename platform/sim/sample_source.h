// Sound that a simulated endpoint plays into its streams: what a simulated
// microphone hears, or what other programs play on a simulated loudspeaker.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

namespace platform::sim {

// Interleaved float samples (-1..1) at the source's own rate and channel
// count, read front to back. The endpoint that owns a source converts it to
// its own mix rate, clock and channel count (see SimEndpoint::SetSource).
//
// Thread: a source belongs to one endpoint and is only called with the
// simulator's lock held, by whichever thread makes the simulator call.
// Implementations need no locking of their own.
class SampleSource {
 public:
  virtual ~SampleSource() = default;
  virtual std::uint32_t RateHz() const = 0;
  virtual std::uint16_t Channels() const = 0;
  // Frames from start to end, when known in advance; nullopt for endless
  // sources.
  virtual std::optional<std::uint64_t> LengthFrames() const { return std::nullopt; }
  // Writes up to `frames` frames at dst and returns how many it wrote. Fewer
  // than asked means the source has ended; later calls return 0.
  virtual std::size_t Read(float* dst, std::size_t frames) = 0;
  // Moves past up to `frames` frames without producing them; returns how
  // many. The default reads into a scratch buffer.
  virtual std::size_t Skip(std::size_t frames);

 private:
  std::vector<float> skipScratch_;
};

// Samples computed by a function of the frame index (from 0 at the source's
// start) and the channel. Endless unless a length is given.
class FunctionSource final : public SampleSource {
 public:
  using Fn = std::function<float(std::uint64_t frame, std::uint16_t channel)>;
  FunctionSource(std::uint32_t rateHz, std::uint16_t channels, Fn fn,
                 std::optional<std::uint64_t> lengthFrames = std::nullopt);

  std::uint32_t RateHz() const override { return rateHz_; }
  std::uint16_t Channels() const override { return channels_; }
  std::optional<std::uint64_t> LengthFrames() const override { return lengthFrames_; }
  std::size_t Read(float* dst, std::size_t frames) override;
  std::size_t Skip(std::size_t frames) override;

 private:
  std::size_t Available(std::size_t frames) const;

  std::uint32_t rateHz_;
  std::uint16_t channels_;
  Fn fn_;
  std::optional<std::uint64_t> lengthFrames_;
  std::uint64_t position_ = 0;
};

// A sine tone of `frequencyHz` with peak `amplitude`, the same in every
// channel. Endless unless a length is given.
std::unique_ptr<SampleSource> MakeSineSource(std::uint32_t rateHz, std::uint16_t channels,
                                             double frequencyHz, float amplitude,
                                             std::optional<std::uint64_t> lengthFrames = {});

// Samples held in memory (interleaved; a trailing partial frame is ignored).
// With `loop` it starts again from the front when it reaches the end, and
// never ends.
class BufferSource final : public SampleSource {
 public:
  BufferSource(std::uint32_t rateHz, std::uint16_t channels, std::vector<float> samples,
               bool loop = false);

  std::uint32_t RateHz() const override { return rateHz_; }
  std::uint16_t Channels() const override { return channels_; }
  std::optional<std::uint64_t> LengthFrames() const override;
  std::size_t Read(float* dst, std::size_t frames) override;
  std::size_t Skip(std::size_t frames) override;

 private:
  std::uint32_t rateHz_;
  std::uint16_t channels_;
  std::vector<float> samples_;
  bool loop_;
  std::size_t frames_;
  std::size_t position_ = 0;  // frames
};

}  // namespace platform::sim
