// The audio worker thread's entry point.
#pragma once

#include <string>

#include "audio/worker_shared.h"

namespace audio {

// Runs until shared->running is false: finds the three endpoints by friendly
// name, streams microphone and loopback through the echo canceller into the
// output, and reopens everything after any failure. Publishes formats and
// FIFO levels in shared->micStatus / speakerStatus; clears `running` and the
// status records as it exits. A stop is seen within the start delay's
// step, a pass, or the retry wait; a set-up call of the audio backend that
// waits for its server gives up at the stop (platform/stop_request.h).
// Thread: its own thread, started by WorkerShared::Start (one at a time per
// block). Blocks.
void AudioWorkerThread(WorkerShared* shared, std::wstring micName, std::wstring speakerName,
                       std::wstring outputName);

}  // namespace audio
