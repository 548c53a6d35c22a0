// The drop-down list's own string search: the first item that begins with a
// text, compared without regard to letter case, the way a combo box's
// CB_FINDSTRING and CB_SELECTSTRING find items.
//
// Thread: any; allocates nothing.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace platform {

// Searches from the item after `startAfter` to the end and then from the
// start up to `startAfter` (-1: the whole list from its start). Letter case
// is folded by Unicode's rules. Returns the index, or -1.
int FindItemByPrefix(const std::vector<std::wstring>& items, int startAfter,
                     std::wstring_view prefix);

// True when `text` begins with `prefix`, ignoring letter case.
bool StartsWithIgnoringCase(std::wstring_view text, std::wstring_view prefix);

}  // namespace platform
