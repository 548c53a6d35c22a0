// The worker's time-critical priority as the headless program gets it: as
// root by its own request, and as an ordinary user (a throwaway account with
// RLIMIT_RTPRIO 0) from RealtimeKit on a private system bus, or not at all
// where RealtimeKit is missing. The worker thread's policy is read from
// /proc while the program runs, and the program says what it got.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "live_util.h"
#include "realtime_rig.h"

namespace livetest {
namespace {

// The kernel's numbers for the policies, as /proc shows them.
constexpr int kSchedOther = 0;
constexpr int kSchedFifo = 1;
constexpr int kSchedRr = 2;
// What the worker asks for (platform/linux/realtime_request.h).
constexpr int kWorkerPriority = 4;

enum class Who { kRoot, kUserAlone, kUserWithRealtimeKit };

struct Case {
  const char* name;
  Who who;
  int seconds;  // long enough for the worker to stream after its start delay
  const char* priorityLine;
  int workerPolicy;  // of the one thread at the worker's priority; kSchedOther: none is
};

const Case kCases[] = {
    {"Root", Who::kRoot, 3, "priority: real-time (SCHED_FIFO, 4)\n", kSchedFifo},
    {"UserWithoutRealtimeKit", Who::kUserAlone, 3,
     "priority: normal (real-time refused: SCHED_FIFO: Operation not permitted; RealtimeKit: "
     "The name org.freedesktop.RealtimeKit1 was not provided by any .service files)\n",
     kSchedOther},
    {"UserWithRealtimeKit", Who::kUserWithRealtimeKit, 7, "priority: real-time (RealtimeKit, 4)\n",
     kSchedRr},
};

void PrintTo(const Case& c, std::ostream* out) {
  *out << c.name;
}

std::string Quote(const std::string& text) {
  std::string quoted = "'";
  for (char c : text) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return quoted + "'";
}

std::string Run(const std::string& command) {
  std::string output;
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return output;
  char chunk[256];
  std::size_t n = 0;
  while ((n = std::fread(chunk, 1, sizeof(chunk), pipe)) > 0) output.append(chunk, n);
  pclose(pipe);
  return output;
}

std::string Env(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr ? value : "";
}

// Threads of the program as "TASK tid policy priority" lines.
struct Task {
  int policy = -1;
  int priority = -1;
};

std::vector<Task> ParseTasks(const std::string& output) {
  std::vector<Task> tasks;
  std::istringstream lines(output);
  std::string line;
  while (std::getline(lines, line)) {
    if (!line.starts_with("TASK ")) continue;
    std::istringstream fields(line.substr(5));
    long tid = 0;
    Task task;
    fields >> tid >> task.policy >> task.priority;
    tasks.push_back(task);
  }
  return tasks;
}

class RealtimePriorityLiveTest : public testing::TestWithParam<std::tuple<LiveTarget, Case>> {
 protected:
  static void TearDownTestSuite() { ReleaseSharedServers(); }
};

// Runs one case: the program, as the case's user, and a look at its threads
// once it has said its priority.
void RunCase(const LiveTarget& target, const Case& c, const std::string& folder) {
  std::unique_ptr<ThrowawayUser> user;
  std::unique_ptr<PrivateSystemBus> bus;
  std::string error;
  if (c.who != Who::kRoot) {
    user = ThrowawayUser::Create(&error);
    ASSERT_NE(user, nullptr) << error;
    bus = PrivateSystemBus::Start(c.who == Who::kUserWithRealtimeKit, user->Name(), &error);
    ASSERT_NE(bus, nullptr) << error;
  }
  // The user reaches the root-owned test server through its sockets (on a
  // desktop the server is the user's own).
  using std::filesystem::perms;
  for (const auto& [sub, access] :
       {std::pair{"", perms::others_exec}, std::pair{"/run", perms::others_exec},
        std::pair{"/run/pulse", perms::others_exec},
        std::pair{"/run/pipewire-0", perms::others_read | perms::others_write}}) {
    const std::filesystem::path path = folder + sub;
    if (std::filesystem::exists(path))
      std::filesystem::permissions(path, access, std::filesystem::perm_options::add);
  }
  const std::string pulseServer = target.server == ServerKind::kPulseAudio
                                      ? "unix:" + Env("PULSE_RUNTIME_PATH") + "/native"
                                      : Env("PULSE_SERVER");
  const std::string backend = target.ownMicrophone ? "pipewire" : "pulse";
  const std::string work = user ? user->Home() : folder;
  const std::string program = std::string(QUIETLARK_BINARY_DIR) + "/quietlark-headless";
  // A desktop user's limits: no real-time priority of its own.
  const std::string inner =
      "ulimit -r 0 || exit 90; echo $$ > \"$0/pid\"; exec \"$1\" --mic "
      "Microphone --speaker Speakers --output 'Virtual Cable' --seconds " +
      std::to_string(c.seconds) + " --backend " + backend + " > \"$0/out.txt\" 2>&1";
  std::string prefix;
  if (user) {
    prefix = "runuser -u " + Quote(user->Name()) +
             " -- env -i PATH=/usr/bin:/bin HOME=" + Quote(user->Home()) +
             " XDG_RUNTIME_DIR=" + Quote(user->Home()) + " PULSE_SERVER=" + Quote(pulseServer) +
             " PIPEWIRE_RUNTIME_DIR=" + Quote(Env("PIPEWIRE_RUNTIME_DIR")) +
             " DBUS_SYSTEM_BUS_ADDRESS=" + Quote(bus->Address()) + " ";
  }
  const std::string script =
      prefix + "bash -c " + Quote(inner) + " " + Quote(work) + " " + Quote(program) +
      " & r=$!\n"
      "for i in $(seq 100); do grep -q '^priority:' " +
      Quote(work + "/out.txt") +
      " 2>/dev/null && break; sleep 0.1; done\n"
      "p=$(cat " +
      Quote(work + "/pid") +
      ")\n"
      // Fields 40 and 41 of a task's stat: real-time priority and policy.
      "for t in /proc/$p/task/*/stat; do awk '{print \"TASK\", $1, $41, $40}' \"$t\"; done\n"
      "wait $r; echo \"exit=$?\"; cat " +
      Quote(work + "/out.txt");
  const std::string output = Run("bash -c " + Quote(script) + " 2>&1");
  const std::string context = output + (bus ? bus->Logs() : "");

  EXPECT_NE(output.find("exit=0\n"), std::string::npos) << context;
  EXPECT_NE(output.find(c.priorityLine), std::string::npos) << context;
  // Said once only.
  EXPECT_EQ(output.find("priority:"), output.rfind("priority:")) << context;
  int atWorkerPriority = 0;
  int policy = kSchedOther;
  for (const Task& task : ParseTasks(output)) {
    if (task.policy != kSchedOther && task.priority == kWorkerPriority) {
      ++atWorkerPriority;
      policy = task.policy;
    }
  }
  EXPECT_EQ(atWorkerPriority, c.workerPolicy == kSchedOther ? 0 : 1) << context;
  EXPECT_EQ(policy, c.workerPolicy) << context;
  if (c.seconds > 5) {
    // After the start delay the call runs at that priority.
    EXPECT_NE(output.find("Mic: 48000 Hz"), std::string::npos) << context;
  }
}

TEST_P(RealtimePriorityLiveTest, WorkerGetsWhatTheUserMayHave) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to make a throwaway user";
  const Case& c = std::get<1>(GetParam());
  if (c.who == Who::kUserWithRealtimeKit &&
      (!std::filesystem::exists("/usr/libexec/rtkit-daemon") ||
       !std::filesystem::exists("/usr/lib/polkit-1/polkitd")))
    GTEST_SKIP() << "rtkit and polkitd are not installed (scripts/install-deps.sh installs them)";
  std::string error;
  PrivateServer* server = SharedServer(StandardRig(), std::get<0>(GetParam()).server, &error);
  ASSERT_NE(server, nullptr) << error;
  RunCase(std::get<0>(GetParam()), c, server->Folder());
}

INSTANTIATE_TEST_SUITE_P(Targets, RealtimePriorityLiveTest,
                         testing::Combine(testing::ValuesIn(LiveTargets()),
                                          testing::ValuesIn(kCases)),
                         [](const testing::TestParamInfo<std::tuple<LiveTarget, Case>>& param) {
                           return std::get<0>(param.param).name +
                                  std::string(std::get<1>(param.param).name);
                         });

}  // namespace
}  // namespace livetest
