// What a backend's stream is connected as: the three uses the program makes
// of an endpoint.
#pragma once

namespace platform {

enum class StreamKind {
  kCapture,   // a capture endpoint's own sound
  kLoopback,  // what a render endpoint plays
  kRender,    // sound played into a render endpoint
};

}  // namespace platform
