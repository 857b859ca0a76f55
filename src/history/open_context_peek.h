// A read-only look at the open-version context (Metadata/OpenContext.json) for the
// history document operations: which file and version the user last opened, if that
// was recently enough to matter. Nothing here writes or deletes the file.
#pragma once

#include <filesystem>
#include <optional>
#include <string_view>

#include "history/records/local_history_document.h"
#include "history/records/open_version_context.h"

namespace kelvo::history {

// True when the last components of both paths have equal stems (the component without
// its last extension; ".name" and ".." are their own stems) that are valid UTF-8 and
// not empty. Touches no file.
bool file_stems_equal(std::string_view a, std::string_view b);

// The context when it is fresh (open_context_is_fresh at now) and names the
// document's file: trimmed driveIds equal, and trimmed fileNames equal or with equal
// stems. None when the file is missing, larger than its limit, unreadable, stale or
// about another file. The loaded strings are cut by the record's load limits.
std::optional<OpenContext> open_context_for_document(const std::filesystem::path& data_root,
                                                     const LocalHistory& doc);

}  // namespace kelvo::history
