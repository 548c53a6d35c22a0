// Active endpoints of one data flow, their friendly names, and finding an
// endpoint again by its exact name.
#pragma once

#include <string>
#include <vector>

#include "platform/core_audio.h"

namespace audio {

// Endpoint references in the enumerator's order, one reference per element.
// Whoever receives a list releases every element it does not keep.
using EndpointList = std::vector<IMMDevice*>;

// The active endpoints of `flow` (eCapture or eRender); empty when the
// platform gives no collection. Items that cannot be fetched are skipped.
// Thread: any thread with COM initialised. May block on the platform.
EndpointList ListEndpoints(IMMDeviceEnumerator* enumerator, EDataFlow flow);

// The endpoint's friendly name; empty when it cannot be read. Does not
// consume the caller's reference. Thread: as ListEndpoints.
std::wstring GetEndpointFriendlyName(IMMDevice* endpoint);

// The first endpoint of `list` whose friendly name equals `name` exactly
// (whole string, case-sensitive), or nullptr. The list keeps its reference.
IMMDevice* FindEndpointByName(const EndpointList& list, const std::wstring& name);

// Releases every element except those in `keep` (which may hold nullptr or
// the same endpoint twice) and empties the list.
void ReleaseEndpointsExcept(EndpointList& list, std::initializer_list<IMMDevice*> keep = {});

}  // namespace audio
