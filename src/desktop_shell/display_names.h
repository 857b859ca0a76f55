// The shown name of a file whose stored name may carry folders of either platform.
#pragma once

#include <string_view>

namespace kelvo::desktop_shell {

// The last component of `name` read as a path with "/" and "\" as separators
// (trailing separators and "." components passed over), or empty when it has none or
// ends in "..": "C:\work\poster.psd" -> "poster.psd", "a/b/" -> "b", ".." -> "".
std::string_view last_name_component(std::string_view name);

}  // namespace kelvo::desktop_shell
