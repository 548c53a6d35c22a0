#include "platform/pulse/module_arguments.h"

namespace platform::pulse {
namespace {

// White space as the server's C locale has it.
bool IsSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

std::string Unescaped(std::string_view raw) {
  std::string value;
  for (std::size_t at = 0; at < raw.size(); ++at) {
    if (raw[at] == '\\') ++at;
    value += raw[at];
  }
  return value;
}

}  // namespace

std::optional<ModuleArguments> ParseModuleArguments(std::string_view text) {
  ModuleArguments arguments;
  std::size_t at = 0;
  while (true) {
    while (at < text.size() && IsSpace(text[at])) ++at;
    if (at == text.size()) return arguments;
    const std::size_t keyStart = at;
    while (at < text.size() && text[at] != '=' && !IsSpace(text[at])) ++at;
    if (at == text.size() || text[at] != '=' || at == keyStart) return std::nullopt;
    const std::string key(text.substr(keyStart, at - keyStart));
    ++at;
    // A quoted value ends at its closing quote, a bare one at white space.
    const char quote = at < text.size() && (text[at] == '\'' || text[at] == '"') ? text[at] : '\0';
    if (quote != '\0') ++at;
    const std::size_t valueStart = at;
    bool closed = quote == '\0';
    for (; at < text.size(); ++at) {
      if (text[at] == '\\') {
        // A backslash with nothing after it escapes nothing: refused.
        if (at + 1 == text.size()) return std::nullopt;
        ++at;
        continue;
      }
      if (quote == '\0' ? IsSpace(text[at]) : text[at] == quote) {
        closed = true;
        break;
      }
    }
    if (!closed) return std::nullopt;
    const std::string_view raw = text.substr(valueStart, at - valueStart);
    if (quote != '\0') ++at;
    if (!arguments.emplace(key, ModuleArgument{std::string(raw), Unescaped(raw)}).second) {
      return std::nullopt;
    }
  }
}

}  // namespace platform::pulse
