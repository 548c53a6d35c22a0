// The way to time-critical priority: the thread's own request, then the
// brokers in turn, then a broker's nice level, then normal priority; with
// fake brokers and a fake kernel that record what was asked of them.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "platform/linux/realtime_request.h"
#include "platform/thread_priority.h"

namespace {

using platform::ThreadPriorityGrant;
using platform::realtime::BrokerLimits;
using platform::realtime::kWorkerNiceLevel;
using platform::realtime::kWorkerRealtimePriority;
using platform::realtime::RaiseToTimeCritical;
using platform::realtime::RealtimeBroker;
using platform::realtime::ThreadScheduler;

// The process and thread ids differ, so a request that swapped them would show in the log as
// "4107/4100" instead of "4100/4107".
constexpr std::uint64_t kPid = 4100;
constexpr std::uint64_t kTid = 4107;
// Microseconds. The expected logs spell this value out as "kernel rttime 200000", so changing it
// here means changing those texts too.
constexpr std::int64_t kRtTimeMax_us = 200'000;

// Everything the fakes were asked, in order, as one text each.
using Log = std::vector<std::string>;

// Stands in for the kernel: its answers are fixed at construction, and a request is logged before
// it is answered, so a refused one leaves its trace as well.
class FakeScheduler final : public ThreadScheduler {
 public:
  // The log is borrowed, not owned, and has to outlive the fake. FakeBroker writes to the same
  // one, which is what makes the order between kernel and broker requests visible.
  FakeScheduler(Log* log, bool grantsRealtime, bool limitsRtTime = true)
      : log_(log), grantsRealtime_(grantsRealtime), limitsRtTime_(limitsRtTime) {}
  bool SetRealtime(int priority, std::string* error) override {
    log_->push_back("kernel realtime " + std::to_string(priority));
    // The error text is written on refusal alone. It comes back in the expected refusals behind
    // the name of the way tried, as in "SCHED_FIFO: Operation not permitted".
    if (!grantsRealtime_) *error = "Operation not permitted";
    return grantsRealtime_;
  }
  bool LimitRtTime(std::int64_t max_us, std::string* error) override {
    log_->push_back("kernel rttime " + std::to_string(max_us));
    if (!limitsRtTime_) *error = "Operation not permitted";
    return limitsRtTime_;
  }
  // The two ids reach a broker's log entry only if the code under test takes them from here and
  // passes them on.
  std::uint64_t ProcessId() const override { return kPid; }
  std::uint64_t ThreadId() const override { return kTid; }

 private:
  Log* log_;
  bool grantsRealtime_;
  bool limitsRtTime_;
};

// Limits, real-time and nice level are answered independently of one another, so a case can refuse
// one step and grant the next. The fake does not check a request against its own limits; a value
// beyond them shows up as a wrong log entry.
class FakeBroker final : public RealtimeBroker {
 public:
  // nullopt limits: the broker cannot be reached.
  FakeBroker(const char* name, Log* log, std::optional<BrokerLimits> limits, bool grantsRealtime,
             bool grantsHighPriority)
      : name_(name),
        log_(log),
        limits_(limits),
        grantsRealtime_(grantsRealtime),
        grantsHighPriority_(grantsHighPriority) {}
  const char* Name() const override { return name_; }
  bool ReadLimits(BrokerLimits* limits, std::string* error) override {
    log_->push_back(std::string(name_) + " limits");
    // On failure `*limits` is left as it was. The unreachable brokers in the table still have
    // their grant flags set, so asking one anyway would succeed and change both the grant and the
    // log.
    if (!limits_) {
      *error = "The name is not activatable";
      return false;
    }
    *limits = *limits_;
    return true;
  }
  bool MakeRealtime(std::uint64_t pid, std::uint64_t tid, std::uint32_t priority,
                    std::string* error) override {
    log_->push_back(std::string(name_) + " realtime " + Ids(pid, tid) + std::to_string(priority));
    if (!grantsRealtime_) *error = "Access denied";
    return grantsRealtime_;
  }
  // Refuses with the same words as MakeRealtime. When both are refused, the expected text still
  // has "Access denied" once: the nice level's refusal adds nothing to it.
  bool MakeHighPriority(std::uint64_t pid, std::uint64_t tid, std::int32_t niceLevel,
                        std::string* error) override {
    log_->push_back(std::string(name_) + " nice " + Ids(pid, tid) + std::to_string(niceLevel));
    if (!grantsHighPriority_) *error = "Access denied";
    return grantsHighPriority_;
  }

