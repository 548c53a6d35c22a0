// Sound files for the simulator: a sample source that reads a file, and
// writing recorded samples to a file. Any format libsndfile reads (WAV, FLAC,
// AIFF, ...) can be read; files are written as 32-bit float WAV.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "platform/sim/sample_source.h"

typedef struct sf_private_tag SNDFILE;

namespace eval {

// What a sound file's header says, checked against the file itself.
struct SoundFileFacts {
  std::uint32_t rateHz = 0;
  std::uint16_t channels = 0;
  std::uint64_t frames = 0;  // never more than the file's bytes can hold
  int format = 0;            // libsndfile's container and coding
  bool seekable = false;
};

// Reads the header of the regular file at `path`. False, with a one-line
// reason naming the file (escaped for printing) in *error, when it is not a
// regular file, not a sound file, has no channels or rate, or its header
// claims more frames than its size can hold in its coding: a header is
// data like any other, and a few bytes may claim a terabyte. Any thread;
// file I/O.
bool InspectSoundFile(const std::string& path, SoundFileFacts* facts, std::string* error);

// Reads a sound file front to back. Thread: as SampleSource; reading does
// file I/O (this is a test and evaluation facility, not for the audio path).
class WavFileSource final : public platform::sim::SampleSource {
 public:
  // Opens `path`, checked as InspectSoundFile checks it. On failure returns
  // nullptr and puts the reason, with the path, into *error (when error is
  // not null).
  static std::unique_ptr<WavFileSource> Open(const std::string& path, std::string* error);
  ~WavFileSource() override;
  WavFileSource(const WavFileSource&) = delete;
  WavFileSource& operator=(const WavFileSource&) = delete;

  std::uint32_t RateHz() const override { return rateHz_; }
  std::uint16_t Channels() const override { return channels_; }
  std::optional<std::uint64_t> LengthFrames() const override { return length_frames_; }
  std::size_t Read(float* dst, std::size_t frames) override;
  std::size_t Skip(std::size_t frames) override;

 private:
  WavFileSource(SNDFILE* file, std::uint32_t rateHz, std::uint16_t channels,
                std::uint64_t length_frames, bool seekable);

  SNDFILE* file_;
  std::uint32_t rateHz_;
  std::uint16_t channels_;
  std::uint64_t length_frames_;
  bool seekable_;
  std::uint64_t position_ = 0;
};

// The most frames of `channels` a WAV file written here holds (its sizes
// are 32-bit). Pure.
std::uint64_t MaxWavFileFrames(std::uint16_t channels);

// Writes `frames` interleaved frames as a 32-bit float WAV file, replacing
// any file at `path`. False, with a message in *error, when the file cannot
// be written. Any thread; blocks on file I/O.
bool WriteWavFile(const std::string& path, const float* samples, std::size_t frames,
                  std::uint32_t rateHz, std::uint16_t channels, std::string* error);

}  // namespace eval
