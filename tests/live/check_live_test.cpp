// The room check program against private servers of both kinds: rooms made
// of a loopback from the loudspeaker's monitor into the microphone's feed,
// no room, a muted microphone and unknown names.
#include <sys/wait.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <regex>
#include <string>
#include <thread>

#include "eval/room_check.h"
#include "eval/synthetic_signals.h"
#include "eval/wav_file.h"
#include "live_util.h"

namespace livetest {
namespace {

const std::string kProgram = std::string("'") + QUIETLARK_BINARY_DIR + "/quietlark-check'";

struct CheckTarget {
  std::string name;
  ServerKind server;
  const char* backend;  // as the program's --backend names it
};

void PrintTo(const CheckTarget& target, std::ostream* out) {
  *out << target.name;
}

std::string CheckTargetName(const testing::TestParamInfo<CheckTarget>& target) {
  return target.param.name;
}

struct ProgramResult {
  int status = -1;
  std::string output;  // standard output
  std::string errors;  // standard error
};

ProgramResult RunShell(const std::string& command, const std::string& errorsPath) {
  ProgramResult result;
  FILE* pipe = popen((command + " 2>'" + errorsPath + "'").c_str(), "r");
  if (pipe == nullptr) return result;
  char chunk[256];
  std::size_t n = 0;
  while ((n = std::fread(chunk, 1, sizeof(chunk), pipe)) > 0) result.output.append(chunk, n);
  const int status = pclose(pipe);
  result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  if (FILE* f = std::fopen(errorsPath.c_str(), "r")) {
    while ((n = std::fread(chunk, 1, sizeof(chunk), f)) > 0) result.errors.append(chunk, n);
    std::fclose(f);
  }
  return result;
}

// A figure of the program's JSON line; NaN when absent or null.
double JsonNumber(const std::string& json, std::string_view key) {
  const std::regex pattern("\"" + std::string(key) + "\":(-?[0-9.]+)");
  std::smatch m;
  if (!std::regex_search(json, m, pattern)) return std::nan("");
  return std::stod(m[1].str());
}

// A room: the loudspeaker's sound reaches the microphone after about this
// delay. PulseAudio's loopback steers its delay by resampling unless told
// not to, which would make the room's echo drift over the call; PipeWire's
// keeps its delay to the sample.
std::string Room(int latencyMs, ServerKind kind) {
  return "load-module module-loopback source=speakers.monitor sink=micfeed latency_msec=" +
         std::to_string(latencyMs) + (kind == ServerKind::kPulseAudio ? " adjust_time=0" : "") +
         " source_dont_move=true sink_dont_move=true sink_input_properties=media.name=room\n";
}

class CheckLiveTest : public testing::TestWithParam<CheckTarget> {
 protected:
  // roomMs 0: no room.
  explicit CheckLiveTest(int roomMs = 0) : roomMs_(roomMs) {}
  static void TearDownTestSuite() { ReleaseSharedServers(); }
  void SetUp() override {
    std::string error;
    const std::string rig =
        StandardRig() + (roomMs_ > 0 ? Room(roomMs_, GetParam().server) : std::string());
    server_ = SharedServer(rig, GetParam().server, &error);
    ASSERT_NE(server_, nullptr) << error;
  }
  void TearDown() override { server_->Pactl("set-source-mute mic 0"); }

  // The room's loopback buffer and the feed sink's latency as the server
  // reports them now, in milliseconds; false when it does not say
  // (pipewire-pulse reports zeros for a loopback).
  bool HeldRoomMs(double* bufferMs, double* sinkMs) {
    const std::string inputs = server_->Pactl("list sink-inputs");
    std::size_t at = inputs.find("media.name = \"room\"");
    if (at == std::string::npos) return false;
    const std::size_t start = inputs.rfind("Sink Input #", at);
    const std::string block = inputs.substr(start, at - start);
    std::smatch buffer, sink;
    if (!std::regex_search(block, buffer, std::regex("Buffer Latency: ([0-9]+) usec")) ||
        !std::regex_search(block, sink, std::regex("Sink Latency: ([0-9]+) usec")))
      return false;
    *bufferMs = std::stod(buffer[1].str()) / 1000.0;
    *sinkMs = std::stod(sink[1].str()) / 1000.0;
    return *bufferMs > 0.0;
  }

