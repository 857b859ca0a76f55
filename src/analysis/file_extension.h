// The extension of a document's file name, as the comparisons choose by it.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace kelvo::analysis {

// The text after the last "." of the last component ("/" and "\" both separate),
// ASCII letters lower-cased; none when that component has no "." or only a leading
// one. Never fails.
std::optional<std::string> file_extension_lower(std::string_view file_name);

}  // namespace kelvo::analysis
