// Checks that command bodies apply to their text arguments: trim (Unicode
// White_Space at both ends), then check emptiness, the byte length and control
// characters (ids, file names and paths holding NUL or another control character,
// has_control_character, are refused). Other characters are not judged: separators
// and dots pass.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/result.h"
#include "core/argument_types.h"

namespace kelvo {


// The trimmed id; "invalid_input" when empty, over 8192 bytes or holding a control
// character (RegistryIdRule).
Result<std::string> validate_id_arg(std::string_view text);

// The trimmed drive id and the file name as sent (never trimmed: white space at its
// ends is part of a name); "invalid_input" when either is empty (the name: blank) or holds a control
// character, the id is over 8192 bytes or the name over 262144 bytes.
Result<std::pair<std::string, std::string>> validate_drive_file_args(std::string_view drive_id,
                                                                     std::string_view file_name);

// The trimmed path; "invalid_path" when empty, over 262144 bytes or holding a
// control character (FilePathRule).
Result<std::string> validate_path_arg(std::string_view text);

// None for an absent or blank text; the trimmed text; "invalid_input" over `limit` bytes.
Result<std::optional<std::string>> optional_trimmed_arg(const std::optional<std::string>& text,
                                                        size_t limit);

}  // namespace kelvo
