// Small helpers for bounding and cleaning values read from stored records.
// (Blank strings in a list: drop_empty_strings, base/text.h.)
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

namespace kelvo::history {

// Cuts a present value to at most `max_bytes` on a UTF-8 character boundary; a cut
// value that is empty or only white space becomes absent, any other stays untrimmed.
void clamp_opt_string(std::optional<std::string>& value, size_t max_bytes);

// Keeps, in order and untrimmed, the entries that are non-empty after trimming, differ
// (trimmed) from the trimmed `own_id` and whose trimmed text is in `known_ids`. An
// empty set empties the list.
void parent_ids_retain_known(std::vector<std::string>& parent_ids, std::string_view own_id,
                             const std::unordered_set<std::string>& known_ids);

}  // namespace kelvo::history