  ProgramResult Check(const std::string& args) {
    return RunShell(kProgram + " --backend " + GetParam().backend + " " + args,
                    server_->Folder() + "/check-errors.txt");
  }

  // Runs the check in the room and returns its JSON result with the room's
  // delay as held during the call.
  ProgramResult CheckRoom(double* heldMs) {
    ProgramResult result;
    std::thread run(
        [&] { result = Check("--mic Microphone --speaker Speakers --seconds 8 --json"); });
    // The feed sink renders whole blocks, so its reported latency swings
    // from nothing to a block, and a sample waits through the block it
    // arrives in: the room holds the loopback's buffer and the largest of
    // those readings over the call's middle.
    std::this_thread::sleep_for(2s);
    double bufferSum = 0.0;
    double sinkMost = 0.0;
    int readings = 0;
    for (int k = 0; k < kHeldReadings; ++k) {
      double bufferMs = 0.0, sinkMs = 0.0;
      if (HeldRoomMs(&bufferMs, &sinkMs)) {
        bufferSum += bufferMs;
        sinkMost = std::max(sinkMost, sinkMs);
        ++readings;
      }
      std::this_thread::sleep_for(kHeldReadingStep);
    }
    *heldMs = readings > 0 ? bufferSum / readings + sinkMost : std::nan("");
    run.join();
    return result;
  }

  void CheckRoomMeasuredAndEchoRemoved(int roomMs);
  void CheckNoEcho(const std::string& speaker);

  static constexpr int kHeldReadings = 20;
  static constexpr auto kHeldReadingStep = 200ms;

