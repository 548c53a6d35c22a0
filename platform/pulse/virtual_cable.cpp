#include "platform/pulse/virtual_cable.h"

#include <pulse/error.h>
#include <pulse/introspect.h>
#include <pulse/proplist.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <set>
#include <string_view>
#include <thread>

#include "platform/pulse/module_arguments.h"
#include "platform/pulse/pulse_connection.h"

namespace platform::pulse {
namespace {

// A server acknowledges an unload before the module has gone: PulseAudio
// unloads it from its main loop a moment later, and a listing in between
// still shows its devices. Remove looks again for this long.
constexpr std::chrono::milliseconds kUnloadPatience{1000};
constexpr std::chrono::milliseconds kUnloadPollStep{20};
// Dividing the two durations gives a plain count: 1000 ms / 20 ms = 50 polls. The sleeps add up to
// at most one second; the time the listings themselves take comes on top.
constexpr int kUnloadPolls = static_cast<int>(kUnloadPatience / kUnloadPollStep);

// An absent property reads as null and counts as unmarked, and a present one must match the whole
// value.
bool Marked(const pa_proplist* properties) {
  const char* value = pa_proplist_gets(properties, kCableMarkProperty);
  return value != nullptr && std::strcmp(value, kCableMarkValue) == 0;
}

bool Named(const char* name, std::string_view wanted) {
  return name != nullptr && name == wanted;
}

const std::string& CableMonitorName() {
  static const std::string name = std::string(kCableSinkName) + ".monitor";
  return name;
}

struct ProplistFree {
  void operator()(pa_proplist* properties) const { pa_proplist_free(properties); }
};

// What one listing request gathers; the callbacks run on the main-loop
// thread under its lock.
struct Listing {
  const Connection* connection = nullptr;
  bool failed = false;
  CableParts parts;
  std::set<std::uint32_t> modules;  // the cable's own modules
  std::uint32_t cableSink = PA_INVALID_INDEX;
  // Devices not the cable's with a name the cable's parts take.
  bool foreignSink = false;
  bool foreignSource = false;
  bool foreignMonitor = false;
  std::string serverName;
  bool nativeMicrophone = false;
  // Starts as invalid, so a load that never reported an index reads as a failure.
  std::uint32_t loadedIndex = PA_INVALID_INDEX;
  bool succeeded = false;
};

void OnSink(pa_context* /*context*/, const pa_sink_info* sink, int eol, void* data) {
  auto* listing = static_cast<Listing*>(data);
  if (eol < 0) listing->failed = true;
  if (eol != 0) {
    listing->connection->SignalLocked();
    return;
  }
  if (!Named(sink->name, kCableSinkName)) return;
  // PipeWire lets two sinks have one name; PulseAudio renames the later one.
  if (Marked(sink->proplist)) {
    listing->parts.sink = true;
    listing->cableSink = sink->index;
  } else {
    listing->foreignSink = true;
  }
}

void OnSource(pa_context* /*context*/, const pa_source_info* source, int eol, void* data) {
  auto* listing = static_cast<Listing*>(data);
  if (eol < 0) listing->failed = true;
  if (eol != 0) {
    listing->connection->SignalLocked();
    return;
  }
  const char* native = pa_proplist_gets(source->proplist, kVirtualMicrophoneMarkProperty);
  if (native != nullptr && std::strcmp(native, "1") == 0) listing->nativeMicrophone = true;
  // The sinks were listed first, so the cable's own sink is known here.
  if (Named(source->name, CableMonitorName()) && (source->monitor_of_sink == PA_INVALID_INDEX ||
                                                  source->monitor_of_sink != listing->cableSink)) {
    listing->foreignMonitor = true;
  }
  // The sink's monitor may carry the sink's properties; it goes with the sink.
  if (source->monitor_of_sink != PA_INVALID_INDEX || !Named(source->name, kCableSourceName)) {
    return;
  }
  if (Marked(source->proplist)) {
    listing->parts.source = true;
  } else {
    listing->foreignSource = true;
  }
}

void OnModule(pa_context* /*context*/, const pa_module_info* module, int eol, void* data) {
  auto* listing = static_cast<Listing*>(data);
  if (eol < 0) listing->failed = true;
  if (eol != 0) {
    listing->connection->SignalLocked();
    return;
  }
  // By its arguments alone: a module whose device is gone is still found,
  // and a server need not name a device's module.
  if (IsCableModule(module->name != nullptr ? module->name : "",
                    module->argument != nullptr ? module->argument : "")) {
    listing->modules.insert(module->index);
  }
}

// One line for a device in the cable's way, or empty when there is none.
std::string InTheWay(const Listing& listing) {
  std::string device;
  if (listing.foreignSink) {
    device = std::string("a sink named ") + kCableSinkName;
  } else if (listing.foreignMonitor) {
    device = "a source named " + CableMonitorName();
  } else if (listing.foreignSource) {
    device = std::string("a source named ") + kCableSourceName;
  } else {
    return {};
  }
  return device +
         " that quietlark-cable did not make already exists; nothing was changed (rename or "
         "remove that device first)";
}

void OnServerInfo(pa_context* /*context*/, const pa_server_info* info, void* data) {
  auto* listing = static_cast<Listing*>(data);
  // A failed request passes null; the name then stays empty and the listing still goes on.
  if (info != nullptr && info->server_name != nullptr) listing->serverName = info->server_name;
  listing->connection->SignalLocked();
}

void OnLoaded(pa_context* /*context*/, std::uint32_t index, void* data) {
  auto* listing = static_cast<Listing*>(data);
  listing->loadedIndex = index;
  listing->connection->SignalLocked();
}

void OnUnloaded(pa_context* /*context*/, int success, void* data) {
  auto* listing = static_cast<Listing*>(data);
  listing->succeeded = success != 0;
  listing->connection->SignalLocked();
}

std::string Describe(const char* what, const Connection& connection) {
  const PulseError error = connection.ContextErrorLocked();
  std::string line = what;
  if (error.rawCode != 0) line += std::string(": ") + pa_strerror(error.rawCode);
  return line;
}

// One connection and the requests of one command on it.
class Session {
 public:
  // False (with the reason in *error) when no server answers.
  bool Open(std::string* error) {
    PulseError failure;
    connection_ = Connection::Open(&failure);
    if (connection_ != nullptr) return true;
    *error = "no sound server is running";
    if (failure.rawCode != 0) *error += std::string(" (") + pa_strerror(failure.rawCode) + ")";
    return false;
  }

