// An environment variable set, or removed, for the life of one object, and
// put back as it was afterwards: for tests that run code which reads the
// environment.
//
// Thread: the test's main thread, while no other thread reads the
// environment. Allocates.
#pragma once

#include <cstdlib>
#include <optional>
#include <string>

namespace testutil {

class ScopedVariable {
 public:
  // Removes the variable when `value` is null.
  ScopedVariable(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value != nullptr) {
      setenv(name, value, 1);
    } else {
      unsetenv(name);
    }
  }
  ScopedVariable(const char* name, const std::string& value)
      : ScopedVariable(name, value.c_str()) {}
  ~ScopedVariable() {
    if (old_) {
      setenv(name_, old_->c_str(), 1);
    } else {
      unsetenv(name_);
    }
  }
  ScopedVariable(const ScopedVariable&) = delete;
  ScopedVariable& operator=(const ScopedVariable&) = delete;

 private:
  const char* name_;
  std::optional<std::string> old_;
};

}  // namespace testutil
