/*
 * Keeps one daemon connection and the virtual microphone that lives on it, and hands both to each
 * enumerator it makes. CreateEnumerator and Connect take the mutex and go through ConnectLocked,
 * which reuses a live connection or replaces a dead one. The two members are set together once the
 * new connection is open, so a failed attempt leaves both null and the next call tries again.
 */
#include "platform/pipewire/pipewire_backend.h"

#include "platform/pipewire/pw_connection.h"
#include "platform/pipewire/pw_devices.h"
#include "platform/pipewire/virtual_microphone.h"

namespace platform::pipewire {

PipeWireBackend::~PipeWireBackend() {
  // The microphone's node goes before the connection it lives on.
  microphone_.reset();
  connection_.reset();
}

HRESULT PipeWireBackend::ConnectLocked() {
  if (connection_ != nullptr && connection_->Alive()) return S_OK;
  microphone_.reset();
  connection_.reset();
  PwError error;
  std::shared_ptr<Connection> connection = Connection::Open(&error);
  if (connection == nullptr) return Fail(error);
  auto microphone = std::make_shared<VirtualMicrophone>(connection);
  std::vector<NodeInfo> nodes;
  {
    Connection::Lock lock(*connection);
    // The listener hears only changes, so cables already seen while connecting have to be passed
    // on by hand through UpdateLocked below.
    connection->SetCableListenerLocked(microphone.get());
    // The node list decides whether a cable microphone is in the way; if it
    // cannot be read now, the next listing decides.
    if (connection->NodesLocked(&nodes) == WaitEnd::kDone) {
      bool cableExists = false;
      for (const NodeInfo& node : nodes) cableExists = cableExists || node.cable;
      microphone->UpdateLocked(cableExists);
    }
  }
  connection_ = std::move(connection);
  microphone_ = std::move(microphone);
  return S_OK;
}

HRESULT PipeWireBackend::Connect() {
  std::lock_guard lock(mutex_);
  return ConnectLocked();
}

HRESULT PipeWireBackend::CreateEnumerator(IMMDeviceEnumerator** enumerator) {
  if (enumerator == nullptr) return E_POINTER;
  *enumerator = nullptr;
  Endpoints endpoints;
  {
    std::lock_guard lock(mutex_);
    if (HRESULT hr = ConnectLocked(); FAILED(hr)) return hr;
    // These copies keep the connection alive for the enumerator even after a later reconnect
    // replaces the members.
    endpoints = Endpoints{connection_, microphone_};
  }
  *enumerator = NewEnumerator(std::move(endpoints));
  return *enumerator != nullptr ? S_OK : E_OUTOFMEMORY;
}

std::shared_ptr<AudioBackend> MakePipeWireBackend() {
  auto backend = std::make_shared<PipeWireBackend>();
  backend->Connect();
  return backend;
}

bool PipeWireDaemonAnswers() {
  PwError error;
  // The probe connection is a temporary and is closed again before this returns.
  return Connection::Open(&error) != nullptr;
}

}  // namespace platform::pipewire
