#include "platform/pulse/pulse_backend.h"

#include "platform/pulse/pulse_connection.h"
#include "platform/pulse/pulse_devices.h"

namespace platform::pulse {

PulseBackend::~PulseBackend() = default;

HRESULT PulseBackend::CreateEnumerator(IMMDeviceEnumerator** enumerator) {
  if (enumerator == nullptr) return E_POINTER;
  *enumerator = nullptr;
  std::shared_ptr<Connection> connection;
  {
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

std::shared_ptr<AudioBackend> MakePulseBackend() {
  return std::make_shared<PulseBackend>();
}

}  // namespace platform::pulse
