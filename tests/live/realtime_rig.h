// What an ordinary desktop user has, for tests that run the program as one:
// a throwaway user account, and a private system bus with Debian's bus
// policies on which RealtimeKit and polkit's authority run, as on a desktop.
//
// polkit grants RealtimeKit's actions to a user in an active local session;
// without a login manager here, a rule for the throwaway user stands in for
// that session. The rule lives in polkitd's own mount namespace (bound over
// /etc/polkit-1/rules.d there only), so nothing of the machine changes.
//
// RealtimeKit limits its own user to a handful of processes: only one can
// run on the machine at a time, and a second one started while another runs
// fails to start its threads (Start says so).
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

class PrivateSystemBus {
 public:
  // The bus alone, or with polkit's authority and RealtimeKit on it, polkit
  // granting RealtimeKit's actions to `grantedUser` (empty: to nobody beyond
  // polkit's defaults). Blocks until the services own their names.
  static std::unique_ptr<PrivateSystemBus> Start(bool withRealtimeKit,
                                                 const std::string& grantedUser,
                                                 std::string* error);
  // Stops every daemon it started and waits for each to be gone, then
  // removes its folder.
  ~PrivateSystemBus();
  PrivateSystemBus(const PrivateSystemBus&) = delete;
  PrivateSystemBus& operator=(const PrivateSystemBus&) = delete;

  // For DBUS_SYSTEM_BUS_ADDRESS. An abstract socket: RealtimeKit confines
  // itself to /proc and could not reach a socket file.
  const std::string& Address() const { return address_; }
  // The daemons' logs, for a failing test's message.
  std::string Logs() const;

 private:
  PrivateSystemBus() = default;
  bool SpawnDaemon(const std::string& name, const std::string& script, std::string* error);
  bool WaitForName(const std::string& name, std::string* error);

  std::string folder_;
  std::string address_;
  std::vector<pid_t> daemons_;  // in start order; 0 once reaped
};

}  // namespace livetest
