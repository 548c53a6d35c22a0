/*
 * Carries one-line requests and replies between processes of the same user over Unix stream
 * sockets. Listen publishes a socket file, AcceptSameUser hands out non-blocking connections from
 * it, and ReadChannelLine and WriteChannelLine serve those without waiting. SendChannelRequest is
 * the blocking other end: it connects, checks the peer, sends its line and collects the answer
 * under one deadline. A newline ends each message, so a request that contains one is refused.
 */
#include "platform/local_channel.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>

namespace platform {
namespace {

constexpr int kListenBacklog = 8;

// The size test keeps room for the terminating NUL, which memcpy copies too: sun_path has 108
// bytes on Linux, so a path of 107 bytes fits and one of 108 is refused rather than cut to another
// file's name.
bool MakeAddress(const std::filesystem::path& path, sockaddr_un* address) {
  const std::string& text = path.native();
  std::memset(address, 0, sizeof *address);
  address->sun_family = AF_UNIX;
  if (text.empty() || text.size() >= sizeof address->sun_path) return false;
  std::memcpy(address->sun_path, text.c_str(), text.size() + 1);
  return true;
}

// The kernel supplies these credentials, not the peer's messages. On the connecting side they are
// those the listener had when it called listen.
bool PeerIsThisUser(int fd) {
  ucred peer{};
  socklen_t size = sizeof peer;
  return ::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &size) == 0 && size == sizeof peer &&
         peer.uid == ::geteuid();
}

// 2500 ms becomes 2 s and 500000 us. The timeout must be above zero, because a zero timeval means
// waiting without limit. On Linux the send timeout bounds connect as well.
void SetTimeouts(int fd, std::chrono::milliseconds timeout) {
  const auto ms = timeout.count();
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(ms / 1000);
  tv.tv_usec = static_cast<suseconds_t>((ms % 1000) * 1000);
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

// Gives 0 when the path is missing or is no socket. lstat looks at a symbolic link itself, so a
// link to a socket gives 0 too.
ino_t InodeOf(const std::filesystem::path& path) {
  struct stat info {};
  return ::lstat(path.c_str(), &info) == 0 && S_ISSOCK(info.st_mode) ? info.st_ino : 0;
}

}  // namespace

UniqueFd& UniqueFd::operator=(UniqueFd&& other) noexcept {
  // Without this test a self-move would close the descriptor and then keep its stale number.
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = other.Release();
  }
  return *this;
}

UniqueFd::~UniqueFd() {
  if (fd_ >= 0) ::close(fd_);
}

int UniqueFd::Release() {
  const int fd = fd_;
  fd_ = -1;
  return fd;
}

ChannelListener::ChannelListener(UniqueFd fd, std::filesystem::path path, unsigned long inode)
    : fd_(std::move(fd)), path_(std::move(path)), inode_(inode) {}

ChannelListener::ChannelListener(ChannelListener&& other) noexcept
    : fd_(std::move(other.fd_)), path_(std::move(other.path_)), inode_(other.inode_) {
  // A moved-from path has an unspecified value; clearing it keeps the old object's destructor from
  // unlinking the file that now belongs to the new one.
  other.path_.clear();
}

ChannelListener::~ChannelListener() {
  // Only the socket file this listener put there: never one that replaced it.
  if (fd_.Valid() && !path_.empty() && InodeOf(path_) == inode_) ::unlink(path_.c_str());
}

