// The command-line tools as a user runs them, on input they cannot use:
// a clear refusal and a status, never a crash, and nothing they cannot
// write on standard output.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "eval/wav_file.h"
#include "test_folder.h"

namespace {

namespace fs = std::filesystem;

struct Outcome {
  int status = -1;  // exit status; 128 + signal when one ended it
  std::string out;
  std::string err;
};

class ToolInput : public ::testing::Test {
 protected:
  std::string Path(const std::string& name) const { return folder_.Path(name); }

  // Runs the program with these arguments, no shell between, in the test's
  // folder, with no sound server to reach.
  Outcome Run(const std::string& program, const std::vector<std::string>& args) const {
    const std::string outPath = Path("stdout.txt");
    const std::string errPath = Path("stderr.txt");
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(program.c_str()));
    for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);
    const pid_t pid = ::fork();
    if (pid == 0) {
      const int out = ::open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      const int err = ::open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      if (out < 0 || err < 0 || ::chdir(folder_.path().c_str()) != 0) ::_exit(127);
      ::dup2(out, STDOUT_FILENO);
      ::dup2(err, STDERR_FILENO);
      ::setenv("PULSE_SERVER", "unix:/nonexistent/quietlark-test/native", 1);
      ::setenv("PIPEWIRE_RUNTIME_DIR", "/nonexistent/quietlark-test", 1);
      ::setenv("XDG_RUNTIME_DIR", "/nonexistent/quietlark-test", 1);
      ::execv(argv[0], argv.data());
      ::_exit(127);
    }
    Outcome outcome;
    int status = 0;
    ::waitpid(pid, &status, 0);
    outcome.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    outcome.out = testing_support::ReadFileBytes(outPath);
    outcome.err = testing_support::ReadFileBytes(errPath);
    return outcome;
  }

  testing_support::TestFolder folder_{"quietlark_tool_input_"};
};

void WriteTone(const std::string& path, std::uint32_t rateHz, std::uint16_t channels,
               std::size_t frames) {
  std::vector<float> samples(frames * channels);
  for (std::size_t k = 0; k < samples.size(); ++k) samples[k] = (k % 7) / 10.0f;
  std::string error;
  ASSERT_TRUE(eval::WriteWavFile(path, samples.data(), frames, rateHz, channels, &error)) << error;
}

#ifdef QUIETLARK_ECHO_REPORT_PROGRAM
// Rates below a frame per 10 ms block once divided the report by zero.
TEST_F(ToolInput, EchoReportRefusesRatesItCannotUse) {
  for (const std::uint32_t rateHz : {50u, 99u, 384000u}) {
    SCOPED_TRACE(rateHz);
    WriteTone(Path("far.wav"), rateHz, 1, 500);
    WriteTone(Path("tap.wav"), rateHz, 2, 500);
    const Outcome o = Run(QUIETLARK_ECHO_REPORT_PROGRAM,
                          {"--far", "far.wav", "--near", "far.wav", "--tap", "tap.wav"});
    EXPECT_EQ(o.status, 1) << o.err;
    EXPECT_EQ(o.err, "quietlark-echo-report: far.wav: sample rate " + std::to_string(rateHz) +
                         " Hz; 100 to 192000 Hz are supported\n");
    EXPECT_TRUE(o.out.empty()) << o.out;
  }
}

// A sparse file whose header claims days of sound is refused by its
// length before any of it is read or set aside.
TEST_F(ToolInput, EchoReportRefusesWhatItCannotHold) {
  WriteTone(Path("far.wav"), 48000, 1, 48000);
  WriteTone(Path("long.wav"), 48000, 1, 48000);
  // The data chunk's size claims a whole 4 GiB, held by a hole.
  fs::resize_file(Path("long.wav"), 0xF0000000u);
  {
    std::fstream f(Path("long.wav"), std::ios::in | std::ios::out | std::ios::binary);
    f.seekp(4);
    const unsigned char riff[] = {0xF8, 0xFF, 0xFF, 0xEF};
    f.write(reinterpret_cast<const char*>(riff), 4);
    f.seekp(54);
    const unsigned char data[] = {0xB4, 0xFF, 0xFF, 0xEF};
    f.write(reinterpret_cast<const char*>(data), 4);
  }
  const Outcome o =
      Run(QUIETLARK_ECHO_REPORT_PROGRAM,
          {"--far", "far.wav", "--near", "far.wav", "--before", "long.wav", "--after", "far.wav"});
  EXPECT_EQ(o.status, 1) << o.err;
  EXPECT_NE(o.err.find("long.wav: 20971 s long; at most 1800 s are measured"), std::string::npos)
      << o.err;
  EXPECT_TRUE(o.out.empty());
}
#endif

#ifdef QUIETLARK_CHECK_PROGRAM
// A plot that cannot be written is refused at once, with a status and a
// line on the error stream, before the check reaches for a sound server;
// nothing goes to standard output, and a file it made for the plot is
// taken away again.
TEST_F(ToolInput, CheckRefusesAPlotItCannotWrite) {
  Outcome o = Run(QUIETLARK_CHECK_PROGRAM,
                  {"--mic", "M", "--speaker", "S", "--plot", "no/such/folder/plot.png"});
  EXPECT_EQ(o.status, 2);
  EXPECT_EQ(o.err,
            "quietlark-check: cannot write the plot to no/such/folder/plot.png: No such file or "
            "directory\n");
  EXPECT_TRUE(o.out.empty());

  fs::create_directories(Path("folder"));
  o = Run(QUIETLARK_CHECK_PROGRAM, {"--mic", "M", "--speaker", "S", "--plot", "folder"});
  EXPECT_EQ(o.status, 2);
  EXPECT_NE(o.err.find("cannot write the plot to folder:"), std::string::npos) << o.err;

  // Written, then refused for want of a sound server: no file is left.
  o = Run(QUIETLARK_CHECK_PROGRAM,
          {"--mic", "M", "--speaker", "S", "--plot", "b.png\nsystem \"id >p2\""});
  EXPECT_EQ(o.status, 2) << o.err;
  EXPECT_TRUE(o.out.empty());
  EXPECT_FALSE(fs::exists(Path("b.png\nsystem \"id >p2\"")));
  EXPECT_FALSE(fs::exists(Path("p2")));
}
#endif

}  // namespace
