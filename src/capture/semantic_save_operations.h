// The semantic operations a new version gets at save time: those derived by comparing
// the new content with the prior one, and those a host plug-in announced for the save
// it just made (the pending file Metadata/pending_semantic_save_ops.json, one record
// for the whole process).
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/io_error.h"
#include "core/app_state.h"
#include "history/documents/file_history.h"
#include "history/location/storage_pools_config.h"
#include "history/records/local_history_document.h"
#include "history/records/semantic_operations.h"

namespace kelvo::capture {

// A pending record is applied while its age is at most this.
inline constexpr uint64_t kPendingSemanticSaveOpsFreshMs = 900'000;
// A pending file larger than this is deleted unread.
inline constexpr uint64_t kPendingSemanticSaveOpsMaxBytes = 262'144;

// Whether compute_semantic_operations compares `file_name`'s content with its prior
// content at all (a text-comparable or timeline document); for any other file the
// prior content need not be read.
bool semantic_operations_read_prior(std::string_view file_name);

// `gathered` with the text comparison's and then the timeline comparison's operation
// from `prior` to `new_content` merged in front (each replaces the change operations
// before it). Without prior content, `gathered` unchanged. Never fails.
std::optional<history::SemanticOperations> compute_semantic_operations(
    std::string_view file_name, std::string_view new_content, std::optional<history::SemanticOperations> gathered,
    const std::optional<std::string>& prior);

// The change operations and adapter hints (the layer, text-snippet, adapter-diff,
// linked-asset and font-face hints of the "uxp_live" source) of `ops`, in order, each a JSON object of at
// most 8192 serialised bytes; at most 256.
history::SemanticOperations normalize_pending_semantic_save_ops(const history::SemanticOperations& ops);

// Replaces the pending record with {trimmed drive id, trimmed file name, normalised
// ops, now}; with nothing left after normalising, deletes the pending file. The error
// is the write's or the delete's.
IoStatus store_pending_semantic_save_ops(const AppState& state, std::string_view drive_id,
                                         std::string_view file_name, const history::SemanticOperations& ops);

// Deletes the pending file; a missing one is success.
IoStatus clear_pending_semantic_save_ops(const std::filesystem::path& data_root);

// Moves a fresh pending record of this drive and file (names compared trimmed) into
// the version `version_id` of its history, persisted with `pools`, and logs
// "history.semantic_save_ops_commit"; the record leaves the pending file only once
// the history is saved (a failed save keeps it for the next one). A stale record is deleted; another file's is left
// in place. Every failure is absorbed. Opens the file's history once with a write
// handle (file_history.h: the file's stripe from the load to the commit); a file
// without a document is left without one, and nothing is written when the merge
// changes nothing. The caller may hold the history index lock, never a stripe.
void pending_semantic_save_ops_commit(const AppState& state, std::string_view drive_id, std::string_view file_name,
                                      std::string_view version_id, const history::HistoryStoragePoolsConfig& pools);

// The host bridge's commit of what it just stored: pending_semantic_save_ops_commit
// into the newest version of the file's history (the greatest timestampMs, the last
// of equal ones in the document), with the storage pools setting as loaded; a history
// without versions is left alone. The document is opened once, through a write handle
// (the file's stripe from the load to the commit). Nothing is reported; the caller
// holds no stripe.
void commit_pending_semantic_save_ops_now(const AppState& state, std::string_view drive_id,
                                         std::string_view file_name);

// What apply_pending_semantic_save_ops moved into a version: the version's operation
// count then, and which pending record it was (its drive id and file name as stored
// and its time), so that only that record is deleted once the version is saved.
struct PendingSaveOpsApplied {
  size_t op_count = 0;
  uint64_t prepared_at_ms = 0;
  std::string drive_id;
  std::string file_name;
};

// The same move in two steps around a write handle's commit (file_history.h): the
// fresh record of the file read (it stays in the pending file) and its operations
// merged into the version in `doc` (the handle's document); none when there was no
// fresh record of the file or `doc` has no such version. Only after the commit saved
// the version does finish_pending_semantic_save_ops delete the record (when the file
// still holds it) and log "history.semantic_save_ops_commit"; a failed commit leaves
// the record for the next save. Take no lock but the pending file's own.
std::optional<PendingSaveOpsApplied> apply_pending_semantic_save_ops(const AppState& state,
                                                                     history::FileHistory& history,
                                                                     std::string_view drive_id,
                                                                     std::string_view file_name,
                                                                     std::string_view version_id);
void finish_pending_semantic_save_ops(const AppState& state, std::string_view drive_id, std::string_view file_name,
                                      std::string_view version_id, const PendingSaveOpsApplied& applied);
void log_semantic_save_ops_commit(const AppState& state, std::string_view drive_id, std::string_view file_name,
                                  std::string_view version_id, size_t op_count);

}  // namespace kelvo::capture
