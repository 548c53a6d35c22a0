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
#include <fstream>
#include <functional>
#include <iostream>
#include <optional>
#include <algorithm>
#include <vector>
#include <string>
#include <thread>

#include "platform/linux/win_kernel.h"
#include "platform/local_channel.h"
#include "platform/runtime_folder.h"
#include "tests/scoped_variable.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr const wchar_t* kInstanceName = L"Local\\Vendrel_Tidewell_Instance";

// Each test gets a runtime folder of its own.
class RuntimeFolderTest : public testing::Test {
 protected:
  // Points XDG_RUNTIME_DIR at a new directory under /tmp, so locks and sockets from one test can't
  // be seen by the next or collide with the real session.
  void SetUp() override {
    // mkdtemp writes the unique suffix over the six X characters in place, so this has to be a
    // writable array and not a pointer to a literal.
    char pattern[] = "/tmp/ql-runtime-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    base_ = pattern;
    setenv("XDG_RUNTIME_DIR", pattern, 1);
  }
  void TearDown() override {
    unsetenv("XDG_RUNTIME_DIR");
    std::error_code ignored;
    // Gives the owner full access again before the removal, which needs to read and write the
    // folder. Errors go to the ignored code, so a cleanup problem neither throws nor fails a test.
    fs::permissions(base_, fs::perms::owner_all, ignored);
    fs::remove_all(base_, ignored);
  }
  fs::path base_;
};

// Uses lstat, so a symbolic link reports its own mode and not that of its target. The mask drops
// the file type but keeps the setuid, setgid and sticky bits, so a comparison with 0700 also fails
// if one of those is set.
mode_t ModeOf(const fs::path& path) {
  struct stat info {};
  EXPECT_EQ(lstat(path.c_str(), &info), 0) << path;
  return info.st_mode & 07777;
}

// Runs `body` in a child process and returns its exit status.
template <typename Body>
int InChild(Body body) {
  const pid_t pid = fork();
  // _exit skips the exit handlers and stream buffers copied from the parent; a plain exit could
  // print buffered test output a second time.
  if (pid == 0) _exit(body());
  int status = 0;
  waitpid(pid, &status, 0);
  // A child killed by a signal gives -1, which no exit status can equal, since those run from 0 to
  // 255.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// A child that takes the mutex and holds it until killed; returns its pid
// once it holds it.
pid_t ChildHoldingMutex() {
  // The pipe makes the parent wait: its read below returns after the child has tried to take the
  // mutex, so the caller can't run ahead of it.
  int ready[2];
  EXPECT_EQ(pipe(ready), 0);
  const pid_t pid = fork();
  if (pid == 0) {
    close(ready[0]);
    HANDLE mutex = CreateMutexW(nullptr, TRUE, kInstanceName);
    // An existing name also yields a handle, so the handle alone proves nothing; 'y' needs
    // ERROR_SUCCESS too, read before another call can change the last error.
    const char result = mutex != nullptr && GetLastError() == ERROR_SUCCESS ? 'y' : 'n';
    [[maybe_unused]] const auto written = write(ready[1], &result, 1);
    // pause returns after a handled signal, hence the loop. The caller has to kill and reap this
    // child, as it doesn't end by itself.
    for (;;) pause();
  }
  // With the parent's copy of the write end closed, a child that dies early makes the read return
  // 0 and the check fail, where it would otherwise block for good.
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

  // Opens the folder to everyone (0777); the next call has to accept the existing folder and bring
  // it back to 0700.
  fs::permissions(*folder, fs::perms::all);
  ASSERT_TRUE(platform::PrivateRuntimeFolder());
  EXPECT_EQ(ModeOf(*folder), 0700u);
}

TEST_F(RuntimeFolderTest, ALinkInThePlaceOfTheFolderIsNeverUsed) {
  const fs::path elsewhere = base_ / "elsewhere";
  fs::create_directory(elsewhere);
  fs::create_directory_symlink(elsewhere, base_ / "quietlark");
  EXPECT_FALSE(platform::PrivateRuntimeFolder());
  // The mutex call depends on the same folder, so it has to fail as well, and the link's target
  // must stay empty: no lock file was made through the link.
  EXPECT_EQ(CreateMutexW(nullptr, TRUE, kInstanceName), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_PATH_NOT_FOUND);
  EXPECT_TRUE(fs::is_empty(elsewhere));
}

TEST_F(RuntimeFolderTest, SecondCreationOfANameReportsThatItExists) {
  HANDLE first = CreateMutexW(nullptr, TRUE, kInstanceName);
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(GetLastError(), ERROR_SUCCESS);
  const auto session = platform::SessionRuntimeFolder();
  ASSERT_TRUE(session);
  EXPECT_EQ(session->parent_path(), base_ / "quietlark");
  EXPECT_EQ(ModeOf(*session), 0700u);
  EXPECT_EQ(ModeOf(*session / "mutex-Vendrel_Tidewell_Instance.lock"), 0600u);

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
  // Closed before the kill, so that this process has no handle to the name left and the holder's
  // death alone decides the next result.
  CloseHandle(blocked);

  // SIGKILL can't be caught, so the holder runs no cleanup; its lock has to go with the process.
  kill(holder, SIGKILL);
  // Waits until the holder is really gone. Without this the next creation could run while the
  // kernel still has the lock open.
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
    EXPECT_TRUE(fs::exists(*platform::SessionRuntimeFolder() / c.file)) << c.file;
    CloseHandle(h);
  }
  EXPECT_EQ(std::distance(fs::directory_iterator(base_), fs::directory_iterator()), 1);
  EXPECT_EQ(CreateMutexW(nullptr, TRUE, L"Local\\"), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_NAME);
}

