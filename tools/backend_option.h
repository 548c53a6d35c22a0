// The `--backend NAME` option the command-line programs share: a backend of
// the platform's table by its name, instead of the one the session's sound
// server calls for.
#pragma once

#include <string>

namespace tools {

// Takes `value` as a backend's name into *name. False with a one-line
// message naming the backends there are. Pure; allocates.
bool ParseBackendOption(const std::string& value, std::string* name, std::string* error);

// "[--backend pulse|pipewire]" for usage texts. Pure; allocates.
std::string BackendOptionUsage();

}  // namespace tools
