// Which tracked document a plug-in's request means: the drive and file it names, the
// file at the path it reports, or the open-version context; and the context brought
// in line with the Photoshop document a document-state report describes.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "core/app_state.h"
#include "history/records/recent_file_item.h"
#include "host_bridge/host_path_matching.h"

namespace kelvo {

// The four texts of a document-state report that name a document.
struct HostDocumentReport {
  std::optional<std::string> active_document_path;
  std::optional<std::string> photoshop_document_title;
  std::optional<std::string> photoshop_document_id;
  std::optional<std::string> photoshop_document_saved;
};

// The document of a request (texts as received; blank counts as absent): the trimmed
// drive id and file name when both are given; else, without a current path, the fresh
// open-version context ("open_context_required" without one); with one, the tracked
// file at that path, else the fresh context whose opened path it is, else
// "current_document_not_tracked". "invalid_input" for a drive id over 8192 bytes, a
// name or path over 262144, a control character in any of them, or a resolved pair
// with a blank member; "invalid_path" for a resolved file name that is absolute,
// drive-prefixed or has a ".." component. Writes nothing but the removal of an
// expired context.
Result<TrackedFile> resolve_current_document(const AppState& state, const std::optional<std::string>& drive_id,
                                             const std::optional<std::string>& file_name,
                                             const std::optional<std::string>& current_path);

// Brings the open-version context in line with the reported document: matched by path
// (left alone while the path is a pending merge's document or reference copy), then by
// title among the newest 500 recent files, then, for an unsaved Photoshop document, an
// ephemeral context. Doing nothing is success; the first failure's code otherwise.
Status sync_open_context_with_host_document(const AppState& state, const HostDocumentReport& report);

// The ephemeral file name of an unsaved Photoshop document:
// "_kelvo/unsaved/ps-<safe id>.psd", the safe id the id's ASCII letters, digits, "_"
// and "-" (at most 128), "unknown" when none.
std::string ephemeral_file_name(std::string_view document_id);

// Writes a context for the ephemeral name on the first drive with a local folder
// (local drives first, then online ones, then by id); "no_drive_for_ephemeral_context"
// without one; the registry's or writer's code.
Status ephemeral_context_for_unsaved_document(const AppState& state, std::string_view document_id);

// The first item whose base name, fully lower-cased, is `wanted` (already lower-cased).
const history::RecentFileItem* find_recent_file_by_name(const std::vector<history::RecentFileItem>& items,
                                                        std::string_view wanted);

// Whether the host shows the fresh pending merge's document or reference copy: the
// path is the session's reference path or the opened path of a fresh context for the
// session's document; with `by_context`, a fresh context for the session's document.
bool document_is_pending_merge_target(const AppState& state, const std::optional<std::string>& host_path,
                                      bool by_context);

}  // namespace kelvo