std::optional<ChannelListener> ChannelListener::Listen(const std::filesystem::path& path) {
  // Process id and counter keep staging names apart between processes and threads: process 42
  // first uses path + ".new-42-0". The name stays in the same folder because rename cannot cross
  // file systems.
  static std::atomic<unsigned> counter{0};
  std::filesystem::path staging = path;
  staging += ".new-" + std::to_string(::getpid()) + "-" + std::to_string(counter.fetch_add(1));
  sockaddr_un address{};
  sockaddr_un final{};
  if (!MakeAddress(staging, &address) || !MakeAddress(path, &final)) return std::nullopt;

  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (!fd.Valid()) return std::nullopt;
  ::unlink(staging.c_str());
  // Binding under the staging name means that clients find the socket at its real path only once
  // its mode is set and it is listening. The final rename replaces an existing file there in one
  // step.
  if (::bind(fd.Get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    return std::nullopt;
  }
  // Socket inodes carry the address: a rename moves the listening socket.
  if (::chmod(staging.c_str(), S_IRUSR | S_IWUSR) != 0 || ::listen(fd.Get(), kListenBacklog) != 0 ||
      ::rename(staging.c_str(), path.c_str()) != 0) {
    ::unlink(staging.c_str());
    return std::nullopt;
  }
  return ChannelListener(std::move(fd), path, InodeOf(path));
}

// Returns an invalid descriptor when no connection is waiting, when accept fails, or when the peer
// is another user, whose connection is closed on return.
UniqueFd ChannelListener::AcceptSameUser() const {
  UniqueFd peer(::accept4(fd_.Get(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC));
  if (!peer.Valid() || !PeerIsThisUser(peer.Get())) return UniqueFd();
  return peer;
}

ChannelResult SendChannelRequest(const std::filesystem::path& path, std::string_view request,
                                 std::string* reply, std::chrono::milliseconds timeout) {
  reply->clear();
  sockaddr_un address{};
  if (!MakeAddress(path, &address) || request.size() > kMaxChannelLineBytes ||
      request.find('\n') != std::string_view::npos) {
    return ChannelResult::kFailed;
  }
  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd.Valid()) return ChannelResult::kFailed;
  // One deadline for the whole exchange: a peer that answers a byte at a
  // time, just within each step's wait, must not hold the caller longer.
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  const auto armForRest = [&] {
    // Rounding up turns a remaining 0.3 ms into 1 ms; rounding down would give 0, which the socket
    // options take as no timeout at all.
    const auto rest =
        std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (rest.count() <= 0) return false;
    SetTimeouts(fd.Get(), rest);
    return true;
  };
  if (!armForRest()) return ChannelResult::kFailed;
  int connected = 0;
  do {
    connected = ::connect(fd.Get(), reinterpret_cast<const sockaddr*>(&address), sizeof address);
  } while (connected != 0 && errno == EINTR && armForRest());
  if (connected != 0) {
    if (errno == ECONNREFUSED) {
      // The process that listened here has gone without removing its socket.
      ::unlink(path.c_str());
      return ChannelResult::kNoListener;
    }
    // A missing file means that nobody listens. Other errors, a timeout among them, may still hide
    // a live listener and so count as failures.
    return errno == ENOENT ? ChannelResult::kNoListener : ChannelResult::kFailed;
  }
  // Checked before the first byte of the request is sent.
  if (!PeerIsThisUser(fd.Get())) return ChannelResult::kFailed;

  std::string line(request);
  line += '\n';
  std::string_view rest(line);
  while (!rest.empty()) {
    if (!armForRest()) return ChannelResult::kFailed;
    // send may take only part of the line, so the loop goes on with the remainder. MSG_NOSIGNAL
    // makes a closed peer an error return instead of a SIGPIPE.
    const ssize_t n = ::send(fd.Get(), rest.data(), rest.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return ChannelResult::kFailed;
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
  // Only kAnswered means that the reply is complete; after a failure it may hold the part received
  // so far.
  for (;;) {
    if (!armForRest()) return ChannelResult::kFailed;
    char c = 0;
    const ssize_t n = ::recv(fd.Get(), &c, 1, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return ChannelResult::kFailed;  // closed, or no answer in time
    if (c == '\n') return ChannelResult::kAnswered;
    if (reply->size() >= kMaxChannelLineBytes) return ChannelResult::kFailed;
    *reply += c;
  }
}

// True only if the connection was refused and the file was then removed. A full backlog gives
// EAGAIN on this non-blocking socket and counts as alive; a missing file also gives false.
bool RemoveIfStale(const std::filesystem::path& path) {
  sockaddr_un address{};
  if (!MakeAddress(path, &address)) return false;
  // A live listener accepts into its backlog at once, or says it is busy.
  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (!fd.Valid()) return false;
  if (::connect(fd.Get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0 ||
      errno != ECONNREFUSED) {
    return false;
  }
  return ::unlink(path.c_str()) == 0;
}

// Appends to the line, so after false with broken unset the caller passes the same string again
// once more data arrives. Broken is set when the peer closed, on a receive error and on an
// overlong line.
bool ReadChannelLine(int fd, std::string* line, bool* broken) {
  *broken = false;
  for (;;) {
    char buffer[128];
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return false;
    if (n <= 0) {
      *broken = true;
      return false;
    }
    const std::string_view got(buffer, static_cast<std::size_t>(n));
    const std::size_t end = got.find('\n');
    // With "ab\ncd" this adds "ab"; without a newline, end is npos and the whole chunk is added.
    line->append(got.substr(0, end));
    if (line->size() > kMaxChannelLineBytes) {
      *broken = true;
      return false;
    }
    // A request is one line: anything after its newline is ignored.
    if (end != std::string_view::npos) return true;
  }
}

// Tries once and never waits: a full socket buffer or a partial send gives false, and part of the
// line may then already be on its way.
bool WriteChannelLine(int fd, std::string_view line) {
  std::string out(line);
  out += '\n';
  const ssize_t n = ::send(fd, out.data(), out.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
  return n == static_cast<ssize_t>(out.size());
}

}  // namespace platform
