#include "platform/gtk/afx_string.h"

#include <cstdarg>
#include <cwchar>
#include <vector>

#include "platform/gtk/afx_app.h"

void CStringW::Format(const wchar_t* format, ...) {
  std::vector<wchar_t> buffer(256);
  for (;;) {
    va_list args;
    va_start(args, format);
    const int n = std::vswprintf(buffer.data(), buffer.size(), format, args);
    va_end(args);
    if (n >= 0) {
      text_.assign(buffer.data(), static_cast<std::size_t>(n));
      return;
    }
    // vswprintf reports only that the buffer was too small (or the format
    // bad); grow up to a bound rather than forever.
    if (buffer.size() >= (1u << 20)) {
      text_.clear();
      return;
    }
    buffer.resize(buffer.size() * 4);
  }
}

BOOL CStringW::LoadString(UINT id) {
  wchar_t buffer[1024];
  const int n = LoadStringW(AfxGetResourceHandle(), id, buffer, 1024);
  if (n <= 0) return FALSE;
  text_.assign(buffer, static_cast<std::size_t>(n));
  return TRUE;
}
