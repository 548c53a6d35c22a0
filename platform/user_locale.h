// The user's default locale (the one the environment selects), used for the
// saved-selection file's encoding and for case-insensitive matching. Falls
// back to the classic "C" locale when the environment names a locale the
// system does not have.
//
// Thread: any; the first call builds the locale, later ones return it.
#pragma once

#include <locale>

namespace platform {

const std::locale& UserLocale();

}  // namespace platform
