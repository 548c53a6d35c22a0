// What a sound-server backend supplies to the shared objects, as concepts:
// the compiler checks them where a backend is plugged in (the shared
// endpoint objects over the backend's traits), so that a backend without a
// member fails to build with the requirement it misses named.
//
// Thread: compile time only.
#pragma once

#include <concepts>
#include <cstdint>
#include <string>
#include <type_traits>
#include <vector>

#include "platform/core_audio.h"
#include "platform/linux/stream_state_rules.h"
#include "platform/server/stream_kind.h"

namespace platform::server {

// One device as the backend listed it: `flow`, `name` (UTF-8, unique while
// the device exists), `description` (the friendly name), and the mix
// format's `rateHz` and `channels`.
template <class D>
concept DeviceRecord = std::copy_constructible<D> && requires(const D& device) {
  { device.flow } -> std::convertible_to<EDataFlow>;
  { device.name } -> std::convertible_to<std::string>;
  { device.description } -> std::convertible_to<std::wstring>;
  { device.rateHz } -> std::convertible_to<std::uint32_t>;
  { device.channels } -> std::convertible_to<std::uint32_t>;
};

// A stream type that can be made: one left abstract has not overridden a
// hook of StreamCore (stream_core.h lists them).
template <class S>
concept OverridesEveryHook = !std::is_abstract_v<S>;

// The stream behind the shared audio client (stream_audio_client.h), made
// from what the backend reaches its server with and the device; a
// StreamCore with the backend's hooks keeps all of it. The stream contract
// of platform/linux/audio_client.h, in the stream's own terms.
template <class S, class Server, class Device>
concept ClientStream = DeviceRecord<Device> && OverridesEveryHook<S> &&
    std::constructible_from<S, const Server&, const Device&> &&
    requires(S& stream, const S& fixed, StreamKind kind, REFERENCE_TIME hns, std::uint32_t frames,
             std::uint32_t* framesOut, BYTE** data, DWORD flags, DWORD* flagsOut,
             std::uint64_t* position) {
  { stream.Connect(kind, hns) } -> std::same_as<HRESULT>;
  { fixed.Check() } -> std::same_as<HRESULT>;
  { fixed.Usable() } -> std::same_as<HRESULT>;
  { fixed.Rules() } -> std::convertible_to<const StreamStateRules&>;
  { stream.Start() } -> std::same_as<HRESULT>;
  { stream.Stop() } -> std::same_as<HRESULT>;
  { stream.Reset() } -> std::same_as<HRESULT>;
  { fixed.BufferSize(framesOut) } -> std::same_as<HRESULT>;
  { stream.Padding(framesOut) } -> std::same_as<HRESULT>;
  { stream.NextPacketSize(framesOut) } -> std::same_as<HRESULT>;
  {
    stream.GetCaptureBuffer(data, framesOut, flagsOut, position, position)
    } -> std::same_as<HRESULT>;
  { stream.ReleaseCaptureBuffer(frames) } -> std::same_as<HRESULT>;
  { stream.GetRenderBuffer(frames, data) } -> std::same_as<HRESULT>;
  { stream.ReleaseRenderBuffer(frames, flags) } -> std::same_as<HRESULT>;
  { fixed.Captures() } -> std::same_as<bool>;
  { fixed.NormalQueueHns() } -> std::same_as<REFERENCE_TIME>;
};

// A backend's traits for the shared endpoint objects (server_endpoints.h):
//   using Server = ...;  what the objects hold to reach the server
//   using Device = ...;  one listed device (DeviceRecord)
//   using Stream = ...;  the stream behind its audio clients (ClientStream)
//   static constexpr const wchar_t* kIdScheme;  the first part of an id
//   static HRESULT List(const Server&, EDataFlow, std::vector<Device>*);
//     appends the active devices of one flow, in the server's order
//   static HRESULT Reachable(const Server&);  S_OK, or the failure code
template <class B>
concept EndpointBackend = requires {
  typename B::Server;
  typename B::Device;
  typename B::Stream;
}
&&std::copy_constructible<typename B::Server>&& DeviceRecord<typename B::Device>&&
    ClientStream<typename B::Stream, typename B::Server, typename B::Device>&& requires(
        const typename B::Server& server, EDataFlow flow,
        std::vector<typename B::Device>* devices) {
  { B::kIdScheme } -> std::convertible_to<const wchar_t*>;
  { B::List(server, flow, devices) } -> std::same_as<HRESULT>;
  { B::Reachable(server) } -> std::same_as<HRESULT>;
};

}  // namespace platform::server
