// The drop-down list's own string searches, both comparing without regard to
// letter case: the first item that begins with a text, the way a combo box's
// CB_FINDSTRING and CB_SELECTSTRING find items, and the first item whose
// whole text equals it, the way CB_FINDSTRINGEXACT does.
//
// Thread: any; allocates nothing.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace platform {

// Both searches run from the item after `startAfter` to the end and then from
// the start up to `startAfter` (-1: the whole list from its start). Letter
// case is folded by Unicode's rules. Each returns the index, or -1.
int FindItemByPrefix(const std::vector<std::wstring>& items, int startAfter,
                     std::wstring_view prefix);
int FindItemExact(const std::vector<std::wstring>& items, int startAfter, std::wstring_view text);

// True when `text` begins with `prefix`, ignoring letter case.
bool StartsWithIgnoringCase(std::wstring_view text, std::wstring_view prefix);

// True when the two texts are equal, ignoring letter case.
bool EqualsIgnoringCase(std::wstring_view a, std::wstring_view b);

}  // namespace platform
