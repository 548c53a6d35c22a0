// Replacing a small file whole, so that a reader finds either the old
// contents or the new ones, never a part: the bytes go to a new file beside
// the target, reach the disk, and the new file is then renamed over the
// target.
//
// Thread: any; blocks on file I/O.
#pragma once

#include <filesystem>
#include <string_view>

namespace platform {

// True when `target` now holds exactly `bytes`. On failure the target is
// unchanged and no temporary file is left behind.
bool ReplaceFileContents(const std::filesystem::path& target, std::string_view bytes);

}  // namespace platform
