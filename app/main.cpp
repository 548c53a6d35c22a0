// The program `quietlark`: the control window with the system's sound
// devices behind it.
#include "app/tidewell_app.h"
#include "platform/audio_backend.h"
#include "platform/pulse/pulse_backend.h"

// The application object, constructed before main as the framework expects.
CTidewellApp theApp;

int main(int argc, char** argv) {
  // The one place where the program chooses the devices behind the window
  // and the worker: the sound server's.
  platform::SetAudioBackend(platform::pulse::MakePulseBackend());
  return AfxRunApplication(argc, argv);
}
