// The program on sway, headless, with waybar's notification area (a status
// notifier host that runs its own watcher). sway reports its windows over its
// IPC (swaymsg -t get_tree); clicks go through sway's own seat commands, as
// from the pointer; screenshots come from grim.
//
// sway will not run as root; under root the compositor alone runs as the
// unprivileged user "nobody", in a runtime folder of its own, and every
// client (waybar, the program, grim, swaymsg) stays the test's user.
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>
#include <wayland-client.h>

#include <cstring>
#include <fstream>
#include <thread>

#include "tests/desktop/wayland_desktop.h"

namespace desktoptest {
namespace {

using namespace std::chrono_literals;

constexpr int kScreenWidth = 1280;
constexpr int kScreenHeight = 800;
constexpr int kBarHeight = 30;
constexpr auto kStartTimeout = 15s;
constexpr char kWatcher[] = "org.kde.StatusNotifierWatcher";

// ---------------------------------------------------------------------------
// Just enough JSON for sway's replies. Any thread; nothing blocks.

struct Json {
  enum class Kind { kNull, kBool, kNumber, kString, kArray, kObject } kind = Kind::kNull;
  bool boolean = false;
  double number = 0;
  std::string text;
  std::vector<Json> items;
  std::vector<std::pair<std::string, Json>> members;

  const Json* Find(const std::string& key) const {
    for (const auto& [name, value] : members) {
      if (name == key) return &value;
    }
    return nullptr;
  }
  bool Bool(const std::string& key) const {
    const Json* v = Find(key);
    return v != nullptr && v->kind == Kind::kBool && v->boolean;
  }
  std::string Text(const std::string& key) const {
    const Json* v = Find(key);
    return v != nullptr && v->kind == Kind::kString ? v->text : std::string();
  }
  double Number(const std::string& key) const {
    const Json* v = Find(key);
    return v != nullptr && v->kind == Kind::kNumber ? v->number : -1;
  }
};

class JsonParser {
 public:
  explicit JsonParser(const std::string& text) : s_(text) {}
  // False on malformed input.
  bool Parse(Json* out) {
    if (!Value(out, 0)) return false;
    Space();
    return at_ == s_.size();
  }

 private:
  static constexpr int kMaxDepth = 64;
  void Space() {
    while (at_ < s_.size() && std::isspace(static_cast<unsigned char>(s_[at_]))) ++at_;
  }
  bool Eat(char c) {
    Space();
    if (at_ < s_.size() && s_[at_] == c) {
      ++at_;
      return true;
    }
    return false;
  }
  bool Word(const char* word) {
    const std::size_t n = std::strlen(word);
    if (s_.compare(at_, n, word) != 0) return false;
    at_ += n;
    return true;
  }
  bool String(std::string* out) {
    if (!Eat('"')) return false;
    while (at_ < s_.size() && s_[at_] != '"') {
      char c = s_[at_++];
      if (c == '\\' && at_ < s_.size()) {
        c = s_[at_++];
        switch (c) {
          case 'n':
            c = '\n';
            break;
          case 't':
            c = '\t';
            break;
          case 'r':
            c = '\r';
            break;
          case 'b':
            c = '\b';
            break;
          case 'f':
            c = '\f';
            break;
          case 'u':
            // Titles here are ASCII; an escaped code point stays a mark.
            at_ = std::min(at_ + 4, s_.size());
            c = '?';
            break;
          default:
            break;
        }
      }
      out->push_back(c);
    }
    return at_++ < s_.size();
  }
  bool Value(Json* out, int depth) {
    if (depth > kMaxDepth) return false;
    Space();
    if (at_ >= s_.size()) return false;
    const char c = s_[at_];
    if (c == '{') {
      ++at_;
      out->kind = Json::Kind::kObject;
      if (Eat('}')) return true;
      do {
        std::string key;
        Json value;
        if (!String(&key) || !Eat(':') || !Value(&value, depth + 1)) return false;
        out->members.emplace_back(std::move(key), std::move(value));
      } while (Eat(','));
      return Eat('}');
    }
    if (c == '[') {
      ++at_;
      out->kind = Json::Kind::kArray;
      if (Eat(']')) return true;
      do {
        out->items.emplace_back();
        if (!Value(&out->items.back(), depth + 1)) return false;
      } while (Eat(','));
      return Eat(']');
    }
    if (c == '"') {
      out->kind = Json::Kind::kString;
      return String(&out->text);
    }
    if (Word("true") || Word("false")) {
      out->kind = Json::Kind::kBool;
      out->boolean = s_[at_ - 1] == 'e' && s_[at_ - 2] == 'u';  // "true", not "false"
      return true;
    }
    if (Word("null")) return true;
    char* end = nullptr;
    out->number = std::strtod(s_.c_str() + at_, &end);
    if (end == s_.c_str() + at_) return false;
    out->kind = Json::Kind::kNumber;
    at_ = static_cast<std::size_t>(end - s_.c_str());
    return true;
  }

