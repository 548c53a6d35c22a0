/*
 * Reads sound files through libsndfile and writes 32-bit float WAV files with a header built by
 * hand. Inspection and the sample source share one opening routine, which refuses a file whose
 * header cannot be true before a single sample is read. The source then owns the open handle and
 * keeps its own frame position, which must move in step with the library's. Writing goes the other
 * way: the sizes are known up front, so the header is put together in memory and the samples
 * follow it in one write.
 */
#include "eval/wav_file.h"

#include <sndfile.h>
#include <sys/stat.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <limits>

#include "platform/printable_text.h"

namespace eval {
namespace {

// `f` may be null: sf_strerror then tells why the last sf_open failed, when there is no handle to
// ask.
void SetError(std::string* error, const std::string& what, const std::string& path, SNDFILE* f) {
  if (error != nullptr)
    *error =
        what + " " + platform::PrintableText(path) + ": " + platform::PrintableText(sf_strerror(f));
}

// The fewest bits a frame's channel takes in the codings that spend the same
// bits on every sample; 0 for the compressing containers (FLAC, Ogg, MPEG),
// whose silence takes next to nothing, so that only the tools' own length
// limits bound them.
double FixedBitsPerSample(int format) {
  // The container is tested before the coding because a FLAC file carries a PCM coding too, and
  // would otherwise be held to 16 or 24 bits a sample.
  const int container = format & SF_FORMAT_TYPEMASK;
  if (container == SF_FORMAT_FLAC || container == SF_FORMAT_OGG || container == SF_FORMAT_MPEG)
    return 0;
  switch (format & SF_FORMAT_SUBMASK) {
    case SF_FORMAT_PCM_S8:
    case SF_FORMAT_PCM_U8:
    case SF_FORMAT_ULAW:
    case SF_FORMAT_ALAW:
      return 8;
    case SF_FORMAT_PCM_16:
      return 16;
    case SF_FORMAT_PCM_24:
      return 24;
    case SF_FORMAT_PCM_32:
    case SF_FORMAT_FLOAT:
      return 32;
    case SF_FORMAT_DOUBLE:
      return 64;
    case SF_FORMAT_IMA_ADPCM:
    case SF_FORMAT_MS_ADPCM:
    case SF_FORMAT_G721_32:
      return 4;
    case SF_FORMAT_G723_24:
      return 3;
    case SF_FORMAT_G723_40:
      return 5;
    case SF_FORMAT_GSM610:
      return 260.0 / 160.0;  // a 260-bit frame per 160 samples
    default:
      // An unlisted coding gives 0 as well, so the caller skips the size check rather than refuse
      // a file it cannot judge.
      return 0;
  }
}

// Opens and checks; the caller closes the handle.
SNDFILE* OpenChecked(const std::string& path, SoundFileFacts* facts, std::string* error) {
  const std::string shown = platform::PrintableText(path);
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    if (error != nullptr) *error = "cannot open " + shown + ": " + std::strerror(errno);
    return nullptr;
  }
  // Tested before sf_open, since opening a FIFO for reading would block until a writer appears.
  // stat follows symbolic links, so a link to a regular file passes.
  if (!S_ISREG(st.st_mode)) {
    if (error != nullptr) *error = "cannot open " + shown + ": not a regular file";
    return nullptr;
  }
  SF_INFO info{};
  SNDFILE* file = sf_open(path.c_str(), SFM_READ, &info);
  if (file == nullptr) {
    SetError(error, "cannot open", path, nullptr);
    return nullptr;
  }
  // The upper bound keeps the channel count within the 16 bits of SoundFileFacts::channels.
  if (info.channels <= 0 || info.channels > 0xFFFF || info.samplerate <= 0) {
    if (error != nullptr) *error = "unusable sound file " + shown;
    sf_close(file);
    return nullptr;
  }
  // A negative count becomes 0, so the cast cannot turn it into a huge one.
  const std::uint64_t claimed = info.frames > 0 ? static_cast<std::uint64_t>(info.frames) : 0;
  const double bits = FixedBitsPerSample(info.format);
  // Compared in doubles, where a huge claimed count cannot overflow the product. A 1000-byte file
  // has 8000 bits; 16-bit stereo takes 32 bits a frame, so 250 frames pass and 251 are refused.
  // The header's own bytes count as room too, which makes the bound slightly generous.
  const double fileBits = 8.0 * static_cast<double>(st.st_size);
  if (bits > 0 && static_cast<double>(claimed) * info.channels * bits > fileBits) {
    if (error != nullptr)
      *error = shown + ": the header claims " + std::to_string(claimed) +
               " frames, more than its " + std::to_string(st.st_size) + " bytes hold";
    sf_close(file);
    return nullptr;
  }
  // Filled only after every check has passed; a failed open leaves *facts as it was.
  facts->rateHz = static_cast<std::uint32_t>(info.samplerate);
  facts->channels = static_cast<std::uint16_t>(info.channels);
  facts->frames = claimed;
  facts->format = info.format;
  facts->seekable = info.seekable != 0;
  return file;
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
// Adds up to 58 bytes: 8 + 4 + 8 + 18 + 8 + 4 + 8.
constexpr std::size_t kWavHeaderBytes = kRiffPreambleBytes + 4 /* "WAVE" */ + kChunkHeaderBytes +
                                        kFloatFmtBytes + kChunkHeaderBytes + sizeof(std::uint32_t) +
                                        kChunkHeaderBytes;
// The RIFF size field counts all that follows its 8-byte preamble, so 50 header bytes come off the
// 32-bit maximum, leaving 4294967245 for samples.
constexpr std::uint64_t kMaxWavDataBytes =
    std::numeric_limits<std::uint32_t>::max() - (kWavHeaderBytes - kRiffPreambleBytes);
static_assert(std::endian::native == std::endian::little,
              "samples are written as they lie in memory");

// Appends the low byte first, as RIFF wants. The width written is that of T, so the argument's
// type decides the field's size: a std::uint16_t of 3 becomes the bytes 3, 0.
template <typename T>
void PutLe(std::string& out, T value) {
  for (std::size_t i = 0; i < sizeof(T); ++i) {
    out += static_cast<char>((static_cast<std::uint64_t>(value) >> (8 * i)) & 0xFF);
  }
}

}  // namespace

bool InspectSoundFile(const std::string& path, SoundFileFacts* facts, std::string* error) {
  SNDFILE* file = OpenChecked(path, facts, error);
  if (file == nullptr) return false;
  sf_close(file);
  return true;
}

std::unique_ptr<WavFileSource> WavFileSource::Open(const std::string& path, std::string* error) {
  SoundFileFacts facts;
  SNDFILE* file = OpenChecked(path, &facts, error);
  if (file == nullptr) return nullptr;
  // Reads come back as floats scaled to -1..1 whatever the file holds.
  sf_command(file, SFC_SET_NORM_FLOAT, nullptr, SF_TRUE);
  // The constructor is private, so std::make_unique could not call it. The new object takes over
  // the handle and closes it in its destructor.
  return std::unique_ptr<WavFileSource>(
      new WavFileSource(file, facts.rateHz, facts.channels, facts.frames, facts.seekable));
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

// `dst` needs room for `frames` times the channel count. The end of the file and a read error both
// show as a short or zero count.
std::size_t WavFileSource::Read(float* dst, std::size_t frames) {
  const sf_count_t got = sf_readf_float(file_, dst, static_cast<sf_count_t>(frames));
  const std::size_t n = got > 0 ? static_cast<std::size_t>(got) : 0;
  position_ += n;
  return n;
}

std::size_t WavFileSource::Skip(std::size_t frames) {
  if (!seekable_) return platform::sim::SampleSource::Skip(frames);
  // Guards the unsigned subtraction. With 1000 frames, 900 of them read, a Skip(300) moves 100 and
  // returns 100.
  const std::uint64_t left = length_frames_ > position_ ? length_frames_ - position_ : 0;
  const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(frames, left));
  if (sf_seek(file_, static_cast<sf_count_t>(position_ + n), SEEK_SET) < 0) {
    return platform::sim::SampleSource::Skip(frames);
  }
  // Advanced only after the seek has succeeded; the fallbacks above return before this line.
  position_ += n;
  return n;
}

// Mono gives 1073741811 frames, stereo 536870905; the division rounds down to whole frames.
std::uint64_t MaxWavFileFrames(std::uint16_t channels) {
  return channels == 0 ? 0 : kMaxWavDataBytes / (std::uint64_t{channels} * sizeof(float));
}

bool WriteWavFile(const std::string& path, const float* samples, std::size_t frames,
                  std::uint32_t rateHz, std::uint16_t channels, std::string* error) {
  const std::uint64_t dataBytes = std::uint64_t{frames} * channels * sizeof(float);
  // Refused before fopen, whose "wb" mode would already have emptied an existing file. Passing
  // also means that the 32-bit casts of the sizes and the frame count below lose nothing.
  if (channels == 0 || rateHz == 0 || dataBytes > kMaxWavDataBytes) {
    if (error != nullptr)
      *error = "cannot write " + platform::PrintableText(path) +
               ": too long or no channels for a WAV file";
    return false;
  }
  std::FILE* file = std::fopen(path.c_str(), "wb");
  if (file == nullptr) {
    if (error != nullptr)
      *error = "cannot create " + platform::PrintableText(path) + ": " + std::strerror(errno);
    return false;
  }
  const auto blockAlign = static_cast<std::uint16_t>(channels * sizeof(float));
  std::string header;
  header += "RIFF";
  // One second of 48000 Hz stereo has 384000 data bytes, so this field holds 384050.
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
  PutLe(header, static_cast<std::uint32_t>(frames));
  header += "data";
  PutLe(header, static_cast<std::uint32_t>(dataBytes));
  // The size test ties the fields above to kWavHeaderBytes, from which the RIFF size is computed:
  // a field added without updating the constant makes the write fail.
  bool ok = header.size() == kWavHeaderBytes &&
            std::fwrite(header.data(), 1, header.size(), file) == header.size();
  // With no frames `samples` is not touched and may be null; the result is a header alone.
  if (ok && frames != 0) {
    ok = std::fwrite(samples, sizeof(float), frames * channels, file) == frames * channels;
  }
  if (!ok && error != nullptr)
    *error = "cannot write " + platform::PrintableText(path) + ": " + std::strerror(errno);
  // fclose flushes what stdio still buffers, so a full disk may show only here. It stands first in
  // the condition so that the file is closed even after a failed write, whose message is then
  // kept.
  if (std::fclose(file) != 0 && ok) {
    if (error != nullptr)
      *error = "cannot finish " + platform::PrintableText(path) + ": " + std::strerror(errno);
    ok = false;
  }
  return ok;
}

}  // namespace eval
