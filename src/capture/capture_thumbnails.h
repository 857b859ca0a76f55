// The thumbnails of a version being captured: a PSD or PSB gets its thumbnail from the
// preview embedded in its header while it is stored; every other version (and a PSD
// whose embedded preview is unusable) is queued for the thumbnail worker.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string_view>

#include "core/app_state.h"
#include "history/chunks/content_source.h"
#include "history/location/storage_pools_config.h"
#include "history/records/local_history_document.h"
#include "history/records/local_history_version.h"
#include "previews/version_thumb_drawing.h"

namespace kelvo::capture {

// How much of a document's content the embedded preview is looked for in.
inline constexpr size_t kCaptureThumbnailScanBytes = 16u * 1024u * 1024u;
// The largest side of a capture-time thumbnail, in pixels.
inline constexpr int kCaptureThumbnailMaxSide = 640;
// The least larger side of a header picture written as the capture-time thumbnail.
inline constexpr uint32_t kCaptureThumbnailLeastSide = 32;

// How much of the head of `file_name`'s content checkpoint_write_thumbnails reads:
// kCaptureThumbnailScanBytes for a psd or psb, 0 for any other file.
uint64_t capture_thumbnail_head_bytes(std::string_view file_name);

// For a psd or psb file whose version has no thumbRel yet: makes a PNG of the preview
// embedded in `content`, writes it to the version's thumbnail path in its pool (the
// staged thumbnail path when its snapshotRel lies in the staged pool) and sets the
// version's thumb_rel; records the header's canvas size in `doc` (the document the
// store is about to persist) unless it already has both. Never fails: a missing or
// rejected preview or a write failure leaves thumb_rel empty. The caller holds the
// file's lock stripe.
void checkpoint_write_thumbnails(const AppState& state, const history::HistoryStoragePoolsConfig& pools,
                                 history::LocalHistory& doc, std::string_view drive_id,
                                 std::string_view file_name, history::LocalHistoryVersion& version,
                                 std::string_view content);

// Starts drawing the thumbnails of the version about to be stored from the file being
// captured (the descriptor `source_fd` when it is one, else `source_path`, opened
// without following a final link), on the frame `doc` records, while the store and the
// commit go on (previews::VersionThumbDrawing::start: a kind that has a picture, no
// Photoshop document, a bounded number held). None when no thumbnail worker is
// installed or the file cannot be opened. Never fails.
std::shared_ptr<const previews::VersionThumbDrawing> checkpoint_start_thumbnail_drawing(
    const AppState& state, const history::LocalHistory* doc, std::string_view file_name, int source_fd,
    const std::optional<std::filesystem::path>& source_path);

// Queues a thumbnail job for the version on the worker's normal queue, unless it is a
// psd or psb that already has its capture-time thumbnail, a kind that has no picture
// (previews::platform_preview_may_draw) or larger than its kind is drawn from
// (previews::platform_preview_max_source_bytes). A source path through an
// open folder's descriptor (/proc/self/fd/...) is not handed on: the job draws from the
// stored version. `hashed_stamp` (the stamp of the file the capture hashed, the same
// before and after its read; the source's, or an open descriptor's whose path is not
// handed on) goes with the job as the proof that a file of that stamp holds the
// version's contentHash; `drawing` (checkpoint_start_thumbnail_drawing) goes with it
// only beside that proof, and is otherwise handed to the worker to let go
// (previews::version_thumb_let_go), never waited for under the caller's locks. Does
// nothing when no thumbnail worker is installed. Never fails.
void checkpoint_enqueue_thumbnail_job(const AppState& state, std::string_view drive_id, std::string_view file_name,
                                      const history::LocalHistoryVersion& version,
                                      const std::optional<std::filesystem::path>& source_path,
                                      const std::optional<history::FileContentStamp>& hashed_stamp = std::nullopt,
                                      std::shared_ptr<const previews::VersionThumbDrawing> drawing = nullptr);

}  // namespace kelvo::capture
