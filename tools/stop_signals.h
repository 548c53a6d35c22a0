// Ctrl-C and a termination request, for the command-line programs whose
// loops look at a flag between their steps.
#pragma once

#include <atomic>

namespace tools {

// From now on SIGINT and SIGTERM store `onSignal` into *flag, which must
// live until the program ends. Main thread, once, before the loops start;
// the handler itself only stores into the atomic flag.
void InstallStopSignals(std::atomic<bool>* flag, bool onSignal);

}  // namespace tools
