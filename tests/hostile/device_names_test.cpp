// Sound devices whose names a device maker or a user chose to be hostile
// (line breaks, escape sequences, quotes, commands, right-to-left marks,
// emoji, a thousand characters), on private PulseAudio and PipeWire
// servers: the headless program and the room check list them, run on them
// and name them without a control byte reaching the terminal, and nothing
// in a name is ever run.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "tests/hostile/hostile_util.h"

namespace hostile {
namespace {

using livetest::PrivateServer;
using livetest::ServerKind;

struct Target {
  const char* name;
  ServerKind server;
  const char* backend;  // as --backend names it
};

void PrintTo(const Target& target, std::ostream* out) {
  *out << target.name;
}

const Target kTargets[] = {
    {"PulseAudio", ServerKind::kPulseAudio, "pulse"},
    {"PipeWireNative", ServerKind::kPipeWire, "pipewire"},
    {"PipeWirePulse", ServerKind::kPipeWire, "pulse"},
};

// The sink of hostile name k.
std::string SinkName(std::size_t k) {
  return "hostile" + std::to_string(k);
}

class HostileDevices : public testing::TestWithParam<Target> {
 protected:
  void SetUp() override {
    server_ = std::make_unique<PrivateServer>(livetest::StandardRig(), GetParam().server);
    ASSERT_TRUE(server_->Running()) << server_->Error();
    for (std::size_t k = 0; k < HostileNames().size(); ++k) {
      std::string error;
      ASSERT_TRUE(AddHostileSink(*server_, SinkName(k), HostileNames()[k].name, &error)) << error;
    }
  }

  // What the program printed names a hostile name only escaped: no control
  // byte anywhere, never the raw name, and its visible pieces still there.
  static void ExpectEscaped(const std::string& text, const std::vector<HostileName>& names) {
    const auto control = FindControlByte(text);
    EXPECT_FALSE(control.has_value()) << "a raw control byte at " << control.value_or(0);
    for (const HostileName& n : names) {
      SCOPED_TRACE(n.label);
      if (n.name.find_first_of("\n\r\t\x1b") != std::string::npos) {
        EXPECT_FALSE(HoldsRaw(text, n.name)) << "the name is printed raw";
      }
      for (const std::string& piece : VisiblePieces(n.name)) {
        EXPECT_NE(text.find(piece.substr(0, 40)), std::string::npos)
            << "\"" << piece.substr(0, 40) << "\" is not recognisable";
      }
    }
  }

  RunOptions InFolder() const {
    RunOptions options;
    options.cwd = folder_.path();
    return options;
  }
  void ExpectNothingRan() const {
    EXPECT_EQ(folder_.Listing(), std::vector<std::string>{}) << "a name was run as a command";
  }

  std::unique_ptr<PrivateServer> server_;
  TempFolder folder_;
};

INSTANTIATE_TEST_SUITE_P(Servers, HostileDevices, testing::ValuesIn(kTargets),
                         [](const testing::TestParamInfo<Target>& target) {
                           return std::string(target.param.name);
                         });

// A typed name that matches nothing is named back, and the devices that do
// exist are listed, hostile names included: each escaped, on lines of its
// own program's making.
TEST_P(HostileDevices, NoDeviceNamedListingsShowEveryNameEscaped) {
  const std::string typed = "Nope \x1b[2J\x1b[H\nfake line";
  struct Case {
    const char* program;
    std::vector<std::string> args;
    int status;
  };
  const Case cases[] = {
      {"quietlark-headless",
       {"--backend", GetParam().backend, "--mic", "Microphone", "--speaker", typed, "--output",
        "Virtual Cable"},
       2},
      {"quietlark-check",
       {"--backend", GetParam().backend, "--mic", "Microphone", "--speaker", typed},
       3},
  };
  std::vector<HostileName> expected = HostileNames();
  expected.push_back({"typed", typed});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.program);
    std::vector<std::string> argv{Program(c.program)};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    const RunResult run = RunProgram(argv, InFolder());
    EXPECT_EQ(run.ShellStatus(), c.status) << run.Describe();
    EXPECT_NE(run.err.find("named"), std::string::npos) << run.Describe();
    ExpectEscaped(run.out + run.err, expected);
  }
  ExpectNothingRan();
}

// The headless program runs on devices with hostile names as on any other
// and prints nothing of them raw.
TEST_P(HostileDevices, HeadlessRunsOnHostileDevices) {
  const std::vector<HostileName>& names = HostileNames();
  for (std::size_t k = 0; k + 1 < names.size(); k += 2) {
    SCOPED_TRACE(std::string(names[k].label) + " and " + names[k + 1].label);
    const RunResult run = RunProgram(
        {Program("quietlark-headless"), "--backend", GetParam().backend, "--mic", "Microphone",
         "--speaker", names[k].name, "--output", names[k + 1].name, "--seconds", "1"},
        InFolder());
    EXPECT_EQ(run.ShellStatus(), 0) << run.Describe();
    EXPECT_NE(run.out.find("Status: Stopped"), std::string::npos) << run.Describe();
    EXPECT_FALSE(FindControlByte(run.out + run.err).has_value()) << run.Describe();
  }
  ExpectNothingRan();
}

// The check plays its call on a loudspeaker with a hostile name: the line
// that announces it shows the name escaped, and the JSON result is one
// clean line.
TEST_P(HostileDevices, CheckOnAHostileLoudspeaker) {
  for (const char* label : {"line_break", "escape_sequence"}) {
    SCOPED_TRACE(label);
    const auto named = std::find_if(HostileNames().begin(), HostileNames().end(),
                                    [&](const HostileName& n) { return n.label == label; });
    ASSERT_NE(named, HostileNames().end());
    const RunResult text =
        RunProgram({Program("quietlark-check"), "--backend", GetParam().backend, "--mic",
                    "Microphone", "--speaker", named->name, "--seconds", "1"},
                   InFolder());
    EXPECT_LT(text.ShellStatus(), 128) << text.Describe();
    EXPECT_NE(text.out.find("Playing a 1 s test call on"), std::string::npos) << text.Describe();
    ExpectEscaped(text.out + text.err, {*named});

    const RunResult json =
        RunProgram({Program("quietlark-check"), "--backend", GetParam().backend, "--mic",
                    "Microphone", "--speaker", named->name, "--seconds", "1", "--json"},
                   InFolder());
    EXPECT_LT(json.ShellStatus(), 128) << json.Describe();
    const std::vector<std::string> lines = Lines(json.out);
    ASSERT_EQ(lines.size(), 1u) << json.Describe();
    EXPECT_TRUE(lines[0].starts_with("{") && lines[0].ends_with("}")) << json.Describe();
    EXPECT_FALSE(FindControlByte(json.out + json.err).has_value()) << json.Describe();
  }
  ExpectNothingRan();
}

}  // namespace
}  // namespace hostile
