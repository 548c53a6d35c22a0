// Fuzz target for the saved-selection loader: any bytes in the file, in a
// multibyte and a single-byte locale. What is accepted holds three non-empty
// names without line breaks or NULs, survives being written and read again, and can
// be restored into device lists without harm.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <locale>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "platform/list_match.h"
#include "settings/saved_selection.h"

namespace {

// The items all three lists search. The last has letters outside ASCII, so a selection with such a
// name can be matched too.
const std::vector<std::wstring> kItems = {L"Headset Microphone", L"Microphone (USB Audio)",
                                          L"Speakers (HDMI)", L"CABLE Input (Virtual Cable)",
                                          L"Kopfhörer (Ä-Serie)"};

class List final : public settings::SelectionList {
 public:
  // Each search overwrites the field, with a negative index on a miss, so it tells how the latest
  // search ended.
  bool SelectExact(const std::wstring& name) override {
    selected = platform::FindItemExact(kItems, -1, name);
    return selected >= 0;
  }
  bool SelectByPrefix(const std::wstring& name) override {
    selected = platform::FindItemByPrefix(kItems, -1, name);
    return selected >= 0;
  }
  int selected = -1;
};

// The classic locale is always there. The constructor throws where C.UTF-8 is not installed, and
// then the run goes on with the classic one alone.
std::vector<std::locale> Locales() {
  std::vector<std::locale> locales = {std::locale::classic()};
  try {
    locales.emplace_back("C.UTF-8");
  } catch (const std::runtime_error&) {
  }
  return locales;
}

// Aborts instead of using assert, so the check also holds in builds with NDEBUG, and the fuzzer
// records the input as a crash.
void Check(bool condition) {
  if (!condition) std::abort();
}

bool ValidName(const std::wstring& name) {
  return !name.empty() && name.find_first_of(std::wstring_view(L"\r\n\0", 3)) == std::wstring::npos;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // Built once per process, because this function runs for every input.
  static const std::vector<std::locale> locales = Locales();
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  for (const std::locale& locale : locales) {
    const std::optional<settings::Selection> parsed = settings::ParseSelection(bytes, locale);
    // Refusing the bytes is a valid result, and the next locale may still accept them.
    if (!parsed) continue;
    Check(ValidName(parsed->mic) && ValidName(parsed->speaker) && ValidName(parsed->output));

    const std::optional<std::string> written = settings::FormatSelection(*parsed, locale);
    Check(written.has_value());
    const std::optional<settings::Selection> reread = settings::ParseSelection(*written, locale);
    Check(reread.has_value() && *reread == *parsed);

    List mic;
    List speaker;
    List output;
    const bool all = settings::RestoreSelection(*parsed, mic, speaker, output);
    // The return value must be true exactly when all three searches found an item, so a partial
    // restore has to report false.
    Check(all == (mic.selected >= 0 && speaker.selected >= 0 && output.selected >= 0));
  }
  return 0;
}
