/*
 * Turns the platform's device collection into a plain list of counted references and later gives
 * those references back. ListEndpoints hands one reference per element to the caller, while the
 * name lookup and the search only borrow them. A caller therefore picks its endpoints first and
 * finishes with ReleaseEndpointsExcept, after which it owns just the kept pointers.
 */
#include "audio/endpoint_list.h"

#include <algorithm>

namespace audio {

EndpointList ListEndpoints(IMMDeviceEnumerator* enumerator, EDataFlow flow) {
  EndpointList list;
  if (enumerator == nullptr) return list;
  IMMDeviceCollection* collection = nullptr;
  // The status is not examined beyond whether a collection came back.
  enumerator->EnumAudioEndpoints(flow, DEVICE_STATE_ACTIVE, &collection);
  if (collection == nullptr) return list;
  UINT count = 0;
  if (SUCCEEDED(collection->GetCount(&count))) {
    list.reserve(count);
    for (UINT i = 0; i < count; ++i) {
      IMMDevice* endpoint = nullptr;
      if (SUCCEEDED(collection->Item(i, &endpoint)) && endpoint != nullptr) {
        list.push_back(endpoint);
      }
    }
  }
  // The elements hold references of their own from Item, so they outlive the collection.
  collection->Release();
  return list;
}

std::wstring GetEndpointFriendlyName(IMMDevice* endpoint) {
  std::wstring name;
  if (endpoint == nullptr) return name;
  IPropertyStore* store = nullptr;
  if (FAILED(endpoint->OpenPropertyStore(STGM_READ, &store)) || store == nullptr) return name;
  PROPVARIANT value;
  // Makes the value valid to clear below even when GetValue fails.
  PropVariantInit(&value);
  if (SUCCEEDED(store->GetValue(PKEY_Device_FriendlyName, &value)) && value.vt == VT_LPWSTR &&
      value.pwszVal != nullptr) {
    // Copied here, because PropVariantClear frees the string.
    name = value.pwszVal;
  }
  PropVariantClear(&value);
  store->Release();
  return name;
}

IMMDevice* FindEndpointByName(const EndpointList& list, const std::wstring& name) {
  for (IMMDevice* endpoint : list) {
    if (GetEndpointFriendlyName(endpoint) == name) return endpoint;
  }
  return nullptr;
}

void ReleaseEndpointsExcept(EndpointList& list, std::initializer_list<IMMDevice*> keep) {
  // One reference is kept per distinct endpoint in `keep`, however often it
  // appears there or in the list, so the holder releases each endpoint once.
  std::vector<IMMDevice*> unkept;
  for (IMMDevice* k : keep) {
    if (k != nullptr && std::find(unkept.begin(), unkept.end(), k) == unkept.end()) {
      unkept.push_back(k);
    }
  }
  for (IMMDevice* endpoint : list) {
    if (endpoint == nullptr) continue;
    auto it = std::find(unkept.begin(), unkept.end(), endpoint);
    if (it != unkept.end()) {
      // Erased on its first match, so that a repeat is released: a list of A, A, B with A kept
      // releases one A and B.
      unkept.erase(it);
    } else {
      endpoint->Release();
    }
  }
  list.clear();
}

}  // namespace audio
