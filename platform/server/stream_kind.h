// What a backend's stream is connected as: the three uses the program makes
// of an endpoint.
#pragma once

namespace platform {

enum class StreamKind {
  kCapture,   // a capture endpoint's own sound
  kLoopback,  // what a render endpoint plays
  kRender,    // sound played into a render endpoint
};

// The name a stream of `kind` shows in the sound server's lists. Pure; any
// thread.
constexpr const char* StreamName(StreamKind kind) {
  switch (kind) {
    case StreamKind::kCapture:
      return "Quietlark capture";
    case StreamKind::kLoopback:
      return "Quietlark loopback";
    case StreamKind::kRender:
      return "Quietlark playback";
  }
  return "Quietlark";
}

}  // namespace platform
