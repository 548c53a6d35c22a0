#include "platform/gtk/window_channel.h"

#include <glib-unix.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "platform/gtk/activation_token.h"
#include "platform/gtk/window_object.h"
#include "platform/local_channel.h"
#include "platform/runtime_folder.h"

namespace platform::gtk {
namespace {

using namespace std::chrono_literals;

constexpr std::string_view kSocketPrefix = "windows-";
constexpr std::string_view kSocketSuffix = ".sock";
constexpr std::string_view kFind = "find\t";
constexpr std::string_view kRestore = "restore\t";
constexpr std::string_view kForeground = "foreground\t";
// How long a connection may take to send its request.
constexpr guint kRequestTimeoutMs = 1000;
// How long a client waits for one answer of the other process.
constexpr auto kAnswerTimeout = 3000ms;
// All of a process's requests together: a second launch finds, restores and
// brings forward the running instance's window and must end in bounded time
// whatever that instance is busy with.
constexpr auto kClientBudget = 4000ms;

// The wait for the next request: its own bound, cut to what is left of the
// process's budget.
std::chrono::milliseconds NextAnswerTimeout() {
  static const auto deadline = std::chrono::steady_clock::now() + kClientBudget;
  const auto left =
      std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
  return std::clamp(left, 0ms, std::chrono::milliseconds(kAnswerTimeout));
}

// Process 4242 gets "windows-4242.sock"; OtherProcessSockets recognises sockets by the same prefix
// and suffix.
std::string SocketName(pid_t pid) {
  return std::string(kSocketPrefix) + std::to_string(pid) + std::string(kSocketSuffix);
}

// ---- server ----

struct Connection {
  UniqueFd fd;
  std::string line;
  // Source ids, where 0 means that the source is not installed or is already ending.
  guint watch = 0;
  guint timeout = 0;
};

// A callback that ends its own source must set that id to 0 before it calls this, or the source
// would be removed twice.
void Drop(Connection* connection) {
  if (connection->watch != 0) g_source_remove(connection->watch);
  if (connection->timeout != 0) g_source_remove(connection->timeout);
  delete connection;
}

std::optional<std::uint64_t> ParseSerial(std::string_view text) {
  std::uint64_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  // The whole text must be a number: "12" passes, while "", "12x", "0" and a value too large for
  // 64 bits do not. Zero is kept for "no such window".
  if (error != std::errc() || end != text.data() + text.size() || value == 0) return std::nullopt;
  return value;
}

// Looking the serial up afresh each time means that a window closed since the search gives null
// and not a dangling pointer.
HWND LiveTopLevel(std::uint64_t serial) {
  for (HWND window : TopLevelWindows()) {
    if (window->serial == serial && !window->destroyed) return window;
  }
  return nullptr;
}

// The answer line, or nullopt for anything that is not one of the requests.
// A token that came with a request is the toolkit's for that request alone.
std::optional<std::string> Answer(std::string_view request) {
  if (request.starts_with(kFind)) {
    const std::wstring caption = FromUtf8(std::string(request.substr(kFind.size())).c_str());
    for (HWND window : TopLevelWindows()) {
      if (!window->destroyed && window->text == caption) return std::to_string(window->serial);
    }
    return "0";
  }
  if (request.starts_with(kRestore)) {
    const auto argument = ParseWindowRequestArgument(request.substr(kRestore.size()));
    if (!argument) return std::nullopt;
    const HWND window = LiveTopLevel(argument->serial);
    if (window == nullptr) return "-";
    const ActivationTokenScope activation(argument->token);
    return ShowWindow(window, SW_RESTORE) ? "1" : "0";
  }
  if (request.starts_with(kForeground)) {
    const auto argument = ParseWindowRequestArgument(request.substr(kForeground.size()));
    if (!argument) return std::nullopt;
    const HWND window = LiveTopLevel(argument->serial);
    if (window == nullptr) return "-";
    const ActivationTokenScope activation(argument->token);
    return SetForegroundWindow(window) ? "1" : "0";
  }
  return std::nullopt;
}

gboolean ConnectionReady(gint /*fd*/, GIOCondition /*condition*/, gpointer data) {
  auto* connection = static_cast<Connection*>(data);
  bool broken = false;
  if (!ReadChannelLine(connection->fd.Get(), &connection->line, &broken)) {
    // An incomplete line stays in the connection and the watch goes on. A broken connection, or a
    // request that Answer does not know, is closed without a reply.
    if (!broken) return G_SOURCE_CONTINUE;
  } else if (const auto answer = Answer(connection->line)) {
    WriteChannelLine(connection->fd.Get(), *answer);
  }
  connection->watch = 0;  // removed by returning G_SOURCE_REMOVE
  Drop(connection);
  return G_SOURCE_REMOVE;
}

gboolean ConnectionTimedOut(gpointer data) {
  auto* connection = static_cast<Connection*>(data);
  connection->timeout = 0;
  Drop(connection);
  return G_SOURCE_REMOVE;
}

gboolean ListenerReady(gint /*fd*/, GIOCondition /*condition*/, gpointer data) {
  // One connection per call: the watch calls again while more are waiting.
  const auto* listener = static_cast<const ChannelListener*>(data);
  UniqueFd peer = listener->AcceptSameUser();
  // No connection was accepted, and the listener stays active for the next one.
  if (!peer.Valid()) return G_SOURCE_CONTINUE;
  auto* connection = new Connection;
  connection->fd = std::move(peer);
  connection->watch =
      g_unix_fd_add(connection->fd.Get(), static_cast<GIOCondition>(G_IO_IN | G_IO_HUP | G_IO_ERR),
                    ConnectionReady, connection);
  // Bounds a peer that connects and stays silent. Whichever of the two sources finishes first
  // removes the other through Drop.
  connection->timeout = g_timeout_add(kRequestTimeoutMs, ConnectionTimedOut, connection);
  return G_SOURCE_CONTINUE;
}

// ---- client ----

// The sockets of the other processes that serve windows.
std::vector<std::filesystem::path> OtherProcessSockets(const std::filesystem::path& folder) {
  // The own socket is left out: it is served by this process's main loop, which could not answer
  // while the client code waits.
  const std::string own = SocketName(::getpid());
  std::error_code error;
  std::vector<std::filesystem::path> sockets;
  // With the error argument, a folder that cannot be opened gives an empty list instead of an
  // exception.
  for (const auto& entry : std::filesystem::directory_iterator(folder, error)) {
    const std::string name = entry.path().filename().string();
    if (name.starts_with(kSocketPrefix) && name.ends_with(kSocketSuffix) && name != own) {
      sockets.push_back(entry.path());
    }
  }
  return sockets;
}

// Removes the sockets that killed processes left behind.
void RemoveStaleSockets(const std::filesystem::path& folder) {
  for (const auto& socket : OtherProcessSockets(folder)) RemoveIfStale(socket);
}

struct OtherProcessWindow {
  std::filesystem::path socket;
  std::uint64_t serial = 0;
  // The process that owns the window answered no request with a token: an
  // earlier version, which knows only the serial.
  bool takesNoToken = false;
};

// Whether the launcher's token has gone with a request already: it lets one
// window come forward, once.
bool& LaunchTokenHandedOver() {
  static bool handedOver = false;
  return handedOver;
}

// Each record has its own allocation because its address is the handle and must not change when
// the vector grows. Records are never removed, so a handle stays valid as long as the process
// runs.
std::vector<std::unique_ptr<OtherProcessWindow>>& OtherWindows() {
  static std::vector<std::unique_ptr<OtherProcessWindow>> windows;
  return windows;
}

OtherProcessWindow* RecordOf(HWND window) {
  for (const auto& record : OtherWindows()) {
    // Only addresses are compared and the handle is never followed, so a real window can be passed
    // as well.
    if (reinterpret_cast<HWND>(record.get()) == window) return record.get();
  }
  return nullptr;
}

BOOL Ask(HWND window, std::string_view verb) {
  OtherProcessWindow* record = RecordOf(window);
  if (record == nullptr) return FALSE;
  std::string reply;
  const std::string& token = LaunchActivationToken();
  if (!token.empty() && !LaunchTokenHandedOver() && !record->takesNoToken) {
    const std::string request =
        std::string(verb) + FormatWindowRequestArgument(record->serial, token);
    if (SendChannelRequest(record->socket, request, &reply, NextAnswerTimeout()) ==
        ChannelResult::kAnswered) {
      LaunchTokenHandedOver() = true;
      return reply == "1" ? TRUE : FALSE;
    }
    // An earlier version closes the connection on a form it does not know,
    // without an answer; it gets the form it knows.
    record->takesNoToken = true;
  }
  const std::string request =
      std::string(verb) + FormatWindowRequestArgument(record->serial, std::string_view());
  return SendChannelRequest(record->socket, request, &reply, NextAnswerTimeout()) ==
                     ChannelResult::kAnswered &&
                 reply == "1"
             ? TRUE
             : FALSE;
}

}  // namespace

std::optional<WindowRequestArgument> ParseWindowRequestArgument(std::string_view text) {
  const std::size_t tab = text.find('\t');
  const auto serial = ParseSerial(text.substr(0, tab));
  if (!serial) return std::nullopt;
  WindowRequestArgument argument;
  argument.serial = *serial;
  // A token that is not one is ignored; the request itself still holds.
  if (tab != std::string_view::npos) {
    argument.token = ValidActivationToken(text.substr(tab + 1)).value_or(std::string());
  }
  return argument;
}

std::string FormatWindowRequestArgument(std::uint64_t serial, std::string_view token) {
  std::string text = std::to_string(serial);
  if (const auto valid = ValidActivationToken(token)) text += '\t' + *valid;
  return text;
}

void ServeWindowRequests() {
  static bool started = false;
  if (started) return;
  started = true;
  const auto folder = SessionRuntimeFolder();
  if (!folder) return;
  // Lives as long as the process; its destructor removes the socket file at
  // a normal exit.
  static std::optional<ChannelListener> listener =
      ChannelListener::Listen(*folder / SocketName(::getpid()));
  if (!listener) return;
  g_unix_fd_add(listener->Fd(), G_IO_IN, ListenerReady, &*listener);
  RemoveStaleSockets(*folder);
}

HWND FindOtherProcessWindow(const std::wstring& caption) {
  const auto folder = SessionRuntimeFolder();
  if (!folder) return nullptr;
  const std::string request = std::string(kFind) + ToUtf8(caption);
  for (const auto& socket : OtherProcessSockets(*folder)) {
    std::string reply;
    if (SendChannelRequest(socket, request, &reply, NextAnswerTimeout()) !=
        ChannelResult::kAnswered) {
      continue;
    }
    const auto serial = ParseSerial(reply);
    if (!serial) continue;
    OtherWindows().push_back(
        std::make_unique<OtherProcessWindow>(OtherProcessWindow{socket, *serial}));
    return reinterpret_cast<HWND>(OtherWindows().back().get());
  }
  return nullptr;
}

bool IsOtherProcessWindow(HWND window) {
  return window != nullptr && RecordOf(window) != nullptr;
}

BOOL ShowOtherProcessWindow(HWND window, int command) {
  // Restoring is the only show command the protocol has.
  if (command != SW_RESTORE) return FALSE;
  return Ask(window, kRestore);
}

BOOL ForegroundOtherProcessWindow(HWND window) {
  return Ask(window, kForeground);
}

}  // namespace platform::gtk
