// The thumbnail job: gives one stored version its normal and high-quality thumbnails
// and records the normal one on the version (thumbRel). The thumbnail worker runs it
// (version_thumb_worker.h); it runs on that thread only.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/app_state.h"
#include "history/documents/file_history.h"
#include "history/location/storage_pools_config.h"
#include "previews/version_thumb_queue.h"

namespace kelvo::previews {

// Draws one thumbnail pair from the file `source` of the file `history` holds (opened
// for write by the caller): rendered at 640 and laid out on the file's frame (a frame
// found is recorded in the handle, saved by its commit), refused when the acceptance
// rule refuses it, written as the version's normal thumbnail (the staged path when
// `snapshot_rel` is staged); then the same at 1280, or at a raster picture's own
// longer side when that is smaller (never enlarged: version_thumb_hq_side), written as
// its high-quality thumbnail (that step's outcome is dropped). Writes "[perf] version_thumb
// result=ok versionId=<V> file=<F> assumeFresh=<A> elapsed_ms=<M>" to the diagnostic
// log (core/diagnostic_log.h). The normal
// thumbnail's relative path; none when `source` is no regular file, the rendering
// fails or is refused, or the write fails.
std::optional<std::string> generate_version_thumb(const AppState& state,
                                                  const history::HistoryStoragePoolsConfig& pools,
                                                  history::FileHistory& history, const std::filesystem::path& source,
                                                  std::string_view version_id, std::string_view snapshot_rel,
                                                  const std::optional<std::string>& pool_id, bool assume_fresh);

// The job, for a file whose kind may have a picture (platform_preview_may_draw; for
// any other, and for a version larger than its kind is drawn from,
// platform_preview_max_source_bytes, nothing is read or materialised and the answer is
// false): one write of the file's history, opened for write once (its stripe held for
// the whole run) and committed once. The pictures the job carries, drawn while the
// version was stored (version_thumb_drawing.h), are waited for and recorded when they
// stand for the version (its contentHash the job's proof names, the file's stamp that
// proof's through the drawing, the document's frame theirs): nothing of the version is
// read then, and the diagnostic line carries "drawnWhileStored=true" before
// "elapsed_ms". Otherwise the picture is drawn as follows. A version that already has a thumbRel is drawn
// again only for psd and psb files (the composite replaces the header picture). The
// picture comes from the first source that gives one: the file of the job's proof
// (source_proof, for the version's contentHash), its source file or else the drive's
// live file while it keeps the proof's stamp (nothing of it read to check it, and the
// picture kept only when the stamp held through the drawing), the stored full snapshot, the job's source file, the live file when this is
// the newest version of the document as read, then, for a version of at most 512 MiB,
// a copy of the version's content materialised in a fresh folder of the private
// temporary folder (removed on every path); a version without a stored path is drawn
// from the live file. thumbRel is set when it is still empty, and the document is
// saved with the frame recorded while drawing (also when nothing could be drawn); the
// save re-indexes the version in the timeline archive. A failed save of the thumbnail's
// path prints "[version_thumb_worker] persist thumb failed drive=<D> file=<F>
// versionId=<V>: <error>". True when the version's normal thumbnail was made or
// refreshed now; every failure gives false.
bool run_version_thumb_job(const AppState& state, const VersionThumbJob& job);

}  // namespace kelvo::previews
