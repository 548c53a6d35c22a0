/*
 * Moves sound between files and memory: reading goes through libsndfile and yields interleaved
 * floats, while writing builds a float WAV header by hand and puts the samples after it. A reader
 * is made only by its factory, which checks the file before the object takes over the open handle
 * and, with it, the duty to close it. The reader keeps its own frame position so that a skip can
 * seek to an absolute place. Failures come back as null or false, with text in an optional error
 * string.
 */
#include "eval/wav_file.h"

#include <sndfile.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <limits>

namespace eval {
namespace {

// With a null handle sf_strerror describes the last failed open, which is what Open needs when it
// has no handle to ask.
void SetError(std::string* error, const std::string& what, const std::string& path, SNDFILE* f) {
  if (error != nullptr) *error = what + " " + path + ": " + sf_strerror(f);
}

// The canonical floating-point WAV layout: a format chunk with its (empty)
// extension size, as the format requires for every coding other than
// integer PCM, and a fact chunk with the frame count. libsndfile writes the
// format chunk of float files without the extension size, which readers
// such as sox warn about, so the few bytes of header are written here.
constexpr std::uint16_t kWaveFormatIeeeFloat = 3;
constexpr std::uint32_t kBitsPerFloat = 8 * sizeof(float);
constexpr std::uint32_t kFloatFmtBytes = 18;
constexpr std::size_t kRiffPreambleBytes = 8;  // "RIFF" and its size
constexpr std::size_t kChunkHeaderBytes = 8;
// Adds up to 58 bytes; WriteWavFile checks the header it built against this.
constexpr std::size_t kWavHeaderBytes = kRiffPreambleBytes + 4 /* "WAVE" */ + kChunkHeaderBytes +
                                        kFloatFmtBytes + kChunkHeaderBytes + sizeof(std::uint32_t) +
                                        kChunkHeaderBytes;
// The RIFF size field counts all that follows its own 8 bytes, so the other 50 header bytes and
// the data must together fit in 32 bits.
constexpr std::uint64_t kMaxWavDataBytes =
    std::numeric_limits<std::uint32_t>::max() - (kWavHeaderBytes - kRiffPreambleBytes);
static_assert(std::endian::native == std::endian::little,
              "samples are written as they lie in memory");

// The type of value decides how many bytes go out: a 16-bit 3 becomes 03 00. Callers must
// therefore pass the exact field width, hence the casts in WriteWavFile.
template <typename T>
void PutLe(std::string& out, T value) {
  for (std::size_t i = 0; i < sizeof(T); ++i) {
    out += static_cast<char>((static_cast<std::uint64_t>(value) >> (8 * i)) & 0xFF);
  }
}

}  // namespace

std::unique_ptr<WavFileSource> WavFileSource::Open(const std::string& path, std::string* error) {
  SF_INFO info{};
  SNDFILE* file = sf_open(path.c_str(), SFM_READ, &info);
  if (file == nullptr) {
    SetError(error, "cannot open", path, nullptr);
    return nullptr;
  }
  // The upper limit lets the count fit the 16-bit channels_ without loss. No object owns the
  // handle yet, so it is closed here.
  if (info.channels <= 0 || info.channels > 0xFFFF || info.samplerate <= 0) {
    if (error != nullptr) *error = "unusable sound file " + path;
    sf_close(file);
    return nullptr;
  }
  // Reads come back as floats scaled to -1..1 whatever the file holds.
  sf_command(file, SFC_SET_NORM_FLOAT, nullptr, SF_TRUE);
  // The constructor is private, so make_unique cannot be used.
  return std::unique_ptr<WavFileSource>(new WavFileSource(
      file, static_cast<std::uint32_t>(info.samplerate), static_cast<std::uint16_t>(info.channels),
      info.frames > 0 ? static_cast<std::uint64_t>(info.frames) : 0, info.seekable != 0));
}

WavFileSource::WavFileSource(SNDFILE* file, std::uint32_t rateHz, std::uint16_t channels,
                             std::uint64_t length_frames, bool seekable)
    : file_(file),
      rateHz_(rateHz),
      channels_(channels),
      length_frames_(length_frames),
      seekable_(seekable) {}

WavFileSource::~WavFileSource() {
  sf_close(file_);
}

// dst needs room for frames * Channels() floats, since libsndfile counts whole frames here. An
// error counts as 0 frames, and position_ moves only by what was delivered.
std::size_t WavFileSource::Read(float* dst, std::size_t frames) {
  const sf_count_t got = sf_readf_float(file_, dst, static_cast<sf_count_t>(frames));
  const std::size_t n = got > 0 ? static_cast<std::size_t>(got) : 0;
  position_ += n;
  return n;
}

std::size_t WavFileSource::Skip(std::size_t frames) {
  if (!seekable_) return platform::sim::SampleSource::Skip(frames);
  // Clamped to what is left, so the result tells of the end as Read does: at frame 900 of 1000, a
  // skip of 300 returns 100.
  const std::uint64_t left = length_frames_ > position_ ? length_frames_ - position_ : 0;
  const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(frames, left));
  if (sf_seek(file_, static_cast<sf_count_t>(position_ + n), SEEK_SET) < 0) {
    return platform::sim::SampleSource::Skip(frames);
  }
  position_ += n;
  return n;
}

