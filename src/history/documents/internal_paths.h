// Path tests with which scanners (watchers, queues, listings, search, previews) skip
// files that belong to the program itself and stored Figma snapshots.
//
// Both tests first normalise the path: white space trimmed, leading "/" characters
// removed and then leading "\" characters, every "\" read as "/", ASCII letters
// lower-cased. An empty result answers false. Pure string functions; no disk access.
#pragma once

#include <string_view>

namespace kelvo::history {

// True for the program's own storage: a "_kelvo" or ".kelvo" path component, a
// ".kelvo__" name prefix, a "history/local/" folder, the history index file, atomic
// writer temporaries (".tmp." in the name), "ev_" names holding "tmp", and
// history.json files under a "_kelvo/" folder.
bool is_internal_history_path(std::string_view path);

// True for stored Figma snapshots and previews: a "figma" path component, a name
// "previews" or ending in ".fig.json", or a name like "20240101-1200-preview3" (after
// leading "?" and then "ƒ" characters: at least 8 digits or "-" before the last
// "-preview" and only digits, at least one, after it).
bool is_figma_snapshot_path(std::string_view path);

}  // namespace kelvo::history
