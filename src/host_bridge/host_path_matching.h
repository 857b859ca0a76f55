// The rules that tie a host application's document paths to tracked files: a host
// path naming a tracked file or the opened copy of a cloud-history version, the stable
// file id of a document, the open-version context pointed at the host's path, and the
// drive and relative file name of an absolute path.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/result.h"
#include "core/app_state.h"
#include "history/records/open_version_context.h"

namespace kelvo {

// The file a temporary open copy stands for: the base name with its "_kelvo_new" or
// "_kelvo_new_<digits>" marker removed (never leaving an empty stem); other names as
// they are.
std::string strip_open_copy_marker(std::string_view name);

// Whether the host path's base name is a save temporary of `tracked`, or, its marker
// removed, has the tracked base name's length and letters ignoring ASCII case.
// False for a blank tracked text or host base name.
bool host_path_matches_file(std::string_view tracked, std::string_view host);

// Whether the context is on the cloud history's drive with a file, and the host base
// name begins "KELVON_" or equals the context's base name ignoring ASCII case.
bool host_path_is_cloud_open_copy(const history::OpenContext& context, std::string_view host);

// The fresh context's trimmed stable id when it is for this document (equal trimmed
// names or equal stems; equal trimmed drive ids or the cloud history's drive), else
// the id recorded for the drive and file; none otherwise. Never creates one.
std::optional<std::string> stable_file_id_for_document(const AppState& state, std::string_view drive_id,
                                                       std::string_view file_name);

// A new context for the context's document, version and stable id, opened now at the
// host path. The writer's error code.
Status open_context_rebind_to_host_path(const AppState& state, const history::OpenContext& context,
                                        std::string_view host);

// A tracked file found for an absolute path.
struct TrackedFile {
  std::string drive_id;
  std::string file_name;
  bool operator==(const TrackedFile&) const = default;
};

// The drive and relative file name of `path`: every registered drive's folder (its
// localMountPath, and a WebDAV drive's systemMountPath besides) that holds the path,
// compared by file-name keys segment by segment after Unicode lower-casing; the
// remaining segments as the path writes them. A candidate whose remaining segments
// hold "." or ".." is dropped. Of the candidates (at most 256 drives, two folders
// each), the file with the most versions wins, then the deeper folder, then registry
// order. None when no folder holds the path; the registry's error code when it cannot
// be made or read.
Result<std::optional<TrackedFile>> locate_tracked_file_by_path(const AppState& state, std::string_view path);

}  // namespace kelvo
