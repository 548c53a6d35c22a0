// Counts the operator-new calls that the current thread makes while an
// AllocationCounter is alive (the replacement operators live in the test
// program that links allocation_counter.cpp).
#pragma once

#include <cstddef>

namespace testing_support {

class AllocationCounter {
 public:
  AllocationCounter();
  ~AllocationCounter();
  AllocationCounter(const AllocationCounter&) = delete;
  AllocationCounter& operator=(const AllocationCounter&) = delete;
  std::size_t count() const;
};

}  // namespace testing_support
