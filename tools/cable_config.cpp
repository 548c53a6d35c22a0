/*
 * Adds the cable's lines to a per-user start-up configuration, finds them again and takes them
 * out. The text functions do the editing without touching the disk; PersistCable and ForgetCable
 * read a file, pass its text through them and write or delete the result. Everything hangs on two
 * fixed marks: the begin and end lines around the PulseAudio block, and the first line of a file
 * written whole. Adding and removing must agree on those bytes, so a change to a mark leaves
 * earlier files unrecognised.
 */
#include "tools/cable_config.h"

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <system_error>

#include "platform/atomic_file.h"
#include "platform/cable_modules.h"

namespace tools {
namespace {

namespace fs = std::filesystem;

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

std::string Block() {
  std::string block(kBlockBegin);
  block += " (added by quietlark-cable create --persist; quietlark-cable remove takes it out)\n";
  block += std::string("load-module ") + platform::kCableSinkModule + " " +
           platform::kCableSinkArguments + "\n";
  block += std::string("load-module ") + platform::kCableSourceModule + " " +
           platform::kCableSourceArguments + "\n";
  block += std::string(kBlockEnd) + "\n";
  return block;
}

// Tells whether `prefix` starts a line at `at`, which must not exceed the text's size. The rest of
// the line is not looked at.
bool IsLine(std::string_view text, std::size_t at, std::string_view prefix) {
  return (at == 0 || text[at - 1] == '\n') && text.substr(at, prefix.size()) == prefix;
}

// Where the block starts and where the line after its end starts, or npos.
std::pair<std::size_t, std::size_t> FindBlock(std::string_view text) {
  std::size_t begin = text.find(kBlockBegin);
  // A mark in the middle of a line does not count: in "# ### BEGIN Quietlark Cable" the match at 2
  // follows a space, so the search goes on from 3.
  while (begin != std::string_view::npos && !IsLine(text, begin, kBlockBegin)) {
    begin = text.find(kBlockBegin, begin + 1);
  }
  if (begin == std::string_view::npos) return {begin, begin};
  std::size_t end = text.find(kBlockEnd, begin);
  while (end != std::string_view::npos && !IsLine(text, end, kBlockEnd)) {
    end = text.find(kBlockEnd, end + 1);
  }
  // A begin without an end counts as no block; cutting from it would have to guess how far the
  // block goes.
  if (end == std::string_view::npos) return {std::string_view::npos, std::string_view::npos};
  const std::size_t newline = text.find('\n', end);
  // The end mark may be the last line without a newline; the block then reaches to the end of the
  // text.
  return {begin, newline == std::string_view::npos ? text.size() : newline + 1};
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

std::optional<std::string> ReadFile(const fs::path& file, bool* failed) {
  *failed = false;
  std::error_code error;
  // A file that does not exist is no failure: callers get nullopt with *failed false and can start
  // a new file.
  if (!fs::exists(file, error)) return std::nullopt;
  std::ifstream in(file, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  if (!in && !in.eof()) *failed = true;
  return text.str();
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
  return FindBlock(text).first != std::string_view::npos;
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

// Cuts the block with its blank line and compares the remainder with the head of a file of our
// own. Text without a block comes back whole.
std::string WithoutCableBlock(std::string_view text, bool* userLinesLeft) {
  auto [begin, end] = FindBlock(text);
  std::string rest(text);
  if (begin != std::string_view::npos) {
    // The blank line put before the block goes with it.
    if (begin >= 2 && text[begin - 1] == '\n' && text[begin - 2] == '\n') --begin;
    rest = std::string(text.substr(0, begin)) + std::string(text.substr(end));
  }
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

PersistOutcome PersistCable(const fs::path& config, CableServerKind kind) {
  if (kind == CableServerKind::kPipeWire) {
    const fs::path file = PipeWireDropInFile(config);
    bool failed = false;
    const auto existing = ReadFile(file, &failed);
    // The whole text is compared, so a drop-in with other module arguments is written anew.
    if (existing && *existing == PipeWireDropIn()) return Done(file, false);
    return Written(file, PipeWireDropIn());
  }
  const fs::path file = PulseStartupFile(config);
  bool failed = false;
  const auto existing = ReadFile(file, &failed);
  // Stops here because a file that could not be read would look empty, and writing it back would
  // lose the user's lines.
  if (failed) return Failure(file, "could not read");
  const std::string text = WithCableBlock(existing);
  if (existing && text == *existing) return Done(file, false);
  return Written(file, text);
}

PersistOutcome ForgetCable(const fs::path& config) {
  PersistOutcome outcome = Done({}, false);
  std::error_code error;
  const fs::path dropIn = PipeWireDropInFile(config);
  bool failed = false;
  const auto dropInText = ReadFile(dropIn, &failed);
  // A file at this path without our first line is left alone.
  if (dropInText && dropInText->starts_with(kOwnFileMark)) {
    outcome.file = dropIn;
    // remove returns false without an error when the file has vanished since it was read; that is
    // reported as a failure too.
    if (!fs::remove(dropIn, error) || error) {
      return Failure(dropIn, "could not remove");
    }
    outcome.changed = true;
  }
  const fs::path startup = PulseStartupFile(config);
  const auto startupText = ReadFile(startup, &failed);
  if (failed) return Failure(startup, "could not read");
  // Nothing to take out here, so the outcome still tells what happened to the drop-in.
  if (!startupText || !HasCableBlock(*startupText)) return outcome;
  bool userLinesLeft = true;
  const std::string rest = WithoutCableBlock(*startupText, &userLinesLeft);
  // Lines of the user's own mean the file is rewritten without the block; otherwise it held just
  // our head and is deleted.
  if (userLinesLeft) return Written(startup, rest);
  if (!fs::remove(startup, error) || error) {
    return Failure(startup, "could not remove");
  }
  return Done(startup, true);
}

// Looks for the same marks as ForgetCable. The drop-in is asked first and wins when both files
// have the cable.
std::optional<fs::path> PersistedCableFile(const fs::path& config) {
  bool failed = false;
  const fs::path dropIn = PipeWireDropInFile(config);
  const auto dropInText = ReadFile(dropIn, &failed);
  if (dropInText && dropInText->starts_with(kOwnFileMark)) return dropIn;
  const fs::path startup = PulseStartupFile(config);
  const auto startupText = ReadFile(startup, &failed);
  if (startupText && HasCableBlock(*startupText)) return startup;
  return std::nullopt;
}

}  // namespace tools
