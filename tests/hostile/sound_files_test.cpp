// Sound files that claim what they do not hold, and file names that look
// like commands, for the two programs that read recorded calls:
// quietlark-eval and quietlark-echo-report. Every crafted header ends in the
// normal result or a clear error (a line on stderr, an exit status below
// 128) within a bounded address space; every hostile name is a file name
// and nothing else.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <cstdint>
#include <functional>
#include <numbers>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "tests/hostile/hostile_util.h"

namespace hostile {
namespace {

// Far more than either program needs for a second of sound, far less than a
// header's claims would take.
constexpr std::uint64_t kAddressSpaceBytes = std::uint64_t{2} << 30;
constexpr std::uint64_t kHugeDataBytes = std::uint64_t{1} << 40;
constexpr std::uint32_t kRateHz = 48000;

void PutLe(std::string& out, std::uint64_t value, int bytes) {
  for (int i = 0; i < bytes; ++i) out += static_cast<char>((value >> (8 * i)) & 0xFF);
}

struct Header {
  std::uint32_t rateHz = kRateHz;
  std::uint16_t channels = 1;
  std::uint16_t bits = 16;
  std::uint32_t fmtBytes = 16;
  // What the header says the data chunk holds; the real byte count when
  // unset.
  std::optional<std::uint32_t> claimedDataBytes;
};

// 16-bit PCM of a quiet sine, `frames` frames, in one channel or several.
std::string Samples(std::uint32_t frames, std::uint16_t channels, std::uint32_t rateHz) {
  std::string data;
  for (std::uint32_t n = 0; n < frames; ++n) {
    const double phase = 2.0 * std::numbers::pi * 440.0 * n / std::max<std::uint32_t>(rateHz, 1);
    const auto v = static_cast<std::int16_t>(3000.0 * std::sin(phase));
    for (std::uint16_t c = 0; c < channels; ++c) PutLe(data, static_cast<std::uint16_t>(v), 2);
  }
  return data;
}

// A RIFF WAV file, byte by byte, with whatever the header claims.
std::string RiffWav(const Header& h, const std::string& data) {
  std::string fmt;
  PutLe(fmt, 1, 2);  // integer PCM
  PutLe(fmt, h.channels, 2);
  PutLe(fmt, h.rateHz, 4);
  PutLe(fmt, std::uint64_t{h.rateHz} * h.channels * (h.bits / 8), 4);
  PutLe(fmt, h.channels * (h.bits / 8), 2);
  PutLe(fmt, h.bits, 2);
  std::string body = "WAVEfmt ";
  PutLe(body, h.fmtBytes, 4);
  body += fmt;
  body += "data";
  PutLe(body, h.claimedDataBytes.value_or(static_cast<std::uint32_t>(data.size())), 4);
  body += data;
  std::string file = "RIFF";
  PutLe(file, body.size(), 4);
  return file + body;
}

// An RF64 file whose ds64 chunk claims `dataBytes`, of which the first
// second is written and the rest left as a hole: the file is as long as its
// header says, and takes almost no disk.
bool WriteSparseRf64(const fs::path& path, std::uint64_t dataBytes) {
  const std::string data = Samples(kRateHz, 1, kRateHz);
  std::string file = "RF64";
  PutLe(file, 0xFFFFFFFF, 4);
  file += "WAVEds64";
  PutLe(file, 28, 4);
  const std::uint64_t headerBytes = 4 + 4 + 4 + (8 + 28) + (8 + 16) + 8;
  PutLe(file, headerBytes - 8 + dataBytes, 8);  // RIFF size
  PutLe(file, dataBytes, 8);                    // data size
  PutLe(file, dataBytes / 2, 8);                // sample count
  PutLe(file, 0, 4);                            // no table
  file += "fmt ";
  PutLe(file, 16, 4);
  PutLe(file, 1, 2);
  PutLe(file, 1, 2);
  PutLe(file, kRateHz, 4);
  PutLe(file, kRateHz * 2, 4);
  PutLe(file, 2, 2);
  PutLe(file, 16, 2);
  file += "data";
  PutLe(file, 0xFFFFFFFF, 4);
  if (file.size() != headerBytes || !WriteBytes(path, file + data)) return false;
  return ::truncate(path.c_str(), static_cast<off_t>(headerBytes + dataBytes)) == 0;
}

struct CraftedFile {
  const char* name;
  // Writes the crafted file; the files beside it are made at `companionRateHz`.
  std::function<bool(const fs::path&)> write;
  std::uint32_t companionRateHz = kRateHz;
  // Whether only a refusal is sound where the whole file is the call (it
  // claims more than any call holds).
  bool mustRefuse = false;
};

void PrintTo(const CraftedFile& file, std::ostream* out) {
  *out << file.name;
}

Header Format(std::uint32_t rateHz, std::uint16_t channels = 1) {
  Header h;
  h.rateHz = rateHz;
  h.channels = channels;
  return h;
}

bool Write(const fs::path& path, const Header& h, std::uint32_t frames) {
  return WriteBytes(path, RiffWav(h, Samples(frames, h.channels, h.rateHz)));
}

const CraftedFile kCraftedFiles[] = {
    {"plain", [](const fs::path& p) { return Write(p, {}, kRateHz); }},
    {"rf64_claims_2_to_the_40_data_bytes",
     [](const fs::path& p) { return WriteSparseRf64(p, kHugeDataBytes); }, kRateHz, true},
    {"data_chunk_claims_4_GiB",
     [](const fs::path& p) {
       Header h;
       h.claimedDataBytes = 0xFFFFFFFF;
       return Write(p, h, kRateHz);
     }},
    {"rate_50_hz", [](const fs::path& p) { return Write(p, Format(50), 50); }, 50},
    {"rate_99_hz", [](const fs::path& p) { return Write(p, Format(99), 99); }, 99},
    {"rate_1_hz", [](const fs::path& p) { return Write(p, Format(1), 4); }, 1},
    {"rate_0_hz", [](const fs::path& p) { return Write(p, Format(0), 100); }},
    {"rate_4_GHz", [](const fs::path& p) { return Write(p, Format(0xFFFFFFF0u), 100); }},
    {"rate_2_GHz", [](const fs::path& p) { return Write(p, Format(0x7FFFFFF0u), 100); }},
    {"no_channels", [](const fs::path& p) { return Write(p, Format(kRateHz, 0), 100); }},
    {"65535_channels", [](const fs::path& p) { return Write(p, Format(kRateHz, 0xFFFF), 2); }},
    {"fmt_chunk_claims_4_GiB",
     [](const fs::path& p) {
       Header h;
       h.fmtBytes = 0xFFFFFFF0u;
       return Write(p, h, 100);
     }},
    {"header_cut_short",
     [](const fs::path& p) { return WriteBytes(p, RiffWav({}, "").substr(0, 20)); }},
    {"empty", [](const fs::path& p) { return WriteBytes(p, ""); }},
};

class CraftedHeader : public testing::TestWithParam<CraftedFile> {
 protected:
  void SetUp() override { ASSERT_FALSE(folder_.path().empty()); }
  fs::path File(const std::string& name) const { return folder_.path() / name; }
  void WriteCompanion(const std::string& name, std::uint16_t channels = 1) const {
    const std::uint32_t rate = GetParam().companionRateHz;
    ASSERT_TRUE(Write(File(name), Format(rate, channels), std::max<std::uint32_t>(rate, 4)));
  }
  // The outcome is the normal result or a clear error, never a crash.
  void ExpectNormalOrClearError(const RunResult& run, const std::string& program,
                                bool wholeFileIsTheCall) const {
    EXPECT_FALSE(run.timedOut) << run.Describe();
    EXPECT_LT(run.ShellStatus(), 128) << "a crash: " << run.Describe();
    EXPECT_GE(run.ShellStatus(), 0) << run.Describe();
    if (run.ShellStatus() != 0) {
      EXPECT_NE(run.err.find(program + ": "), std::string::npos)
          << "no clear error: " << run.Describe();
    }
    if (GetParam().mustRefuse && wholeFileIsTheCall) {
      EXPECT_NE(run.ShellStatus(), 0) << run.Describe();
    }
  }
  RunOptions Limited() const {
    RunOptions options;
    options.cwd = folder_.path();
    options.addressSpaceBytes = kAddressSpaceBytes;
    options.timeout = 60s;
    return options;
  }

