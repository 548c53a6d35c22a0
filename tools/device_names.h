// The sound devices by friendly name, for the command-line programs'
// checks of the names they are given and for their messages.
//
// Thread: the caller's; COM is set up for it. Listing waits on the sound
// server and allocates; the text helpers allocate.
#pragma once

#include <string>
#include <vector>

namespace tools {

struct DeviceNames {
  std::vector<std::wstring> capture;
  std::vector<std::wstring> render;
};

// The friendly names of the active endpoints of each flow, in list order;
// false, with the reason in `error`, when no sound server answers.
bool ListDeviceNames(DeviceNames* names, std::string* error);
bool Contains(const std::vector<std::wstring>& names, const std::wstring& name);
// The name in double quotes, as UTF-8, with what a terminal would act on
// escaped (platform/printable_text.h): the names come from the sound server
// or the command line.
std::string Quoted(const std::wstring& name);
// The two lists as the programs print them after a name they did not find.
std::string DeviceListText(const DeviceNames& names);

}  // namespace tools
