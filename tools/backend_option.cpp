#include "tools/backend_option.h"

#include "platform/choice/audio_backend_choice.h"
#include "platform/printable_text.h"

namespace tools {

bool ParseBackendOption(const std::string& value, std::string* name, std::string* error) {
  if (platform::FindAudioBackend(value) == nullptr) {
    *error = "--backend needs " + platform::AudioBackendNames(" or ") + ", not " +
             platform::QuotedText(value);
    return false;
  }
  *name = value;
  return true;
}

std::string BackendOptionUsage() {
  return "[--backend " + platform::AudioBackendNames("|") + "]";
}

}  // namespace tools
