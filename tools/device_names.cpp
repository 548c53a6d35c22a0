/*
 * Asks Core Audio for the names of the capture and playback devices and turns them into text for
 * messages. ListDeviceNames holds one enumerator for two ListNames calls, one for each direction,
 * and hands back only strings. The text helpers work on those strings alone.
 */
#include "tools/device_names.h"

#include <algorithm>
#include <cstdio>

#include "audio/endpoint_list.h"
#include "platform/core_audio.h"
#include "platform/printable_text.h"

namespace tools {
namespace {

std::string NameList(const std::vector<std::wstring>& names) {
  if (names.empty()) return "(none)";
  std::string text;
  for (const std::wstring& name : names) {
    // Quoted puts quotes around even an empty name, so an empty text means that this is the first
    // entry.
    if (!text.empty()) text += ", ";
    text += Quoted(name);
  }
  return text;
}

std::vector<std::wstring> ListNames(IMMDeviceEnumerator* enumerator, EDataFlow flow) {
  audio::EndpointList list = audio::ListEndpoints(enumerator, flow);
  std::vector<std::wstring> names;
  for (IMMDevice* device : list) {
    std::wstring name = audio::GetEndpointFriendlyName(device);
    // An endpoint without a name is left out, as nobody could ask for it by name.
    if (!name.empty()) names.push_back(std::move(name));
  }
  audio::ReleaseEndpointsExcept(list);
  return names;
}

}  // namespace

bool ListDeviceNames(DeviceNames* names, std::string* error) {
  IMMDeviceEnumerator* enumerator = nullptr;
  const HRESULT hr =
      CoCreateInstance(CLSID_MMDeviceEnumerator, nullptr, CLSCTX_ALL, IID_IMMDeviceEnumerator,
                       reinterpret_cast<void**>(&enumerator));
  // *names is not touched on this path, so it keeps whatever the caller had in it.
  if (FAILED(hr) || enumerator == nullptr) {
    char code[16];
    std::snprintf(code, sizeof(code), "0x%08X", static_cast<unsigned>(hr));
    *error =
        std::string("cannot list the sound devices (is the sound server running?), error ") + code;
    return false;
  }
  names->capture = ListNames(enumerator, eCapture);
  names->render = ListNames(enumerator, eRender);
  enumerator->Release();
  return true;
}

bool Contains(const std::vector<std::wstring>& names, const std::wstring& name) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

std::string Quoted(const std::wstring& name) {
  return platform::QuotedText(name);
}

std::string DeviceListText(const DeviceNames& names) {
  return "capture devices: " + NameList(names.capture) +
         "\nplayback devices: " + NameList(names.render);
}

}  // namespace tools