  const std::string& s_;
  std::size_t at_ = 0;
};

// ---------------------------------------------------------------------------
// A headless wlroots compositor has no input device, so its seat offers no
// pointer and clients never listen for one; a virtual pointer (the wlroots
// protocol, whose definition Debian does not ship) gives the seat one. The
// clicks themselves come from sway's seat commands.

extern const wl_interface kPointerInterface;
const wl_interface* kPointerTypes[] = {
    nullptr, nullptr, nullptr, nullptr, nullptr, &wl_seat_interface, &kPointerInterface,
};
const wl_message kManagerRequests[] = {
    {"create_virtual_pointer", "?on", kPointerTypes + 5},
    {"destroy", "", kPointerTypes},
};
const wl_interface kManagerInterface = {
    "zwlr_virtual_pointer_manager_v1", 1, 2, kManagerRequests, 0, nullptr};
const wl_message kPointerRequests[] = {
    {"motion", "uff", kPointerTypes},   {"motion_absolute", "uuuuu", kPointerTypes},
    {"button", "uuu", kPointerTypes},   {"axis", "uuf", kPointerTypes},
    {"frame", "", kPointerTypes},       {"axis_source", "u", kPointerTypes},
    {"axis_stop", "uu", kPointerTypes}, {"axis_discrete", "uufi", kPointerTypes},
    {"destroy", "", kPointerTypes},
};
const wl_interface kPointerInterface = {"zwlr_virtual_pointer_v1", 1, 9,
                                        kPointerRequests,          0, nullptr};

// Thread: the test's. Creation blocks for round trips to the compositor.
class VirtualPointer {
 public:
  static std::unique_ptr<VirtualPointer> Create(const std::string& socket) {
    std::unique_ptr<VirtualPointer> p(new VirtualPointer);
    p->display_ = wl_display_connect(socket.c_str());
    if (p->display_ == nullptr) return nullptr;
    wl_registry* registry = wl_display_get_registry(p->display_);
    static const wl_registry_listener listener = {
        [](void* data, wl_registry* r, uint32_t name, const char* interface, uint32_t) {
          auto* self = static_cast<VirtualPointer*>(data);
          if (std::strcmp(interface, kManagerInterface.name) == 0) {
            self->manager_ =
                static_cast<wl_proxy*>(wl_registry_bind(r, name, &kManagerInterface, 1));
          }
        },
        [](void*, wl_registry*, uint32_t) {}};
    wl_registry_add_listener(registry, &listener, p.get());
    wl_display_roundtrip(p->display_);
    wl_registry_destroy(registry);
    if (p->manager_ == nullptr) return nullptr;
    p->pointer_ =
        wl_proxy_marshal_constructor(p->manager_, 0, &kPointerInterface, nullptr, nullptr);
    if (p->pointer_ == nullptr || wl_display_roundtrip(p->display_) < 0) return nullptr;
    return p;
  }
  ~VirtualPointer() {
    if (pointer_ != nullptr) wl_proxy_destroy(pointer_);
    if (manager_ != nullptr) wl_proxy_destroy(manager_);
    if (display_ != nullptr) wl_display_disconnect(display_);
  }
  VirtualPointer(const VirtualPointer&) = delete;
  VirtualPointer& operator=(const VirtualPointer&) = delete;

 private:
  VirtualPointer() = default;
  wl_display* display_ = nullptr;
  wl_proxy* manager_ = nullptr;
  wl_proxy* pointer_ = nullptr;
};

// ---------------------------------------------------------------------------

// sway with waybar in a private session. The test's thread; starting,
// the tray host and every query block for bounded waits.
class SwayDesktop : public WaylandDesktop {
 public:
  // Null, with `why`, when sway does not come up. With `programAsUser` the
  // program runs as an ordinary user who reaches the compositor's socket.
  static std::unique_ptr<SwayDesktop> Start(bool programAsUser, std::string* why);
  ~SwayDesktop() override;

  std::string Host() const override { return "sway+waybar"; }
  DesktopSession& Session() override { return session_; }

