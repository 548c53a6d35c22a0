// The program `quietlark`: the control window with the system's sound
// devices behind it.
#include "app/tidewell_app.h"
#include "platform/audio_backend.h"

namespace {

// The one place where the program chooses the devices behind the window and
// the worker. Until the sound-server backend is available there is none, and
// the device lists stay empty.
void InstallAudioBackend() {
  platform::SetAudioBackend(nullptr);
}

}  // namespace

// The application object, constructed before main as the framework expects.
CTidewellApp theApp;

int main(int argc, char** argv) {
  InstallAudioBackend();
  return AfxRunApplication(argc, argv);
}
