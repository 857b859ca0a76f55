// Moving a bad state file out of the way instead of deleting it.
#pragma once

#include <filesystem>
#include <string_view>

#include "base/io_error.h"

namespace kelvo {

// Renames `file` to "<name>.<reason>.<pid>.<ms>" in its folder (reason "corrupt" or
// "oversized") and returns the new path. The file's content is kept as it was.
IoResult<std::filesystem::path> move_aside(const std::filesystem::path& file,
                                           std::string_view reason);

// Keeps the content of `file` under "<name>.<reason>.<pid>.<ms>" in its folder while
// `file` stays in place (a second link to it, or a copy where links are not
// supported), so that a later atomic write of `file` leaves the kept content as it
// was. Returns the new path; on failure nothing is left under it.
IoResult<std::filesystem::path> copy_aside(const std::filesystem::path& file,
                                           std::string_view reason);

}  // namespace kelvo
