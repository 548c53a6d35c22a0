/*
 * Parses the headless program's arguments, checks the chosen device names against the listed
 * endpoints, and runs the worker while printing its state. The run loop shares only the stop flag
 * with whoever ends it, and looks at that flag and the clock between short sleeps. Status text is
 * read from the WorkerShared that owns the run, both during the loop and once more after the
 * worker has stopped.
 */
#include "tools/headless_session.h"

#include <charconv>
#include <chrono>
#include <optional>
#include <thread>

#include "audio/status_text.h"
#include "audio/worker_shared.h"
#include "platform/core_audio.h"
#include "platform/printable_text.h"
#include "platform/thread_priority.h"
#include "platform/utf8_text.h"
#include "tools/backend_option.h"
#include "tools/device_names.h"

namespace tools {
namespace {

using namespace std::chrono_literals;

constexpr auto kStatusPeriod = 1s;
constexpr auto kStopCheckStep = 50ms;
// Seven days, 604800 seconds, the largest value --seconds takes.
constexpr int kMaxSeconds = 7 * 24 * 3600;

void PrintStatus(audio::WorkerShared& shared, std::FILE* out) {
  const audio::StatusLines lines = audio::ReadStatusLines(shared);
  std::fprintf(out, "%s\n%s\n%s\n", platform::PrintableText(lines.status).c_str(),
               platform::PrintableText(lines.mic).c_str(),
               platform::PrintableText(lines.speaker).c_str());
  // Output to a pipe or file is normally buffered in blocks; the flush lets a reader see each
  // status when it is printed.
  std::fflush(out);
}

// The worker's priority, once it has asked for it: the line that tells a
// user whose desktop refused real-time scheduling why the call may break up
// on a busy machine.
void PrintPriorityOnce(bool* printed, std::FILE* out) {
  // The caller keeps the flag for the length of one run. While there is no grant yet the flag
  // stays false, so each later status pass asks again, and the call after the worker's stop
  // catches a grant the loop missed.
  if (*printed) return;
  const std::optional<platform::ThreadPriorityGrant> grant = platform::LatestTimeCriticalGrant();
  if (!grant) return;
  std::fprintf(out, "%s\n", platform::ThreadPriorityText(*grant).c_str());
  std::fflush(out);
  *printed = true;
}

}  // namespace

std::string HeadlessUsage() {
  return "usage: quietlark-headless --mic NAME --speaker NAME --output NAME [--seconds N]\n"
         "                          " +
         BackendOptionUsage() +
         "\n"
         "  Cleans the microphone NAME of what the speaker NAME plays and plays the result\n"
         "  into the output NAME (device names as the system lists them). Prints the status\n"
         "  once a second; stops on Ctrl-C or after N seconds. --backend names the sound\n"
         "  server interface to use instead of the one the session's server calls for.\n";
}

bool ParseHeadlessArgs(const std::vector<std::string>& args, HeadlessOptions* options,
                       std::string* error, bool* usageHelps) {
  if (usageHelps != nullptr) *usageHelps = true;
  HeadlessOptions parsed;
  bool haveMic = false;
  bool haveSpeaker = false;
  bool haveOutput = false;
  bool haveSeconds = false;
  bool haveBackend = false;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& option = args[i];
    // Checked before the value is looked for, so a mistyped last option is reported as unknown and
    // not as lacking a value.
    if (option != "--mic" && option != "--speaker" && option != "--output" &&
        option != "--seconds" && option != "--backend") {
      *error = "unknown argument: " + platform::PrintableText(option);
      return false;
    }
    if (i + 1 >= args.size()) {
      *error = option + " needs a value";
      return false;
    }
    const std::string& value = args[++i];
    // The last branch can stand for --backend without a test because the check above let only five
    // names through. A new option has to be added in both places.
    bool* seen = option == "--mic"       ? &haveMic
                 : option == "--speaker" ? &haveSpeaker
                 : option == "--output"  ? &haveOutput
                 : option == "--seconds" ? &haveSeconds
                                         : &haveBackend;
    if (*seen) {
      *error = option + " given twice";
      return false;
    }
    *seen = true;
    if (option == "--seconds") {
      int seconds = 0;
      const auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), seconds);
      // from_chars takes no leading space or plus sign and reports overflow through ec; the end
      // test refuses 10s. Zero is refused as well, so a run without a time limit is asked for by
      // leaving the option out.
      if (ec != std::errc() || end != value.data() + value.size() || seconds < 1 ||
          seconds > kMaxSeconds) {
        *error = "--seconds needs a whole number from 1 to " + std::to_string(kMaxSeconds) +
                 ", not " + platform::QuotedText(value);
        return false;
      }
      parsed.seconds = seconds;
      continue;
    }
    if (option == "--backend") {
      if (!ParseBackendOption(value, &parsed.backendName, error)) {
        if (usageHelps != nullptr) *usageHelps = false;
        return false;
      }
      continue;
    }
    if (value.empty()) {
      *error = option + " needs a device name, not an empty text";
      return false;
    }
    std::wstring name = platform::WideFromUtf8(value);
    if (option == "--mic") parsed.micName = std::move(name);
    if (option == "--speaker") parsed.speakerName = std::move(name);
    if (option == "--output") parsed.outputName = std::move(name);
  }
  if (!haveMic || !haveSpeaker || !haveOutput) {
    *error = "--mic, --speaker and --output are all needed";
    return false;
  }
  *options = std::move(parsed);
  return true;
}

