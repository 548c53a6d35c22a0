#include "platform/pulse/virtual_cable.h"

#include <pulse/error.h>
#include <pulse/introspect.h>
#include <pulse/proplist.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <memory>
#include <set>
#include <string_view>
#include <thread>

#include "platform/pulse/pulse_connection.h"

namespace platform::pulse {
namespace {

// A server acknowledges an unload before the module has gone: PulseAudio
// unloads it from its main loop a moment later, and a listing in between
// still shows its devices. Remove looks again for this long.
constexpr std::chrono::milliseconds kUnloadPatience{1000};
constexpr std::chrono::milliseconds kUnloadPollStep{20};
constexpr int kUnloadPolls = static_cast<int>(kUnloadPatience / kUnloadPollStep);

bool Marked(const pa_proplist* properties) {
  const char* value = pa_proplist_gets(properties, kCableMarkProperty);
  return value != nullptr && std::strcmp(value, kCableMarkValue) == 0;
}

// What one listing request gathers; the callbacks run on the main-loop
// thread under its lock.
struct Listing {
  const Connection* connection = nullptr;
  bool failed = false;
  CableParts parts;
  std::set<std::uint32_t> modules;  // modules that made marked devices
  std::string serverName;
  bool nativeMicrophone = false;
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
  if (!Marked(sink->proplist)) return;
  listing->parts.sink = true;
  if (sink->owner_module != PA_INVALID_INDEX) listing->modules.insert(sink->owner_module);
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
  // The sink's monitor may carry the sink's properties; it goes with the sink.
  if (source->monitor_of_sink != PA_INVALID_INDEX || !Marked(source->proplist)) return;
  listing->parts.source = true;
  if (source->owner_module != PA_INVALID_INDEX) listing->modules.insert(source->owner_module);
}

void OnModule(pa_context* /*context*/, const pa_module_info* module, int eol, void* data) {
  auto* listing = static_cast<Listing*>(data);
  if (eol < 0) listing->failed = true;
  if (eol != 0) {
    listing->connection->SignalLocked();
    return;
  }
  // A module whose device is gone (or a server that does not name a
  // device's module) is still found by the mark in its arguments.
  const std::string_view name = module->name != nullptr ? module->name : "";
  const std::string_view arguments = module->argument != nullptr ? module->argument : "";
  if ((name == kCableSinkModule || name == kCableSourceModule) &&
      arguments.find(platform::kCableMarkArgument) != std::string_view::npos) {
    listing->modules.insert(module->index);
  }
}

void OnServerInfo(pa_context* /*context*/, const pa_server_info* info, void* data) {
  auto* listing = static_cast<Listing*>(data);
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

CableResult QueryCable() {
  return Run(Change::kNone);
}

CableResult CreateCable() {
  return Run(Change::kCreate);
}

CableResult RemoveCable() {
  return Run(Change::kRemove);
}

}  // namespace platform::pulse
