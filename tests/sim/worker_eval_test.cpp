// quietlark-eval: its options, its refusals of bad input, and a short run
// from generated sound files to the output file.
#include "eval/worker_eval.h"
#include "tools/eval_args.h"

#include <gtest/gtest.h>
#include <sndfile.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <cstdio>
#include <string>
#include <vector>

#include "eval/synthetic_signals.h"
#include "eval/wav_file.h"
#include "test_folder.h"

namespace {

namespace fs = std::filesystem;
using eval::EvalOptions;
using eval::EvalReport;
using eval::EvalStatus;
using tools::EvalCommand;

// Tests the evaluation from its command line to its output file, at three depths. Parse builds an
// argument vector for ParseEvalArguments, which fills an EvalOptions or gives a one-line error.
// Most EvalFiles tests fill EvalOptions themselves and call RunEvaluation on sound files they have
// just generated; the last one runs the built program through the shell and looks at its exit
// status and both streams. Envelope and BestLagMs measure how far the output lies behind the
// microphone file. Files live in a folder per test and process, removed when the fixture is
// destroyed.
EvalCommand Parse(const std::vector<const char*>& args, EvalOptions* options, std::string* error) {
  const char* argv[32] = {"quietlark-eval"};
  // Slot 0 holds the program name, so at most 31 arguments fit. A longer list is refused here,
  // with error left untouched, before the copy could run past the array.
  if (args.size() >= std::size(argv)) return EvalCommand::kBadUsage;
  std::copy(args.begin(), args.end(), argv + 1);
  return tools::ParseEvalArguments(static_cast<int>(args.size() + 1), argv, options, error);
}

TEST(EvalArguments, ReadsEveryOption) {
  EvalOptions options;
  std::string error;
  // Values come both as a separate argument and after an equals sign, and -500 must be taken as a
  // value although it begins with a dash.
  ASSERT_EQ(Parse({"--mic", "m.wav", "--speaker=s.wav", "--out", "o.wav", "--out-rate", "44100",
                   "--out-channels=2", "--mic-ppm", "-500"},
                  &options, &error),
            EvalCommand::kRun)
      << error;
  EXPECT_EQ(options.micPath, "m.wav");
  EXPECT_EQ(options.speakerPath, "s.wav");
  EXPECT_EQ(options.outPath, "o.wav");
  EXPECT_EQ(options.outRateHz, 44100u);
  EXPECT_EQ(options.outChannels, 2u);
  EXPECT_EQ(options.micPpm, -500.0);

  EvalOptions defaults;
  ASSERT_EQ(Parse({"--mic", "m.wav", "--speaker", "s.wav", "--out", "o.wav"}, &defaults, &error),
            EvalCommand::kRun);
  EXPECT_EQ(defaults.outRateHz, 48000u);
  EXPECT_EQ(defaults.outChannels, 1u);
  EXPECT_EQ(defaults.micPpm, 0.0);
  // Help is asked for without --speaker and --out, and must win over the complaint about missing
  // options.
  EXPECT_EQ(Parse({"--mic", "m.wav", "--help"}, &defaults, &error), EvalCommand::kHelp);
}

TEST(EvalArguments, RefusesBadUsageWithOneLine) {
  // Three cases leave out a required option; the others give an option without its value, an
  // unknown option, a value that is no number or has a tail (48000x), or one out of range. The nan
  // case matters on its own: every ordering comparison with it is false, so a check for too small
  // or too large alone would let it through.
  struct Case {
    std::vector<const char*> args;
    const char* mentions;
  } cases[] = {
      {{"--speaker", "s.wav", "--out", "o.wav"}, "--mic"},
      {{"--mic", "m.wav", "--out", "o.wav"}, "--speaker"},
      {{"--mic", "m.wav", "--speaker", "s.wav"}, "--out"},
      {{"--mic", "m.wav", "--speaker", "s.wav", "--out"}, "--out"},
      {{"--mic", "m.wav", "--speaker", "s.wav", "--out", "o.wav", "--loud", "1"}, "--loud"},
      {{"--mic", "m.wav", "--speaker", "s.wav", "--out", "o.wav", "--out-rate", "fast"},
       "--out-rate"},
      {{"--mic", "m.wav", "--speaker", "s.wav", "--out", "o.wav", "--out-rate", "4000"},
       "--out-rate"},
      {{"--mic", "m.wav", "--speaker", "s.wav", "--out", "o.wav", "--out-rate", "48000x"},
       "--out-rate"},
      {{"--mic", "m.wav", "--speaker", "s.wav", "--out", "o.wav", "--out-channels", "0"},
       "--out-channels"},
      {{"--mic", "m.wav", "--speaker", "s.wav", "--out", "o.wav", "--out-channels", "9"},
       "--out-channels"},
      {{"--mic", "m.wav", "--speaker", "s.wav", "--out", "o.wav", "--mic-ppm", "lots"},
       "--mic-ppm"},
      {{"--mic", "m.wav", "--speaker", "s.wav", "--out", "o.wav", "--mic-ppm", "20000"},
       "--mic-ppm"},
      {{"--mic", "m.wav", "--speaker", "s.wav", "--out", "o.wav", "--mic-ppm", "nan"}, "--mic-ppm"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mentions);
    EvalOptions options;
    std::string error;
    EXPECT_EQ(Parse(c.args, &options, &error), EvalCommand::kBadUsage);
    EXPECT_NE(error.find(c.mentions), std::string::npos) << error;
    EXPECT_EQ(error.find('\n'), std::string::npos);
  }
}

// A fresh folder for one test's files.
class EvalFiles : public ::testing::Test {
 protected:
  EvalFiles() {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    // The process id keeps two runs at the same time apart. Ids are reused, so the remains of a
    // run that was killed are cleared before the folder is made.
    dir_ = fs::path(::testing::TempDir()) /
           (std::string("quietlark_eval_") + info->name() + "_" + std::to_string(::getpid()));
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  ~EvalFiles() override { fs::remove_all(dir_); }

  std::string Path(const char* name) const { return (dir_ / name).string(); }

  // `seconds` of interleaved float samples written with libsndfile in the
  // given container and encoding.
  static void WriteSound(const std::string& path, const std::vector<float>& samples,
                         std::uint32_t rateHz, int channels, int format) {
    SF_INFO info{};
    info.samplerate = static_cast<int>(rateHz);
    info.channels = channels;
    info.format = format;
    SNDFILE* file = sf_open(path.c_str(), SFM_WRITE, &info);
    // A failed assertion leaves only this helper, not the test that called it; the test then goes
    // on without the file.
    ASSERT_NE(file, nullptr) << sf_strerror(nullptr);
    // sf_writef_float counts frames, not floats: 7200 samples at 9 channels are 800 frames. An
    // empty vector gives 0 frames, which leaves a file without audio.
    sf_writef_float(file, samples.data(), static_cast<sf_count_t>(samples.size() / channels));
    sf_close(file);
  }

  fs::path dir_;
};

// A far-end voice on a 48 kHz stereo loudspeaker, and its echo 80 ms later
// at a 44.1 kHz mono microphone, `seconds` long.
void WriteEchoPair(const std::string& micPath, const std::string& speakerPath, double seconds) {
  const auto farFrames = static_cast<std::size_t>(48000 * seconds);
  const std::vector<float> farEnd = eval::SpeechLikeNoise(48000, farFrames, 5, 0.1f);
  const std::vector<float> speaker = eval::InterleaveChannels({farEnd, farEnd});
  const auto micFrames = static_cast<std::size_t>(44100 * seconds);
  // The echo starts from a second signal, made at the microphone's own rate with the same last two
  // arguments, so nothing has to be resampled. For one second it has 44100 frames and the far end
  // 48000.
  const std::vector<float> voice = eval::SpeechLikeNoise(44100, micFrames, 5, 0.1f);
  std::vector<float> mic(micFrames, 0.0f);
  eval::AddConvolved(voice, eval::RoomImpulseResponse(44100, 80, 30, 0.4f, 6), mic);
  std::string error;
  ASSERT_TRUE(eval::WriteWavFile(speakerPath, speaker.data(), farFrames, 48000, 2, &error))
      << error;
  ASSERT_TRUE(eval::WriteWavFile(micPath, mic.data(), micFrames, 44100, 1, &error)) << error;
}

TEST_F(EvalFiles, RefusesBadInputWithOneLineAndLosesNothing) {
  WriteEchoPair(Path("mic.wav"), Path("speaker.wav"), 1.0);
  const std::vector<float> second(8000, 0.1f);
  WriteSound(Path("voice.flac"), second, 8000, 1, SF_FORMAT_FLAC | SF_FORMAT_PCM_16);
  WriteSound(Path("empty.wav"), {}, 8000, 1, SF_FORMAT_WAV | SF_FORMAT_PCM_16);
  WriteSound(Path("slow.wav"), second, 4000, 1, SF_FORMAT_WAV | SF_FORMAT_PCM_16);
  WriteSound(Path("wide.wav"), std::vector<float>(9 * 800, 0.1f), 8000, 9,
             SF_FORMAT_WAVEX | SF_FORMAT_PCM_16);
  std::ofstream(Path("notes.wav")) << "not a sound file\n";
  {
    // A WAV whose sample encoding (format tag 0x1234) nothing decodes.
    std::ofstream odd(Path("odd.wav"), std::ios::binary);
    const unsigned char header[] = {
        'R', 'I', 'F', 'F', 36 + 16, 0,    0,    0,   'W', 'A',  'V',  'E', 'f', 'm',  't',
        ' ', 16,  0,   0,   0,       0x34, 0x12, 1,   0,   0x40, 0x1F, 0,   0,   0x80, 0x3E,
        0,   0,   2,   0,   16,      0,    'd',  'a', 't', 'a',  16,   0,   0,   0,    1,
        2,   3,   4,   5,   6,       7,    8,    9,   10,  11,   12,   13,  14,  15,   16};
    odd.write(reinterpret_cast<const char*>(header), sizeof header);
  }
  // Taken before any run: one case names mic.wav as the output too, and opening that for writing
  // before the check would cut the microphone file short.
  const auto micSize = fs::file_size(Path("mic.wav"));

  // Each case has a single thing wrong and expects words that tell which; for a file that cannot
  // be read they include the option it came from, as in missing.wav (--mic).
  struct Case {
    std::string mic;
    std::string speaker;
    std::string out;
    std::string mentions;
  } cases[] = {
      {Path("missing.wav"), Path("speaker.wav"), Path("out.wav"), "missing.wav (--mic)"},
      {Path("mic.wav"), Path("missing.wav"), Path("out.wav"), "missing.wav (--speaker)"},
      {Path("notes.wav"), Path("speaker.wav"), Path("out.wav"), "notes.wav (--mic)"},
      {Path("odd.wav"), Path("speaker.wav"), Path("out.wav"), "odd.wav (--mic)"},
      {Path("voice.flac"), Path("speaker.wav"), Path("out.wav"), "not a WAV file"},
      {Path("empty.wav"), Path("speaker.wav"), Path("out.wav"), "holds no audio"},
      {Path("slow.wav"), Path("speaker.wav"), Path("out.wav"), "4000 Hz"},
      {Path("mic.wav"), Path("wide.wav"), Path("out.wav"), "9 channels"},
      {dir_.string(), Path("speaker.wav"), Path("out.wav"), "is a directory"},
      {Path("mic.wav"), Path("speaker.wav"), Path("mic.wav"), "one of the input files"},
      {Path("mic.wav"), Path("speaker.wav"), Path("no/such/dir/out.wav"), "no such directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mentions);
    EvalOptions options;
    options.micPath = c.mic;
    options.speakerPath = c.speaker;
    options.outPath = c.out;
    EvalReport report;
    std::string error;
    EXPECT_EQ(eval::RunEvaluation(options, &report, &error), EvalStatus::kBadInput);
    EXPECT_NE(error.find(c.mentions), std::string::npos) << error;
    EXPECT_EQ(error.find('\n'), std::string::npos) << error;
    EXPECT_FALSE(fs::exists(Path("out.wav")));
    EXPECT_EQ(fs::file_size(Path("mic.wav")), micSize);
  }
}

// A 16-bit mono RF64 file whose header claims `claimedBytes` of samples
// while it holds `heldFrames` frames, made as long as its claim by a hole
// (a sparse file: a few kilobytes on disk), as a hostile file would be.
void WriteClaimingRf64(const std::string& path, std::uint64_t claimedBytes,
                       std::uint32_t heldFrames) {
  std::string bytes;
  const auto put = [&](std::uint64_t value, int size) {
    for (int k = 0; k < size; ++k) bytes += static_cast<char>((value >> (8 * k)) & 0xFF);
  };
  bytes += "RF64";
  put(0xFFFFFFFF, 4);
  bytes += "WAVEds64";
  put(28, 4);
  put(claimedBytes + 72, 8);  // the RIFF size
  put(claimedBytes, 8);       // the data size
  put(claimedBytes / 2, 8);   // the frames
  put(0, 4);
  bytes += "fmt ";
  put(16, 4);
  put(1, 2);  // integer PCM
  put(1, 2);
  put(48000, 4);
  put(48000 * 2, 4);
  put(2, 2);
  put(16, 2);
  bytes += "data";
  put(0xFFFFFFFF, 4);
  const std::uint64_t headerBytes = bytes.size();
  for (std::uint32_t k = 0; k < heldFrames; ++k) put(k % 64, 2);
  {
    std::ofstream out(path, std::ios::binary);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  }
  fs::resize_file(path, headerBytes + claimedBytes);
}

// A header's sizes are data: nothing is set aside for them before they are
// checked against the file and the evaluation's limits, and what cannot be
// a sound file (a FIFO) is never opened as one.
TEST_F(EvalFiles, FileHeadersAreCheckedBeforeAnythingIsSetAside) {
  WriteEchoPair(Path("mic.wav"), Path("speaker.wav"), 1.0);
  WriteClaimingRf64(Path("huge.wav"), std::uint64_t{1} << 40, 1000);
  ASSERT_EQ(::mkfifo(Path("fifo.wav").c_str(), 0600), 0);
  struct Case {
    std::string mic;
    std::string speaker;
    std::string mentions;
  } cases[] = {
      {Path("huge.wav"), Path("speaker.wav"), "huge.wav (--mic): 11453246 s long; at most 7200 s"},
      {Path("mic.wav"), Path("huge.wav"), "huge.wav (--speaker): 11453246 s long"},
      {Path("fifo.wav"), Path("speaker.wav"), "not a regular file"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mentions);
    EvalOptions options;
    options.micPath = c.mic;
    options.speakerPath = c.speaker;
    options.outPath = Path("out.wav");
    EvalReport report;
    std::string error;
    EXPECT_EQ(eval::RunEvaluation(options, &report, &error), EvalStatus::kBadInput);
    EXPECT_NE(error.find(c.mentions), std::string::npos) << error;
    EXPECT_FALSE(fs::exists(Path("out.wav")));
  }

  // An output longer than a WAV file holds is refused before the run.
  WriteClaimingRf64(Path("long.wav"), std::uint64_t{3000} * 48000 * 2, 1000);
  EvalOptions options;
  options.micPath = Path("long.wav");
  options.speakerPath = Path("speaker.wav");
  options.outPath = Path("out.wav");
  options.outRateHz = eval::kMaxRateHz;
  options.outChannels = static_cast<std::uint16_t>(eval::kMaxChannels);
  EvalReport report;
  std::string error;
  EXPECT_EQ(eval::RunEvaluation(options, &report, &error), EvalStatus::kBadInput);
  EXPECT_NE(error.find("more than a WAV file holds"), std::string::npos) << error;
}

// Names from the command line reach the terminal with their control
// characters shown, not acted on.
TEST_F(EvalFiles, PathsInMessagesAreEscaped) {
  WriteEchoPair(Path("mic.wav"), Path("speaker.wav"), 1.0);
  EvalOptions options;
  options.micPath = Path("x\x1b]0;title\x07\nsecond line.wav");
  options.speakerPath = Path("speaker.wav");
  options.outPath = Path("out.wav");
  EvalReport report;
  std::string error;
  EXPECT_EQ(eval::RunEvaluation(options, &report, &error), EvalStatus::kBadInput);
  EXPECT_NE(error.find("x\\x1B]0;title\\x07\\nsecond line.wav (--mic): no such file"),
            std::string::npos)
      << error;
  EXPECT_EQ(error.find_first_of("\x1b\x07\n"), std::string::npos) << error;
}

// Three seconds of files through the worker: the output file has the asked
// format and the microphone file's length, and the report has a line per
// second.
TEST_F(EvalFiles, RunsFromFilesToTheOutputFile) {
  WriteEchoPair(Path("mic.wav"), Path("speaker.wav"), 3.0);
  EvalOptions options;
  options.micPath = Path("mic.wav");
  options.speakerPath = Path("speaker.wav");
  options.outPath = Path("out.wav");
  options.outRateHz = 16000;
  options.outChannels = 2;
  options.micPpm = 300.0;
  EvalReport report;
  std::string error;
  ASSERT_EQ(eval::RunEvaluation(options, &report, &error), EvalStatus::kOk) << error;

  EXPECT_EQ(report.micRateHz, 44100u);
  EXPECT_EQ(report.micChannels, 1u);
  EXPECT_EQ(report.speakerRateHz, 48000u);
  EXPECT_EQ(report.speakerChannels, 2u);
  EXPECT_DOUBLE_EQ(report.micSeconds, 3.0);
  ASSERT_EQ(report.seconds.size(), 3u);
  for (const eval::EvalSecond& s : report.seconds) {
    EXPECT_GT(s.micDb, -40.0);
    EXPECT_LT(s.micDb, -10.0);
    EXPECT_GT(s.speakerDb, -30.0);
    EXPECT_LT(s.outDb, s.micDb + 1.0);
    EXPECT_GT(s.delayMs, 0);
  }
  // 200 ms of priming, then 100 frames a second until the microphone file
  // ends; every one of them was played and placed in the output file.
  EXPECT_NEAR(static_cast<double>(report.blocksProcessed), 280.0, 3.0);
  EXPECT_EQ(report.blocksRefused, 0u);
  EXPECT_EQ(report.outFrames, 3u * 16000u);
  EXPECT_LE(report.placedFrames, report.blocksProcessed * 160);
  EXPECT_GE(report.placedFrames + 2 * 160, report.blocksProcessed * 160);

  SF_INFO info{};
  SNDFILE* out = sf_open(options.outPath.c_str(), SFM_READ, &info);
  ASSERT_NE(out, nullptr);
  sf_close(out);
  EXPECT_EQ(info.samplerate, 16000);
  EXPECT_EQ(info.channels, 2);
  EXPECT_EQ(static_cast<std::uint64_t>(info.frames), report.outFrames);
}

// Mean absolute level per millisecond of a mono signal.
std::vector<double> Envelope(const std::vector<float>& samples, int rateHz) {
  // At 16 kHz a bin is 16 samples, so 48000 samples give 3000 bins. Samples past the last full bin
  // are dropped, and the rate must be at least 1000 for the bin not to be 0.
  const std::size_t bin = static_cast<std::size_t>(rateHz) / 1000;
  std::vector<double> envelope(samples.size() / bin, 0.0);
  for (std::size_t k = 0; k < envelope.size(); ++k) {
    for (std::size_t j = k * bin; j < (k + 1) * bin; ++j)
      envelope[k] += static_cast<double>(std::fabs(samples[j]));
  }
  return envelope;
}

// The lag in milliseconds (output later than input: positive) at which the
// two envelopes agree best, searched from -maxLeadMs to +maxLagMs.
int BestLagMs(const std::vector<double>& in, const std::vector<double>& out, int maxLeadMs,
              int maxLagMs) {
  int best = 0;
  // Envelope levels are never negative, so a start of -1 lets the first lag win even with score 0,
  // and the strict comparison keeps the earliest on a tie. A silent output therefore gives
  // -maxLeadMs, -400 in the test below, which fails its demand for a lag of at least 0.
  double bestScore = -1.0;
  for (int lag = -maxLeadMs; lag <= maxLagMs; ++lag) {
    double score = 0.0;
    for (std::size_t k = 0; k < in.size(); ++k) {
      // Signed, since a negative lag points before the start; such pairs and those past the end
      // add nothing. If a peak at 10 ms in the input comes out at 25 ms, lag 15 pairs the two.
      const long j = static_cast<long>(k) + lag;
      if (j >= 0 && j < static_cast<long>(out.size())) score += in[k] * out[j];
    }
    if (score > bestScore) {
      bestScore = score;
      best = lag;
    }
  }
  return best;
}

// Sample k of the output answers to sample k of the microphone file: the
// near-end voice comes out only as late as the canceller's own processing
// makes it, and what was not processed (the start) is silence.
TEST_F(EvalFiles, OutputLinesUpWithTheMicrophoneFile) {
  constexpr int kRateHz = 16000;
  constexpr std::size_t kFrames = 3 * kRateHz;
  const std::vector<float> voice = eval::SpeechLikeNoise(kRateHz, kFrames, 11, 0.1f);
  const std::vector<float> quiet(kFrames, 0.0f);
  std::string error;
  ASSERT_TRUE(eval::WriteWavFile(Path("mic.wav"), voice.data(), kFrames, kRateHz, 1, &error));
  ASSERT_TRUE(eval::WriteWavFile(Path("speaker.wav"), quiet.data(), kFrames, kRateHz, 1, &error));
  EvalOptions options;
  options.micPath = Path("mic.wav");
  options.speakerPath = Path("speaker.wav");
  options.outPath = Path("out.wav");
  options.outRateHz = kRateHz;
  EvalReport report;
  ASSERT_EQ(eval::RunEvaluation(options, &report, &error), EvalStatus::kOk) << error;

  SF_INFO info{};
  SNDFILE* file = sf_open(options.outPath.c_str(), SFM_READ, &info);
  ASSERT_NE(file, nullptr);
  std::vector<float> out(static_cast<std::size_t>(info.frames));
  sf_readf_float(file, out.data(), info.frames);
  sf_close(file);
  ASSERT_EQ(out.size(), kFrames);

  // The canceller's own delay is a few tens of milliseconds at most; the
  // worker's priming is far longer, so an output that starts at the first
  // processed frame would lead by about that much.
  constexpr int kCancellerDelayMaxMs = 30;
  constexpr int kSearchMs = 400;
  const int lagMs =
      BestLagMs(Envelope(voice, kRateHz), Envelope(out, kRateHz), kSearchMs, kSearchMs);
  EXPECT_GE(lagMs, 0);
  EXPECT_LE(lagMs, kCancellerDelayMaxMs);

  constexpr std::size_t kPrimingFrames = kRateHz / 10;  // less than the worker primes
  EXPECT_TRUE(
      std::all_of(out.begin(), out.begin() + kPrimingFrames, [](float v) { return v == 0.0f; }));
}

#ifdef QUIETLARK_EVAL_PROGRAM
// The program itself: exit status 0 with a line per second, 2 with one line
// on the error stream.
TEST_F(EvalFiles, ProgramExitStatusAndOutput) {
  WriteEchoPair(Path("mic.wav"), Path("speaker.wav"), 2.0);
  const auto run = [&](const std::string& args, std::string* out, std::string* err) {
    const std::string command = std::string("'") + QUIETLARK_EVAL_PROGRAM + "' " + args + " >'" +
                                Path("stdout.txt") + "' 2>'" + Path("stderr.txt") + "'";
    const int status = std::system(command.c_str());
    *out = testing_support::ReadFileBytes(Path("stdout.txt"));
    *err = testing_support::ReadFileBytes(Path("stderr.txt"));
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  };
  const std::string files =
      "--speaker '" + Path("speaker.wav") + "' --out '" + Path("out.wav") + "'";
  std::string out;
  std::string err;
  EXPECT_EQ(run("--mic '" + Path("mic.wav") + "' " + files, &out, &err), 0) << err;
  EXPECT_TRUE(err.empty()) << err;
  EXPECT_NE(out.find("       0 |"), std::string::npos) << out;
  EXPECT_NE(out.find("       1 |"), std::string::npos) << out;
  EXPECT_NE(out.find("refused (output full)"), std::string::npos) << out;
  EXPECT_TRUE(fs::exists(Path("out.wav")));

  EXPECT_EQ(run("--mic '" + Path("missing.wav") + "' " + files, &out, &err), 2);
  EXPECT_EQ(err, "quietlark-eval: " + Path("missing.wav") + " (--mic): no such file\n");
  EXPECT_TRUE(out.empty());
  EXPECT_EQ(run("--mic '" + Path("mic.wav") + "' --out-channels 0 " + files, &out, &err), 2);
  EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
  EXPECT_EQ(run("--help", &out, &err), 0);
  EXPECT_NE(out.find("--mic-ppm"), std::string::npos);
  EXPECT_NE(out.find("timeline"), std::string::npos) << out;
}
#endif

}  // namespace
