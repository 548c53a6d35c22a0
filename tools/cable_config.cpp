#include "tools/cable_config.h"

#include <array>
#include <cstdlib>
#include <fstream>
#include <system_error>
#include <utility>
#include <vector>

#include "platform/atomic_file.h"
#include "platform/cable_modules.h"

namespace tools {
namespace {

namespace fs = std::filesystem;

constexpr std::size_t kReadChunkBytes = 4096;

// Just the start of the line: Block() appends a remark after it, and FindBlock matches the prefix,
// so the remark can change without losing older blocks.
constexpr std::string_view kBlockBegin = "### BEGIN Quietlark Cable";
constexpr std::string_view kBlockEnd = "### END Quietlark Cable";
// The first line of a file that quietlark-cable wrote on its own.
constexpr std::string_view kOwnFileMark =
    "### Written by quietlark-cable; 'quietlark-cable remove' deletes it.";

// WithoutCableBlock compares what is left with this text byte for byte to decide whether the file
// may be deleted.
std::string OwnPulseFileHead() {
  return std::string(kOwnFileMark) + "\n.include " + kSystemPulseStartupFile + "\n";
}

std::string BeginLine() {
  return std::string(kBlockBegin) +
         " (added by quietlark-cable create --persist; quietlark-cable remove takes it out)";
}

std::string SinkLine() {
  return std::string("load-module ") + platform::kCableSinkModule + " " +
         platform::kCableSinkArguments;
}

std::string SourceLine() {
  return std::string("load-module ") + platform::kCableSourceModule + " " +
         platform::kCableSourceArguments;
}

std::string Block() {
  return BeginLine() + "\n" + SinkLine() + "\n" + SourceLine() + "\n" + std::string(kBlockEnd) +
         "\n";
}

struct Line {
  std::size_t begin = 0;  // offset of its first character
  std::size_t end = 0;    // offset after its line break
  std::string_view text;  // without the line break (and a carriage return before it)
};

std::vector<Line> Lines(std::string_view text) {
  std::vector<Line> lines;
  for (std::size_t at = 0; at < text.size();) {
    const std::size_t newline = text.find('\n', at);
    Line line;
    line.begin = at;
    line.end = newline == std::string_view::npos ? text.size() : newline + 1;
    line.text = text.substr(at, (newline == std::string_view::npos ? text.size() : newline) - at);
    if (line.text.ends_with('\r')) line.text.remove_suffix(1);
    lines.push_back(line);
    at = line.end;
  }
  return lines;
}

// The blocks this program wrote, as [first, last) offsets: a BEGIN line, one
// or more of the cable's own module lines and nothing else, then the END
// line, with no other BEGIN between. A BEGIN without its END (a stray or
// half-deleted one), or a block with any other line in it, is the user's:
// taking it would take the user's lines with it.
std::vector<std::pair<std::size_t, std::size_t>> OwnBlocks(std::string_view text) {
  const std::vector<Line> lines = Lines(text);
  const std::string sink = SinkLine();
  const std::string source = SourceLine();
  std::vector<std::pair<std::size_t, std::size_t>> blocks;
  for (std::size_t first = 0; first < lines.size(); ++first) {
    if (!lines[first].text.starts_with(kBlockBegin)) continue;
    std::size_t last = first + 1;
    while (last < lines.size() && (lines[last].text == sink || lines[last].text == source)) ++last;
    if (last == first + 1 || last == lines.size() || lines[last].text != kBlockEnd) continue;
    blocks.emplace_back(lines[first].begin, lines[last].end);
    first = last;
  }
  return blocks;
}

// Escapes quotes and backslashes, so a"b becomes "a\"b". Control characters pass through
// unchanged, so the text must not hold any.
std::string JsonQuoted(std::string_view text) {
  std::string quoted = "\"";
  for (const char c : text) {
    if (c == '"' || c == '\\') quoted += '\\';
    quoted += c;
  }
  return quoted + "\"";
}

// The file's text; nothing when there is no file (a link to nothing
// included: writing goes through to where it leads). *failed when something
// is there that cannot be read as a file.
std::optional<std::string> ReadFile(const fs::path& file, bool* failed) {
  *failed = false;
  std::error_code error;
  const fs::file_status status = fs::status(file, error);
  if (status.type() == fs::file_type::not_found) return std::nullopt;
  std::ifstream in;
  if (!error && fs::is_regular_file(status)) in.open(file, std::ios::binary);
  if (!in.is_open()) {
    *failed = true;
    return std::nullopt;
  }
  std::string text;
  std::array<char, kReadChunkBytes> chunk{};
  while (in.read(chunk.data(), chunk.size()) || in.gcount() > 0) {
    text.append(chunk.data(), static_cast<std::size_t>(in.gcount()));
  }
  if (in.bad()) *failed = true;
  return text;
}

PersistOutcome Done(const fs::path& file, bool changed) {
  PersistOutcome outcome;
  outcome.ok = true;
  outcome.changed = changed;
  outcome.file = file;
  return outcome;
}

// Leaves ok and changed at their default of false.
PersistOutcome Failure(const fs::path& file, const std::string& what) {
  PersistOutcome outcome;
  outcome.file = file;
  outcome.error = what + " " + file.string();
  return outcome;
}

PersistOutcome Written(const fs::path& file, const std::string& text) {
  std::error_code error;
  // Folders that exist already are no error here, so this also serves a first run where the sound
  // server's folder is absent.
  fs::create_directories(file.parent_path(), error);
  if (error || !platform::ReplaceFileContents(file, text)) return Failure(file, "could not write");
  return Done(file, true);
}

// What PersistCable writes, or why it may not: the outcome, and the new text
// when a file is to be written.
struct PersistPlan {
  PersistOutcome outcome;
  std::optional<std::string> text;
};

PersistPlan PlanPersist(const fs::path& config, CableServerKind kind) {
  const fs::path file =
      kind == CableServerKind::kPipeWire ? PipeWireDropInFile(config) : PulseStartupFile(config);
  bool failed = false;
  const auto existing = ReadFile(file, &failed);
  if (failed) return {Failure(file, "could not read"), std::nullopt};
  std::string text;
  if (kind == CableServerKind::kPipeWire) {
    text = PipeWireDropIn();
    // The name is ours, but the file may be the user's own: it is left as it is.
    if (existing && *existing != text) {
      return {
          Failure(file,
                  "nothing was changed: a file that quietlark-cable did not write is in the way "
                  "(move it away first):"),
          std::nullopt};
    }
  } else {
    text = WithCableBlock(existing);
  }
  if (existing && text == *existing) return {Done(file, false), std::nullopt};
  return {Done(file, true), text};
}

// Whether the file is the drop-in exactly as this program writes it.
bool IsOwnDropIn(const std::optional<std::string>& text) {
  return text && *text == PipeWireDropIn();
}

}  // namespace

std::optional<fs::path> UserConfigFolder() {
  const char* xdg = std::getenv("XDG_CONFIG_HOME");
  // A relative or empty value is passed over: XDG_CONFIG_HOME=conf with HOME=/home/u gives
  // /home/u/.config.
  if (xdg != nullptr && xdg[0] == '/') return fs::path(xdg);
  const char* home = std::getenv("HOME");
  if (home != nullptr && home[0] == '/') return fs::path(home) / ".config";
  return std::nullopt;
}

fs::path PulseStartupFile(const fs::path& config) {
  return config / "pulse" / "default.pa";
}

fs::path PipeWireDropInFile(const fs::path& config) {
  return config / "pipewire" / "pipewire-pulse.conf.d" / "quietlark-cable.conf";
}

bool HasCableBlock(std::string_view text) {
  return !OwnBlocks(text).empty();
}

std::string WithCableBlock(const std::optional<std::string>& existing) {
  if (!existing) return OwnPulseFileHead() + "\n" + Block();
  if (HasCableBlock(*existing)) return *existing;
  std::string text = *existing;
  // Ends an unfinished last line, so that the newline added below makes a blank line. "a" becomes
  // "a", a blank line, then the block, and removal gives back "a" with its newline.
  if (!text.empty() && text.back() != '\n') text += '\n';
  return text + "\n" + Block();
}

std::string WithoutCableBlock(std::string_view text, bool* userLinesLeft) {
  std::string rest;
  std::size_t kept = 0;
  for (auto [begin, end] : OwnBlocks(text)) {
    // The blank line put before the block goes with it.
    if (begin >= kept + 2 && text[begin - 1] == '\n' && text[begin - 2] == '\n') --begin;
    rest += text.substr(kept, begin - kept);
    kept = end;
  }
  rest += text.substr(kept);
  *userLinesLeft = rest != OwnPulseFileHead();
  return rest;
}

std::string PipeWireDropIn() {
  std::string text(kOwnFileMark);
  text += "\n# The virtual cable of Quietlark, loaded when the PulseAudio server starts.\n";
  text += "pulse.cmd = [\n";
  for (const auto& [module, arguments] :
       {std::pair{platform::kCableSinkModule, platform::kCableSinkArguments},
        std::pair{platform::kCableSourceModule, platform::kCableSourceArguments}}) {
    text +=
        "  { cmd = \"load-module\" args = " + JsonQuoted(std::string(module) + " " + arguments) +
        " flags = [ \"nofail\" ] }\n";
  }
  return text + "]\n";
}

PersistOutcome CanPersistCable(const fs::path& config, CableServerKind kind) {
  PersistOutcome outcome = PlanPersist(config, kind).outcome;
  outcome.changed = false;
  return outcome;
}

PersistOutcome PersistCable(const fs::path& config, CableServerKind kind) {
  const PersistPlan plan = PlanPersist(config, kind);
  if (!plan.outcome.ok || !plan.text) return plan.outcome;
  return Written(plan.outcome.file, *plan.text);
}

PersistOutcome ForgetCable(const fs::path& config) {
  PersistOutcome outcome = Done({}, false);
  std::error_code error;
  const fs::path dropIn = PipeWireDropInFile(config);
  bool failed = false;
  if (IsOwnDropIn(ReadFile(dropIn, &failed))) {
    outcome.file = dropIn;
    if (!fs::remove(dropIn, error) || error) {
      return Failure(dropIn, "could not remove");
    }
    outcome.changed = true;
  }
  const fs::path startup = PulseStartupFile(config);
  const auto startupText = ReadFile(startup, &failed);
  if (failed) return Failure(startup, "could not read");
  if (!startupText || !HasCableBlock(*startupText)) return outcome;
  bool userLinesLeft = true;
  const std::string rest = WithoutCableBlock(*startupText, &userLinesLeft);
  // A file of our own goes, unless it is reached through a link: the link
  // and what it leads to are the user's.
  if (userLinesLeft || fs::is_symlink(fs::symlink_status(startup, error))) {
    return Written(startup, rest);
  }
  if (!fs::remove(startup, error) || error) {
    return Failure(startup, "could not remove");
  }
  return Done(startup, true);
}

std::optional<fs::path> PersistedCableFile(const fs::path& config) {
  bool failed = false;
  const fs::path dropIn = PipeWireDropInFile(config);
  const auto dropInText = ReadFile(dropIn, &failed);
  if (IsOwnDropIn(dropInText)) return dropIn;
  const fs::path startup = PulseStartupFile(config);
  const auto startupText = ReadFile(startup, &failed);
  if (startupText && HasCableBlock(*startupText)) return startup;
  return std::nullopt;
}

}  // namespace tools
