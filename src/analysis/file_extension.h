// The extension of a file name, the one rule every part of the program chooses a
// document's format by.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace kelvo::analysis {

// The extension of a file name, ASCII letters lower-cased: the text after the last "."
// of the last component ("/" and "\" both separate). None when the component has no
// ".", when its only "." is its first character (".gitignore"), when it is "..", or
// when the extension is not valid UTF-8. A name ending in "." has the empty extension.
std::optional<std::string> file_name_extension(std::string_view file_name);

}  // namespace kelvo::analysis
