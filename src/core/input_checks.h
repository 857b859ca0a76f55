// The input checks that the history command bodies share. Each either returns the
// value the body goes on with or fails with "invalid_input"; none has other effects.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace kelvo {

// The trimmed id: non-empty, at most 8192 bytes, not beginning with "path:".
Result<std::string> validate_id_input(std::string_view id);

// Title at most 2048 bytes, note at most 65536 bytes (measured untrimmed).
Status validate_branch_meta_input(const std::optional<std::string>& title,
                                  const std::optional<std::string>& note);

// Note at most 65536 bytes; at most 128 tags of at most 256 bytes; milestone title
// at most 2048 bytes (measured untrimmed).
Status validate_annotation_input(const std::optional<std::string>& note,
                                 const std::optional<std::vector<std::string>>& tags,
                                 const std::optional<std::string>& milestone_title);

// "new_file" for an absent, empty or blank mode; "overwrite" or "new_file" when the
// trimmed mode is exactly one of them; a mode over 64 bytes (before trimming) or
// any other word fails.
Result<std::string> restore_mode_parse(const std::optional<std::string>& mode);

}  // namespace kelvo