using testutil::ScopedVariable;

// Each graphical session of the user keeps to an instance of its own: the
// name is held per display, and the spellings of one display agree.
TEST_F(RuntimeFolderTest, EachDisplayHoldsTheNameApart) {
  const ScopedVariable noWayland("WAYLAND_DISPLAY", nullptr);
  const ScopedVariable display("DISPLAY", ":1");
  const pid_t holder = ChildHoldingMutex();
  struct Case {
    const char* display;
    const char* wayland;
    bool taken;
  };
  const Case cases[] = {
      {":1", nullptr, true},      {":1.0", nullptr, true},   {"unix:1.2", nullptr, true},
      {":2", nullptr, false},     {":10", nullptr, false},   {"otherhost:1", nullptr, false},
      {":1", "wayland-0", false}, {nullptr, nullptr, false},
  };
  for (const Case& c : cases) {
    const int status = InChild([&] {
      if (c.display != nullptr) {
        setenv("DISPLAY", c.display, 1);
      } else {
        unsetenv("DISPLAY");
      }
      if (c.wayland != nullptr) setenv("WAYLAND_DISPLAY", c.wayland, 1);
      HANDLE h = CreateMutexW(nullptr, TRUE, kInstanceName);
      if (h == nullptr) return 2;
      return GetLastError() == ERROR_ALREADY_EXISTS ? 1 : 0;
    });
    EXPECT_EQ(status, c.taken ? 1 : 0)
        << (c.display ? c.display : "-") << " " << (c.wayland ? c.wayland : "-");
  }
  kill(holder, SIGKILL);
  waitpid(holder, nullptr, 0);
}

// Whatever the display variables hold, the session's folder is one plain
// name inside the user's folder.
TEST_F(RuntimeFolderTest, TheSessionFolderNameIsSafeAndShort) {
  const std::string longName(300, 'w');
  struct Case {
    const char* display;
    const char* wayland;
  };
  const Case cases[] = {
      {"../../etc", nullptr},
      {"/tmp/x:0", nullptr},
      {nullptr, "../wayland-0"},
      {nullptr, "a/b"},
      {nullptr, longName.c_str()},
      {"%2F", nullptr},
      {nullptr, "/tmp/ql-sway-NUh8mQ/wayland-1"},
  };
  std::vector<std::string> names;
  for (const Case& c : cases) {
    const ScopedVariable display("DISPLAY", c.display);
    const ScopedVariable wayland("WAYLAND_DISPLAY", c.wayland);
    const std::string name = platform::GraphicalSessionFolderName();
    EXPECT_EQ(name.find('/'), std::string::npos) << name;
    EXPECT_NE(name, "..");
    // Short enough that a window socket fits in a socket address below a
    // runtime folder deeper than /run/user/UID.
    EXPECT_LE(name.size(), 24u) << name;
    const auto folder = platform::SessionRuntimeFolder();
    ASSERT_TRUE(folder) << name;
    EXPECT_EQ(folder->parent_path(), base_ / "quietlark") << name;
    EXPECT_TRUE(platform::ChannelListener::Listen(*folder / "windows-4194304.sock")) << name;
    names.push_back(name);
  }
  std::sort(names.begin(), names.end());
  EXPECT_EQ(std::unique(names.begin(), names.end()), names.end()) << "no two share a folder";
  // An absolute Wayland name in the runtime folder is its bare name.
  {
    const ScopedVariable bare("WAYLAND_DISPLAY", "wayland-1");
    const std::string name = platform::GraphicalSessionFolderName();
    const ScopedVariable absolute("WAYLAND_DISPLAY", (base_ / "wayland-1").c_str());
    EXPECT_EQ(platform::GraphicalSessionFolderName(), name);
  }
}

