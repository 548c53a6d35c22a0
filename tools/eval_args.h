// The command line of quietlark-eval.
#pragma once

#include <string>

#include "eval/worker_eval.h"

namespace tools {

// What ParseEvalArguments found on the command line.
enum class EvalCommand { kRun, kHelp, kBadUsage };

// One line describing the options, for --help and usage errors.
extern const char kEvalUsage[];
// What --help prints after the usage line: what the program writes.
extern const char kEvalHelp[];

// Reads the options from argv[1..argc). kBadUsage puts a one-line message
// into *error. Any thread; allocates.
EvalCommand ParseEvalArguments(int argc, const char* const* argv, eval::EvalOptions* options,
                               std::string* error);

}  // namespace tools
