// Text from outside the program (device names from a sound server, paths
// and values from the command line, what a library says about a file) as
// it may be printed: on a terminal a control character or escape sequence
// in such a text would clear the screen, retitle the window or start a
// line of its own, and a direction override would reorder what follows it.
//
// Escaped are the C0 controls and DEL (\n, \r, \t, or \xNN), the C1
// controls, the bidirectional formatting characters and the line and
// paragraph separators (\uXXXX), bytes that are not UTF-8 (\xNN), and the
// backslash itself (\\), so that every escape reads back as one character.
//
// Thread: any; pure; allocates.
#pragma once

#include <string>
#include <string_view>

namespace platform {

std::string PrintableText(std::string_view utf8);
std::string PrintableText(std::wstring_view text);

// PrintableText in double quotes, with a double quote inside escaped (\").
std::string QuotedText(std::string_view utf8);
std::string QuotedText(std::wstring_view text);

// A JSON string literal, quotes included: the characters JSON requires
// escaped, and the others above as \uXXXX as well (bytes that are not
// UTF-8 as \ufffd), so that the line is valid JSON and safe on a terminal.
std::string JsonStringText(std::string_view utf8);

}  // namespace platform
