// UTF-8 text from the sound server and the command line, and the program's
// wide strings (UTF-32 wchar_t on Linux). Any thread; allocates.
#pragma once

#include <string>
#include <string_view>

namespace platform {

// Malformed bytes become U+FFFD, so a bad name still reads as something.
std::wstring WideFromUtf8(std::string_view text);
// Code points outside Unicode become U+FFFD.
std::string Utf8FromWide(std::wstring_view text);

}  // namespace platform
