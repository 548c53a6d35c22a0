// quietlark-cable: adds Quietlark's virtual cable to the user's running
// sound server, takes it away, or tells whether it is there.
//   quietlark-cable create [--persist] | remove | status
// Exit status: 0 done (status: both parts present), 1 status: a part is
// absent, 2 no sound server runs, 3 bad arguments or the server or a file
// refused.
//
// Thread: the main thread only; every call blocks for a bounded time.
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "platform/printable_text.h"
#include "platform/pulse/virtual_cable.h"
#include "tools/cable_config.h"

namespace {

namespace pulse = platform::pulse;

constexpr int kOk = 0;
constexpr int kAbsent = 1;
constexpr int kNoServer = 2;
constexpr int kFailed = 3;

constexpr char kUsage[] =
    "usage: quietlark-cable create [--persist] | remove | status\n"
    "  create     add the sink \"Quietlark Cable\" and the microphone \"Quietlark Microphone\"\n"
    "             (recorded from what plays into the sink) to the running sound server\n"
    "  --persist  also add them to the sound server's start-up configuration, for every login\n"
    "  remove     take both away, and out of the start-up configuration\n"
    "  status     show whether each part is there\n"
    "exit status: 0 done or present, 1 absent, 2 no sound server, 3 other failure\n";

// Words the state from the part's presence before and after the call. When creating, a part that
// was there before reads "already there" whatever `after` says; when removing, one that was absent
// reads "not there".
void PrintPart(const char* description, const char* name, bool before, bool after, bool creating) {
  const char* state = nullptr;
  if (creating) {
    state = before ? "already there" : (after ? "created" : "not created");
  } else {
    state = !before ? "not there" : (after ? "still there" : "removed");
  }
  std::printf("%s (%s): %s\n", description, name, state);
}

// One line on the standard error stream for a failed sound-server call.
int ServerFailure(const pulse::CableResult& result) {
  std::fprintf(stderr, "quietlark-cable: %s\n", platform::PrintableText(result.error).c_str());
  return result.outcome == pulse::CableOutcome::kNoServer ? kNoServer : kFailed;
}

tools::CableServerKind KindOf(const pulse::CableResult& result) {
  return result.pipeWire ? tools::CableServerKind::kPipeWire : tools::CableServerKind::kPulseAudio;
}

int Create(bool persist) {
  std::optional<std::filesystem::path> config;
  if (persist) {
    config = tools::UserConfigFolder();
    if (!config) {
      std::fputs("quietlark-cable: neither XDG_CONFIG_HOME nor HOME is set\n", stderr);
      return kFailed;
    }
    // A start-up file that would refuse the cable's lines refuses the whole
    // command before the server is changed.
    const pulse::CableResult server = pulse::QueryCable();
    if (server.outcome != pulse::CableOutcome::kDone) return ServerFailure(server);
    const tools::PersistOutcome check = tools::CanPersistCable(*config, KindOf(server));
    if (!check.ok) {
      std::fprintf(stderr, "quietlark-cable: %s\n", platform::PrintableText(check.error).c_str());
      return kFailed;
    }
  }
  const pulse::CableResult result = pulse::CreateCable();
  if (result.outcome != pulse::CableOutcome::kDone) return ServerFailure(result);
  PrintPart(platform::kCableSinkDescription, platform::kCableSinkName, result.before.sink,
            result.after.sink, true);
  PrintPart(platform::kCableSourceDescription, platform::kCableSourceName, result.before.source,
            result.after.source, true);
  if (!result.after.sink || !result.after.source) {
    std::fputs("quietlark-cable: a part of the cable was not created\n", stderr);
    return kFailed;
  }
  if (!persist) return kOk;
  const tools::PersistOutcome saved = tools::PersistCable(*config, KindOf(result));
  if (!saved.ok) {
    std::fprintf(stderr, "quietlark-cable: %s\n", platform::PrintableText(saved.error).c_str());
    return kFailed;
  }
  std::printf("At login: %s %s\n", saved.changed ? "added to" : "already in",
              platform::PrintableText(saved.file.string()).c_str());
  return kOk;
}

int Remove() {
  const pulse::CableResult result = pulse::RemoveCable();
  if (result.outcome != pulse::CableOutcome::kDone) return ServerFailure(result);
  PrintPart(platform::kCableSinkDescription, platform::kCableSinkName, result.before.sink,
            result.after.sink, false);
  PrintPart(platform::kCableSourceDescription, platform::kCableSourceName, result.before.source,
            result.after.source, false);
  int status = kOk;
  if (const auto config = tools::UserConfigFolder()) {
    const tools::PersistOutcome forgotten = tools::ForgetCable(*config);
    if (!forgotten.ok) {
      std::fprintf(stderr, "quietlark-cable: %s\n",
                   platform::PrintableText(forgotten.error).c_str());
      status = kFailed;
    } else if (forgotten.changed) {
      std::printf("At login: removed from %s\n",
                  platform::PrintableText(forgotten.file.string()).c_str());
    }
  }
  if (result.after.sink || result.after.source) {
    std::fputs("quietlark-cable: a part of the cable is still there\n", stderr);
    status = kFailed;
  }
  return status;
}

int Status() {
  const pulse::CableResult result = pulse::QueryCable();
  if (result.outcome != pulse::CableOutcome::kDone) return ServerFailure(result);
  std::printf("%s (%s): %s\n", platform::kCableSinkDescription, platform::kCableSinkName,
              result.after.sink ? "present" : "absent");
  std::printf("%s (%s): %s\n", platform::kCableSourceDescription, platform::kCableSourceName,
              result.after.source ? "present" : "absent");
  const auto config = tools::UserConfigFolder();
  const auto file = config ? tools::PersistedCableFile(*config) : std::nullopt;
  std::printf("At login: %s\n",
              file ? platform::PrintableText(file->string()).c_str() : "not set up");
  return result.after.sink && result.after.source ? kOk : kAbsent;
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv + 1, argv + argc);
  // Asked-for help goes to standard output with status 0; the same text after a mistake goes to
  // standard error with 3.
  if (args.size() == 1 && (args[0] == "--help" || args[0] == "-h")) {
    std::fputs(kUsage, stdout);
    return kOk;
  }
  // The option counts in second place only: "create --persist" passes, while "--persist create"
  // leaves this false with two arguments and ends in the usage text.
  const bool persist = args.size() == 2 && args[1] == "--persist";
  if (args.empty() || args.size() > 2 || (args.size() == 2 && !persist)) {
    std::fputs(kUsage, stderr);
    return kFailed;
  }
  const std::string& command = args[0];
  if (command == "create") return Create(persist);
  // Remove always takes the cable out of the start-up configuration as well.
  if (command == "remove") return Remove();
  // "status --persist" falls through to the usage text, as does an unknown command.
  if (command == "status" && !persist) return Status();
  std::fputs(kUsage, stderr);
  return kFailed;
}
