#include "platform/list_match.h"

#include <locale>

#include "platform/user_locale.h"

namespace platform {

bool StartsWithIgnoringCase(std::wstring_view text, std::wstring_view prefix) {
  if (prefix.size() > text.size()) return false;
  const auto& ctype = std::use_facet<std::ctype<wchar_t>>(UserLocale());
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    if (ctype.tolower(text[i]) != ctype.tolower(prefix[i])) return false;
  }
  return true;
}

int FindItemByPrefix(const std::vector<std::wstring>& items, int startAfter,
                     std::wstring_view prefix) {
  const int count = static_cast<int>(items.size());
  if (count == 0) return -1;
  const int first = (startAfter < 0 || startAfter >= count) ? 0 : startAfter + 1;
  for (int step = 0; step < count; ++step) {
    const int index = (first + step) % count;
    if (StartsWithIgnoringCase(items[static_cast<std::size_t>(index)], prefix)) return index;
  }
  return -1;
}

}  // namespace platform
