// quietlark-headless: runs the echo canceller between real sound devices
// without a window, printing the status lines once a second.
//   quietlark-headless --mic NAME --speaker NAME --output NAME [--seconds N]
//                      [--backend pulse|pipewire]

#include <atomic>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "tools/headless_session.h"
#include "tools/stop_signals.h"
#include "platform/audio_backend.h"
#include "platform/core_audio.h"
#include "platform/choice/audio_backend_choice.h"

namespace {

// Set by Ctrl-C or a termination request; the run ends at its next look.
std::atomic<bool> g_stop{false};

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv + 1, argv + argc);
  if (args.size() == 1 && (args[0] == "--help" || args[0] == "-h")) {
    std::fputs(tools::HeadlessUsage().c_str(), stdout);
    return tools::kHeadlessOk;
  }
  tools::HeadlessOptions options;
  std::string error;
  bool usageHelps = true;
  if (!tools::ParseHeadlessArgs(args, &options, &error, &usageHelps)) {
    std::fprintf(stderr, "quietlark-headless: %s\n%s", error.c_str(),
                 usageHelps ? tools::HeadlessUsage().c_str() : "");
    return tools::kHeadlessBadInput;
  }
  // The session's sound server, through the backend it calls for unless
  // the command line names one (a name the parser has taken).
  platform::SetAudioBackend(platform::MakeAudioBackendNamed(options.backendName));
  tools::InstallStopSignals(&g_stop, true);
  CoInitialize(nullptr);
  const int status = tools::CheckDeviceNames(options, &error);
  if (status != tools::kHeadlessOk) {
    std::fprintf(stderr, "quietlark-headless: %s\n", error.c_str());
    CoUninitialize();
    return status;
  }
  tools::RunHeadless(options, g_stop, stdout);
  CoUninitialize();
  return tools::kHeadlessOk;
}
