// The canonical text of a stable file id (the cloud history's identity of a file).
#pragma once

#include <string>
#include <string_view>

#include "base/result.h"

namespace kelvo::history {

// The id in its canonical form: 36 characters, hyphenated 8-4-4-4-12, lower case.
// Accepted, after trimming white space: 32 hex digits, the hyphenated form, the
// hyphenated form in braces, or "urn:uuid:" and the hyphenated form; hex digits in
// either case. A text longer than 256 bytes (before trimming), a blank one or any
// other form fails with "invalid_input".
Result<std::string> normalize_stable_file_id(std::string_view text);

}  // namespace kelvo::history