  TempFolder folder_;
};

INSTANTIATE_TEST_SUITE_P(Files, CraftedHeader, testing::ValuesIn(kCraftedFiles),
                         [](const testing::TestParamInfo<CraftedFile>& file) {
                           return std::string(file.param.name);
                         });

TEST_P(CraftedHeader, EvalGivesItsResultOrAClearError) {
  ASSERT_TRUE(GetParam().write(File("mic.wav")));
  WriteCompanion("speaker.wav");
  for (const bool craftedAsMic : {true, false}) {
    SCOPED_TRACE(craftedAsMic ? "the microphone's file" : "the loudspeaker's file");
    const RunResult run =
        RunProgram({Program("quietlark-eval"), "--mic", craftedAsMic ? "mic.wav" : "speaker.wav",
                    "--speaker", craftedAsMic ? "speaker.wav" : "mic.wav", "--out", "out.wav"},
                   Limited());
    // The call is as long as the microphone's file; of the loudspeaker's
    // only as much is read.
    ExpectNormalOrClearError(run, "quietlark-eval", craftedAsMic);
    if (std::string(GetParam().name) == "plain") {
      EXPECT_EQ(run.ShellStatus(), 0) << run.Describe();
    }
  }
}

TEST_P(CraftedHeader, EchoReportGivesItsResultOrAClearError) {
  ASSERT_TRUE(GetParam().write(File("far.wav")));
  WriteCompanion("near.wav");
  WriteCompanion("before.wav");
  WriteCompanion("after.wav");
  WriteCompanion("tap.wav", 2);
  struct Layout {
    const char* name;
    std::vector<std::string> args;
  };
  const Layout layouts[] = {
      {"crafted far end", {"--far", "far.wav", "--near", "near.wav", "--tap", "tap.wav"}},
      {"crafted recording",
       {"--far", "near.wav", "--near", "near.wav", "--before", "far.wav", "--after", "after.wav"}},
  };
  for (const Layout& layout : layouts) {
    SCOPED_TRACE(layout.name);
    std::vector<std::string> argv{Program("quietlark-echo-report")};
    argv.insert(argv.end(), layout.args.begin(), layout.args.end());
    const RunResult run = RunProgram(argv, Limited());
    ExpectNormalOrClearError(run, "quietlark-echo-report", true);
    if (std::string(GetParam().name) == "plain") {
      EXPECT_EQ(run.ShellStatus(), 0) << run.Describe();
    }
  }
}

// File names a user may type or a script may pass on: each is a file name,
// read or written exactly there, and nothing in it runs.
const char* const kHostilePaths[] = {
    "x`id >ran-backtick`.wav", "line\nbreak\nset output \"ran-newline\".wav",
    "|id >ran-pipe",           " lead space 'single' \"double\".wav",
    "$(id >ran-dollar).wav",   "-dash.wav",
    "semi;id >ran-semi.wav",
};

TEST(HostilePaths, EvalAndEchoReportUseEveryPathAsAFileName) {
  for (const char* path : kHostilePaths) {
    SCOPED_TRACE(path);
    TempFolder folder;
    const fs::path dir = folder.path();
    const std::string name(path);
    ASSERT_TRUE(Write(dir / ("mic " + name), {}, kRateHz));
    ASSERT_TRUE(Write(dir / ("spk " + name), {}, kRateHz));
    RunOptions options;
    options.cwd = dir;
    const RunResult eval = RunProgram({Program("quietlark-eval"), "--mic", "mic " + name,
                                       "--speaker", "spk " + name, "--out", "out " + name},
                                      options);
    EXPECT_EQ(eval.ShellStatus(), 0) << eval.Describe();
    EXPECT_GT(fs::file_size(dir / ("out " + name)), 44u);

    const RunResult report = RunProgram(
        {Program("quietlark-echo-report"), "--far", "spk " + name, "--near", "mic " + name,
         "--before", "mic " + name, "--after", "out " + name, "--windows", "win " + name},
        options);
    EXPECT_LT(report.ShellStatus(), 128) << report.Describe();
    const std::vector<std::string> expected{"mic " + name, "out " + name, "spk " + name,
                                            "win " + name};
    std::vector<std::string> listing = folder.Listing();
    if (report.ShellStatus() != 0) {
      EXPECT_NE(report.err.find("quietlark-echo-report: "), std::string::npos) << report.Describe();
      std::erase(listing, "win " + name);
    } else {
      EXPECT_TRUE(fs::exists(dir / ("win " + name)));
    }
    std::vector<std::string> wanted = expected;
    if (report.ShellStatus() != 0) std::erase(wanted, "win " + name);
    EXPECT_EQ(listing, wanted) << "only the named files, and nothing that a command made";
  }
}

// A file to write into a folder that does not exist is a clear error, and
// nothing is made on the way.
TEST(HostilePaths, OutputIntoAMissingFolderIsAClearError) {
  TempFolder folder;
  const fs::path dir = folder.path();
  ASSERT_TRUE(Write(dir / "mic.wav", {}, kRateHz));
  ASSERT_TRUE(Write(dir / "spk.wav", {}, kRateHz));
  RunOptions options;
  options.cwd = dir;
  struct Case {
    const char* program;
    std::vector<std::string> args;
  };
  const Case cases[] = {
      {"quietlark-eval", {"--mic", "mic.wav", "--speaker", "spk.wav", "--out", "gone/out.wav"}},
      {"quietlark-echo-report",
       {"--far", "spk.wav", "--near", "mic.wav", "--before", "mic.wav", "--after", "mic.wav",
        "--windows", "gone/levels.tsv"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.program);
    std::vector<std::string> argv{Program(c.program)};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    const RunResult run = RunProgram(argv, options);
    EXPECT_GT(run.ShellStatus(), 0) << run.Describe();
    EXPECT_LT(run.ShellStatus(), 128) << run.Describe();
    EXPECT_NE(run.err.find(std::string(c.program) + ": "), std::string::npos) << run.Describe();
    EXPECT_EQ(folder.Listing(), (std::vector<std::string>{"mic.wav", "spk.wav"}));
  }
}

}  // namespace
}  // namespace hostile
