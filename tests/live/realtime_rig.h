// What an ordinary desktop user has, for tests that run the program as one:
// a throwaway user account, and a private system bus with Debian's bus
// policies on which RealtimeKit and polkit's authority run, as on a desktop
// (scripts/realtime-bus.sh tells how, and why only one such bus with
// RealtimeKit runs on the machine at a time).
//
// Thread: the test thread. Starting and stopping block for up to a few
// seconds and allocate. Needs root (useradd, mount namespaces).
#pragma once

#include <sys/types.h>

#include <memory>
#include <string>
#include <vector>

namespace livetest {

class ThrowawayUser {
 public:
  // A new account without a password or login shell, with a home folder of
  // its own under the temporary folder. Nothing, with the reason in *error,
  // when it cannot be made.
  static std::unique_ptr<ThrowawayUser> Create(std::string* error);
  // Removes the account and its home folder.
  ~ThrowawayUser();
  ThrowawayUser(const ThrowawayUser&) = delete;
  ThrowawayUser& operator=(const ThrowawayUser&) = delete;

  const std::string& Name() const { return name_; }
  const std::string& Home() const { return home_; }

 private:
  ThrowawayUser(std::string name, std::string home)
      : name_(std::move(name)), home_(std::move(home)) {}
  std::string name_;
  std::string home_;
};

// Started through scripts/realtime-bus.sh, which the benchmarks use too.
class PrivateSystemBus {
 public:
  // The bus alone, or with polkit's authority and RealtimeKit on it, polkit
  // granting RealtimeKit's actions to `grantedUser` (empty: to nobody beyond
  // polkit's defaults). Blocks until the services own their names.
  static std::unique_ptr<PrivateSystemBus> Start(bool withRealtimeKit,
                                                 const std::string& grantedUser,
                                                 std::string* error);
  // Stops the bus and its daemons and waits until they are gone, then
  // removes its folder.
  ~PrivateSystemBus();
  PrivateSystemBus(const PrivateSystemBus&) = delete;
  PrivateSystemBus& operator=(const PrivateSystemBus&) = delete;

  // For DBUS_SYSTEM_BUS_ADDRESS.
  const std::string& Address() const { return address_; }
  // The daemons' logs, for a failing test's message.
  std::string Logs() const;

 private:
  PrivateSystemBus() = default;

  std::string folder_;
  std::string address_;
  pid_t pid_ = 0;  // the script's; 0 once reaped
};

}  // namespace livetest
