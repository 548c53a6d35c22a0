// quietlark-check: plays a short test call on a loudspeaker, records the
// microphone and the loudspeaker's loopback, removes the echo as the program
// does and says how well that worked in this room.
//   quietlark-check --mic NAME --speaker NAME [--seconds N]
//                   [--backend pulse|pipewire] [--json] [--plot FILE.png]
#include <signal.h>

#include <atomic>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "eval/room_check.h"
#include "platform/audio_backend.h"
#include "platform/choice/audio_backend_choice.h"
#include "platform/core_audio.h"
#include "tools/check_session.h"
#include "tools/stop_signals.h"

namespace {

// Cleared by Ctrl-C or a termination request; the call stops at once.
std::atomic<bool> g_keepRunning{true};

// The conventional status of a program ended by an interrupt.
constexpr int kInterruptedStatus = 128 + SIGINT;

int Run(const tools::CheckOptions& options) {
  std::string error;
  // A plot that cannot be written is refused before anything plays.
  tools::PlotFile plot;
  if (!options.plotPath.empty() &&
      (!tools::CanPlot(&error) || !plot.Open(options.plotPath, &error))) {
    std::fprintf(stderr, "quietlark-check: %s\n", error.c_str());
    return eval::kCheckBadCommandLine;
  }
  if (const std::optional<int> failed = tools::FindCheckDevices(options, &error)) {
    std::fprintf(stderr, "quietlark-check: %s\n", error.c_str());
    return *failed;
  }
  if (!options.json) {
    std::fputs(tools::CheckAnnouncement(options).c_str(), stdout);
    std::fflush(stdout);
  }
  const tools::CheckRecording rec = tools::RecordTestCall(options, g_keepRunning);
  if (rec.stopped) {
    std::fputs("quietlark-check: stopped; nothing was measured.\n", stderr);
    return kInterruptedStatus;
  }
  if (rec.deviceFailed) {
    std::fprintf(stderr, "quietlark-check: %s\n", rec.error.c_str());
    return eval::kCheckNoDevice;
  }
  const eval::RoomCheckResult result = eval::AnalyseRoomCheck(rec.input);
  if (options.json) {
    std::printf("%s\n", eval::RoomCheckJson(result).c_str());
  } else {
    std::fputs(eval::RoomCheckText(result).c_str(), stdout);
  }
  if (plot.IsOpen() && !tools::PlotEchoLevels(result, plot, &error))
    std::fprintf(stderr, "quietlark-check: no plot: %s\n", error.c_str());
  return result.exitStatus;
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv + 1, argv + argc);
  if (args.size() == 1 && (args[0] == "--help" || args[0] == "-h")) {
    std::fputs(tools::CheckUsage().c_str(), stdout);
    return eval::kCheckHelpShown;
  }
  tools::CheckOptions options;
  std::string error;
  if (!tools::ParseCheckArgs(args, &options, &error)) {
    std::fprintf(stderr, "quietlark-check: %s\n%s", error.c_str(), tools::CheckUsage().c_str());
    return eval::kCheckBadCommandLine;
  }
  // The session's sound server, through the backend it calls for unless
  // the command line names one (a name the parser has taken).
  platform::SetAudioBackend(platform::MakeAudioBackendNamed(options.backendName));
  tools::InstallStopSignals(&g_keepRunning, false);
  CoInitialize(nullptr);
  const int status = Run(options);
  CoUninitialize();
  return status;
}
