#include "eval/wav_file.h"

#include <sndfile.h>

#include <algorithm>

namespace eval {
namespace {

void SetError(std::string* error, const std::string& what, const std::string& path, SNDFILE* f) {
  if (error != nullptr) *error = what + " " + path + ": " + sf_strerror(f);
}

}  // namespace

std::unique_ptr<WavFileSource> WavFileSource::Open(const std::string& path, std::string* error) {
  SF_INFO info{};
  SNDFILE* file = sf_open(path.c_str(), SFM_READ, &info);
  if (file == nullptr) {
    SetError(error, "cannot open", path, nullptr);
    return nullptr;
  }
  if (info.channels <= 0 || info.channels > 0xFFFF || info.samplerate <= 0) {
    if (error != nullptr) *error = "unusable sound file " + path;
    sf_close(file);
    return nullptr;
  }
  // Reads come back as floats scaled to -1..1 whatever the file holds.
  sf_command(file, SFC_SET_NORM_FLOAT, nullptr, SF_TRUE);
  return std::unique_ptr<WavFileSource>(new WavFileSource(
      file, static_cast<std::uint32_t>(info.samplerate), static_cast<std::uint16_t>(info.channels),
      info.frames > 0 ? static_cast<std::uint64_t>(info.frames) : 0, info.seekable != 0));
}

WavFileSource::WavFileSource(SNDFILE* file, std::uint32_t rate_hz, std::uint16_t channels,
                             std::uint64_t length_frames, bool seekable)
    : file_(file),
      rate_hz_(rate_hz),
      channels_(channels),
      length_frames_(length_frames),
      seekable_(seekable) {}

WavFileSource::~WavFileSource() {
  sf_close(file_);
}

std::size_t WavFileSource::Read(float* dst, std::size_t frames) {
  const sf_count_t got = sf_readf_float(file_, dst, static_cast<sf_count_t>(frames));
  const std::size_t n = got > 0 ? static_cast<std::size_t>(got) : 0;
  position_ += n;
  return n;
}

std::size_t WavFileSource::Skip(std::size_t frames) {
  if (!seekable_) return platform::sim::SampleSource::Skip(frames);
  const std::uint64_t left = length_frames_ > position_ ? length_frames_ - position_ : 0;
  const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(frames, left));
  if (sf_seek(file_, static_cast<sf_count_t>(position_ + n), SEEK_SET) < 0) {
    return platform::sim::SampleSource::Skip(frames);
  }
  position_ += n;
  return n;
}

bool WriteWavFile(const std::string& path, const float* samples, std::size_t frames,
                  std::uint32_t rate_hz, std::uint16_t channels, std::string* error) {
  SF_INFO info{};
  info.samplerate = static_cast<int>(rate_hz);
  info.channels = channels;
  info.format = SF_FORMAT_WAV | SF_FORMAT_FLOAT;
  SNDFILE* file = sf_open(path.c_str(), SFM_WRITE, &info);
  if (file == nullptr) {
    SetError(error, "cannot create", path, nullptr);
    return false;
  }
  const sf_count_t written = sf_writef_float(file, samples, static_cast<sf_count_t>(frames));
  bool ok = written == static_cast<sf_count_t>(frames);
  if (!ok) SetError(error, "cannot write", path, file);
  if (sf_close(file) != 0 && ok) {
    if (error != nullptr) *error = "cannot finish " + path;
    ok = false;
  }
  return ok;
}

}  // namespace eval
