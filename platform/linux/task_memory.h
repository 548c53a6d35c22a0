// Strings handed out in task memory, as the Core Audio calls that return a
// name or an id do: the caller frees them with CoTaskMemFree.
#pragma once

#include <cwchar>
#include <string>

#include "platform/core_audio.h"

namespace platform {

// A copy of `text` with its terminator, or nullptr when out of memory.
// Any thread; allocates.
inline LPWSTR CopyToTaskMemory(const std::wstring& text) {
  auto* copy = static_cast<LPWSTR>(CoTaskMemAlloc((text.size() + 1) * sizeof(wchar_t)));
  if (copy != nullptr) std::wmemcpy(copy, text.c_str(), text.size() + 1);
  return copy;
}

}  // namespace platform
