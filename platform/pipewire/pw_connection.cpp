#include "platform/pipewire/pw_connection.h"

#include "platform/cable_modules.h"

#include <spa/param/audio/raw-types.h>
#include <spa/param/format.h>
#include <spa/pod/iter.h>
#include <spa/utils/result.h>

#include <malloc.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mutex>

namespace platform::pipewire {
namespace {

constexpr char kApplicationName[] = "Quietlark";
constexpr char kRealtimeClientConfig[] = "client-rt.conf";

// The C library's own threshold above which a block gets pages of its own
// (and gives them back when freed), held there for good.
constexpr int kOwnPagesFromBytes = 128 * 1024;

// The library wants one pw_init per process before anything else.
//
// Each stream's format converter takes blocks of several megabytes while it
// is open. Left to itself, the C library raises its threshold for pages of
// their own to the size of the first such block freed, so that from the
// first reopening on they come from the heap, which zeroes them (making them
// resident) and keeps them when they are freed: a program that reopened its
// streams after every unplug grew by megabytes each time. A fixed threshold
// keeps them on pages of their own, touched only where the converter writes
// and returned at each close.
void InitLibraryOnce() {
  static std::once_flag once;
  std::call_once(once, [] {
    mallopt(M_MMAP_THRESHOLD, kOwnPagesFromBytes);
    pw_init(nullptr, nullptr);
  });
}

// Reads a whole decimal number, with 0 standing for unknown: "48000" gives 48000, while null, an
// empty string, "48000 Hz" and values above UINT32_MAX give 0.
std::uint32_t ParseCount(const char* text) {
  if (text == nullptr) return 0;
  char* end = nullptr;
  const unsigned long value = std::strtoul(text, &end, 10);
  if (end == text || *end != '\0' || value > UINT32_MAX) return 0;
  return static_cast<std::uint32_t>(value);
}

// "FL,FR" as the daemon writes channel positions, into SPA_AUDIO_CHANNEL_*
// values; empty when a name is unknown.
std::vector<std::uint32_t> ParsePositions(const char* text) {
  std::vector<std::uint32_t> positions;
  if (text == nullptr) return positions;
  std::string list(text);
  std::size_t from = 0;
  // For "FL,FR" (size 5) the first pass takes FL and moves to 3, the second takes FR and moves to
  // 6, which ends the loop. The test is <= so that the text after a final comma is read too; it is
  // an empty name, matches nothing and empties the result.
  while (from <= list.size()) {
    std::size_t comma = list.find(',', from);
    if (comma == std::string::npos) comma = list.size();
    std::string name = list.substr(from, comma - from);
    name.erase(std::remove(name.begin(), name.end(), ' '), name.end());
    bool found = false;
    for (const spa_type_info* info = spa_type_audio_channel; info->name != nullptr; ++info) {
      // The table holds qualified names, so only the part after the last colon is compared.
      const char* shortName = std::strrchr(info->name, ':');
      if (shortName != nullptr && name == shortName + 1) {
        positions.push_back(info->type);
        found = true;
        break;
      }
    }
    // One unknown name discards the whole list, because a shorter list would shift the later
    // channels onto wrong positions.
    if (!found) return {};
    from = comma + 1;
  }
  return positions;
}

bool EndsWith(const std::string& text, const char* suffix) {
  const std::size_t n = std::strlen(suffix);
  return text.size() >= n && text.compare(text.size() - n, n, suffix) == 0;
}

// The first (default) integer of a format property, plain or a choice.
std::uint32_t DefaultInt(const spa_pod_prop* prop) {
  if (prop == nullptr) return 0;
  std::uint32_t count = 0;
  std::uint32_t choice = 0;
  // For a choice this points at its first value, which is the default; for a plain value it points
  // at the value itself.
  const spa_pod* value = spa_pod_get_values(&prop->value, &count, &choice);
  std::int32_t v = 0;
  if (count == 0 || spa_pod_get_int(value, &v) < 0 || v <= 0) return 0;
  return static_cast<std::uint32_t>(v);
}

}  // namespace

// One audio node the registry announced, bound to read its properties and
// formats. Touched only on the loop thread or under the lock.
struct Connection::Node {
  // The connection owns its nodes, so this pointer outlives them; node callbacks receive only the
  // node and reach the connection through it.
  Connection* owner = nullptr;
  NodeInfo info;
  pw_proxy* proxy = nullptr;
  spa_hook listener{};
  // Number of the sync sent after the format request; the node is fully described once doneSeq_
  // reaches it.
  int readySeq = 0;
  // From the properties, which win, and from the formats it offers.
  std::uint32_t propsRateHz = 0;
  std::uint32_t propsChannels = 0;
  std::uint32_t formatRateHz = 0;
  std::uint32_t formatChannels = 0;

