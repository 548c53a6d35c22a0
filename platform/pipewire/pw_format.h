// The one sample format the backend's streams use: interleaved 32-bit float
// at a node's rate and channel count, as the format parameter a stream
// offers when it connects.
#pragma once

#include <spa/pod/builder.h>

#include <cstdint>
#include <vector>

namespace platform::pipewire {

// Builds the format into `builder` (room for a few hundred bytes); null when
// it does not fit. `positions` may be empty: the usual layout for the count
// is used then. Any thread; never allocates.
const spa_pod* BuildFloatFormat(spa_pod_builder* builder, std::uint32_t rateHz,
                                std::uint32_t channels,
                                const std::vector<std::uint32_t>& positions);

}  // namespace platform::pipewire
