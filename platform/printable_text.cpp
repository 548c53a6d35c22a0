/*
 * Rewrites text so that control, direction and line-separating characters appear as visible
 * escapes while other valid characters pass through byte for byte. Both walkers decode one UTF-8
 * step at a time, choose an escape or copy the step's bytes, then advance by its length. The plain
 * and quoted forms share one walker; JSON has its own, because its escapes and its handling of
 * invalid bytes differ. Wide text is converted to UTF-8 first.
 */
#include "platform/printable_text.h"

#include "platform/utf8_text.h"

namespace platform {
namespace {

constexpr char32_t kDel = 0x7F;
constexpr char32_t kLastC1 = 0x9F;
constexpr char32_t kReplacement = 0xFFFD;

// Characters a terminal acts on, or that change the order or the lines of
// what it shows, rather than a glyph of their own.
bool NeedsEscape(char32_t cp) {
  if (cp < 0x20 || (cp >= kDel && cp <= kLastC1)) return true;
  return cp == 0x061C                        // Arabic letter mark
         || cp == 0x200E || cp == 0x200F     // left-to-right and right-to-left marks
         || (cp >= 0x2028 && cp <= 0x202E)   // line and paragraph separators, embeddings, overrides
         || (cp >= 0x2066 && cp <= 0x2069);  // isolates
}

// \xNN, or \uXXXX in upper- or lower-case hex digits.
void AppendEscape(std::string& out, char kind, unsigned value, bool upper = true) {
  constexpr char kUpper[] = "0123456789ABCDEF";
  constexpr char kLower[] = "0123456789abcdef";
  const char* digits = upper ? kUpper : kLower;
  const int count = kind == 'x' ? 2 : 4;
  out += '\\';
  out += kind;
  for (int k = count - 1; k >= 0; --k) out += digits[(value >> (4 * k)) & 0xF];
}

std::string Escaped(std::string_view utf8, bool quoted) {
  std::string out;
  out.reserve(utf8.size() + (quoted ? 2 : 0));
  if (quoted) out += '"';
  std::size_t at = 0;
  while (at < utf8.size()) {
    const Utf8Step step = DecodeUtf8At(utf8, at);
    const char32_t cp = step.codePoint;
    if (!step.valid) {
      AppendEscape(out, 'x', unsigned(cp));
    } else if (cp == '\\' || (quoted && cp == '"')) {
      out += '\\';
      out += char(cp);
    } else if (cp == '\n') {
      out += "\\n";
    } else if (cp == '\r') {
      out += "\\r";
    } else if (cp == '\t') {
      out += "\\t";
    } else if (cp < 0x80 && NeedsEscape(cp)) {
      AppendEscape(out, 'x', unsigned(cp));
    } else if (NeedsEscape(cp)) {
      AppendEscape(out, 'u', unsigned(cp));
    } else {
      out.append(utf8.substr(at, step.length));
    }
    // The length must be at least 1 for invalid steps too, or the loop would not end.
    at += step.length;
  }
  if (quoted) out += '"';
  return out;
}

}  // namespace

std::string PrintableText(std::string_view utf8) {
  return Escaped(utf8, false);
}

std::string PrintableText(std::wstring_view text) {
  return Escaped(Utf8FromWide(text), false);
}

std::string QuotedText(std::string_view utf8) {
  return Escaped(utf8, true);
}

std::string QuotedText(std::wstring_view text) {
  return Escaped(Utf8FromWide(text), true);
}

std::string JsonStringText(std::string_view utf8) {
  std::string out = "\"";
  std::size_t at = 0;
  while (at < utf8.size()) {
    const Utf8Step step = DecodeUtf8At(utf8, at);
    const char32_t cp = step.valid ? step.codePoint : kReplacement;
    switch (cp) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        // The validity test is needed because U+FFFD itself needs no escape: without it, the
        // invalid source bytes would be copied into the literal.
        if (!step.valid || NeedsEscape(cp))
          AppendEscape(out, 'u', unsigned(cp), false);
        else
          out.append(utf8.substr(at, step.length));
    }
    at += step.length;
  }
  return out + "\"";
}

}  // namespace platform
