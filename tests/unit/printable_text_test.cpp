// Text from outside printed safely: what a terminal would act on is shown
// as an escape, everything else as it is.
#include "platform/printable_text.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// One input with both of its expected forms, since the two differ: a malformed byte is shown by
// its hex value in printable, but becomes U+FFFD in json.
struct TextCase {
  const char* what;
  std::string text;
  std::string printable;
  std::string json;  // the JSON literal without its quotes
};

// Some literals are split because a hex escape takes in all hex digits that follow: "\x9B31m" in
// one piece would not be the byte 9B and then 31m. The NUL case passes its length, as the text
// would otherwise end at the NUL. A backslash is doubled so that a typed \x1B can't be mistaken
// for a shown escape character.
const TextCase kCases[] = {
    {"plain", "Speakers", "Speakers", "Speakers"},
    {"letters beyond ASCII", "Haut-parleur \xC3\xA9 \xE2\x99\xAA",
     "Haut-parleur \xC3\xA9 \xE2\x99\xAA", "Haut-parleur \xC3\xA9 \xE2\x99\xAA"},
    {"clear screen", "\x1B[2J\x1B[H", "\\x1B[2J\\x1B[H", "\\u001b[2J\\u001b[H"},
    {"window title", "\x1B]0;owned\x07", "\\x1B]0;owned\\x07", "\\u001b]0;owned\\u0007"},
    {"line breaks and tabs", "a\nb\r\tc", "a\\nb\\r\\tc", "a\\nb\\r\\tc"},
    {"NUL and DEL", std::string("a\0b\x7F", 4), "a\\x00b\\x7F", "a\\u0000b\\u007f"},
    {"C1 control as UTF-8",
     "\xC2\x9B"
     "31m",
     "\\u009B31m", "\\u009b31m"},
    {"C1 control as a lone byte",
     "\x9B"
     "31m",
     "\\x9B31m", "\\ufffd31m"},
    {"malformed and overlong", "\xC0\xAF\xFF", "\\xC0\\xAF\\xFF", "\\ufffd\\ufffd\\ufffd"},
    {"right-to-left override",
     "abc\xE2\x80\xAE"
     "gpj.exe",
     "abc\\u202Egpj.exe", "abc\\u202egpj.exe"},
    {"isolate and mark", "\xE2\x81\xA6x\xE2\x81\xA9\xE2\x80\x8F", "\\u2066x\\u2069\\u200F",
     "\\u2066x\\u2069\\u200f"},
    {"line separator",
     "a\xE2\x80\xA8"
     "b",
     "a\\u2028b", "a\\u2028b"},
    {"backslash", "C:\\x1B", "C:\\\\x1B", "C:\\\\x1B"},
    {"double quote", "say \"hi\"", "say \"hi\"", "say \\\"hi\\\""},
};

TEST(PrintableText, ShowsWhatATerminalWouldActOnAsEscapes) {
  for (const TextCase& c : kCases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(platform::PrintableText(c.text), c.printable);
    EXPECT_EQ(platform::JsonStringText(c.text), "\"" + c.json + "\"");
  }
}

// Unlike PrintableText, which leaves double quotes alone, QuotedText must escape them because they
// delimit its result. Wide text comes out as UTF-8, so U+00E9 becomes the bytes C3 A9.
TEST(PrintableText, QuotedTextEscapesItsQuotesAndTakesWideNames) {
  EXPECT_EQ(platform::QuotedText("say \"hi\"\n"), "\"say \\\"hi\\\"\\n\"");
  EXPECT_EQ(platform::QuotedText(std::wstring(L"Mic\x1B]0;x\x07\x202E")),
            "\"Mic\\x1B]0;x\\x07\\u202E\"");
  EXPECT_EQ(platform::PrintableText(std::wstring(L"Haut-parleur \xE9\n")),
            "Haut-parleur \xC3\xA9\\n");
}

}  // namespace