  // The marked devices and the modules behind them, and the server's name.
  bool List(Listing* listing, std::string* error) {
    Connection::Lock lock(*connection_);
    listing->connection = connection_.get();
    pa_context* context = connection_->context();
    // The requests run one after another, and the first that does not finish skips the rest. The
    // failed flag is tested last because a list can end with an error although its operation
    // completed. Results only accumulate, so each call needs a fresh Listing.
    if (connection_->WaitForOperationLocked(
            pa_context_get_server_info(context, OnServerInfo, listing)) != WaitEnd::kDone ||
        connection_->WaitForOperationLocked(
            pa_context_get_sink_info_list(context, OnSink, listing)) != WaitEnd::kDone ||
        connection_->WaitForOperationLocked(
            pa_context_get_source_info_list(context, OnSource, listing)) != WaitEnd::kDone ||
        connection_->WaitForOperationLocked(
            pa_context_get_module_info_list(context, OnModule, listing)) != WaitEnd::kDone ||
        listing->failed) {
      *error = Describe("the sound server did not list its devices", *connection_);
      return false;
    }
    return true;
  }

  bool Load(const char* module, const char* arguments, std::string* error) {
    Connection::Lock lock(*connection_);
    Listing reply;
    reply.connection = connection_.get();
    const WaitEnd end = connection_->WaitForOperationLocked(
        pa_context_load_module(connection_->context(), module, arguments, OnLoaded, &reply));
    // A completed wait only says that the server answered; the index tells whether the module was
    // loaded.
    if (end == WaitEnd::kDone && reply.loadedIndex != PA_INVALID_INDEX) return true;
    *error =
        Describe((std::string("the sound server refused to load ") + module).c_str(), *connection_);
    return false;
  }

