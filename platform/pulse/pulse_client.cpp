// The audio client of the PulseAudio backend: the shared Linux audio client
// over a PulseStream. Thread: one thread at a time per client (the one that
// owns it); see pulse_stream.h for what waits on the server.
#include "platform/pulse/pulse_devices.h"
#include "platform/pulse/pulse_stream.h"
#include "platform/server/stream_audio_client.h"

namespace platform::pulse {

IAudioClient* NewAudioClient(std::shared_ptr<Connection> connection, const DeviceInfo& device) {
  return new server::AudioClient<PulseStream, DeviceInfo>(std::move(connection), device);
}

}  // namespace platform::pulse