// Without a usable runtime folder of the session, the folder of the user's
// own in the temporary folder ($TMPDIR here, a shared sticky folder as /tmp
// is), used only when it is this user's and no one else's.
class FallbackFolderTest : public testing::Test {
 protected:
  void SetUp() override {
    const std::string login = "/run/user/" + std::to_string(geteuid());
    struct stat info {};
    if (lstat(login.c_str(), &info) == 0) GTEST_SKIP() << login << " exists and comes first";
    char pattern[] = "/tmp/ql-shared-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    shared_ = pattern;
    ASSERT_EQ(chmod(pattern, 01777), 0);
    fallback_ = shared_ / ("quietlark-runtime-" + std::to_string(geteuid()));
    runtime_.emplace("XDG_RUNTIME_DIR", nullptr);
    tmpdir_.emplace("TMPDIR", pattern);
  }
  void TearDown() override {
    runtime_.reset();
    tmpdir_.reset();
    std::error_code ignored;
    if (!shared_.empty()) fs::remove_all(shared_, ignored);
  }
  fs::path shared_;
  fs::path fallback_;
  std::optional<ScopedVariable> runtime_;
  std::optional<ScopedVariable> tmpdir_;
};

TEST_F(FallbackFolderTest, IsMadeForThisUserAlone) {
  const auto folder = platform::PrivateRuntimeFolder();
  ASSERT_TRUE(folder);
  EXPECT_EQ(*folder, fallback_ / "quietlark");
  EXPECT_EQ(ModeOf(fallback_), 0700u);
  HANDLE h = CreateMutexW(nullptr, TRUE, kInstanceName);
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(GetLastError(), ERROR_SUCCESS);
  CloseHandle(h);
  // The next start finds the same folder.
  EXPECT_EQ(platform::PrivateRuntimeFolder(), folder);
}

