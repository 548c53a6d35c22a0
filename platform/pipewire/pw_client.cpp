// The audio client of the native PipeWire backend: the shared Linux audio
// client over a PwStream. Thread: one thread at a time per client (the one
// that owns it); see pw_stream.h for what waits on the daemon.
#include "platform/pipewire/pw_devices.h"
#include "platform/pipewire/pw_stream.h"
#include "platform/server/stream_audio_client.h"

namespace platform::pipewire {

IAudioClient* NewAudioClient(const Endpoints& endpoints, const DeviceInfo& device) {
  return new server::AudioClient<PwStream, DeviceInfo>(endpoints, device);
}

}  // namespace platform::pipewire
