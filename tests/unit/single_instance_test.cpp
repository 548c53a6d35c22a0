// The per-user pieces behind the single-instance rule: the private runtime
// folder, named mutexes as lock files, and the local request channel that
// only the same user can use.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>

#include "platform/linux/win_kernel.h"
#include "platform/local_channel.h"
#include "platform/runtime_folder.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr const wchar_t* kInstanceName = L"Local\\Vendrel_Tidewell_Instance";

// Each test gets a runtime folder of its own.
class RuntimeFolderTest : public testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/ql-runtime-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    base_ = pattern;
    setenv("XDG_RUNTIME_DIR", pattern, 1);
  }
  void TearDown() override {
    unsetenv("XDG_RUNTIME_DIR");
    std::error_code ignored;
    fs::permissions(base_, fs::perms::owner_all, ignored);
    fs::remove_all(base_, ignored);
  }
  fs::path base_;
};

mode_t ModeOf(const fs::path& path) {
  struct stat info {};
  EXPECT_EQ(lstat(path.c_str(), &info), 0) << path;
  return info.st_mode & 07777;
}

// Runs `body` in a child process and returns its exit status.
template <typename Body>
int InChild(Body body) {
  const pid_t pid = fork();
  if (pid == 0) _exit(body());
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// A child that takes the mutex and holds it until killed; returns its pid
// once it holds it.
pid_t ChildHoldingMutex() {
  int ready[2];
  EXPECT_EQ(pipe(ready), 0);
  const pid_t pid = fork();
  if (pid == 0) {
    close(ready[0]);
    HANDLE mutex = CreateMutexW(nullptr, TRUE, kInstanceName);
    const char result = mutex != nullptr && GetLastError() == ERROR_SUCCESS ? 'y' : 'n';
    [[maybe_unused]] const auto written = write(ready[1], &result, 1);
    for (;;) pause();
  }
  close(ready[1]);
  char result = 0;
  EXPECT_EQ(read(ready[0], &result, 1), 1);
  close(ready[0]);
  EXPECT_EQ(result, 'y');
  return pid;
}

TEST_F(RuntimeFolderTest, FolderIsCreatedPrivateAndAnOpenOneIsClosed) {
  const auto folder = platform::PrivateRuntimeFolder();
  ASSERT_TRUE(folder);
  EXPECT_EQ(*folder, base_ / "quietlark");
  EXPECT_EQ(ModeOf(*folder), 0700u);

  fs::permissions(*folder, fs::perms::all);
  ASSERT_TRUE(platform::PrivateRuntimeFolder());
  EXPECT_EQ(ModeOf(*folder), 0700u);
}

TEST_F(RuntimeFolderTest, ALinkInThePlaceOfTheFolderIsNeverUsed) {
  const fs::path elsewhere = base_ / "elsewhere";
  fs::create_directory(elsewhere);
  fs::create_directory_symlink(elsewhere, base_ / "quietlark");
  EXPECT_FALSE(platform::PrivateRuntimeFolder());
  EXPECT_EQ(CreateMutexW(nullptr, TRUE, kInstanceName), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_PATH_NOT_FOUND);
  EXPECT_TRUE(fs::is_empty(elsewhere));
}

TEST_F(RuntimeFolderTest, SecondCreationOfANameReportsThatItExists) {
  HANDLE first = CreateMutexW(nullptr, TRUE, kInstanceName);
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(GetLastError(), ERROR_SUCCESS);
  EXPECT_EQ(ModeOf(base_ / "quietlark" / "mutex-Vendrel_Tidewell_Instance.lock"), 0600u);

  // Another process, and this one again, both see the name taken.
  EXPECT_EQ(InChild([] {
              HANDLE h = CreateMutexW(nullptr, TRUE, kInstanceName);
              return h != nullptr && GetLastError() == ERROR_ALREADY_EXISTS ? 0 : 1;
            }),
            0);
  HANDLE again = CreateMutexW(nullptr, TRUE, kInstanceName);
  ASSERT_NE(again, nullptr);
  EXPECT_EQ(GetLastError(), ERROR_ALREADY_EXISTS);
  // Other names are free.
  HANDLE other = CreateMutexW(nullptr, TRUE, L"Local\\Another");
  EXPECT_EQ(GetLastError(), ERROR_SUCCESS);

  // Once the creator lets go, the name is free again.
  CloseHandle(again);
  CloseHandle(first);
  HANDLE next = CreateMutexW(nullptr, TRUE, kInstanceName);
  EXPECT_EQ(GetLastError(), ERROR_SUCCESS);
  CloseHandle(next);
  CloseHandle(other);
}

TEST_F(RuntimeFolderTest, AKilledHolderNeverBlocksTheNextStart) {
  const pid_t holder = ChildHoldingMutex();
  HANDLE blocked = CreateMutexW(nullptr, TRUE, kInstanceName);
  EXPECT_EQ(GetLastError(), ERROR_ALREADY_EXISTS);
  CloseHandle(blocked);

  kill(holder, SIGKILL);
  waitpid(holder, nullptr, 0);
  HANDLE next = CreateMutexW(nullptr, TRUE, kInstanceName);
  ASSERT_NE(next, nullptr);
  EXPECT_EQ(GetLastError(), ERROR_SUCCESS);
  CloseHandle(next);
}

TEST_F(RuntimeFolderTest, NamesStayInsideTheFolderAndNeverShareAFile) {
  struct Case {
    const wchar_t* name;
    const char* file;
  };
  const Case cases[] = {
      {L"Local\\../escape", "mutex-..~00002Fescape.lock"},
      {L"a/b", "mutex-a~00002Fb.lock"},
      {L"a~00002Fb", "mutex-a~00007E00002Fb.lock"},
      {L"Global\\x", "mutex-Global~00005Cx.lock"},
      {L"caf\u00e9", "mutex-caf~0000E9.lock"},
  };
  for (const Case& c : cases) {
    HANDLE h = CreateMutexW(nullptr, TRUE, c.name);
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(GetLastError(), ERROR_SUCCESS) << c.file;
    EXPECT_TRUE(fs::exists(base_ / "quietlark" / c.file)) << c.file;
    CloseHandle(h);
  }
  EXPECT_EQ(std::distance(fs::directory_iterator(base_), fs::directory_iterator()), 1);
  EXPECT_EQ(CreateMutexW(nullptr, TRUE, L"Local\\"), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_NAME);
}

// Serves `count` requests on a thread: each answered with "re:" and the
// request.
std::thread EchoServer(const platform::ChannelListener& listener, int count) {
  return std::thread([&listener, count] {
    for (int served = 0; served < count;) {
      platform::UniqueFd peer = listener.AcceptSameUser();
      if (!peer.Valid()) {
        std::this_thread::sleep_for(1ms);
        continue;
      }
      std::string line;
      bool broken = false;
      while (!platform::ReadChannelLine(peer.Get(), &line, &broken) && !broken) {
        std::this_thread::sleep_for(1ms);
      }
      if (!broken) platform::WriteChannelLine(peer.Get(), "re:" + line);
      ++served;
    }
  });
}

TEST_F(RuntimeFolderTest, ChannelAnswersOneLinePerConnection) {
  const auto folder = platform::PrivateRuntimeFolder();
  ASSERT_TRUE(folder);
  const fs::path socket = *folder / "test.sock";
  auto listener = platform::ChannelListener::Listen(socket);
  ASSERT_TRUE(listener);
  EXPECT_EQ(ModeOf(socket) & 0777, 0600u);
  std::thread server = EchoServer(*listener, 2);
  std::string reply;
  EXPECT_EQ(platform::SendChannelRequest(socket, "find\tQuietlark Control", &reply, 2s),
            platform::ChannelResult::kAnswered);
  EXPECT_EQ(reply, "re:find\tQuietlark Control");
  // A client never sends more than one line of the allowed length...
  const std::string tooLong(platform::kMaxChannelLineBytes + 1, 'x');
  EXPECT_EQ(platform::SendChannelRequest(socket, tooLong, &reply, 2s),
            platform::ChannelResult::kFailed);
  EXPECT_EQ(platform::SendChannelRequest(socket, "two\nlines", &reply, 2s),
            platform::ChannelResult::kFailed);
  // ...and a listener drops a longer one unanswered.
  platform::UniqueFd raw(::socket(AF_UNIX, SOCK_STREAM, 0));
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::snprintf(address.sun_path, sizeof address.sun_path, "%s", socket.c_str());
  ASSERT_EQ(connect(raw.Get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  const std::string flood = tooLong + tooLong + "\n";
  ASSERT_EQ(write(raw.Get(), flood.data(), flood.size()), static_cast<ssize_t>(flood.size()));
  char c = 0;
  EXPECT_LE(read(raw.Get(), &c, 1), 0) << "closed without an answer";
  server.join();
}

// A peer that answers a byte at a time, each just within a step's wait,
// holds the client no longer than the one wait given for the exchange.
TEST_F(RuntimeFolderTest, AnAnswerTrickledByteByByteEndsAtTheExchangesDeadline) {
  const auto folder = platform::PrivateRuntimeFolder();
  ASSERT_TRUE(folder);
  const fs::path socket = *folder / "slow.sock";
  auto listener = platform::ChannelListener::Listen(socket);
  ASSERT_TRUE(listener);
  std::atomic<bool> stop{false};
  std::thread server([&] {
    platform::UniqueFd peer;
    while (!stop && !peer.Valid()) {
      peer = listener->AcceptSameUser();
      std::this_thread::sleep_for(1ms);
    }
    // Never a newline: the answer goes on, far past the client's wait.
    constexpr int kBytes = 50;
    for (int sent = 0; sent < kBytes && !stop; ++sent) {
      if (send(peer.Get(), "x", 1, MSG_NOSIGNAL) != 1) break;
      std::this_thread::sleep_for(200ms);
    }
  });
  constexpr auto kWait = 600ms;
  std::string reply;
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(platform::SendChannelRequest(socket, "find\tx", &reply, kWait),
            platform::ChannelResult::kFailed);
  // Each byte comes well within the wait, so a wait per step would read on
  // for as long as the peer sends; the bound leaves room for a slow machine.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10 * kWait);
  stop = true;
  server.join();
}

TEST_F(RuntimeFolderTest, StaleSocketIsRemovedAndNeverBlocksANewListener) {
  const auto folder = platform::PrivateRuntimeFolder();
  ASSERT_TRUE(folder);
  const fs::path socket = *folder / "windows-1.sock";
  // What a killed listener leaves: a bound socket file nobody listens on.
  {
    platform::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM, 0));
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::snprintf(address.sun_path, sizeof address.sun_path, "%s", socket.c_str());
    ASSERT_EQ(bind(fd.Get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  }
  ASSERT_TRUE(fs::exists(socket));
  EXPECT_TRUE(platform::RemoveIfStale(socket));
  EXPECT_FALSE(fs::exists(socket));
  {
    platform::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM, 0));
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::snprintf(address.sun_path, sizeof address.sun_path, "%s", socket.c_str());
    ASSERT_EQ(bind(fd.Get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  }
  std::string reply;
  EXPECT_EQ(platform::SendChannelRequest(socket, "find\tx", &reply, 1s),
            platform::ChannelResult::kNoListener);
  EXPECT_FALSE(fs::exists(socket));
  EXPECT_EQ(platform::SendChannelRequest(socket, "find\tx", &reply, 1s),
            platform::ChannelResult::kNoListener);

  // A new listener takes the name over a stale file as well.
  {
    platform::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM, 0));
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::snprintf(address.sun_path, sizeof address.sun_path, "%s", socket.c_str());
    ASSERT_EQ(bind(fd.Get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  }
  {
    auto listener = platform::ChannelListener::Listen(socket);
    ASSERT_TRUE(listener);
    EXPECT_FALSE(platform::RemoveIfStale(socket)) << "a live listener's socket stays";
    // The server sees that look as a connection that closed unasked.
    std::thread server = EchoServer(*listener, 2);
    EXPECT_EQ(platform::SendChannelRequest(socket, "ping", &reply, 2s),
              platform::ChannelResult::kAnswered);
    EXPECT_EQ(reply, "re:ping");
    server.join();
  }
  EXPECT_FALSE(fs::exists(socket)) << "a listener removes its socket when it closes";
}

TEST_F(RuntimeFolderTest, AnotherUserIsRefusedEvenWhereItCanReachTheSocket) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  // A folder everyone may enter, so that only the peer check stands between.
  const fs::path open = base_ / "open";
  fs::create_directory(open);
  fs::permissions(base_, fs::perms::all);
  fs::permissions(open, fs::perms::all);
  const fs::path socket = open / "s.sock";
  auto listener = platform::ChannelListener::Listen(socket);
  ASSERT_TRUE(listener);
  chmod(socket.c_str(), 0777);
  constexpr uid_t kNobody = 65534;

  std::atomic<bool> sawPeer{false};
  std::atomic<bool> stop{false};
  std::thread server([&] {
    while (!stop) {
      if (listener->AcceptSameUser().Valid()) sawPeer = true;
      std::this_thread::sleep_for(1ms);
    }
  });
  const int status = InChild([&] {
    if (setgid(kNobody) != 0 || setuid(kNobody) != 0) return 2;
    std::string reply;
    return platform::SendChannelRequest(socket, "find\tx", &reply, 1s) ==
                   platform::ChannelResult::kAnswered
               ? 1
               : 0;
  });
  std::this_thread::sleep_for(50ms);
  stop = true;
  server.join();
  EXPECT_EQ(status, 0);
  EXPECT_FALSE(sawPeer);
}

}  // namespace
