#include "capture/capture_thumbnails.h"

#include <fcntl.h>

#include <algorithm>

#include "analysis/file_extension.h"
#include "history/versions/version_paths.h"
#include "previews/platform_preview.h"
#include "previews/preview_acceptance.h"
#include "previews/psd_embedded_thumbnail.h"
#include "previews/version_preview.h"
#include "previews/version_thumb_files.h"
#include "previews/version_thumb_queue.h"

namespace kelvo::capture {
namespace {

bool is_photoshop_name(std::string_view file_name) {
  const auto extension = analysis::file_name_extension(file_name);
  return extension && (*extension == "psd" || *extension == "psb");
}

bool frame_known(const history::LocalHistory& doc) {
  return doc.thumb_frame_w.value_or(0) != 0 && doc.thumb_frame_h.value_or(0) != 0;
}

}  // namespace

uint64_t capture_thumbnail_head_bytes(std::string_view file_name) {
  return is_photoshop_name(file_name) ? kCaptureThumbnailScanBytes : 0;
}

void checkpoint_write_thumbnails(const AppState& state, const history::HistoryStoragePoolsConfig& pools,
                                 history::LocalHistory& doc, std::string_view drive_id,
                                 std::string_view file_name, history::LocalHistoryVersion& version,
                                 std::string_view content) {
  if (!version.thumb_rel.empty() || !is_photoshop_name(file_name)) return;
  const auto png =
      previews::psd_thumbnail_png(content.substr(0, kCaptureThumbnailScanBytes), kCaptureThumbnailMaxSide);
  if (!png || !previews::is_valid_preview_png(*png, file_name)) return;
  // A header picture under 32 pixels a side stands in badly for the composite the
  // thumbnail worker draws next: none is written, and the worker's picture is awaited.
  if (const auto size = previews::preview_png_dimensions(*png);
      !size || std::max(size->first, size->second) < kCaptureThumbnailLeastSide) {
    return;
  }
  if (const auto canvas = previews::psd_header_canvas_size(content);
      canvas && canvas->width != 0 && canvas->height != 0 && !frame_known(doc)) {
    doc.thumb_frame_w = canvas->width;
    doc.thumb_frame_h = canvas->height;
  }
  const std::string rel = previews::is_staged_rel_path(version.snapshot_rel)
                              ? previews::staged_version_thumb_rel_path(drive_id, file_name, version.id)
                              : history::version_thumb_rel_path(drive_id, file_name, version.id);
  const std::optional<std::string> pool_id = version.storage_pool_id;
  if (previews::write_version_thumb(state, pools, *png, rel, pool_id).ok()) version.thumb_rel = rel;
}

std::shared_ptr<const previews::VersionThumbDrawing> checkpoint_start_thumbnail_drawing(
    const AppState& state, const history::LocalHistory* doc, std::string_view file_name, int source_fd,
    const std::optional<std::filesystem::path>& source_path) {
  if (!state.services || !state.services->find<previews::VersionThumbQueue>()) return nullptr;
  if (!previews::platform_preview_may_draw(file_name) || is_photoshop_name(file_name)) return nullptr;
  int file = -1;
  if (source_fd >= 0) {
    file = ::fcntl(source_fd, F_DUPFD_CLOEXEC, 0);
  } else if (source_path) {
    file = ::open(source_path->c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOFOLLOW);
  }
  if (file < 0) return nullptr;
  uint32_t frame_w = 0, frame_h = 0;
  if (doc && frame_known(*doc)) {
    frame_w = *doc->thumb_frame_w;
    frame_h = *doc->thumb_frame_h;
  }
  return previews::VersionThumbDrawing::start(file, std::string(file_name), frame_w, frame_h);
}

void checkpoint_enqueue_thumbnail_job(const AppState& state, std::string_view drive_id, std::string_view file_name,
                                      const history::LocalHistoryVersion& version,
                                      const std::optional<std::filesystem::path>& source_path,
                                      const std::optional<history::FileContentStamp>& hashed_stamp,
                                      std::shared_ptr<const previews::VersionThumbDrawing> drawing) {
  // A drawing the job does not take is let go by the worker, not waited for here.
  previews::HeldThumbDrawing held(state, std::move(drawing));
  if (!version.thumb_rel.empty() && is_photoshop_name(file_name)) return;
  // A kind that has no picture gets no job: it would read the version again for nothing;
  // nor does a version larger than its kind is ever drawn from.
  if (!previews::platform_preview_may_draw(file_name)) return;
  if (const auto most = previews::platform_preview_max_source_bytes(file_name); most && version.size_bytes > *most)
    return;
  // A path through an open folder ("/proc/self/fd/<n>/...", a capture beneath a drive
  // folder) names that folder only while the capture holds it; the job runs later, so
  // it draws from the version's stored content instead.
  std::optional<std::filesystem::path> source = source_path;
  if (source && source->native().starts_with("/proc/self/fd/")) source.reset();
  previews::VersionThumbJob job{state.root, std::string(drive_id), std::string(file_name), version.id, source};
  if (hashed_stamp && version.content_hash) {
    job.source_proof = previews::VersionThumbSourceProof{hashed_stamp->device,   hashed_stamp->inode,
                                                         hashed_stamp->size,     hashed_stamp->mtime_ns,
                                                         hashed_stamp->ctime_ns, *version.content_hash};
    job.drawing = held.take();
  }
  previews::version_thumb_enqueue(state, std::move(job), previews::ThumbQueuePriority::normal);
}

}  // namespace kelvo::capture
