// How the file search matches a query: the rank of a file name, the extract shown
// for a file found by its annotations, and the letter-case-blind containment test.
//
// Lower-casing here is Unicode's full lower-case mapping; trimming removes Unicode
// white space at both ends.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace kelvo::archive {

// How well a file name matches: 0 its last segment equals the query, 1 it begins with
// it, 2 it contains it, 3 the whole name contains it; none otherwise. The query is
// trimmed; both sides are lower-cased and backslashes in the name count as slashes.
// A blank query or an empty name never matches.
std::optional<int> file_name_match_rank(std::string_view file_name, std::string_view query);

// The extract shown for an annotation match: for a JSON list of texts (stored tags),
// its first entry that contains the query, else empty; for any other text, the text
// with each run of white space made one space. Trimmed, then cut to 80 characters with
// "…" appended when cut. Empty for blank text.
std::string search_match_snippet(std::string_view matched_text, std::string_view query);

// True when `text` contains the trimmed query, both lower-cased; a blank query never
// matches.
bool contains_ignoring_case(std::string_view text, std::string_view query);

}  // namespace kelvo::archive