  bool Unload(std::uint32_t module, std::string* error) {
    Connection::Lock lock(*connection_);
    Listing reply;
    reply.connection = connection_.get();
    const WaitEnd end = connection_->WaitForOperationLocked(
        pa_context_unload_module(connection_->context(), module, OnUnloaded, &reply));
    if (end == WaitEnd::kDone && reply.succeeded) return true;
    *error =
        Describe(("the sound server refused to unload module " + std::to_string(module)).c_str(),
                 *connection_);
    return false;
  }

 private:
  // Empty until Open succeeds; the other methods use it unchecked.
  std::shared_ptr<Connection> connection_;
};

enum class Change { kNone, kCreate, kRemove };

CableResult Run(Change change) {
  CableResult result;
  Session session;
  if (!session.Open(&result.error)) {
    result.outcome = CableOutcome::kNoServer;
    return result;
  }
  Listing before;
  if (!session.List(&before, &result.error)) return result;
  result.before = before.parts;
  result.after = before.parts;
  result.serverName = before.serverName;
  result.pipeWire = before.serverName.find("PipeWire") != std::string::npos;
  result.nativeMicrophone = before.nativeMicrophone;
  if (change == Change::kCreate && before.nativeMicrophone) {
    result.error =
        "Quietlark is running with its own \"Quietlark Microphone\"; choose that as its output "
        "instead of a cable (a cable microphone beside it would be a second one of that name)";
    return result;
  }
  if (change == Change::kCreate) {
    result.error = InTheWay(before);
    if (!result.error.empty()) return result;
  }

  bool changed = false;
  if (change == Change::kCreate) {
    if (!before.parts.sink) {
      if (!session.Load(kCableSinkModule, kCableSinkArguments, &result.error)) return result;
      changed = true;
    }
    if (!before.parts.source) {
      if (!session.Load(kCableSourceModule, kCableSourceArguments, &result.error)) return result;
      changed = true;
    }
  } else if (change == Change::kRemove) {
    // Highest index first: the remapped source was loaded after its sink
    // and goes before it.
    for (auto module = before.modules.rbegin(); module != before.modules.rend(); ++module) {
      if (!session.Unload(*module, &result.error)) return result;
      changed = true;
    }
  }
  if (changed) {
    Listing after;
    if (!session.List(&after, &result.error)) return result;
    for (int poll = 0; change == Change::kRemove && (after.parts.sink || after.parts.source) &&
                       poll < kUnloadPolls;
         ++poll) {
      std::this_thread::sleep_for(kUnloadPollStep);
      after = Listing{};
      if (!session.List(&after, &result.error)) return result;
    }
    result.after = after.parts;
  }
  result.outcome = CableOutcome::kDone;
  return result;
}

}  // namespace

bool IsCableModule(std::string_view name, std::string_view argument) {
  const bool sink = name == kCableSinkModule;
  if (!sink && name != kCableSourceModule) return false;
  const std::optional<ModuleArguments> arguments = ParseModuleArguments(argument);
  if (!arguments) return false;
  const auto device = arguments->find(sink ? "sink_name" : "source_name");
  const auto properties = arguments->find(sink ? "sink_properties" : "source_properties");
  if (device == arguments->end() || properties == arguments->end() ||
      device->second.value != (sink ? kCableSinkName : kCableSourceName)) {
    return false;
  }
  // The server parses a property list from the argument as written.
  const std::unique_ptr<pa_proplist, ProplistFree> list(
      pa_proplist_from_string(properties->second.raw.c_str()));
  return list != nullptr && Marked(list.get());
}

CableResult QueryCable() {
  return Run(Change::kNone);
}

CableResult CreateCable() {
  return Run(Change::kCreate);
}

// With no marked module the loop has nothing to unload, so removing an absent cable succeeds.
CableResult RemoveCable() {
  return Run(Change::kRemove);
}

}  // namespace platform::pulse
