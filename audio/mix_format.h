// Reading an endpoint's mix format record as the sample conversions need it.
#pragma once

#include "dsp/sample_conversion.h"
#include "platform/core_audio.h"

namespace audio {

// Classifies a mix format: the tag (or, for an extensible record, its
// sub-format over all sixteen bytes) and the sample width give the coding.
// An extensible record whose cbSize is too short to hold the extensible part
// is kOther; its sub-format is never read. For kOther the sample width is
// taken from the record's frame size; a null record is kOther of width 0.
// Thread: any. Never allocates.
dsp::SampleFormat DescribeMixFormat(const WAVEFORMATEX* format);

}  // namespace audio
