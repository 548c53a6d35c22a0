// The saved selection: the friendly names of the three chosen endpoints
// (microphone, loudspeaker used as loopback source, output), kept between
// runs in a small text file of three lines in the user's locale encoding.
//
// Thread: the user-interface thread (it alone reads and writes the file).
// The file functions block on file I/O; all functions allocate.
#pragma once

#include <filesystem>
#include <locale>
#include <optional>
#include <string>
#include <string_view>

namespace settings {

struct Selection {
  std::wstring mic;
  std::wstring speaker;
  std::wstring output;
  friend bool operator==(const Selection&, const Selection&) = default;
};

// <user configuration folder>/Quietlark/default_selection.txt, creating the
// folders on the way (a failure shows later as the file failing to open);
// the bare relative name "default_selection.txt" when no folder can be
// determined. Built anew at every call.
std::filesystem::path GetSelectionFilePath();

// How much of the file is read: names are short, and three of them fit many
// times over.
inline constexpr std::size_t kSelectionFileReadLimitBytes = 64 * 1024;

// The file's bytes as three names. Lines end at LF, or at CR LF (the CR is
// dropped), as a text-mode read sees them; lines after the third are ignored
// and a missing line reads as empty. nullopt when any of the three is empty,
// holds a CR or a NUL, or cannot be decoded in `locale`, and when the three
// names' lines end some with CR LF and others with a bare LF (what a name
// holding a line break made of an earlier version's file). Never throws.
std::optional<Selection> ParseSelection(std::string_view bytes, const std::locale& locale);

// The file's bytes for three names: each line ends with CR LF. nullopt when a
// name holds a character that `locale` cannot encode, or a CR, LF or NUL:
// such a name cannot be stored as one line, and is never stored otherwise.
std::optional<std::string> FormatSelection(const Selection& selection, const std::locale& locale);

// Reads the file with the user's locale; nullopt when it cannot be opened or
// does not hold three names.
std::optional<Selection> ReadSelectionFile(const std::filesystem::path& path);

// Replaces the file whole with the user's locale encoding; on any failure,
// a name FormatSelection refuses included, the previous file stays as it was
// and false is returned.
bool WriteSelectionFile(const std::filesystem::path& path, const Selection& selection);

// One drop-down list as restoring sees it. Both searches run in list order
// and ignore letter case; each returns false (and changes nothing) when no
// item matches.
class SelectionList {
 public:
  virtual ~SelectionList() = default;
  // Selects the first item whose whole text equals `name`.
  virtual bool SelectExact(const std::wstring& name) = 0;
  // Selects the first item that begins with `name`.
  virtual bool SelectByPrefix(const std::wstring& name) = 0;
};

// Restores the three names into their lists in order, stopping at the first
// list without a match (earlier lists keep what they got). In each list the
// item named exactly is chosen, and only when there is none the first item
// that begins with the name, so that an endpoint renamed with a suffix is
// still found. True when all three were selected.
bool RestoreSelection(const Selection& saved, SelectionList& mic, SelectionList& speaker,
                      SelectionList& output);

}  // namespace settings
