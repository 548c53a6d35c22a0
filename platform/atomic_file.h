// Replacing a small file whole, so that a reader finds either the old
// contents or the new ones, never a part: the bytes go to a new file beside
// the target, reach the disk, and the new file is then renamed over the
// target.
//
// A target that is a symbolic link (a dotfiles repository's, say) stays a
// link to the same place: the file the link leads to is the one replaced.
// The replaced file keeps its permission bits, and its owner and group
// where this process may set them; a file that did not exist gets the
// usual default (the process's umask).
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
