// quietlark-check --plot with paths that read as commands to whatever draws
// the plot: each path is a file name and nothing else. The picture lands at
// exactly that path; a folder that does not exist is a clear error with a
// non-zero exit; nothing binary reaches standard output, and nothing is
// written beside it.
#include <gtest/gtest.h>

#include <memory>
#include <tuple>
#include <ostream>
#include <string>
#include <vector>

#include "tests/hostile/hostile_util.h"

namespace hostile {
namespace {

using livetest::PrivateServer;
using livetest::ServerKind;

struct PlotCase {
  const char* name;
  std::string path;
  bool folderMissing = false;
};

void PrintTo(const PlotCase& c, std::ostream* out) {
  *out << c.name;
}

const PlotCase kPlotCases[] = {
    {"plain", "echo.png"},
    {"spaces_and_quotes", " my \"echo\" plot's.png"},
    {"backtick", "x`id >ran-backtick`.png"},
    {"line_breaks_double_quotes", "b.png\nsystem \"id >ran-newline\"\nset output \"c.png\""},
    {"line_breaks_single_quotes", "b.png\nsystem 'id >ran-newline'\nset output 'c.png'"},
    {"leading_pipe", "|id >ran-pipe"},
    {"dollar", "$(id >ran-dollar).png"},
    {"dash", "-"},
    {"missing_folder", "no such folder/echo.png", true},
};

struct ServerCase {
  const char* name;
  ServerKind server;
  const char* backend;
};

const ServerCase kServers[] = {{"PulseAudio", ServerKind::kPulseAudio, "pulse"},
                               {"PipeWire", ServerKind::kPipeWire, "pipewire"}};

void PrintTo(const ServerCase& c, std::ostream* out) {
  *out << c.name;
}

// A room: the loudspeaker's sound reaches the microphone's feed, so the
// check has an echo to plot.
std::string RoomRig(ServerKind kind) {
  return livetest::StandardRig() +
         "load-module module-loopback source=speakers.monitor sink=micfeed latency_msec=30" +
         (kind == ServerKind::kPulseAudio ? " adjust_time=0" : "") +
         " source_dont_move=true sink_dont_move=true\n";
}

constexpr char kPngMagic[] = "\x89PNG";
constexpr char kEchoHeard[] = "Echo path: ";
constexpr char kCallPlayed[] = "Playing a ";

class PlotPath : public testing::TestWithParam<std::tuple<ServerCase, PlotCase>> {};

TEST_P(PlotPath, IsAFileNameAndNothingElse) {
  const auto& [target, c] = GetParam();
  PrivateServer server(RoomRig(target.server), target.server);
  ASSERT_TRUE(server.Running()) << server.Error();
  ASSERT_TRUE(server.WakeSinks(livetest::StandardSinks()));
  TempFolder folder;
  RunOptions options;
  options.cwd = folder.path();
  // The check draws only an echo it heard; a call that a busy machine
  // broke up is run again, so that the plot's path is what is tried. A
  // check that refuses the path before the call has tried it.
  RunResult run;
  const auto callRan = [&] { return run.out.find(kCallPlayed) != std::string::npos; };
  const auto echoHeard = [&] { return run.out.find(kEchoHeard) != std::string::npos; };
  for (int attempt = 0; attempt < 3; ++attempt) {
    run = RunProgram({Program("quietlark-check"), "--backend", target.backend, "--mic",
                      "Microphone", "--speaker", "Speakers", "--seconds", "4", "--plot", c.path},
                     options);
    if (!callRan() || echoHeard()) break;
  }
  ASSERT_TRUE(!callRan() || echoHeard()) << "the room's echo was not heard, so no plot was tried\n"
                                         << run.Describe();
  EXPECT_FALSE(run.timedOut) << run.Describe();
  EXPECT_EQ(run.out.find(kPngMagic), std::string::npos) << "the picture went to standard output";
  EXPECT_FALSE(FindControlByte(run.out).has_value()) << run.Describe();
  for (const std::string& entry : folder.Listing()) {
    EXPECT_FALSE(entry.starts_with("ran-")) << "a command in the path ran and wrote " << entry;
  }
  if (c.folderMissing) {
    EXPECT_NE(run.ShellStatus(), 0) << run.Describe();
    EXPECT_LT(run.ShellStatus(), 128) << run.Describe();
    EXPECT_NE(run.err.find("quietlark-check: "), std::string::npos) << run.Describe();
    EXPECT_EQ(folder.Listing(), std::vector<std::string>{}) << "nothing written anywhere";
    return;
  }
  // The room's echo decides between 0 and 1; the plot is there either way.
  EXPECT_LE(run.ShellStatus(), 1) << run.Describe();
  EXPECT_EQ(folder.Listing(), std::vector<std::string>{c.path})
      << "the picture alone, at the path given\n"
      << run.Describe();
  const auto png = ReadBytes(folder.path() / c.path);
  EXPECT_TRUE(png && png->starts_with(kPngMagic)) << "no picture at the path given";
}

INSTANTIATE_TEST_SUITE_P(
    Paths, PlotPath, testing::Combine(testing::ValuesIn(kServers), testing::ValuesIn(kPlotCases)),
    [](const testing::TestParamInfo<std::tuple<ServerCase, PlotCase>>& tested) {
      return std::string(std::get<0>(tested.param).name) + "_" + std::get<1>(tested.param).name;
    });

}  // namespace
}  // namespace hostile