int CheckDeviceNames(const HeadlessOptions& options, std::string* error) {
  DeviceNames names;
  if (!ListDeviceNames(&names, error)) return kHeadlessServerError;
  std::string problems;
  // Problems are gathered and not returned one at a time, so a single run names every wrong
  // device, followed by one device list.
  if (!Contains(names.capture, options.micName))
    problems += "no microphone (capture device) named " + Quoted(options.micName) + "\n";
  if (!Contains(names.render, options.speakerName))
    problems += "no speaker (playback device) named " + Quoted(options.speakerName) + "\n";
  if (!Contains(names.render, options.outputName))
    problems += "no output (playback device) named " + Quoted(options.outputName) + "\n";
  if (problems.empty()) return kHeadlessOk;
  *error = problems + DeviceListText(names);
  return kHeadlessBadInput;
}

void RunHeadless(const HeadlessOptions& options, const std::atomic<bool>& stop, std::FILE* out) {
  audio::WorkerShared shared;
  if (!shared.Start(options.micName, options.speakerName, options.outputName)) {
    std::fprintf(out, "the system refused the audio worker's thread\n");
    return;
  }
  // Taken after Start has returned, so the time spent there does not count towards
  // options.seconds.
  const auto start = std::chrono::steady_clock::now();
  const auto end = start + std::chrono::seconds(options.seconds);
  auto nextStatus = start;
  bool priorityPrinted = false;
  while (!stop.load()) {
    const auto now = std::chrono::steady_clock::now();
    // With seconds at 0, end equals start; without the first test such a run would finish on its
    // first pass.
    if (options.seconds > 0 && now >= end) break;
    if (now >= nextStatus) {
      PrintStatus(shared, out);
      PrintPriorityOnce(&priorityPrinted, out);
      // Steps from the due time and not from now, so late wake-ups do not add up: a status due at
      // 1.00 s and printed at 1.03 s is still followed by one due at 2.00 s.
      nextStatus += kStatusPeriod;
    }
    // Bounds how late a stop request or the end of the run is noticed, to about 50 ms plus the
    // time a pass takes.
    std::this_thread::sleep_for(kStopCheckStep);
  }
  shared.Stop();
  // The stopped state comes last.
  PrintPriorityOnce(&priorityPrinted, out);
  PrintStatus(shared, out);
}

}  // namespace tools
