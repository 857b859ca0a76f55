// Removing the chunks of one tracked file that no manifest refers to any more.
//
// Each storage pool root keeps its own chunk folder for the file
// ("local/<drive segment>/<file segment>/chunks"), and a chunk survives in a root
// only when a readable manifest in that same root lists it. The manifests that count
// are those named by the versions of every copy of the file's history document (the
// history root's, the pre-relocation root's and every pool's: document_copies.h) and
// every manifest file present in the root's folder of the file, so saving one copy
// never removes chunks another copy still needs.
//
// Deletes nothing at all when a copy of the document exists but cannot be read, and
// nothing in a root where one of those manifests cannot be read (an activity
// "delta.local.gc_skipped_unreadable_manifest" counts such roots). Only plain files
// named by a 64-character lower-case hex hash, or by the temporary name a chunk write
// gives such a file before its rename ("<hash>.tmp.<pid>.<ms>", maybe ".<n>": left
// by a writer that was killed), in a plain (not linked) subfolder of a chunk folder
// that lies inside its root once made canonical, are ever removed.
#pragma once

#include <string_view>

#include "base/io_error.h"
#include "core/app_state.h"
#include "history/documents/document_copies.h"
#include "history/location/storage_pools_config.h"

namespace kelvo::history {

inline constexpr std::string_view kGcSkippedUnreadableManifestActivity = "delta.local.gc_skipped_unreadable_manifest";

// One collection run for the file `drive_id` / `file_name`. The caller holds the
// file's lock stripe (history_file_lock), so no capture writes chunks meanwhile; the
// run does not take it. Fails only when a chunk folder to collect cannot be listed or
// an entry of it cannot be read (what was deleted before stays deleted, later roots
// are not visited); failed deletions are ignored. A partial run only leaves
// unreferenced chunks behind for a later run.
IoStatus delta_gc_local_chunks(const AppState& state, const HistoryStoragePoolsConfig& config,
                               std::string_view drive_id, std::string_view file_name);

// The same over the copies of the file's document the caller has just found
// (find_history_document_copies), which are not looked for again.
IoStatus delta_gc_local_chunks(const AppState& state, const HistoryStoragePoolsConfig& config,
                               std::string_view drive_id, std::string_view file_name,
                               const HistoryDocumentCopies& found);

}  // namespace kelvo::history
