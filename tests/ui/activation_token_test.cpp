// The activation token that lets a window take the focus: what counts as one,
// how a second launch hands its launcher's token to the running instance
// over the window channel (to a process of this version and of the one
// before, which knows no token), and how a status notifier host's token
// holds for the activation that follows it and no other.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/gtk/activation_token.h"
#include "platform/gtk/status_notifier_item.h"
#include "platform/gtk/window_channel.h"
#include "platform/local_channel.h"
#include "platform/mfc.h"
#include "platform/runtime_folder.h"
#include "res/resource.h"
#include "tests/ui/status_notifier_watcher.h"
#include "tests/ui/xvfb_display.h"

namespace {

using namespace std::chrono_literals;
using platform::gtk::ActivationTokenScope;
using platform::gtk::CurrentActivationToken;
using platform::gtk::FormatWindowRequestArgument;
using platform::gtk::ParseWindowRequestArgument;
using platform::gtk::ValidActivationToken;

// A startup id as GNOME Shell makes them for a launch.
constexpr char kShellToken[] = "gnome-shell/Quietlark/2417-1-host_TIME88231";

TEST(ActivationToken, OnlyABoundedRunOfPrintableCharactersWithoutSpacesIsOne) {
  const std::string longest(platform::gtk::kMaxActivationTokenBytes, 'a');
  const struct {
    std::string text;
    bool valid;
  } cases[] = {
      {kShellToken, true},
      {"9c1e5b2a-41f4-4d1e-b5a0-1f3a6a4e77c1", true},  // a compositor's own
      {"!~", true},                                    // the printable range's ends
      {longest, true},
      {longest + "a", false},
      {"", false},
      {"two words", false},
      {"tab\there", false},
      {"line\n", false},
      {std::string("nul\0inside", 10), false},
      {"del\x7f", false},
      {"caf\xc3\xa9", false},  // not ASCII
  };
  for (const auto& c : cases) {
    const auto token = ValidActivationToken(c.text);
    EXPECT_EQ(token.has_value(), c.valid) << "\"" << c.text << "\"";
    if (token) {
      EXPECT_EQ(*token, c.text);
    }
  }
}

// The argument of a restore or foreground request: the serial alone, as
// every version sends it, or with a tab and a token, as this one adds.
TEST(WindowChannelRequest, SerialAloneOrWithATokenAndAnUnusableTokenIsIgnored) {
  const struct {
    std::string text;
    std::optional<std::uint64_t> serial;  // nullopt: no request at all
    std::string token;
  } cases[] = {
      {"42", 42, ""},
      {std::string("42\t") + kShellToken, 42, kShellToken},
      {"42\t", 42, ""},
      {"42\ttwo words", 42, ""},
      {"42\t" + std::string(platform::gtk::kMaxActivationTokenBytes + 1, 'a'), 42, ""},
      {"42\ta\tb", 42, ""},
      {"", std::nullopt, ""},
      {"0", std::nullopt, ""},
      {"42x", std::nullopt, ""},
      {"-42", std::nullopt, ""},
      {"\tabc", std::nullopt, ""},
      {" 42\tabc", std::nullopt, ""},
  };
  for (const auto& c : cases) {
    const auto argument = ParseWindowRequestArgument(c.text);
    ASSERT_EQ(argument.has_value(), c.serial.has_value()) << "\"" << c.text << "\"";
    if (!argument) continue;
    EXPECT_EQ(argument->serial, *c.serial) << "\"" << c.text << "\"";
    EXPECT_EQ(argument->token, c.token) << "\"" << c.text << "\"";
  }
  EXPECT_EQ(FormatWindowRequestArgument(42, ""), "42") << "the form every version knows";
  EXPECT_EQ(FormatWindowRequestArgument(42, kShellToken), std::string("42\t") + kShellToken);
  EXPECT_EQ(FormatWindowRequestArgument(42, "two words"), "42") << "never sent";
}

class HiddenWindow : public CDialogEx {
 public:
  HiddenWindow() : CDialogEx(IDD_TIDEWELL_DIALOG) {}
};

// Runs `body` in a child process, a copy of this one that makes no toolkit
// call, while this process's loop answers the window channel; its exit
// status, or -1.
template <typename Body>
int InChildAnswered(Body body) {
  const pid_t child = fork();
  if (child == 0) _exit(body());
  int status = -1;
  if (!uitest::PumpUntil([&] { return waitpid(child, &status, WNOHANG) == child; })) {
    kill(child, SIGKILL);
    waitpid(child, &status, 0);
    return -1;
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// The requests of earlier versions and of this one, as raw lines, to this
// version's server.
TEST(WindowChannelServer, AnswersTheEarlierFormsAndTheFormsWithAToken) {
  HiddenWindow window;
  ASSERT_TRUE(window.Create(IDD_TIDEWELL_DIALOG));
  window.ShowWindow(SW_HIDE);
  uitest::Pump(100ms);
  const auto folder = platform::SessionRuntimeFolder();
  ASSERT_TRUE(folder);
  const auto socket = *folder / ("windows-" + std::to_string(getpid()) + ".sock");

  const int status = InChildAnswered([&] {
    const auto ask = [&](const std::string& request) -> std::optional<std::string> {
      std::string reply;
      if (platform::SendChannelRequest(socket, request, &reply, 3s) !=
          platform::ChannelResult::kAnswered) {
        return std::nullopt;
      }
      return reply;
    };
    const auto serial = ask("find\tQuietlark Control");
    if (!serial || *serial == "0") return 10;
    const std::string token = kShellToken;
    const struct {
      std::string request;
      std::optional<std::string> answer;  // nullopt: closed without one
    } cases[] = {
        {"restore\t" + *serial, "0"},  // it was hidden
        {"foreground\t" + *serial, "1"},
        {"restore\t" + *serial + "\t" + token, "1"},
        {"foreground\t" + *serial + "\t" + token, "1"},
        {"restore\t" + *serial + "\ttwo words", "1"},
        {"restore\t999999999\t" + token, "-"},  // no such window
        {"restore\t" + *serial + "x", std::nullopt},
        {"raise\t" + *serial, std::nullopt},
    };
    int failed = 0;
    for (const auto& c : cases) {
      ++failed;
      if (ask(c.request) != c.answer) return failed;
    }
    return 0;
  });
  EXPECT_EQ(status, 0) << "the case that failed, counting from 1 (10: the window not found)";
  EXPECT_TRUE(window.IsWindowVisible());
  EXPECT_EQ(CurrentActivationToken(), "") << "a request's token goes with that request";
  window.DestroyWindow();
}

// A running instance that serves a hidden window: of the version before
// this one, which answers the requests it knows and closes the connection,
// unanswered, on any other, or of this one, which also takes a token.
class PeerServer {
 public:
  static constexpr char kSerial[] = "7";
  explicit PeerServer(bool takesTokens) : takesTokens_(takesTokens) {}

  bool Start() {
    const auto folder = platform::SessionRuntimeFolder();
    if (!folder) return false;
    // Named as a process that does not exist would be; only its socket
    // counts.
    auto listener = platform::ChannelListener::Listen(*folder / "windows-999999998.sock");
    if (!listener) return false;
    listener_.emplace(std::move(*listener));
    thread_ = std::thread([this] { Serve(); });
    return true;
  }
  ~PeerServer() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }
  std::vector<std::string> Requests() {
    std::lock_guard lock(mutex_);
    return requests_;
  }

 private:
  std::optional<std::string> Answer(const std::string& line) const {
    const std::string serial = kSerial;
    const std::string withToken = takesTokens_ ? std::string("\t") + kShellToken : "";
    if (line == "find\tQuietlark Control") return serial;
    if (line.starts_with("find\t")) return "0";
    if (line == "restore\t" + serial || line == "restore\t" + serial + withToken) return "0";
    if (line == "foreground\t" + serial || line == "foreground\t" + serial + withToken) {
      return "1";
    }
    return std::nullopt;
  }
  void Serve() {
    while (!stop_) {
      pollfd ready{listener_->Fd(), POLLIN, 0};
      if (poll(&ready, 1, 50) <= 0) continue;
      platform::UniqueFd peer = listener_->AcceptSameUser();
      if (!peer.Valid()) continue;
      std::string line;
      bool broken = false;
      for (int waited = 0; waited < 100 && !broken; ++waited) {
        if (platform::ReadChannelLine(peer.Get(), &line, &broken)) break;
        std::this_thread::sleep_for(10ms);
      }
      if (broken) continue;
      {
        std::lock_guard lock(mutex_);
        requests_.push_back(line);
      }
      if (const auto answer = Answer(line)) platform::WriteChannelLine(peer.Get(), *answer);
    }
  }

  const bool takesTokens_;
  std::optional<platform::ChannelListener> listener_;
  std::thread thread_;
  std::atomic<bool> stop_{false};
  std::mutex mutex_;
  std::vector<std::string> requests_;
};

// A second launch of this version: the token its launcher gave it goes with
// its first request that brings the window forward, and only with that one;
// a peer of the version before gets each request in the form it knows.
TEST(WindowChannelClient, TheLaunchTokenGoesOnceAndAnEarlierVersionGetsTheFormItKnows) {
  const std::string serial = PeerServer::kSerial;
  const std::string withToken = std::string("\t") + kShellToken;
  const struct {
    bool peerTakesTokens;
    std::vector<std::string> requests;
  } cases[] = {
      {true,
       {"find\tQuietlark Control", "restore\t" + serial + withToken, "foreground\t" + serial}},
      {false,
       {"find\tQuietlark Control", "restore\t" + serial + withToken,  // closed unanswered
        "restore\t" + serial, "foreground\t" + serial}},
  };
  for (const auto& c : cases) {
    PeerServer peer(c.peerTakesTokens);
    ASSERT_TRUE(peer.Start());
    const int status = InChildAnswered([] {
      using namespace platform::gtk;
      setenv("XDG_ACTIVATION_TOKEN", kShellToken, 1);
      KeepLaunchActivationToken();
      if (LaunchActivationToken() != kShellToken) return 1;
      if (getenv("XDG_ACTIVATION_TOKEN") != nullptr) return 2;  // no child of its takes it
      const HWND other = FindOtherProcessWindow(L"Quietlark Control");
      if (other == nullptr) return 3;
      if (ShowOtherProcessWindow(other, SW_RESTORE)) return 4;  // it was hidden
      if (!ForegroundOtherProcessWindow(other)) return 5;
      return 0;
    });
    EXPECT_EQ(status, 0) << "peer takes tokens: " << c.peerTakesTokens;
    EXPECT_EQ(peer.Requests(), c.requests) << "peer takes tokens: " << c.peerTakesTokens;
  }
}

// End to end with this version's server, the launcher's startup id taken
// from the environment as the toolkit would find it.
TEST(WindowChannelClient, AStartupIdGoesToTheRunningInstanceWithTheRestore) {
  HiddenWindow window;
  ASSERT_TRUE(window.Create(IDD_TIDEWELL_DIALOG));
  window.ShowWindow(SW_HIDE);
  uitest::Pump(100ms);
  const int status = InChildAnswered([] {
    using namespace platform::gtk;
    setenv("DESKTOP_STARTUP_ID", kShellToken, 1);
    KeepLaunchActivationToken();
    if (LaunchActivationToken() != kShellToken) return 1;
    const HWND other = FindOtherProcessWindow(L"Quietlark Control");
    if (other == nullptr) return 2;
    if (ShowOtherProcessWindow(other, SW_RESTORE)) return 3;
    if (!ForegroundOtherProcessWindow(other)) return 4;
    return 0;
  });
  EXPECT_EQ(status, 0);
  EXPECT_TRUE(window.IsWindowVisible());
  window.DestroyWindow();
}

// A host hands the item a token just before it activates it (GNOME Shell's
// AppIndicator extension, KDE Plasma): the window the activation brings
// forward carries it, and nothing after that activation does.
TEST(StatusNotifierItemToken, HoldsForTheActivationThatFollowsAndNoOther) {
  uitest::TestWatcher watcher;
  ASSERT_TRUE(watcher.Start());
  std::vector<std::string> seen;
  platform::gtk::StatusNotifierItem::Handlers handlers;
  handlers.activate = [&] { seen.push_back(CurrentActivationToken()); };
  handlers.contextMenu = [](int, int) {};
  auto item = platform::gtk::StatusNotifierItem::Create("Quietlark", nullptr, handlers);
  ASSERT_NE(item, nullptr);
  ASSERT_TRUE(uitest::PumpUntil([&] { return watcher.registered.size() == 1; }));
  const std::string service = watcher.registered[0];

  const auto provide = [&](const char* token) {
    return watcher.CallItem(service, "ProvideXdgActivationToken", g_variant_new("(s)", token));
  };
  const auto activate = [&] {
    const std::size_t before = seen.size();
    return watcher.CallItem(service, "Activate", g_variant_new("(ii)", 0, 0)) &&
           uitest::PumpUntil([&] { return seen.size() > before; });
  };
  ASSERT_TRUE(provide(kShellToken)) << "the host's call is answered";
  ASSERT_TRUE(activate());
  ASSERT_TRUE(activate());
  ASSERT_TRUE(provide("second-token"));
  ASSERT_TRUE(watcher.CallItem(service, "ContextMenu", g_variant_new("(ii)", 0, 0)));
  ASSERT_TRUE(activate());
  ASSERT_TRUE(provide("two words"));
  ASSERT_TRUE(activate());
  const std::vector<std::string> expected = {kShellToken, "", "", ""};
  EXPECT_EQ(seen, expected);
  EXPECT_EQ(CurrentActivationToken(), "");
  item.reset();
  watcher.Stop();
}

}  // namespace