  ~Node() {
    if (proxy != nullptr) {
      // The hook lies inside this object, so it is unlinked before the proxy and the memory go
      // away.
      spa_hook_remove(&listener);
      pw_proxy_destroy(proxy);
    }
  }
  // Works out the published values anew after either source changed. With 6 channels but only the
  // two positions FL and FR, the positions are cleared, so a list that is not empty always has one
  // entry per channel.
  void Settle() {
    info.rateHz = propsRateHz != 0 ? propsRateHz : formatRateHz;
    info.channels = propsChannels != 0 ? propsChannels : formatChannels;
    if (info.positions.size() != info.channels) info.positions.clear();
  }
};

std::shared_ptr<Connection> Connection::Open(PwError* error) {
  InitLibraryOnce();
  std::shared_ptr<Connection> connection(new Connection());
  Connection& c = *connection;
  c.loop_ = pw_thread_loop_new("quietlark-pw", nullptr);
  if (c.loop_ == nullptr) {
    *error = {E_OUTOFMEMORY, ENOMEM};
    return nullptr;
  }
  // The real-time client configuration: it loads the module that gives the
  // context's data thread, where every stream's process callback runs, a
  // real-time priority (through the desktop's RealtimeKit, or directly where
  // allowed), as the sound server's own tools have. Under the plain client
  // configuration that thread ran at an ordinary priority, behind every
  // other thread of the machine, and a graph cycle it is late for is one
  // the graph runs without its audio.
  pw_properties* contextProps =
      pw_properties_new(PW_KEY_CONFIG_NAME, kRealtimeClientConfig, nullptr);
  // The context takes ownership of the properties, so they are not freed here, even on failure.
  c.context_ = pw_context_new(pw_thread_loop_get_loop(c.loop_), contextProps, 0);
  if (c.context_ == nullptr) {
    *error = {E_OUTOFMEMORY, errno};
    return nullptr;
  }
  if (pw_thread_loop_start(c.loop_) < 0) {
    *error = {E_FAIL, errno};
    return nullptr;
  }
  // The loop thread runs from here on, so the library calls below need the lock. It is declared
  // after the connection and therefore released first on an early return; the destructor joins the
  // loop thread, which could not finish while this thread held the lock.
  Lock lock(c);
  pw_properties* props = pw_properties_new(PW_KEY_APP_NAME, kApplicationName, nullptr);
  c.core_ = pw_context_connect(c.context_, props, 0);
  if (c.core_ == nullptr) {
    *error = {AUDCLNT_E_SERVICE_NOT_RUNNING, errno};
    return nullptr;
  }
  // The library keeps a pointer to this table instead of copying it, so it has to be static.
  static const pw_core_events kCoreEvents = [] {
    pw_core_events events{};
    events.version = PW_VERSION_CORE_EVENTS;
    events.done = &Connection::OnCoreDone;
    events.error = &Connection::OnCoreError;
    return events;
  }();
  pw_core_add_listener(c.core_, &c.coreListener_, &kCoreEvents, &c);
  // Tells the destructor that the hook is linked; a return before this point leaves nothing to
  // remove.
  c.coreListening_ = true;
  c.registry_ = pw_core_get_registry(c.core_, PW_VERSION_REGISTRY, 0);
  if (c.registry_ == nullptr) {
    *error = {E_OUTOFMEMORY, errno};
    return nullptr;
  }
  static const pw_registry_events kRegistryEvents = [] {
    pw_registry_events events{};
    events.version = PW_VERSION_REGISTRY_EVENTS;
    events.global = &Connection::OnGlobal;
    events.global_remove = &Connection::OnGlobalRemove;
    return events;
  }();
  pw_registry_add_listener(c.registry_, &c.registryListener_, &kRegistryEvents, &c);
  c.registryListening_ = true;
  // After this the existing nodes have been announced, but their own syncs may still be open;
  // NodesLocked waits for those.
  const WaitEnd end = c.RoundTripLocked();
  if (end == WaitEnd::kStopped) {
    *error = {E_ABORT, 0};
    return nullptr;
  }
  if (end != WaitEnd::kDone) {
    *error = {AUDCLNT_E_SERVICE_NOT_RUNNING, c.Dead() ? c.DeathCode() : ETIMEDOUT};
    return nullptr;
  }
  *error = {};
  return connection;
}

Connection::~Connection() {
  // Stopping joins the loop thread, so no callback can run during the rest, which needs no lock.
  // The order below is the reverse of creation: the node and registry proxies belong to the core
  // and go before it, and the core goes before its context.
  if (loop_ != nullptr) pw_thread_loop_stop(loop_);
  nodes_.clear();
  if (registryListening_) spa_hook_remove(&registryListener_);
  if (registry_ != nullptr) pw_proxy_destroy(reinterpret_cast<pw_proxy*>(registry_));
  if (coreListening_) spa_hook_remove(&coreListener_);
  if (core_ != nullptr) pw_core_disconnect(core_);
  if (context_ != nullptr) pw_context_destroy(context_);
  if (loop_ != nullptr) pw_thread_loop_destroy(loop_);
}

void Connection::WaitSliceLocked(std::chrono::nanoseconds slice) const {
  // The wait takes an absolute time, computed here from the slice. Its result is not needed, since
  // WaitLocked tests its condition again after a signal as well as after a timeout.
  timespec abstime{};
  pw_thread_loop_get_time(loop_, &abstime, slice.count());
  pw_thread_loop_timed_wait_full(loop_, &abstime);
}

void Connection::MarkDead(int errnoCode) {
  // The code is stored before the flag, so a thread that sees Dead() as true also reads the
  // matching DeathCode().
  death_code_.store(errnoCode, std::memory_order_release);
  dead_.store(true, std::memory_order_release);
}

PwError Connection::DeadErrorLocked() const {
  return {AUDCLNT_E_SERVICE_NOT_RUNNING, Dead() ? DeathCode() : EPIPE};
}

WaitEnd Connection::RoundTripLocked() const {
  if (Dead()) return WaitEnd::kGaveUp;
  const int seq = pw_core_sync(core_, PW_ID_CORE, 0);
  if (seq < 0) return WaitEnd::kGaveUp;
  return WaitLocked([this, seq] { return doneSeq_ >= seq; }, kServerReplyTimeout);
}

WaitEnd Connection::NodesLocked(std::vector<NodeInfo>* out) const {
  const WaitEnd end = WaitLocked(
      [this] {
        return std::all_of(nodes_.begin(), nodes_.end(), [this](const auto& entry) {
          return doneSeq_ >= entry.second->readySeq;
        });
      },
      kServerReplyTimeout);
  if (end != WaitEnd::kDone) return end;
  for (const auto& [id, node] : nodes_) {
    out->push_back(node->info);
  }
  return WaitEnd::kDone;
}

const NodeInfo* Connection::FindNodeLocked(const std::string& name) const {
  for (const auto& [id, node] : nodes_) {
    if (node->info.name == name) return &node->info;
  }
  return nullptr;
}

void Connection::AddWatcherLocked(std::uint32_t nodeId, NodeWatcher* watcher) {
  watches_.push_back(Watch{nodeId, watcher});
}

void Connection::RemoveWatcherLocked(NodeWatcher* watcher) {
  // Drops every watch of this watcher, whichever node it is on; one that was not registered is no
  // error.
  std::erase_if(watches_, [watcher](const Watch& w) { return w.watcher == watcher; });
}

void Connection::OnCoreDone(void* self, std::uint32_t id, int seq) {
  auto* c = static_cast<Connection*>(self);
  if (id != PW_ID_CORE) return;
  c->doneSeq_ = std::max(c->doneSeq_, seq);
  c->SignalLocked();
}

void Connection::OnCoreError(void* self, std::uint32_t id, int /*seq*/, int res,
                             const char* /*message*/) {
  auto* c = static_cast<Connection*>(self);
  // A broken socket is reported as an error of the core itself; errors of
  // single objects reach the streams through their own state.
  if (id == PW_ID_CORE && res == -EPIPE) {
    c->MarkDead(EPIPE);
    // Losing the daemon loses all nodes, so watchers are told whatever node they watch.
    // OnNodeRemoved must not add or remove watchers, as that would change the vector during this
    // loop.
    for (const Watch& w : c->watches_) w.watcher->OnNodeRemoved();
  }
  c->SignalLocked();
}

void Connection::OnGlobal(void* self, std::uint32_t id, std::uint32_t /*permissions*/,
                          const char* type, std::uint32_t /*version*/, const spa_dict* props) {
  auto* c = static_cast<Connection*>(self);
  if (std::strcmp(type, PW_TYPE_INTERFACE_Node) != 0 || props == nullptr) return;
  const char* mediaClass = spa_dict_lookup(props, PW_KEY_MEDIA_CLASS);
  // Keeps classes such as "Audio/Sink" and "Audio/Source"; application streams
  // ("Stream/Output/Audio") and video nodes are left out.
  if (mediaClass == nullptr || std::strncmp(mediaClass, "Audio/", 6) != 0) return;
  auto node = std::make_unique<Node>();
  node->owner = c;
  node->info.id = id;
  node->info.mediaClass = mediaClass;
  if (const char* name = spa_dict_lookup(props, PW_KEY_NODE_NAME)) node->info.name = name;
  if (const char* d = spa_dict_lookup(props, PW_KEY_NODE_DESCRIPTION)) node->info.description = d;
  node->proxy = static_cast<pw_proxy*>(
      pw_registry_bind(c->registry_, id, PW_TYPE_INTERFACE_Node, PW_VERSION_NODE, 0));
  if (node->proxy == nullptr) return;
  static const pw_node_events kNodeEvents = [] {
    pw_node_events events{};
    events.version = PW_VERSION_NODE_EVENTS;
    events.info = &Connection::OnNodeInfo;
    events.param = &Connection::OnNodeParam;
    return events;
  }();
  auto* boundNode = reinterpret_cast<pw_node*>(node->proxy);
  // The listener is given the heap address of the node, which stays the same when the pointer
  // moves into the map below.
  pw_node_add_listener(boundNode, &node->listener, &kNodeEvents, node.get());
  pw_node_enum_params(boundNode, 0, SPA_PARAM_EnumFormat, 0, UINT32_MAX, nullptr);
  // The node counts as described once this round trip is answered: the
  // daemon sends its properties and formats before.
  node->readySeq = pw_core_sync(c->core_, PW_ID_CORE, 0);
  c->nodes_[id] = std::move(node);
}

void Connection::OnGlobalRemove(void* self, std::uint32_t id) {
  auto* c = static_cast<Connection*>(self);
  // The registry reports removals of every kind of object; ids that were not kept as audio nodes
  // end here.
  if (c->nodes_.erase(id) == 0) return;
  for (const Watch& w : c->watches_) {
    if (w.nodeId == id) w.watcher->OnNodeRemoved();
  }
  c->CheckCablesLocked();
  // A thread in NodesLocked may have been waiting only for this node.
  c->SignalLocked();
}

// Reports only changes between no cable and some cable: with two cable nodes, removing the first
// says nothing and removing the second reports false. The state is also updated while no listener
// is set, so a listener added later is not told of cables already present.
void Connection::CheckCablesLocked() {
  const bool cableExists = std::any_of(nodes_.begin(), nodes_.end(),
                                       [](const auto& entry) { return entry.second->info.cable; });
  if (cableExists == cableSeen_) return;
  cableSeen_ = cableExists;
  if (cableListener_ != nullptr) cableListener_->OnCablePresenceLocked(cableExists);
}

void Connection::OnNodeInfo(void* data, const pw_node_info* info) {
  auto* node = static_cast<Node*>(data);
  // Info events also come for other changes, such as the node's state; without new properties the
  // known values stay.
  if ((info->change_mask & PW_NODE_CHANGE_MASK_PROPS) == 0 || info->props == nullptr) return;
  const spa_dict* props = info->props;
  NodeInfo& n = node->info;
  if (const char* d = spa_dict_lookup(props, PW_KEY_NODE_DESCRIPTION)) n.description = d;
  if (const char* name = spa_dict_lookup(props, PW_KEY_NODE_NAME)) n.name = name;
  node->propsRateHz = ParseCount(spa_dict_lookup(props, PW_KEY_AUDIO_RATE));
  node->propsChannels = ParseCount(spa_dict_lookup(props, PW_KEY_AUDIO_CHANNELS));
  n.positions = ParsePositions(spa_dict_lookup(props, "audio.position"));
  const char* deviceClass = spa_dict_lookup(props, PW_KEY_DEVICE_CLASS);
  n.monitor = (deviceClass != nullptr && std::strcmp(deviceClass, "monitor") == 0) ||
              EndsWith(n.name, ".monitor");
  const char* ours = spa_dict_lookup(props, kVirtualMicrophoneMarkProperty);
  n.ours = ours != nullptr && std::strcmp(ours, "1") == 0;
  const char* cable = spa_dict_lookup(props, kCableMarkProperty);
  n.cable = cable != nullptr && std::strcmp(cable, kCableMarkValue) == 0;
  // Runs after the counts and positions are read, because it checks them against each other.
  node->Settle();
  // The cable mark is read only in this callback, so a new cable node is noticed here and not in
  // OnGlobal.
  node->owner->CheckCablesLocked();
}

void Connection::OnNodeParam(void* data, int /*seq*/, std::uint32_t id, std::uint32_t /*index*/,
                             std::uint32_t /*next*/, const spa_pod* param) {
  auto* node = static_cast<Node*>(data);
  if (id != SPA_PARAM_EnumFormat || param == nullptr || !spa_pod_is_object(param)) return;
  const auto* object = reinterpret_cast<const spa_pod_object*>(param);
  // The first format the node offers is its own; later ones add nothing.
  if (node->formatChannels != 0) return;
  // A format without a channel count leaves formatChannels at 0, so the next format offered
  // replaces both values.
  node->formatRateHz = DefaultInt(spa_pod_object_find_prop(object, nullptr, SPA_FORMAT_AUDIO_rate));
  node->formatChannels =
      DefaultInt(spa_pod_object_find_prop(object, nullptr, SPA_FORMAT_AUDIO_channels));
  node->Settle();
}

}  // namespace platform::pipewire
