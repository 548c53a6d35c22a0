// The program `quietlark`: the control window with the system's sound
// devices behind it.
#include "app/tidewell_app.h"
#include "platform/audio_backend.h"
#include "platform/choice/audio_backend_choice.h"

// The application object, constructed before main as the framework expects.
CTidewellApp theApp;

int main(int argc, char** argv) {
  // The one place where the program chooses the devices behind the window
  // and the worker: the session's sound server's.
  platform::SetAudioBackend(platform::MakeSessionAudioBackend());
  return AfxRunApplication(argc, argv);
}
