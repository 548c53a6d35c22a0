#include "settings/saved_selection.h"

#include <array>
#include <climits>
#include <cwchar>
#include <fstream>
#include <system_error>

#include "platform/atomic_file.h"
#include "platform/user_dirs.h"
#include "platform/user_locale.h"

namespace settings {
namespace {

using Codecvt = std::codecvt<wchar_t, char, std::mbstate_t>;

// The buffer starts with one character per byte and is cut to what the conversion wrote: a
// two-byte UTF-8 letter takes two slots and keeps one. A sequence broken off at the end is caught
// by the result or by the unread input, so half a character never passes for a name.
std::optional<std::wstring> Decode(std::string_view bytes, const std::locale& locale) {
  if (bytes.empty()) return std::wstring();
  const auto& codecvt = std::use_facet<Codecvt>(locale);
  std::mbstate_t state{};
  std::wstring out(bytes.size(), L'\0');  // never more characters than bytes
  const char* fromNext = nullptr;
  wchar_t* toNext = nullptr;
  const auto result = codecvt.in(state, bytes.data(), bytes.data() + bytes.size(), fromNext,
                                 out.data(), out.data() + out.size(), toNext);
  if (result != std::codecvt_base::ok || fromNext != bytes.data() + bytes.size()) {
    return std::nullopt;
  }
  out.resize(static_cast<std::size_t>(toNext - out.data()));
  return out;
}

std::optional<std::string> Encode(const std::wstring& text, const std::locale& locale) {
  if (text.empty()) return std::string();
  const auto& codecvt = std::use_facet<Codecvt>(locale);
  std::mbstate_t state{};
  // The most bytes one character can need sizes the output once: 5 characters at 4 bytes reserve
  // 20, trimmed after the conversion. The fallback covers a facet that reports no positive length.
  const int perChar = codecvt.max_length() > 0 ? codecvt.max_length() : MB_LEN_MAX;
  std::string out(text.size() * static_cast<std::size_t>(perChar), '\0');
  const wchar_t* fromNext = nullptr;
  char* toNext = nullptr;
  const auto result = codecvt.out(state, text.data(), text.data() + text.size(), fromNext,
                                  out.data(), out.data() + out.size(), toNext);
  if (result != std::codecvt_base::ok || fromNext != text.data() + text.size()) {
    return std::nullopt;
  }
  out.resize(static_cast<std::size_t>(toNext - out.data()));
  return out;
}

// Whether `line` (a name in the file's encoding) can stand as one line: a
// line break in it would move every later name one line down at the next
// read, so that a device would be taken for another, and a NUL would cut
// it short.
bool StorableLine(std::string_view line) {
  return line.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

}  // namespace

std::filesystem::path GetSelectionFilePath() {
  constexpr const char* kFileName = "default_selection.txt";
  const std::optional<std::filesystem::path> config = platform::UserConfigDirectory();
  if (!config) return std::filesystem::path(kFileName);
  const std::filesystem::path folder = *config / "Quietlark";
  std::error_code ignored;  // an existing folder is the normal case
  std::filesystem::create_directories(folder, ignored);
  return folder / kFileName;
}

std::optional<Selection> ParseSelection(std::string_view bytes, const std::locale& locale) {
  // The writer ends every line with CR LF and a hand-written file ends them
  // all alike; names whose line ends differ are what an earlier version
  // wrote with a line break inside a name, and those lines no longer say
  // which device is which. Lines after the names play no part.
  constexpr int kNameLines = 3;
  std::size_t at = bytes.find('\n');
  const bool crlf = at != std::string_view::npos && at > 0 && bytes[at - 1] == '\r';
  for (int line = 0; line < kNameLines && at != std::string_view::npos; ++line) {
    if ((at > 0 && bytes[at - 1] == '\r') != crlf) return std::nullopt;
    at = bytes.find('\n', at + 1);
  }
  std::array<std::wstring, 3> names;
  for (std::wstring& name : names) {
    if (bytes.empty()) return std::nullopt;  // a missing line reads as empty
    const std::size_t end = bytes.find('\n');
    std::string_view line = bytes.substr(0, end);
    if (end != std::string_view::npos && !line.empty() && line.back() == '\r') {
      line.remove_suffix(1);
    }
    bytes = end == std::string_view::npos ? std::string_view() : bytes.substr(end + 1);
    // The writer never stores these, so a line holding one was not a name.
    if (!StorableLine(line)) return std::nullopt;
    std::optional<std::wstring> decoded = Decode(line, locale);
    if (!decoded || decoded->empty()) return std::nullopt;
    name = std::move(*decoded);
  }
  return Selection{std::move(names[0]), std::move(names[1]), std::move(names[2])};
}

std::optional<std::string> FormatSelection(const Selection& selection, const std::locale& locale) {
  std::string out;
  for (const std::wstring* name : {&selection.mic, &selection.speaker, &selection.output}) {
    std::optional<std::string> encoded = Encode(*name, locale);
    if (!encoded || !StorableLine(*encoded)) return std::nullopt;
    out += *encoded;
    out += "\r\n";
  }
  return out;
}

std::optional<Selection> ReadSelectionFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::string bytes(kSelectionFileReadLimitBytes, '\0');
  in.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  // A file shorter than the limit ends the read with the stream in a failed state, so the count of
  // bytes delivered decides, not the stream state.
  bytes.resize(static_cast<std::size_t>(in.gcount()));
  return ParseSelection(bytes, platform::UserLocale());
}

bool WriteSelectionFile(const std::filesystem::path& path, const Selection& selection) {
  const std::optional<std::string> bytes = FormatSelection(selection, platform::UserLocale());
  // Encoding comes first, so a name the locale cannot express leaves the old file untouched.
  if (!bytes) return false;
  return platform::ReplaceFileContents(path, *bytes);
}

namespace {

// A name the list holds exactly wins over a longer item that merely begins
// with it ("Microphone" over an earlier "MicrophoneHeadset").
bool SelectSavedName(SelectionList& list, const std::wstring& name) {
  return list.SelectExact(name) || list.SelectByPrefix(name);
}

}  // namespace

bool RestoreSelection(const Selection& saved, SelectionList& mic, SelectionList& speaker,
                      SelectionList& output) {
  return SelectSavedName(mic, saved.mic) && SelectSavedName(speaker, saved.speaker) &&
         SelectSavedName(output, saved.output);
}

}  // namespace settings
