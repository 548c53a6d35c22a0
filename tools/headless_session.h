// The headless program's core: its command line, the check of the three
// device names against the active endpoints, and a worker run that prints
// the control window's three status lines once a second.
#pragma once

#include <atomic>
#include <cstdio>
#include <string>
#include <vector>

namespace tools {

struct HeadlessOptions {
  std::wstring micName;
  std::wstring speakerName;
  std::wstring outputName;
  int seconds = 0;  // 0: until stopped
  // The sound-server backend named on the command line (for tests and
  // benchmarks); empty: the one the session's server calls for.
  std::string backendName{};
};

// Exit statuses of the program.
inline constexpr int kHeadlessOk = 0;
inline constexpr int kHeadlessServerError = 1;  // no endpoint list could be made
inline constexpr int kHeadlessBadInput = 2;     // bad command line or unknown device

// Parses `--mic NAME --speaker NAME --output NAME [--seconds N]
// [--backend pulse|pipewire]` (arguments after the program name, UTF-8).
// False with a one-line message in *error for a missing, repeated or
// unknown option, a bad number or an unknown backend; *usageHelps (when
// given) says whether the usage text should follow the message, which it
// does not for a refused value of a known option. Pure; allocates.
bool ParseHeadlessArgs(const std::vector<std::string>& args, HeadlessOptions* options,
                       std::string* error, bool* usageHelps = nullptr);

// The usage text. Pure.
std::string HeadlessUsage();

// Looks the three names up as the worker will (exact friendly names; the
// microphone among capture endpoints, speaker and output among render
// endpoints). Returns kHeadlessOk, or another exit status with a message in
// *error that, for an unknown name, lists the devices that exist.
// Thread: any thread with COM initialised; waits for the audio platform.
int CheckDeviceNames(const HeadlessOptions& options, std::string* error);

// Runs the worker on the three names and writes the three status lines to
// `out` once a second, and once the worker's priority as it was granted
// ("priority: ..."), until `stop` becomes true or options.seconds have
// passed; then stops the worker and returns. Blocks (the worker's stop
// takes up to its retry wait).
void RunHeadless(const HeadlessOptions& options, const std::atomic<bool>& stop, std::FILE* out);

}  // namespace tools