  bool StartTrayHost(std::string* why) override;
  void StopTrayHost() override;
  ScreenRect TrayStrip() const override {
    return {kScreenWidth * 3 / 5, 0, kScreenWidth - kScreenWidth * 3 / 5, kBarHeight};
  }
  bool Screenshot(const fs::path& png) override {
    return RunCommand({"grim", png.string()}, session_.env(), 10s).status == 0;
  }
  WaylandWindow WindowOf(pid_t pid, const std::string& title) override;
  bool Click(int x, int y, int button) override;
  bool ActivateIcon(int x, int y) override { return Click(x, y, 1); }
  void ParkPointer() override {
    Sway({"seat - cursor set 1 " + std::to_string(kScreenHeight - 2)});
  }
  bool CloseWindow(pid_t pid) override { return Sway({"[pid=" + std::to_string(pid) + "] kill"}); }
  bool MinimiseWindow(std::string* why) override {
    *why =
        "sway has no minimise: it ignores a window's request to be minimised, and its users put a "
        "window away with `move scratchpad`, which the window is never told of";
    return false;
  }
  void RecoverWindow() override { Sway({"scratchpad show"}); }

 private:
  explicit SwayDesktop(bool programAsUser)
      : session_(
            {programAsUser ? "sway-as-user" : "sway", false, SoundServer::kPulse, programAsUser}) {}
  bool Sway(const std::vector<std::string>& commands) {
    std::vector<std::string> argv = {"swaymsg"};
    argv.insert(argv.end(), commands.begin(), commands.end());
    return RunCommand(argv, session_.env(), 5s).status == 0;
  }

