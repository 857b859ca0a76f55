// Storing a new version's content: under the file's lock stripe, the content goes in
// as a delta (delta_capture.h) when the drive's policy and the delta chain allow,
// else as a full snapshot file; the version gets its branch, parent and capture-time
// facts, is added to the file's history document with retention, and the document is
// persisted. Content is streamed from a file (never held whole in memory) and its
// hash is the one the capture computed once (or computed here, once, while reading).
//
// A failed store is returned as its code; nothing is added to the document then. The
// caller reports it (activity log) and never counts such a capture safe.
//
// Errors are IoErrors whose message is the code: the document's load and persist
// errors, "materialized_size_mismatch" (the written snapshot's length differs; the
// snapshot is removed), "invalid_path", file-system errors of the snapshot write and
// of reading the source. A failed delta write is no error: the full snapshot follows.
//
// Locks: the caller may hold the history index lock; record_local_version_from_* take
// the file's stripe (through a write handle, file_history.h); store_version_from_*
// work inside the caller's handle, which holds it.
#pragma once

#include <span>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/io_error.h"
#include "capture/hash_read_beside.h"
#include "core/app_state.h"
#include "history/chunks/content_source.h"
#include "history/documents/file_history.h"
#include "history/location/storage_pools_config.h"
#include "history/records/local_history_version.h"
#include "history/records/semantic_operations.h"
#include "previews/version_thumb_drawing.h"

namespace kelvo::capture {

// The longest head of the content the font scan reads.
inline constexpr uint64_t kFontScanHeadBytes = 8388608;
// A PDF's (or Illustrator file's) fonts may lie anywhere (Cairo writes them last): up to
// this much of it is read for them.
inline constexpr uint64_t kPdfFontScanBytes = 268435456;
// The longest head of a source file the capture-time analysis reads.
inline constexpr uint64_t kAnalysisHeadBytes = 67108864;

struct StoreVersionRequest {
  std::string drive_id;
  std::string file_name;
  std::string version_id;
  uint64_t now_ms = 0;       // the capture time
  // When the file was saved (ms), the version's savedAtMs; 0: a source file's own
  // modification time, nothing for content in memory.
  uint64_t saved_at_ms = 0;
  std::string reason;        // the final save reason
  std::string risk_detail;   // "" for none
  history::HistoryStoragePoolsConfig pools;
  // The content's SHA-256 (64 lower-case hex digits) as the capture computed it;
  // absent: computed here once, while the content is stored.
  std::optional<std::string> content_hash;
  // For a source file: the stamp of the file the hash was read from. The hash is taken
  // only while the opened file still has this stamp (none: never); a file replaced or
  // written to since is hashed again.
  std::optional<history::FileContentStamp> content_hash_stamp;
  // For a source file without a known hash: the hash of another read of the same file
  // (hash_read_beside.h), waited for after the store (no longer than the store took)
  // and taken when its stamp is the opened file's; the file is hashed here when it is
  // late or not. Invalid: the file is hashed on a thread of its own beside the store.
  HashedReadFuture content_hash_beside;
};

// Stores content given in memory. Returns the version as it was added (its
// contentHash set).
IoResult<history::LocalHistoryVersion> record_local_version_from_bytes(const AppState& state,
                                                                       const StoreVersionRequest& request,
                                                                       std::string_view content);

// Stores the content of the regular file `source` (opened without following a final
// link), streamed: a delta reads it through a file source, a snapshot copies it in
// bounded pieces. sizeBytes is the number of bytes stored; contentHash is set, unless
// the file changed while it was stored (its stamp differs after the store from the one
// before): then no hash is recorded, and the duplicate rules hash the stored content.
IoResult<history::LocalHistoryVersion> record_local_version_from_file(const AppState& state,
                                                                      const StoreVersionRequest& request,
                                                                      const std::filesystem::path& source);

// True when the preferences have cloud history enabled and cloudPrimaryStorage set:
// new versions are staged under "Metadata/cloud_upload_staging".
// The same two stores into a file's history opened for writing (file_history.h), which
// the caller commits: the version is added to `history`'s document, nothing is saved
// and no thumbnail is queued here. After the commit the caller queues the version's
// thumbnail job (queue_stored_version_thumbnail; `source` for a file's content).
// The version is returned as the document keeps it.
IoResult<history::LocalHistoryVersion> store_version_from_bytes(const AppState& state, history::FileHistory& history,
                                                                const StoreVersionRequest& request,
                                                                std::string_view content);
IoResult<history::LocalHistoryVersion> store_version_from_file(const AppState& state, history::FileHistory& history,
                                                               const StoreVersionRequest& request,
                                                               const std::filesystem::path& source);
// store_version_from_file over a file the caller opened (history/chunks/content_source.h):
// the content stored, hashed and analysed is that open file's. When `hashed_stamp` is
// given it is set to the file's stamp when the version's contentHash holds for it (the
// same stamp before and after the store read it), else reset.
IoResult<history::LocalHistoryVersion> store_version_from_source(
    const AppState& state, history::FileHistory& history, const StoreVersionRequest& request,
    history::FileContentSource& source, std::optional<history::FileContentStamp>* hashed_stamp = nullptr);
// Queues the version's thumbnail job (capture_thumbnails.h). `hashed_stamp`, the stamp
// store_version_from_source gave for `source`'s file, lets the job draw from that file
// while it keeps that stamp, without reading it to check its hash.
// `drawing`, the pictures drawn while the version was stored, goes with the job.
void queue_stored_version_thumbnail(const AppState& state, const StoreVersionRequest& request,
                                    const history::LocalHistoryVersion& version,
                                    const std::optional<std::filesystem::path>& source,
                                    const std::optional<history::FileContentStamp>& hashed_stamp = std::nullopt,
                                    std::shared_ptr<const previews::VersionThumbDrawing> drawing = nullptr);

bool cloud_primary_storage_enabled(const std::filesystem::path& data_root);

// At most `max` leading bytes of the file (fewer at its end). Open and read errors
// are returned.
IoResult<std::string> read_file_head(const std::filesystem::path& path, uint64_t max);

// The semanticOperations of the newest version (largest timestampMs; of equal times
// the later in the list); none for an empty list or when it has none. Versions are
// sorted with history::versions_sort_newest_first (version_retention.h).
std::optional<history::SemanticOperations> newest_version_semantic_operations(
    std::span<const history::LocalHistoryVersion> versions);

}  // namespace kelvo::capture
