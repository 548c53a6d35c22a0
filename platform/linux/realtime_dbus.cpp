/*
 * Asks the desktop's services over D-Bus to raise a thread, and makes the matching kernel calls
 * for the thread itself. In a broker, ReadLimits goes through ReadProperty and the two raising
 * methods through CallMethod; both end in Call, which connects on first use and blocks for the
 * reply. The connection is kept for later calls and is not guarded by a lock. Failures come back
 * as false with a text in the error string.
 */
#include "platform/linux/realtime_dbus.h"

#include <dbus/dbus.h>
#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace platform::realtime {
namespace {

// Long enough for a broker that asks the policy service first, or that the
// bus starts on demand; the calls are made once, before any streaming.
constexpr int kBusCallTimeout_ms = 2000;

// libdbus requires a private connection to be closed before its last reference is dropped. A
// shared connection must not be closed this way, so this deleter fits only what
// dbus_bus_get_private returns.
struct ConnectionCloser {
  void operator()(DBusConnection* connection) const {
    dbus_connection_close(connection);
    dbus_connection_unref(connection);
  }
};
using Connection = std::unique_ptr<DBusConnection, ConnectionCloser>;

struct MessageUnref {
  void operator()(DBusMessage* message) const { dbus_message_unref(message); }
};
using Message = std::unique_ptr<DBusMessage, MessageUnref>;

// Owns the strings libdbus puts into the error; a copy would free them twice, hence no copying.
class BusError {
 public:
  BusError() { dbus_error_init(&error_); }
  ~BusError() { dbus_error_free(&error_); }
  BusError(const BusError&) = delete;
  BusError& operator=(const BusError&) = delete;
  DBusError* get() { return &error_; }
  // Returns a copy, so the text outlives this object. With no error set it reports "no answer".
  std::string Text() const {
    if (!dbus_error_is_set(&error_)) return "no answer";
    return error_.message != nullptr ? error_.message : error_.name;
  }

 private:
  DBusError error_;
};

// An integer property of either width and signedness.
bool ReadInteger(DBusMessageIter* variant, std::int64_t* value) {
  // dbus_message_iter_get_basic writes exactly as many bytes as the wire type has, so each case
  // reads into a variable of that type and widens afterwards. Reading an INT32 straight into 64
  // bits would fill only half of them and lose the sign.
  switch (dbus_message_iter_get_arg_type(variant)) {
    case DBUS_TYPE_INT32: {
      dbus_int32_t v = 0;
      dbus_message_iter_get_basic(variant, &v);
      *value = v;
      return true;
    }
    case DBUS_TYPE_UINT32: {
      dbus_uint32_t v = 0;
      dbus_message_iter_get_basic(variant, &v);
      *value = v;
      return true;
    }
    case DBUS_TYPE_INT64: {
      dbus_int64_t v = 0;
      dbus_message_iter_get_basic(variant, &v);
      *value = v;
      return true;
    }
    default:
      return false;
  }
}

// RealtimeKit and the portal's Realtime interface have the same methods and
// properties, on different buses and names.
class BusBroker final : public RealtimeBroker {
 public:
  // Keeps the pointers without copying the text, so the strings must outlive the broker;
  // MakeSystemBrokers passes literals.
  BusBroker(DBusBusType bus, const char* service, const char* path, const char* interface,
            const char* name)
      : bus_(bus), service_(service), path_(path), interface_(interface), name_(name) {}

  const char* Name() const override { return name_; }

