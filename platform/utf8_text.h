// UTF-8 text from the sound server and the command line, and the program's
// wide strings (UTF-32 wchar_t on Linux). Any thread; allocates.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace platform {

// One step of decoding: the code point that starts at a byte, and how many
// bytes it takes. A malformed or truncated sequence, an overlong form, a
// surrogate or a value past U+10FFFF is one invalid byte.
struct Utf8Step {
  char32_t codePoint = 0;
  std::size_t length = 1;
  bool valid = false;
};
// `at` < text.size().
Utf8Step DecodeUtf8At(std::string_view text, std::size_t at);

// Malformed bytes become U+FFFD, so a bad name still reads as something.
std::wstring WideFromUtf8(std::string_view text);
// Code points outside Unicode become U+FFFD.
std::string Utf8FromWide(std::wstring_view text);

}  // namespace platform
