/*
 * Finds the PNG for one version of a file, moving from pictures already drawn to pictures that
 * must be drawn. The frame looked up for the file feeds both the stored-thumbnail lookup and the
 * key of the kept picture, so both are asked for the same layout. The request built near the start
 * carries that key into the shared render, which runs on the blocking pool while the calling
 * thread waits. A stored, kept or live picture that is rejected sends control on to the next
 * source instead of ending the request.
 */
#include "previews/version_preview_sources.h"

#include <algorithm>
#include <cstdio>

#include "core/diagnostic_log.h"
#include "history/location/storage_pools_config.h"
#include "os/runtime/runtime.h"
#include "previews/history_document_helpers.h"
#include "previews/kept_pictures.h"
#include "previews/preview_acceptance.h"
#include "previews/preview_render_cache.h"
#include "previews/version_preview.h"

namespace kelvo::previews {

namespace {

constexpr uint32_t kDefaultPreviewSide = 640;
constexpr uint32_t kLeastPreviewSide = 128;
constexpr uint32_t kLargestPreviewSide = 1600;

void stage_line(const AppState& state, const VersionPreviewQuery& query, std::string_view stage) {
  diagnostic_log(state, "[perf] history_get_version_preview " + std::string(stage) + " drive=" + query.drive_id +
                            " file=" + query.file_name + " versionId=" + query.version_id +
                            " maxPx=" + std::to_string(query.max_px));
}

}  // namespace

// Only a missing request gives 640. A request of 0 is still a request and becomes 128; 500 stays
// 500 and 4000 becomes 1600.
uint32_t clamp_preview_max_px(std::optional<uint32_t> requested) {
  if (!requested) return kDefaultPreviewSide;
  return std::clamp(*requested, kLeastPreviewSide, kLargestPreviewSide);
}

Result<std::string> version_preview_png(const AppState& state, const VersionPreviewQuery& query,
                                        const Result<history::VersionSnapshotRef>& resolved) {
  // Without a resolved snapshot there is no target to look up or render, so the live file is the
  // only source left. If it gives nothing, the caller gets the error of the resolution, not one
  // about the live file.
  if (!resolved.ok()) {
    if (auto live = live_file_preview_checked(state, query.drive_id, query.file_name, query.max_px)) {
      stage_line(state, query, "live_file_only");
      return std::move(*live);
    }
    return failure(resolved.error());
  }
  const history::HistoryStoragePoolsConfig pools = history::load_history_storage_pools_config(state.root);
  PreviewRenderRequest request{VersionPreviewTarget{query.drive_id, query.file_name, query.version_id, *resolved},
                               pools, query.max_px, std::nullopt};

  const PreviewFrame frame = file_preview_frame(state, query.drive_id, query.file_name);
  if (auto stored = read_stored_version_preview(state, pools, request.target, frame, query.max_px)) {
    if (is_valid_preview_png(*stored, query.file_name)) {
      stage_line(state, query, "cache=hit");
      return std::move(*stored);
    }
    stage_line(state, query, "cache=invalid len=" + std::to_string(stored->size()));
  }
  // A small picture drawn before for this content: laid out on the file's frame, else
  // as the file on disk gave it (never laid out, as it is answered below).
  const std::optional<KeptPictureKey> kept = kept_picture_key(request.target, frame, query.max_px);
  const std::optional<KeptPictureKey> kept_unframed = kept_picture_key(request.target, PreviewFrame{}, query.max_px);
  request.keep_as = kept;
  for (const auto& key : {kept, kept_unframed}) {
    if (!key) continue;
    if (auto png = read_kept_picture(state.root, *key); png && is_valid_preview_png(*png, query.file_name)) {
      stage_line(state, query, "kept=hit");
      return std::move(*png);
    }
    if (key->frame_width == 0) break;  // the same key twice
  }
  stage_line(state, query, "cache=miss");

  if (auto latest = latest_history_version(state, query.drive_id, query.file_name);
      latest && latest->id == query.version_id) {
    if (auto live = live_file_preview_for_version(state, query.drive_id, query.file_name, query.max_px);
        live && is_valid_preview_png(live->png, query.file_name)) {
      // A picture to keep is the version's only when the file on disk still holds the
      // version's content and was not changed while it was drawn; otherwise it is drawn
      // from that content below. A file rewritten in place with the same content gives a
      // picture shown now but not kept (it may be a partial drawing).
      const bool holds_content = kept && live->held_file &&
                                 open_file_has_content(live->held_file->file.get(), kept->content_sha256);
      const bool holds_version = holds_content && live_picture_file_unchanged(*live);
      // The live picture was not laid out on the frame, so it goes under the unframed key, the
      // second one the loop above tries. Under the framed key it would later be answered as if it
      // had been laid out.
      if (holds_version) keep_picture(state.root, *kept_unframed, live->png);
      // Three cases: without a key the picture is returned unkept; with a key and matching content
      // it is returned, kept or not; with a key and other content, or no held file to compare, it
      // is dropped and the render follows.
      if (!kept || holds_content) {
        stage_line(state, query, "live_file_latest");
        return std::move(live->png);
      }
    }
  }

  const std::string key = preview_coalescing_key(query.drive_id, query.file_name, query.version_id, query.max_px);
  // The lambda borrows state, key and request from this function's stack, so the task must be
  // waited for here and not left running. The result is wrapped twice: the outer failure is the
  // pool's, the inner one the render's.
  auto outcome = runtime().spawn_blocking([&state, &key, &request] { return preview_coalesced(state, key, request); }).get();
  if (!outcome.ok()) return std::move(outcome).take_failure();
  if (!outcome->ok()) return std::move(*outcome).take_failure();
  std::string png = std::move(**outcome);
  if (is_valid_preview_png(png, query.file_name)) return png;
  if (auto live = live_file_preview_checked(state, query.drive_id, query.file_name, query.max_px)) {
    stage_line(state, query, "live_file_fallback");
    return std::move(*live);
  }
  return failure("preview_failed");
}

std::optional<std::string> stored_version_preview_png(const AppState& state, const VersionPreviewQuery& query,
                                                      const history::VersionSnapshotRef& source,
                                                      const PreviewFrame& frame) {
  const history::HistoryStoragePoolsConfig pools = history::load_history_storage_pools_config(state.root);
  const VersionPreviewTarget target{query.drive_id, query.file_name, query.version_id, source};
  auto stored = read_stored_version_preview(state, pools, target, frame, query.max_px);
  // A missing or rejected thumbnail is not logged here. The caller then runs version_preview_png,
  // which reads it again and writes the cache=invalid line itself.
  if (!stored || !is_valid_preview_png(*stored, query.file_name)) return std::nullopt;
  stage_line(state, query, "cache=hit");
  return stored;
}

}  // namespace kelvo::previews