bool WriteWavFile(const std::string& path, const float* samples, std::size_t frames,
                  std::uint32_t rateHz, std::uint16_t channels, std::string* error) {
  // Computed in 64 bits so that a long recording is compared with the limit before anything is
  // narrowed to the header's 32-bit fields.
  const std::uint64_t dataBytes = std::uint64_t{frames} * channels * sizeof(float);
  if (channels == 0 || rateHz == 0 || dataBytes > kMaxWavDataBytes) {
    if (error != nullptr)
      *error = "cannot write " + path + ": too long or no channels for a WAV file";
    return false;
  }
  std::FILE* file = std::fopen(path.c_str(), "wb");
  if (file == nullptr) {
    if (error != nullptr) *error = "cannot create " + path + ": " + std::strerror(errno);
    return false;
  }
  const auto blockAlign = static_cast<std::uint16_t>(channels * sizeof(float));
  std::string header;
  header += "RIFF";
  // 48000 mono frames are 192000 data bytes: the field holds 192050 and the file is 192058 bytes
  // long.
  PutLe(header, static_cast<std::uint32_t>(kWavHeaderBytes - kRiffPreambleBytes + dataBytes));
  header += "WAVEfmt ";
  PutLe(header, kFloatFmtBytes);
  PutLe(header, kWaveFormatIeeeFloat);
  PutLe(header, channels);
  PutLe(header, rateHz);
  PutLe(header, rateHz * blockAlign);
  PutLe(header, blockAlign);
  PutLe(header, static_cast<std::uint16_t>(kBitsPerFloat));
  PutLe(header, std::uint16_t{0});  // no extension beyond its own size field
  header += "fact";
  PutLe(header, std::uint32_t{sizeof(std::uint32_t)});
  // Frames, not samples: the channel count does not enter.
  PutLe(header, static_cast<std::uint32_t>(frames));
  header += "data";
  PutLe(header, static_cast<std::uint32_t>(dataBytes));
  bool ok = header.size() == kWavHeaderBytes &&
            std::fwrite(header.data(), 1, header.size(), file) == header.size();
  // samples is not touched when there are no frames, so it may then be null.
  if (ok && frames != 0) {
    ok = std::fwrite(samples, sizeof(float), frames * channels, file) == frames * channels;
  }
  // Built before fclose, which may change errno.
  if (!ok && error != nullptr) *error = "cannot write " + path + ": " + std::strerror(errno);
  // Closing flushes buffered data, so a full disk may show only here. The file is closed even
  // after a failed write, but the earlier message is then kept.
  if (std::fclose(file) != 0 && ok) {
    if (error != nullptr) *error = "cannot finish " + path + ": " + std::strerror(errno);
    ok = false;
  }
  return ok;
}

}  // namespace eval
