// The capture of one Adobe AutoRecover copy (a PSD or PSB that Photoshop keeps for
// a document open in it) as a version of the document it belongs to, told by name:
//  - "adobe_autorecover" when the open-version context (the version the user opened
//    from the history) is at most 8 hours old by the services' clock and its file's
//    stem matches the copy's;
//  - else "adobe_autorecover_orphan" for the first of the 80 most recent files whose
//    trimmed name's stem matches;
//  - else nothing is recorded.
// Two stems match when both are non-empty and one begins with the other (ASCII letters
// compared without case).
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/io_error.h"
#include "core/app_state.h"
#include "watch/open_copy_watch.h"

namespace kelvo::watch {

// The recent files the name is matched against.
inline constexpr size_t kAutoRecoverRecentFiles = 80;

// The stem of the path's last component (the name without its extension; a name
// without a dot, or whose only dot comes first, is its own stem) with A to Z made
// small; none when the path has no last component or it is not valid UTF-8.
std::optional<std::string> lowercase_file_stem(std::string_view path);

// Whether the name's extension, made small, is "psd" or "psb".
bool is_autorecover_document_name(std::string_view name);

// Whether two lower-cased stems match: both non-empty and one a prefix of the other.
bool autorecover_stems_match(std::string_view a, std::string_view b);

// The document a copy named `copy_name` is recorded for.
struct AutoRecoverTarget {
  std::string drive_id;
  std::string file_name;
  std::string reason;  // "adobe_autorecover" or "adobe_autorecover_orphan"
};

// The target of a copy named `copy_name`, or none when nothing matches (or the recent
// files cannot be read).
std::optional<AutoRecoverTarget> adobe_autorecover_target(const AppState& state, std::string_view copy_name);

// Records the copy open at `fd` (the regular file the watcher judged, read by offset
// through a duplicate) for its target: the capture's result, or none when the copy
// belongs to no document.
std::optional<IoResult<capture::RecordedCheckpoint>> adobe_autorecover_capture(const AppState& state,
                                                                               std::string_view copy_name, int fd,
                                                                               uint64_t saved_at_ms,
                                                                               const VersionCapture& record);

}  // namespace kelvo::watch
