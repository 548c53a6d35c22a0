// Running another program without a shell: the program is found on PATH
// and given an argument vector, so that nothing in an argument is ever
// read as a command; its standard input is fed from a text and its
// standard output collected, through pipes of its own. Its standard error
// is the caller's. Other descriptors of the caller stay closed to it.
//
// Thread: any; blocks until the program ends; allocates.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace platform {

struct ProgramRun {
  bool started = false;  // false: it could not be started, `error` says why
  int exitStatus = -1;   // its exit status; -1 when a signal ended it
  std::string output;    // what it wrote to its standard output
  std::string error;     // one line when it did not run to a status of 0
  bool Succeeded() const { return started && exitStatus == 0 && error.empty(); }
};

// Runs argv[0] with `argv`, feeding it `input`. Output past `maxOutputBytes`
// ends it (an error). SIGPIPE from a program that stops reading early is
// kept from the caller.
ProgramRun RunProgram(const std::vector<std::string>& argv, std::string_view input,
                      std::size_t maxOutputBytes);

// Whether an executable of that name lies on PATH.
bool ProgramOnPath(const std::string& name);

}  // namespace platform
