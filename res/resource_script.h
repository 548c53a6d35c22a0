// Renders the Windows resource script from the resource table, so the
// checked-in res/quietlark.rc is never edited by hand (a unit test compares
// the two and can rewrite the file).
//
// Thread: any; allocates.
#pragma once

#include <string>

namespace res {

// The text of res/quietlark.rc: UTF-8, LF line ends.
std::string RenderResourceScript();

}  // namespace res
