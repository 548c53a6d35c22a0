#include "platform/list_match.h"

#include <locale>
#include <stdexcept>

#include "platform/user_locale.h"

namespace platform {
namespace {

// Case is folded by Unicode's rules whatever the user's locale, as the
// list boxes of Windows do; only without a Unicode locale on the system does
// the user's locale decide.
const std::ctype<wchar_t>& CaseRules() {
  static const std::locale locale = [] {
    try {
      return std::locale("C.UTF-8");
    } catch (const std::runtime_error&) {
      return UserLocale();
    }
  }();
  return std::use_facet<std::ctype<wchar_t>>(locale);
}

}  // namespace

bool StartsWithIgnoringCase(std::wstring_view text, std::wstring_view prefix) {
  if (prefix.size() > text.size()) return false;
  const std::ctype<wchar_t>& ctype = CaseRules();
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    if (ctype.tolower(text[i]) != ctype.tolower(prefix[i])) return false;
  }
  return true;
}

bool EqualsIgnoringCase(std::wstring_view a, std::wstring_view b) {
  return a.size() == b.size() && StartsWithIgnoringCase(a, b);
}

namespace {

// The search order both item searches share; `matches` is asked of each
// item's text in turn.
template <typename Matches>
int FindItem(const std::vector<std::wstring>& items, int startAfter, Matches matches) {
  const int count = static_cast<int>(items.size());
  if (count == 0) return -1;
  const int first = (startAfter < 0 || startAfter >= count) ? 0 : startAfter + 1;
  for (int step = 0; step < count; ++step) {
    const int index = (first + step) % count;
    if (matches(items[static_cast<std::size_t>(index)])) return index;
  }
  return -1;
}

}  // namespace

int FindItemByPrefix(const std::vector<std::wstring>& items, int startAfter,
                     std::wstring_view prefix) {
  return FindItem(items, startAfter, [prefix](std::wstring_view item) {
    return StartsWithIgnoringCase(item, prefix);
  });
}

int FindItemExact(const std::vector<std::wstring>& items, int startAfter, std::wstring_view text) {
  return FindItem(items, startAfter,
                  [text](std::wstring_view item) { return EqualsIgnoringCase(item, text); });
}

}  // namespace platform
