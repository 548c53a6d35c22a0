// A local request channel between processes of the same user: a listening
// unix socket in the user's private runtime folder (platform/runtime_folder.h)
// that takes one request line and gives one reply line per connection.
// Connections from any other user are refused at once, whatever the folder's
// rights. A socket file whose process has gone (nothing listens) is stale:
// the listener that takes its name replaces it, and a client that finds it
// removes it.
//
// Thread: any; each call says whether it blocks.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace platform {

// The longest request or reply line, newline excluded.
inline constexpr std::size_t kMaxChannelLineBytes = 512;

// An owned file descriptor; -1 when empty.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : fd_(other.Release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept;
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd();
  int Get() const { return fd_; }
  int Release();
  bool Valid() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

// A listening socket bound to a path; closing it removes the path.
class ChannelListener {
 public:
  // Does not block. Replaces whatever socket file is at `path`; the file
  // appears only once the socket listens, so a client never mistakes a
  // listener that is starting for a stale one. Nullopt on failure (a path
  // too long for a socket address included).
  static std::optional<ChannelListener> Listen(const std::filesystem::path& path);
  ChannelListener(ChannelListener&& other) noexcept;
  ChannelListener& operator=(ChannelListener&&) = delete;
  ~ChannelListener();

  // The non-blocking listening descriptor, to watch for readability.
  int Fd() const { return fd_.Get(); }
  // Does not block: one waiting connection as a non-blocking descriptor, or
  // an empty one when none waits or the peer is not this user (that
  // connection is closed unread).
  UniqueFd AcceptSameUser() const;

 private:
  ChannelListener(UniqueFd fd, std::filesystem::path path, unsigned long inode);
  UniqueFd fd_;
  std::filesystem::path path_;
  unsigned long inode_;  // of the socket file, to tell it from one that replaced it
};

enum class ChannelResult {
  kAnswered,    // the reply holds the answer line
  kNoListener,  // nothing listens there; a stale socket file was removed
  kFailed,      // refused, another user's socket, no answer in time, or a bad line
};

// Blocks up to `timeout` in all: connects to `path`, checks that the
// listener is this user, sends `request` (one line, no newline in it) and
// reads one reply line into `reply`.
ChannelResult SendChannelRequest(const std::filesystem::path& path, std::string_view request,
                                 std::string* reply, std::chrono::milliseconds timeout);

// Does not block: removes the socket file at `path` when nothing listens
// there any more; true when it did.
bool RemoveIfStale(const std::filesystem::path& path);

// For a listener: appends what `fd` has to `line` until a newline. Does not
// block. True with the line complete (newline removed); false while more is
// to come. `broken` is set when the peer closed early, an error occurred or
// the line is too long.
bool ReadChannelLine(int fd, std::string* line, bool* broken);
// For a listener: writes a reply line (a newline is added). Does not block;
// a reply that does not fit the socket's buffer at once is dropped.
bool WriteChannelLine(int fd, std::string_view line);

}  // namespace platform
