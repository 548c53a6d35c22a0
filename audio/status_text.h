// The three status lines the control window shows (and the headless program
// prints): the worker's state and the two captured streams' formats and
// fill levels.
//
// Thread: pure functions, any thread. Allocate.
#pragma once

#include <string>

#include "audio/worker_shared.h"

namespace audio {

struct StatusLines {
  std::wstring status;   // "Status: Running" / "Status: Stopped"
  std::wstring mic;      // "Mic: ..."
  std::wstring speaker;  // "Spk: ..."
};

// Stopped: "Inactive" lines. Running but without a microphone format yet:
// "Initializing..." lines. Otherwise both streams' rate, channels and buffer;
// the speaker record is shown as it is, zeros included.
StatusLines FormatStatusLines(bool running, const StreamStatus& mic, const StreamStatus& speaker);

// Copies the two records under the status mutex and formats them.
// Thread: any; holds shared.statusMutex only while copying.
StatusLines ReadStatusLines(WorkerShared& shared);

}  // namespace audio
