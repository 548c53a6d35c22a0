// One connection to the PipeWire daemon: a pw_thread_loop (its own thread,
// which runs every control callback), a context and core on it, and the
// registry's view of the audio nodes. Every object of the backend that talks
// to the daemon holds the connection through a shared_ptr, so it lives as
// long as they do.
//
// Locking: the library is not thread-safe; every library call is made while
// holding the thread loop's lock (Lock below), which the loop thread also
// holds while it runs callbacks. Control callbacks are short and never wait
// for the daemon. The streams' sample callbacks run on the graph's data
// thread instead and take no lock (pw_stream.h). Only set-up calls
// (connecting, listing nodes, connecting a stream) wait for the daemon, and
// each of them gives up after a fixed time, or as soon as the calling thread
// is told to stop (platform/stop_request.h).
#pragma once

#include <pipewire/pipewire.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "platform/pipewire/pw_error.h"
#include "platform/server/server_wait.h"
#include "platform/stop_request.h"

namespace platform::pipewire {

using server::kServerReplyTimeout;
using server::WaitEnd;

// What the registry tells about one audio node.
struct NodeInfo {
  std::uint32_t id = 0;
  std::string mediaClass;                // "Audio/Sink", "Audio/Source", ...
  std::string name;                      // node.name
  std::string description;               // node.description
  std::uint32_t rateHz = 0;              // 0 while unknown
  std::uint32_t channels = 0;            // 0 while unknown
  std::vector<std::uint32_t> positions;  // SPA_AUDIO_CHANNEL_*, may be empty
  bool monitor = false;                  // a source that records what a sink plays
  bool ours = false;                     // the virtual microphone of a Quietlark program
  bool cable = false;                    // made by the virtual-cable tool (quietlark.cable=1)
};

// Told on the loop thread, under the lock, when the node it watches goes.
class NodeWatcher {
 public:
  virtual void OnNodeRemoved() = 0;

 protected:
  ~NodeWatcher() = default;
};

// Told on the loop thread, under the lock, whenever a node made by the
// virtual-cable tool appears or the last one goes.
class CableListener {
 public:
  virtual void OnCablePresenceLocked(bool cableExists) = 0;

 protected:
  ~CableListener() = default;
};

class Connection {
 public:
  // Connects to the daemon the library finds (PIPEWIRE_REMOTE, the user's
  // runtime folder); never starts one. Lists the nodes once. Blocks up to
  // kServerReplyTimeout, less when the thread is told to stop (then the
  // error is E_ABORT). Any thread except a loop thread; allocates.
  static std::shared_ptr<Connection> Open(PwError* error);

  // Stops the loop thread and disconnects. Must not run on the loop thread;
  // every stream of this connection is gone by then.
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // False once the daemon went away; it never comes back (the backend
  // opens a new connection). Any thread; never blocks.
  bool Alive() const { return !dead_.load(std::memory_order_acquire); }
  bool Dead() const { return dead_.load(std::memory_order_acquire); }
  int DeathCode() const { return death_code_.load(std::memory_order_acquire); }

  // Holds the loop's lock for its scope. Any thread except the loop
  // thread; waits only while a control callback runs.
  class Lock {
   public:
    explicit Lock(const Connection& connection) : loop_(connection.loop_) {
      pw_thread_loop_lock(loop_);
    }
    ~Lock() { pw_thread_loop_unlock(loop_); }
    Lock(const Lock&) = delete;
    Lock& operator=(const Lock&) = delete;

   private:
    pw_thread_loop* loop_;
  };

  // The following need the lock held by the caller.
  pw_core* core() const { return core_; }
  void SignalLocked() const { pw_thread_loop_signal(loop_, false); }
  // Waits (releasing the lock meanwhile) until done() is true, the
  // connection dies, `timeout` passes or the calling thread is told to
  // stop, which it notices within platform::kStopPollInterval. Blocks.
  template <typename Done>
  WaitEnd WaitLocked(Done done, std::chrono::milliseconds timeout) const {
    const auto end = std::chrono::steady_clock::now() + timeout;
    while (!done() && !Dead() && !platform::StopRequested()) {
      const auto now = std::chrono::steady_clock::now();
      if (now >= end) break;
      WaitSliceLocked(std::min<std::chrono::nanoseconds>(end - now, platform::kStopPollInterval));
    }
    return server::EndOfWait(done());
  }
  // One round trip to the daemon: every event it sent before is handled
  // when this returns kDone. Blocks up to kServerReplyTimeout.
  WaitEnd RoundTripLocked() const;
  // The audio nodes as the registry knows them, in the daemon's order,
  // after waiting (bounded) until each of them is described. Allocates.
  WaitEnd NodesLocked(std::vector<NodeInfo>* out) const;
  // The node with this name, or nullptr. The pointer is valid while the
  // lock is held.
  const NodeInfo* FindNodeLocked(const std::string& name) const;

  // Watchers of a node's removal (a stream on it); the watcher must be
  // removed before it is destroyed.
  void AddWatcherLocked(std::uint32_t nodeId, NodeWatcher* watcher);
  void RemoveWatcherLocked(NodeWatcher* watcher);

  // The one listener for cable nodes (nullptr: none); it must be removed
  // before it is destroyed.
  void SetCableListenerLocked(CableListener* listener) { cableListener_ = listener; }

  // The error for a failure the daemon connection just caused.
  PwError DeadErrorLocked() const;

 private:
  struct Node;
  struct Watch {
    std::uint32_t nodeId;
    NodeWatcher* watcher;
  };

  Connection() = default;
  void WaitSliceLocked(std::chrono::nanoseconds slice) const;
  void MarkDead(int errnoCode);
  // Tells the cable listener when cable nodes appeared or all went.
  void CheckCablesLocked();

  static void OnCoreDone(void* self, std::uint32_t id, int seq);
  static void OnCoreError(void* self, std::uint32_t id, int seq, int res, const char* message);
  static void OnGlobal(void* self, std::uint32_t id, std::uint32_t permissions, const char* type,
                       std::uint32_t version, const struct spa_dict* props);
  static void OnGlobalRemove(void* self, std::uint32_t id);
  static void OnNodeInfo(void* node, const struct pw_node_info* info);
  static void OnNodeParam(void* node, int seq, std::uint32_t id, std::uint32_t index,
                          std::uint32_t next, const struct spa_pod* param);

  pw_thread_loop* loop_ = nullptr;
  pw_context* context_ = nullptr;
  pw_core* core_ = nullptr;
  pw_registry* registry_ = nullptr;
  spa_hook coreListener_{};
  spa_hook registryListener_{};
  bool coreListening_ = false;
  bool registryListening_ = false;
  // Under the lock: the audio nodes by id, the latest round trip answered,
  // and the watchers.
  std::map<std::uint32_t, std::unique_ptr<Node>> nodes_;
  int doneSeq_ = -1;
  std::vector<Watch> watches_;
  CableListener* cableListener_ = nullptr;
  bool cableSeen_ = false;
  std::atomic<bool> dead_{false};
  std::atomic<int> death_code_{0};
};

}  // namespace platform::pipewire