 private:
  // Ends in a space so that the priority or nice level can follow directly, as in "RealtimeKit
  // realtime 4100/4107 2".
  static std::string Ids(std::uint64_t pid, std::uint64_t tid) {
    return std::to_string(pid) + "/" + std::to_string(tid) + " ";
  }
  const char* name_;
  Log* log_;
  std::optional<BrokerLimits> limits_;
  bool grantsRealtime_;
  bool grantsHighPriority_;
};

// What a FakeBroker is built from. The table can't hold finished fakes, because they need the log
// that the test body creates for its own run.
struct BrokerSetup {
  const char* name;
  std::optional<BrokerLimits> limits;
  bool grantsRealtime;
  bool grantsHighPriority;
};

// One row of the table: the fields up to `brokers` set the scene, those from `kind` on are what
// must come out.
struct Case {
  const char* name;
  bool kernelGrants;
  bool kernelLimitsRtTime;
  // In the order they are handed over, which is also the order in which they must be asked.
  std::vector<BrokerSetup> brokers;
  ThreadPriorityGrant::Kind kind;
  std::string via;
  int level;
  // Empty whenever real-time was granted in the end, even if the kernel or an earlier broker
  // refused first.
  std::string refusal;
  // The complete list of requests: one too many, one missing or two exchanged fails the case.
  Log log;
};

// Highest real-time priority, lowest nice level, longest real-time time limit. The cases show how
// the first two bound a request: a maximum of 2 gives level 2, a maximum of 0 skips real-time, and
// a minimum of -5 gives nice -5.
const BrokerLimits kRtkitDefaults{20, -15, kRtTimeMax_us};
// Built from the worker's constants so that the expected logs follow them. The cases with a
// literal 2 and -5 test a bound only while the worker's own priority is above 2 and its nice level
// below -5.
const std::string kRt = std::to_string(kWorkerRealtimePriority);
const std::string kNice = std::to_string(kWorkerNiceLevel);
const std::string kIds = std::to_string(kPid) + "/" + std::to_string(kTid) + " ";

// The logs show two passes over the brokers. The first reads a broker's limits, lowers the
// kernel's limit and asks for real-time, and does this anew for the next broker; the second asks
// for a nice level. With a refusing portal and an unreachable RealtimeKit, "portal nice" therefore
// comes after "RealtimeKit limits".
std::vector<Case> Cases() {
  using Kind = ThreadPriorityGrant::Kind;
  // Rows are filled by position. The two leading flags are kernelGrants and kernelLimitsRtTime,
  // and exchanging them would still compile.
  return {
      // Root, or a user with RLIMIT_RTPRIO: no bus is asked.
      {"kernel_grants",
       true,
       true,
       {{"RealtimeKit", kRtkitDefaults, true, true}},
       Kind::kRealtime,
       "SCHED_FIFO",
       kWorkerRealtimePriority,
       "",
       {"kernel realtime " + kRt}},
      // A desktop user: the process's real-time time limit goes down to
      // the broker's maximum before the broker is asked.
      {"realtimekit_grants",
       false,
       true,
       {{"RealtimeKit", kRtkitDefaults, true, true}},
       Kind::kRealtime,
       "RealtimeKit",
       kWorkerRealtimePriority,
       "",
       {"kernel realtime " + kRt, "RealtimeKit limits", "kernel rttime 200000",
        "RealtimeKit realtime " + kIds + kRt}},
      {"realtimekit_maximum_below_ours",
       false,
       true,
       {{"RealtimeKit", BrokerLimits{2, -15, kRtTimeMax_us}, true, true}},
       Kind::kRealtime,
       "RealtimeKit",
       2,
       "",
       {"kernel realtime " + kRt, "RealtimeKit limits", "kernel rttime 200000",
        "RealtimeKit realtime " + kIds + "2"}},
      {"realtimekit_allows_only_nice",
       false,
       true,
       {{"RealtimeKit", BrokerLimits{0, -15, kRtTimeMax_us}, true, true}},
       Kind::kRaised,
       "RealtimeKit",
       kWorkerNiceLevel,
       "SCHED_FIFO: Operation not permitted; RealtimeKit: grants no real-time priority",
       {"kernel realtime " + kRt, "RealtimeKit limits", "RealtimeKit nice " + kIds + kNice}},
      // Its nice level is never below the broker's minimum.
      {"realtimekit_refuses_real_time_grants_its_nice_level",
       false,
       true,
       {{"RealtimeKit", BrokerLimits{20, -5, kRtTimeMax_us}, false, true}},
       Kind::kRaised,
       "RealtimeKit",
       -5,
       "SCHED_FIFO: Operation not permitted; RealtimeKit: Access denied",
       {"kernel realtime " + kRt, "RealtimeKit limits", "kernel rttime 200000",
        "RealtimeKit realtime " + kIds + kRt, "RealtimeKit nice " + kIds + "-5"}},
      {"realtimekit_refuses_everything",
       false,
       true,
       {{"RealtimeKit", kRtkitDefaults, false, false}},
       Kind::kNormal,
       "",
       0,
       "SCHED_FIFO: Operation not permitted; RealtimeKit: Access denied",
       {"kernel realtime " + kRt, "RealtimeKit limits", "kernel rttime 200000",
        "RealtimeKit realtime " + kIds + kRt, "RealtimeKit nice " + kIds + kNice}},
      // A broker that cannot be reached is not asked for a nice level.
      {"no_realtimekit",
       false,
       true,
       {{"RealtimeKit", std::nullopt, true, true}},
       Kind::kNormal,
       "",
       0,
       "SCHED_FIFO: Operation not permitted; RealtimeKit: The name is not activatable",
       {"kernel realtime " + kRt, "RealtimeKit limits"}},
      // Without the limit the broker would refuse: it is not asked.
      {"rttime_cannot_be_limited",
       false,
       false,
       {{"RealtimeKit", kRtkitDefaults, true, false}},
       Kind::kNormal,
       "",
       0,
       "SCHED_FIFO: Operation not permitted; RealtimeKit: cannot limit RLIMIT_RTTIME: Operation "
       "not permitted",
       {"kernel realtime " + kRt, "RealtimeKit limits", "kernel rttime 200000",
        "RealtimeKit nice " + kIds + kNice}},
      // In a sandbox: the portal first, RealtimeKit after it; real-time from
      // any of them before a nice level from the first.
      {"portal_grants",
       false,
       true,
       {{"portal", kRtkitDefaults, true, true}, {"RealtimeKit", kRtkitDefaults, true, true}},
       Kind::kRealtime,
       "portal",
       kWorkerRealtimePriority,
       "",
       {"kernel realtime " + kRt, "portal limits", "kernel rttime 200000",
        "portal realtime " + kIds + kRt}},
      {"portal_refuses_realtimekit_grants",
       false,
       true,
       {{"portal", kRtkitDefaults, false, true}, {"RealtimeKit", kRtkitDefaults, true, true}},
       Kind::kRealtime,
       "RealtimeKit",
       kWorkerRealtimePriority,
       "",
       {"kernel realtime " + kRt, "portal limits", "kernel rttime 200000",
        "portal realtime " + kIds + kRt, "RealtimeKit limits", "kernel rttime 200000",
        "RealtimeKit realtime " + kIds + kRt}},
      {"both_refuse_real_time_portal_grants_nice",
       false,
       true,
       {{"portal", kRtkitDefaults, false, true}, {"RealtimeKit", std::nullopt, true, true}},
       Kind::kRaised,
       "portal",
       kWorkerNiceLevel,
       "SCHED_FIFO: Operation not permitted; portal: Access denied; RealtimeKit: The name is "
       "not activatable",
       {"kernel realtime " + kRt, "portal limits", "kernel rttime 200000",
        "portal realtime " + kIds + kRt, "RealtimeKit limits", "portal nice " + kIds + kNice}},
  };
}

class RaiseToTimeCriticalTest : public testing::TestWithParam<Case> {};

TEST_P(RaiseToTimeCriticalTest, AsksInOrderAndSaysWhatItGot) {
  const Case& c = GetParam();
  // Declared before the fakes, which keep a pointer to it, so that it is destroyed after them.
  Log log;
  FakeScheduler scheduler(&log, c.kernelGrants, c.kernelLimitsRtTime);
  std::vector<FakeBroker> fakes;
  fakes.reserve(c.brokers.size());
  for (const BrokerSetup& b : c.brokers)
    fakes.emplace_back(b.name, &log, b.limits, b.grantsRealtime, b.grantsHighPriority);
  // The pointers are taken once the last fake is in place, since a vector that grows moves its
  // elements and would leave earlier pointers dangling.
  std::vector<RealtimeBroker*> brokers;
  for (FakeBroker& fake : fakes) brokers.push_back(&fake);

  const ThreadPriorityGrant grant = RaiseToTimeCritical(scheduler, brokers);
  // These checks don't stop the test, so a wrong grant is still reported together with the log
  // that led to it.
  EXPECT_EQ(grant.kind, c.kind);
  EXPECT_EQ(grant.via, c.via);
  EXPECT_EQ(grant.level, c.level);
  EXPECT_EQ(grant.refusal, c.refusal);
  EXPECT_EQ(log, c.log);
}

INSTANTIATE_TEST_SUITE_P(Cases, RaiseToTimeCriticalTest, testing::ValuesIn(Cases()),
                         [](const testing::TestParamInfo<Case>& param) {
                           // GoogleTest accepts only letters, digits and underscores here and
                           // needs each name to be unique, which binds the `name` of a new case.
                           return std::string(param.param.name);
                         });

TEST(ThreadPriorityTextTest, OneLinePerOutcome) {
  using Kind = ThreadPriorityGrant::Kind;
  // Each grant is filled as kind, via, level, refusal.
  struct TextCase {
    ThreadPriorityGrant grant;
    const char* text;
  };
  // The last row's input holds real control characters, while its expected text holds a backslash
  // followed by letters or upper-case hex digits: byte 0x1B becomes the four characters \x1B. In
  // the input, the "[" also ends the hex escape; a hex digit in its place would be read as part of
  // it.
  const TextCase cases[] = {
      {{Kind::kRealtime, "RealtimeKit", 4, ""}, "priority: real-time (RealtimeKit, 4)"},
      {{Kind::kRealtime, "SCHED_FIFO", 4, ""}, "priority: real-time (SCHED_FIFO, 4)"},
      {{Kind::kRaised, "RealtimeKit", -10, "RealtimeKit: Access denied"},
       "priority: raised (RealtimeKit, nice -10; real-time refused: RealtimeKit: Access denied)"},
      {{Kind::kNormal, "", 0, "SCHED_FIFO: Operation not permitted"},
       "priority: normal (real-time refused: SCHED_FIFO: Operation not permitted)"},
      // Another program's message cannot move the cursor or start a line.
      {{Kind::kNormal, "", 0, "RealtimeKit: \x1b[2Jdenied\nfake line\x7f"},
       "priority: normal (real-time refused: RealtimeKit: \\x1B[2Jdenied\\nfake line\\x7F)"},
  };
  for (const TextCase& c : cases) EXPECT_EQ(platform::ThreadPriorityText(c.grant), c.text);
}

}  // namespace