  int roomMs_ = 0;
  PrivateServer* server_ = nullptr;
};

class CheckRoom30Test : public CheckLiveTest {
 protected:
  CheckRoom30Test() : CheckLiveTest(30) {}
};

class CheckRoom300Test : public CheckLiveTest {
 protected:
  CheckRoom300Test() : CheckLiveTest(300) {}
};

const CheckTarget kCheckTargets[] = {{"PulseAudio", ServerKind::kPulseAudio, "pulse"},
                                     {"PipeWire", ServerKind::kPipeWire, "pipewire"}};

INSTANTIATE_TEST_SUITE_P(Targets, CheckLiveTest, testing::ValuesIn(kCheckTargets), CheckTargetName);
INSTANTIATE_TEST_SUITE_P(Targets, CheckRoom30Test, testing::ValuesIn(kCheckTargets),
                         CheckTargetName);
INSTANTIATE_TEST_SUITE_P(Targets, CheckRoom300Test, testing::ValuesIn(kCheckTargets),
                         CheckTargetName);

void CheckLiveTest::CheckRoomMeasuredAndEchoRemoved(int roomMs) {
  double heldMs = 0.0;
  const ProgramResult r = CheckRoom(&heldMs);
  EXPECT_EQ(r.status, eval::kCheckRemovedWell) << r.output << r.errors;
  const double delayMs = JsonNumber(r.output, eval::check_json::kEchoDelayMs);
  // Where the server does not tell its latencies, the room's own.
  EXPECT_NEAR(delayMs, std::isnan(heldMs) ? roomMs : heldMs, 5.0) << r.output << heldMs;
  EXPECT_GE(JsonNumber(r.output, eval::check_json::kEchoRemovedDb), 40.0) << r.output;
  EXPECT_NEAR(JsonNumber(r.output, eval::check_json::kClockOffsetPpm), 0.0, 20.0) << r.output;
  EXPECT_NE(r.output.find("\"loopback_heard\":true"), std::string::npos) << r.output;
  EXPECT_NE(r.output.find("\"mic_clipped\":false"), std::string::npos) << r.output;
  EXPECT_NE(r.output.find("Quietlark works in this room."), std::string::npos) << r.output;
}

TEST_P(CheckRoom30Test, DelayIsMeasuredAndTheEchoRemoved) {
  CheckRoomMeasuredAndEchoRemoved(30);
}

TEST_P(CheckRoom300Test, DelayIsMeasuredAndTheEchoRemoved) {
  CheckRoomMeasuredAndEchoRemoved(300);
}

// Runs the check on `speaker` while the microphone hears a faint noise of
// its own, as a live one does, and nothing of the test call.
void CheckLiveTest::CheckNoEcho(const std::string& speaker) {
  const std::string noisePath = server_->Folder() + "/mic-noise.wav";
  constexpr std::uint32_t kRateHz = 48000;
  constexpr double kNoiseS = 14.0;
  constexpr double kNoiseRms = 1e-3;
  std::vector<float> noise(std::size_t(kNoiseS * kRateHz));
  eval::SignalRandom random(3);
  for (float& v : noise) v = float(kNoiseRms * random.Gaussian());
  std::string error;
  ASSERT_TRUE(eval::WriteWavFile(noisePath, noise.data(), noise.size(), kRateHz, 1, &error))
      << error;
  std::thread noiseFeed([&] { server_->Shell("paplay -d micfeed '" + noisePath + "'"); });
  std::this_thread::sleep_for(500ms);
  const ProgramResult r = Check("--mic Microphone --speaker '" + speaker + "' --seconds 8");
  noiseFeed.join();
  EXPECT_EQ(r.status, eval::kCheckRemovedWell) << r.output << r.errors;
  EXPECT_NE(r.output.find("Playing a 8 s test call on \"" + speaker + "\""), std::string::npos)
      << r.output;
  EXPECT_NE(r.output.find("The loudspeaker's loopback carried the test call."), std::string::npos)
      << r.output;
  EXPECT_NE(r.output.find("No echo reached the microphone: nothing to remove (a headset?)"),
            std::string::npos)
      << r.output;
}

TEST_P(CheckLiveTest, NoRoomMeansNoEchoToRemove) {
  CheckNoEcho("Speakers");
}

// The room is fed by "Speakers" only: a check on another loudspeaker finds
// no echo.
TEST_P(CheckRoom30Test, LoudspeakerOutsideTheRoomHasNoEcho) {
  CheckNoEcho("Virtual Cable");
}

TEST_P(CheckRoom30Test, MutedMicrophoneIsSilent) {
  bool ok = false;
  server_->Pactl("set-source-mute mic 1", &ok);
  ASSERT_TRUE(ok);
  const ProgramResult r = Check("--mic Microphone --speaker Speakers --seconds 4 --json");
  EXPECT_EQ(r.status, eval::kCheckSilent) << r.output << r.errors;
  EXPECT_NE(r.output.find("The microphone is silent: is it muted?"), std::string::npos) << r.output;
}

TEST_P(CheckRoom30Test, RunsBesideTheHeadlessProgram) {
  const std::string headless = std::string("'") + QUIETLARK_BINARY_DIR + "/quietlark-headless'";
  const ProgramResult r =
      RunShell("(" + headless + " --backend " + GetParam().backend +
                   " --mic Microphone --speaker Speakers --output 'Virtual Cable' --seconds 20 "
                   ">/dev/null 2>&1 & h=$!; sleep 1; " +
                   kProgram + " --backend " + GetParam().backend +
                   " --mic Microphone --speaker Speakers --seconds 8 --json; s=$?; kill -INT $h; "
                   "wait $h; echo \"exit=$s\")",
               server_->Folder() + "/check-errors.txt");
  EXPECT_NE(r.output.find("exit=0"), std::string::npos) << r.output << r.errors;
  EXPECT_NE(r.output.find("Quietlark works in this room."), std::string::npos) << r.output;
}

TEST_P(CheckRoom30Test, InterruptStopsTheSoundAtOnce) {
  const ProgramResult r =
      RunShell("(" + kProgram + " --backend " + GetParam().backend +
                   " --mic Microphone --speaker Speakers --seconds 20 & p=$!; sleep 2; "
                   "start=$(date +%s%N); kill -INT $p; wait $p; s=$?; "
                   "echo \"exit=$s ms=$(( ($(date +%s%N) - start) / 1000000 ))\")",
               server_->Folder() + "/check-errors.txt");
  std::smatch m;
  ASSERT_TRUE(std::regex_search(r.output, m, std::regex("exit=([0-9]+) ms=([0-9]+)"))) << r.output;
  EXPECT_EQ(std::stoi(m[1].str()), 130) << r.output << r.errors;
  EXPECT_LT(std::stoi(m[2].str()), 500) << r.output;
  EXPECT_NE(r.errors.find("stopped; nothing was measured"), std::string::npos) << r.errors;
}

TEST_P(CheckRoom30Test, LoudspeakerGoneDuringTheCheckEndsIt) {
  const std::string modules = server_->Pactl("list short modules");
  std::smatch m;
  ASSERT_TRUE(std::regex_search(modules, m,
                                std::regex("(^|\n)([0-9]+)\tmodule-null-sink\tsink_name=speakers")))
      << modules;
  const std::string module = m[2].str();
  ProgramResult r;
  std::thread run([&] { r = Check("--mic Microphone --speaker Speakers --seconds 8"); });
  std::this_thread::sleep_for(3s);
  server_->Pactl("unload-module " + module);
  run.join();
  EXPECT_EQ(r.status, eval::kCheckNoDevice) << r.output << r.errors;
  EXPECT_NE(r.errors.find("went away during the check"), std::string::npos) << r.errors;
}

// The plot of a real call goes to the file named, however its name reads
// to gnuplot, and standard output holds only the JSON line.
TEST_P(CheckRoom30Test, PlotGoesToTheFileNamedAndNowhereElse) {
  const std::string folder = server_->Folder() + "/plot";
  std::filesystem::remove_all(folder);
  std::filesystem::create_directories(folder);
  const std::string name = "x`id >p1`.png";
  const ProgramResult r =
      RunShell("cd '" + folder + "' && " + kProgram + " --backend " + GetParam().backend +
                   " --mic Microphone --speaker Speakers --seconds 4 --json "
                   "--plot '" +
                   name + "'",
               server_->Folder() + "/check-errors.txt");
  EXPECT_EQ(r.status, eval::kCheckRemovedWell) << r.output << r.errors;
  EXPECT_EQ(r.output.find('\n'), r.output.size() - 1) << r.output.size() << " bytes";
  EXPECT_EQ(r.output.rfind("{\"echo_delay_ms\":", 0), 0u) << r.output.substr(0, 80);
  EXPECT_TRUE(r.errors.empty()) << r.errors;
  std::string png;
  if (FILE* f = std::fopen((folder + "/" + name).c_str(), "rb")) {
    char head[8];
    png.assign(head, std::fread(head, 1, sizeof(head), f));
    std::fclose(f);
  }
  EXPECT_EQ(png, "\x89PNG\r\n\x1a\n");
  EXPECT_FALSE(std::filesystem::exists(folder + "/p1"));
}

TEST_P(CheckLiveTest, UnknownNameListsTheDevices) {
  const ProgramResult r = Check("--mic Microphone --speaker Speekers");
  EXPECT_EQ(r.status, eval::kCheckNoDevice) << r.output << r.errors;
  EXPECT_NE(r.errors.find("no loudspeaker (playback device) named \"Speekers\""), std::string::npos)
      << r.errors;
  EXPECT_NE(r.errors.find("capture devices: \"Microphone\""), std::string::npos) << r.errors;
  EXPECT_NE(r.errors.find("\"Speakers\""), std::string::npos) << r.errors;
  // Nothing was played.
  EXPECT_EQ(r.output.find("Playing"), std::string::npos) << r.output;
}

}  // namespace
}  // namespace livetest