// What another local user may have put at the fallback's name first: never
// used, never changed, and the lock reports that it has no place, so that
// the program does not start as if it were the only instance.
TEST_F(FallbackFolderTest, OneThatIsNotThisUsersAloneIsNeverUsed) {
  struct Case {
    const char* name;
    std::function<bool()> make;  // false: cannot be made here
    mode_t mode;                 // what the folder keeps (0: not checked)
  };
  const fs::path own = shared_ / "own";
  const Case cases[] = {
      {"another_users_folder",
       [&] {
         constexpr uid_t kNobody = 65534;
         return geteuid() == 0 && mkdir(fallback_.c_str(), 0777) == 0 &&
                chmod(fallback_.c_str(), 0777) == 0 &&
                chown(fallback_.c_str(), kNobody, kNobody) == 0;
       },
       0777},
      {"own_folder_open_to_others",
       [&] { return mkdir(fallback_.c_str(), 0700) == 0 && chmod(fallback_.c_str(), 0777) == 0; },
       0777},
      {"own_folder_readable_by_others",
       [&] { return mkdir(fallback_.c_str(), 0700) == 0 && chmod(fallback_.c_str(), 0755) == 0; },
       0755},
      {"link_to_a_private_folder",
       [&] {
         return mkdir(own.c_str(), 0700) == 0 && symlink(own.c_str(), fallback_.c_str()) == 0;
       },
       0},
      {"a_file", [&] { return std::ofstream(fallback_).good(); }, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::error_code ignored;
    fs::remove_all(fallback_, ignored);
    fs::remove_all(own, ignored);
    if (!c.make()) {
      std::cout << c.name << ": not made here (needs root)\n";
      continue;
    }
    EXPECT_FALSE(platform::PrivateRuntimeFolder());
    EXPECT_FALSE(platform::SessionRuntimeFolder());
    EXPECT_EQ(CreateMutexW(nullptr, TRUE, kInstanceName), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_PATH_NOT_FOUND);
    if (fs::is_directory(fs::symlink_status(fallback_))) {
      EXPECT_TRUE(fs::is_empty(fallback_));
      if (c.mode != 0) {
        EXPECT_EQ(ModeOf(fallback_), c.mode);
      }
    }
    if (fs::exists(own)) {
      EXPECT_TRUE(fs::is_empty(own));
    }
  }
}

// A session runtime folder that is not the user's alone is passed over for
// the fallback, and so is a shared temporary folder that lets anyone move
// others' entries.
TEST_F(FallbackFolderTest, AnUnusableSessionFolderOrTemporaryFolderIsPassedOver) {
  const fs::path open = shared_ / "open-runtime";
  ASSERT_EQ(mkdir(open.c_str(), 0700), 0);
  ASSERT_EQ(chmod(open.c_str(), 0777), 0);
  {
    const ScopedVariable runtime("XDG_RUNTIME_DIR", open.c_str());
    EXPECT_EQ(platform::PrivateRuntimeFolder(), fallback_ / "quietlark");
    EXPECT_FALSE(fs::exists(open / "quietlark"));
  }
  fs::remove_all(fallback_);
  ASSERT_EQ(chmod(shared_.c_str(), 0777), 0);  // no sticky bit
  EXPECT_FALSE(platform::PrivateRuntimeFolder());
  EXPECT_FALSE(fs::exists(fallback_));
}

// Serves `count` requests on a thread: each answered with "re:" and the
// request.
std::thread EchoServer(const platform::ChannelListener& listener, int count) {
  // The listener is captured by reference and has to outlive the thread, so callers join before it
  // goes out of scope. The thread ends after count accepted peers; with fewer connections the join
  // would wait forever.
  return std::thread([&listener, count] {
    for (int served = 0; served < count;) {
      platform::UniqueFd peer = listener.AcceptSameUser();
      // No acceptable peer is waiting yet. This round doesn't count as served.
      if (!peer.Valid()) {
        std::this_thread::sleep_for(1ms);
        continue;
      }
      std::string line;
      bool broken = false;
      // A line may arrive in pieces, so the read is repeated until it reports a whole line or a
      // broken connection.
      while (!platform::ReadChannelLine(peer.Get(), &line, &broken) && !broken) {
        std::this_thread::sleep_for(1ms);
      }
      if (!broken) platform::WriteChannelLine(peer.Get(), "re:" + line);
      // A broken connection counts as well, so callers include it in count.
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
  // Two connections are expected: the answered request and the raw flood at the end. The two bad
  // requests between them must fail in the client, since a connection from either would use up the
  // count.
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
  // The newline comes after twice the over-long text, so the listener has to give up on length
  // before it sees a complete line.
  const std::string flood = tooLong + tooLong + "\n";
  ASSERT_EQ(write(raw.Get(), flood.data(), flood.size()), static_cast<ssize_t>(flood.size()));
  char c = 0;
  // Zero is an orderly close and -1 a reset, which Linux reports when the other side closes with
  // data unread. Both mean that no answer byte came.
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
    // Closing the descriptor at the end of the block doesn't unlink the path, so the socket file
    // stays behind.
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
  // The client finds the stale file, reports that nobody listens and removes it. The second
  // request then meets a missing path and gets the same result.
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
  // mkdtemp made the base folder for its owner alone, so it has to be opened too, or the other
  // user would fail on the path and not at the peer check.
  fs::permissions(base_, fs::perms::all);
  fs::permissions(open, fs::perms::all);
  const fs::path socket = open / "s.sock";
  auto listener = platform::ChannelListener::Listen(socket);
  ASSERT_TRUE(listener);
  // Has to follow Listen, which creates the socket with mode 0600.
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
    // The group goes first, because after setuid the process no longer has the right to change it.
    // Exit status 2 keeps a failed switch apart from 1, an answered request.
    if (setgid(kNobody) != 0 || setuid(kNobody) != 0) return 2;
    std::string reply;
    return platform::SendChannelRequest(socket, "find\tx", &reply, 1s) ==
                   platform::ChannelResult::kAnswered
               ? 1
               : 0;
  });
  // Leaves the server time to look at a connection still queued when the child ended, so that
  // sawPeer isn't judged too early.
  std::this_thread::sleep_for(50ms);
  stop = true;
  server.join();
  EXPECT_EQ(status, 0);
  EXPECT_FALSE(sawPeer);
}

}  // namespace