  DesktopSession session_;
  fs::path swayFolder_;
  std::unique_ptr<ChildProcess> sway_;
  std::unique_ptr<VirtualPointer> pointer_;
  std::unique_ptr<ChildProcess> waybar_;
};

std::unique_ptr<SwayDesktop> SwayDesktop::Start(bool programAsUser, std::string* why) {
  std::unique_ptr<SwayDesktop> d(new SwayDesktop(programAsUser));
  if (!d->session_.error().empty()) {
    *why = d->session_.error();
    return nullptr;
  }
  Environment& client = d->session_.env();
  const fs::path& artifacts = d->session_.artifacts();

  // The compositor's own folder: its sockets, its configuration.
  char pattern[] = "/tmp/ql-sway-XXXXXX";
  if (mkdtemp(pattern) == nullptr) {
    *why = "no folder for sway";
    return nullptr;
  }
  d->swayFolder_ = pattern;
  std::ofstream(d->swayFolder_ / "config")
      << "output HEADLESS-1 resolution " << kScreenWidth << "x" << kScreenHeight << "\n"
      << "xwayland disable\n";
  std::vector<std::string> argv = {"sway", "-c", (d->swayFolder_ / "config").string()};
  if (geteuid() == 0) {
    const passwd* nobody = getpwnam("nobody");
    if (nobody == nullptr || chown(d->swayFolder_.c_str(), nobody->pw_uid, nobody->pw_gid) != 0) {
      *why = "sway will not run as root, and the user nobody is missing";
      return nullptr;
    }
    argv.insert(argv.begin(), {"setpriv", "--reuid=" + std::to_string(nobody->pw_uid),
                               "--regid=" + std::to_string(nobody->pw_gid), "--clear-groups"});
  }
  Environment swayEnv = client;
  swayEnv.Set("XDG_RUNTIME_DIR", d->swayFolder_.string());
  swayEnv.Set("HOME", d->swayFolder_.string());
  swayEnv.Set("WLR_BACKENDS", "headless");
  swayEnv.Set("WLR_LIBINPUT_NO_DEVICES", "1");
  swayEnv.Set("WLR_RENDERER", "pixman");
  swayEnv.Set("DISPLAY", "");
  d->sway_ = ChildProcess::Start(argv, swayEnv, artifacts / "sway.log");
  if (d->sway_ == nullptr) {
    *why = "sway did not start";
    return nullptr;
  }

  // Ready once both its sockets are there and its IPC answers.
  fs::path socket, ipc;
  const bool up = WaitUntil(
      [&] {
        std::error_code error;
        for (const auto& entry : fs::directory_iterator(d->swayFolder_, error)) {
          const std::string name = entry.path().filename().string();
          if (name.rfind("wayland-", 0) == 0 && entry.path().extension() != ".lock") {
            socket = entry.path();
          }
          if (name.rfind("sway-ipc.", 0) == 0) ipc = entry.path();
        }
        if (socket.empty() || ipc.empty() || !d->sway_->Running()) return !d->sway_->Running();
        client.Set("WAYLAND_DISPLAY", socket.string());
        client.Set("SWAYSOCK", ipc.string());
        return RunCommand({"swaymsg", "-t", "get_outputs"}, client, 5s).status == 0;
      },
      kStartTimeout);
  if (!up || !d->sway_->Running()) {
    *why = "sway did not come up; its log is " + (artifacts / "sway.log").string();
    return nullptr;
  }
  // The program's user reaches the compositor's socket (and nothing else
  // of its folder), as any client of a shared compositor would.
  if (d->session_.programUser() != nullptr &&
      (chmod(d->swayFolder_.c_str(), 0711) != 0 || chmod(socket.c_str(), 0666) != 0)) {
    *why = "the compositor's socket cannot be opened to the program's user";
    return nullptr;
  }
  client.Set("GDK_BACKEND", "wayland");
  client.Set("DISPLAY", "");
  client.Set("XDG_CURRENT_DESKTOP", "sway");
  d->pointer_ = VirtualPointer::Create(socket.string());
  if (d->pointer_ == nullptr) {
    *why = "sway offers no virtual pointer";
    return nullptr;
  }

  // waybar with only its notification area, in its default look.
  const fs::path waybar = d->session_.home().config() / "waybar";
  fs::create_directories(waybar);
  std::ofstream(waybar / "config") << R"({"layer": "top", "position": "top", "height": )"
                                   << kBarHeight << R"(, "modules-right": ["tray"]})"
                                   << "\n";
  return d;
}

SwayDesktop::~SwayDesktop() {
  waybar_.reset();
  pointer_.reset();
  sway_.reset();
  if (!swayFolder_.empty()) {
    std::error_code ignored;
    fs::remove_all(swayFolder_, ignored);
  }
}

bool SwayDesktop::StartTrayHost(std::string* why) {
  waybar_ = session_.Start({"waybar"}, "waybar.log");
  if (waybar_ == nullptr) {
    *why = "waybar did not start";
    return false;
  }
  // waybar serves the watcher itself once its tray is up.
  if (!WaitUntil([&] { return session_.bus().OwnerPid(kWatcher) == waybar_->pid(); },
                 kStartTimeout)) {
    *why = "waybar did not serve the status notifier watcher; its log is " +
           (session_.artifacts() / "waybar.log").string();
    return false;
  }
  return true;
}

void SwayDesktop::StopTrayHost() {
  if (waybar_ != nullptr) waybar_->Stop();
  waybar_.reset();
  WaitUntil([&] { return !session_.bus().HasOwner(kWatcher); }, 5s);
}

// Walks sway's tree for the view of `pid` titled `title`. Does not block.
bool FindView(const Json& node, pid_t pid, const std::string& title, bool inScratchpad,
              WaylandWindow* out) {
  const bool scratch =
      inScratchpad || (node.Text("type") == "workspace" && node.Text("name") == "__i3_scratch");
  if (node.Number("pid") == pid && node.Text("name") == title) {
    out->mapped = true;
    out->minimised = scratch || !node.Bool("visible");
    out->focused = node.Bool("focused");
    return true;
  }
  for (const char* list : {"nodes", "floating_nodes"}) {
    const Json* children = node.Find(list);
    if (children == nullptr) continue;
    for (const Json& child : children->items) {
      if (FindView(child, pid, title, scratch, out)) return true;
    }
  }
  return false;
}

WaylandWindow SwayDesktop::WindowOf(pid_t pid, const std::string& title) {
  WaylandWindow window;
  const CommandResult r = RunCommand({"swaymsg", "-r", "-t", "get_tree"}, session_.env(), 5s);
  Json tree;
  if (r.status != 0 || !JsonParser(r.out).Parse(&tree)) return window;
  FindView(tree, pid, title, false, &window);
  return window;
}

bool SwayDesktop::Click(int x, int y, int button) {
  const std::string b = "button" + std::to_string(button);
  const bool done = Sway({"seat - cursor set " + std::to_string(x) + " " + std::to_string(y)}) &&
                    Sway({"seat - cursor press " + b}) && Sway({"seat - cursor release " + b});
  // A host acts on the release; give it the moment a hand would.
  std::this_thread::sleep_for(200ms);
  return done;
}

void RunSwayStory(bool programAsUser) {
  std::string missing;
  if (!Installed({"sway", "swaymsg", "waybar", "grim", "setpriv"}, &missing)) {
    GTEST_SKIP() << "not installed (scripts/install-deps.sh installs them): " << missing;
  }
  if (programAsUser && geteuid() != 0) GTEST_SKIP() << "needs root to run as another user";
  std::string why;
  const auto desktop = SwayDesktop::Start(programAsUser, &why);
  ASSERT_NE(desktop, nullptr) << why;
  RunTrayStory(*desktop);
}

TEST(SwayDesktopTest, TrayStoryWithWaybar) {
  RunSwayStory(false);
}

// The same story with the program run as an ordinary user (the desktop
// stays the test's).
TEST(SwayDesktopTest, TrayStoryWithWaybarProgramAsUser) {
  RunSwayStory(true);
}

}  // namespace
}  // namespace desktoptest
