/*
 * Hands out enumerators over a server connection that the backend itself holds only weakly, so the
 * enumerators and what they create decide how long it lives. The server name query is separate: it
 * opens a connection of its own, waits for one reply and drops it on return.
 */
#include "platform/pulse/pulse_backend.h"

#include "platform/pulse/pulse_connection.h"
#include "platform/pulse/pulse_devices.h"

#include <pulse/introspect.h>

namespace platform::pulse {

PulseBackend::~PulseBackend() = default;

HRESULT PulseBackend::CreateEnumerator(IMMDeviceEnumerator** enumerator) {
  if (enumerator == nullptr) return E_POINTER;
  *enumerator = nullptr;
  std::shared_ptr<Connection> connection;
  {
    // Held while connecting too, so that two callers at once share one new connection instead of
    // each opening their own.
    std::lock_guard lock(mutex_);
    connection = connection_.lock();
    if (connection == nullptr || !connection->Alive()) {
      PulseError error;
      connection = Connection::Open(&error);
      if (connection == nullptr) return Fail(error);
      connection_ = connection;
    }
  }
  *enumerator = NewEnumerator(std::move(connection));
  return *enumerator != nullptr ? S_OK : E_OUTOFMEMORY;
}

namespace {

struct ServerNameRequest {
  const Connection* connection;
  std::string* name;
  bool answered = false;
};

void OnServerInfo(pa_context* /*context*/, const pa_server_info* info, void* data) {
  auto* request = static_cast<ServerNameRequest*>(data);
  if (info != nullptr && info->server_name != nullptr) {
    *request->name = info->server_name;
    request->answered = true;
  }
  // Signalled even without an answer, or the waiter would sleep until its next timer wake-up.
  request->connection->SignalLocked();
}

}  // namespace

bool QueryServerName(std::string* name) {
  PulseError error;
  std::shared_ptr<Connection> connection = Connection::Open(&error);
  if (connection == nullptr) return false;
  ServerNameRequest request{connection.get(), name};
  Connection::Lock lock(*connection);
  pa_operation* operation =
      pa_context_get_server_info(connection->context(), &OnServerInfo, &request);
  // The operation also completes when the server reports an error with null info, so its end alone
  // does not prove that name was filled.
  return connection->WaitForOperationLocked(operation) == WaitEnd::kDone && request.answered;
}

std::shared_ptr<AudioBackend> MakePulseBackend() {
  return std::make_shared<PulseBackend>();
}

}  // namespace platform::pulse