  // One Get per property: RealtimeKit answers no GetAll.
  bool ReadLimits(BrokerLimits* limits, std::string* error) override {
    std::int64_t maxPriority = 0;
    std::int64_t minNice = 0;
    std::int64_t rtTimeMax = 0;
    // Stops at the first property that fails, so the error names that one. The limits are written
    // only after all three were read.
    if (!ReadProperty("MaxRealtimePriority", &maxPriority, error) ||
        !ReadProperty("MinNiceLevel", &minNice, error) ||
        !ReadProperty("RTTimeUSecMax", &rtTimeMax, error))
      return false;
    // LimitRtTime converts this value to an unsigned type, where a negative one would turn into a
    // huge cap.
    if (rtTimeMax <= 0) {
      *error = "no usable RTTimeUSecMax";
      return false;
    }
    // Clamped while still 64 bits wide: 4294967297 becomes 99 here, whereas narrowing first would
    // give 1.
    limits->maxRealtimePriority = static_cast<int>(std::clamp<std::int64_t>(maxPriority, 0, 99));
    limits->minNiceLevel = static_cast<int>(std::clamp<std::int64_t>(minNice, -20, 19));
    limits->rtTimeMax_us = rtTimeMax;
    return true;
  }

  bool MakeRealtime(std::uint64_t pid, std::uint64_t tid, std::uint32_t priority,
                    std::string* error) override {
    dbus_uint64_t p = pid;
    dbus_uint64_t t = tid;
    dbus_uint32_t level = priority;
    // The type code must match what the pointer refers to, as libdbus reads the value through it:
    // the priority is unsigned here, the nice level in MakeHighPriority signed.
    return CallMethod("MakeThreadRealtimeWithPID", DBUS_TYPE_UINT32, &level, p, t, error);
  }

  bool MakeHighPriority(std::uint64_t pid, std::uint64_t tid, std::int32_t niceLevel,
                        std::string* error) override {
    dbus_uint64_t p = pid;
    dbus_uint64_t t = tid;
    dbus_int32_t level = niceLevel;
    return CallMethod("MakeThreadHighPriorityWithPID", DBUS_TYPE_INT32, &level, p, t, error);
  }

 private:
  bool ReadProperty(const char* property, std::int64_t* value, std::string* error) {
    // Get takes the interface name and the property name as two strings. For a string, libdbus
    // wants the address of the char pointer, hence the & on both.
    Message call(dbus_message_new_method_call(service_, path_, DBUS_INTERFACE_PROPERTIES, "Get"));
    if (call == nullptr ||
        !dbus_message_append_args(call.get(), DBUS_TYPE_STRING, &interface_, DBUS_TYPE_STRING,
                                  &property, DBUS_TYPE_INVALID)) {
      *error = "out of memory";
      return false;
    }
    Message reply = Call(call.get(), error);
    if (reply == nullptr) return false;
    DBusMessageIter top;
    DBusMessageIter variant;
    if (!dbus_message_iter_init(reply.get(), &top) ||
        dbus_message_iter_get_arg_type(&top) != DBUS_TYPE_VARIANT) {
      *error = std::string("unreadable ") + property;
      return false;
    }
    // Get wraps its value in a variant, so the integer sits one level down and needs its own
    // iterator.
    dbus_message_iter_recurse(&top, &variant);
    if (!ReadInteger(&variant, value)) {
      *error = std::string(property) + " is no integer";
      return false;
    }
    return true;
  }

  bool CallMethod(const char* method, int levelType, const void* level, dbus_uint64_t pid,
                  dbus_uint64_t tid, std::string* error) {
    Message call(dbus_message_new_method_call(service_, path_, interface_, method));
    if (call == nullptr ||
        !dbus_message_append_args(call.get(), DBUS_TYPE_UINT64, &pid, DBUS_TYPE_UINT64, &tid,
                                  levelType, level, DBUS_TYPE_INVALID)) {
      *error = "out of memory";
      return false;
    }
    // The reply's contents are not read: an error reply arrives as null with the error set, so any
    // reply at all means success.
    return Call(call.get(), error) != nullptr;
  }

  // Each call can wait the full timeout. ReadLimits makes three, so answers that each take just
  // under 2000 ms add up to nearly 6 s. If connecting fails, connection_ stays null and the next
  // call tries again.
  Message Call(DBusMessage* call, std::string* error) {
    if (connection_ == nullptr && !Connect(error)) return nullptr;
    BusError busError;
    Message reply(dbus_connection_send_with_reply_and_block(connection_.get(), call,
                                                            kBusCallTimeout_ms, busError.get()));
    if (reply == nullptr) *error = busError.Text();
    return reply;
  }

  bool Connect(std::string* error) {
    // The program's other code decides what SIGPIPE does; libdbus writes
    // with MSG_NOSIGNAL anyway.
    dbus_connection_set_change_sigpipe(FALSE);
    BusError busError;
    // A private connection can be closed with the broker without cutting off other users of the
    // same bus in this process.
    connection_.reset(dbus_bus_get_private(bus_, busError.get()));
    if (connection_ == nullptr) {
      *error = busError.Text();
      return false;
    }
    // A bus that goes away must not end the program.
    dbus_connection_set_exit_on_disconnect(connection_.get(), FALSE);
    return true;
  }

  const DBusBusType bus_;
  const char* const service_;
  const char* const path_;
  const char* const interface_;
  const char* const name_;
  Connection connection_;
};

class KernelScheduler final : public ThreadScheduler {
 public:
  bool SetRealtime(int priority, std::string* error) override {
    sched_param param{};
    param.sched_priority = priority;
    // pthread_setschedparam returns the error number instead of setting errno, so the result
    // itself goes to strerror.
    const int result = pthread_setschedparam(pthread_self(), SCHED_FIFO, &param);
    if (result != 0) *error = std::strerror(result);
    return result == 0;
  }

  bool LimitRtTime(std::int64_t max_us, std::string* error) override {
    rlimit limit{};
    if (getrlimit(RLIMIT_RTTIME, &limit) != 0) {
      *error = std::strerror(errno);
      return false;
    }
    const auto cap = static_cast<rlim_t>(max_us);
    // With a cap of 200000, a hard limit of 100000 is already strict enough and stays. An
    // unlimited one becomes 200000, and the soft limit follows only if it was higher: 50000 stays,
    // unlimited becomes 200000, since RLIM_INFINITY is the largest rlim_t.
    if (limit.rlim_max != RLIM_INFINITY && limit.rlim_max <= cap) return true;
    limit.rlim_max = cap;
    limit.rlim_cur = std::min(limit.rlim_cur, cap);
    if (setrlimit(RLIMIT_RTTIME, &limit) != 0) {
      *error = std::strerror(errno);
      return false;
    }
    return true;
  }

  std::uint64_t ProcessId() const override { return static_cast<std::uint64_t>(getpid()); }
  // The kernel's thread id, which another process can use; a pthread_t has meaning only inside
  // this one.
  std::uint64_t ThreadId() const override { return static_cast<std::uint64_t>(gettid()); }
};

}  // namespace

std::vector<std::unique_ptr<RealtimeBroker>> MakeSystemBrokers() {
  std::vector<std::unique_ptr<RealtimeBroker>> brokers;
  // Flatpak places this file at the root of its sandboxes.
  if (access("/.flatpak-info", F_OK) == 0) {
    brokers.push_back(std::make_unique<BusBroker>(
        DBUS_BUS_SESSION, "org.freedesktop.portal.Desktop", "/org/freedesktop/portal/desktop",
        "org.freedesktop.portal.Realtime", "portal"));
  }
  // Added in either case, so the list is never empty, and last, because brokers are asked in list
  // order.
  brokers.push_back(std::make_unique<BusBroker>(DBUS_BUS_SYSTEM, "org.freedesktop.RealtimeKit1",
                                                "/org/freedesktop/RealtimeKit1",
                                                "org.freedesktop.RealtimeKit1", "RealtimeKit"));
  return brokers;
}

std::unique_ptr<ThreadScheduler> MakeKernelScheduler() {
  return std::make_unique<KernelScheduler>();
}

}  // namespace platform::realtime
