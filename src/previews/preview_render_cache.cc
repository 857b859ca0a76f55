#include "previews/preview_render_cache.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <system_error>

#include "base/io_error.h"
#include "base/text.h"
#include "core/diagnostic_log.h"
#include "core/history_root.h"
#include "history/documents/file_history.h"
#include "history/versions/version_paths.h"
#include "os/folders/private_temp_dir.h"
#include "previews/preview_coalescer.h"
#include "previews/thumb_frame.h"
#include "previews/version_thumb_files.h"

namespace kelvo::previews {

namespace {

namespace fs = std::filesystem;

// A work file created empty with an exclusive, no-follow open, removed when it goes.
class PreviewWorkFile {
 public:
  static Result<PreviewWorkFile> create(const PreviewRenderRequest& request) {
    static std::atomic<uint64_t> counter{0};
    auto folder = desktop::ensure_private_temp_dir();
    if (!folder.ok()) return std::move(folder).take_failure();
    for (int attempt = 0; attempt < 100; ++attempt) {
      const std::string unique = std::to_string(::getpid()) + "-" + std::to_string(counter.fetch_add(1));
      const fs::path path = *folder / preview_work_file_name(request.target.drive_id, request.target.file_name,
                                                             request.target.version_id, request.max_px, unique);
      const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
      if (fd >= 0) {
        ::close(fd);
        return PreviewWorkFile(path);
      }
      if (errno != EEXIST) return failure(io_error_code(IoError::from_errno(errno)));
    }
    return failure(io_error_code(IoError::from_errno(EEXIST)));
  }
  PreviewWorkFile(PreviewWorkFile&& other) noexcept : path_(std::move(other.path_)) { other.path_.clear(); }
  PreviewWorkFile& operator=(PreviewWorkFile&&) = delete;
  ~PreviewWorkFile() {
    std::error_code ignored;
    if (!path_.empty()) fs::remove(path_, ignored);
  }
  const fs::path& path() const { return path_; }

 private:
  explicit PreviewWorkFile(fs::path path) : path_(std::move(path)) {}
  fs::path path_;
};

// frame_rendered_preview on the file's history opened for write; the unframed picture
// when the framing fails.
std::string framed_in(history::FileHistory& history, const std::string& png, uint32_t max_px, const fs::path& source) {
  auto framed = frame_rendered_preview(history, png, max_px, source);
  return framed.ok() ? std::move(*framed) : png;
}

PreviewCoalescer& process_coalescer() {
  static PreviewCoalescer coalescer;
  return coalescer;
}

}  // namespace

fs::path preview_cache_dir(const fs::path& data_root) { return history_root(data_root) / "tmp" / "previews"; }

std::string preview_work_file_name(std::string_view drive_id, std::string_view file_name, std::string_view version_id,
                                   uint32_t max_px, std::string_view unique) {
  return "vprev_" + sanitize_key_component(drive_id) + "_" + sanitize_key_component(version_id) + "_" +
         std::to_string(max_px) + "-" + std::string(unique) + "." + file_extension_as_written(file_name);
}

std::string preview_coalescing_key(std::string_view drive_id, std::string_view file_name, std::string_view version_id,
                                   uint32_t max_px) {
  return sanitize_key_component(drive_id) + "::" + sanitize_key_component(file_name) +
         "::" + sanitize_key_component(version_id) + "@" + std::to_string(max_px);
}

Result<std::string> render_version_preview_cached(const AppState& state, const PreviewRenderRequest& request) {
  auto work = PreviewWorkFile::create(request);
  if (!work.ok()) return std::move(work).take_failure();
  const fs::path previews = preview_cache_dir(state.root);
  auto made = materialize_version_preview(state, request.pools, request.target, request.max_px, previews,
                                          work->path().parent_path(), work->path());
  if (!made.ok()) return std::move(made).take_failure();
  const VersionPreviewTarget& target = request.target;
  // One write of the file's history for the framing and the thumbnail it gives: opened
  // once after the rendering, committed once. A history that cannot be opened leaves
  // the picture unframed and records nothing.
  auto history = history::FileHistory::open_for_write(state, target.drive_id, history::FileKey::of(target.file_name));
  std::string framed = history.ok() ? framed_in(*history, made->png, request.max_px, made->source) : made->png;
  // Kept only when the history opened: an unframed picture kept under the framed key
  // would be served later as framed.
  if (request.keep_as && !made->held_file && history.ok()) {
    // Named by the frame the picture was laid out on (recorded by this framing when the
    // file had none).
    KeptPictureKey key = *request.keep_as;
    if (history->doc().thumb_frame_w.value_or(0) != 0 && history->doc().thumb_frame_h.value_or(0) != 0) {
      key.frame_width = *history->doc().thumb_frame_w;
      key.frame_height = *history->doc().thumb_frame_h;
    }
    keep_picture(state.root, key, framed);
  }
  // Never an enlarged picture for the high-quality thumbnail: a picture smaller than the
  // side asked has its own, drawn at its own size by the thumbnail job.
  const bool enlarged = made->own_long_side != 0 && made->own_long_side < request.max_px;
  if (request.max_px > kNormalThumbSidePx && !enlarged) {
    write_version_thumb_hq(state, request.pools, target.drive_id, target.file_name, target.version_id, framed,
                           target.source.storage_pool_id, target.source.snapshot_rel);
  }
  if (!history.ok()) return framed;
  if (history::is_psd_or_psb(target.file_name) && !framed.empty()) {
    const std::string normal = request.max_px == kNormalThumbSidePx
                                   ? framed
                                   : framed_in(*history, made->png, kNormalThumbSidePx, made->source);
    (void)attach_preview_as_thumb(state, request.pools, *history, target.version_id, normal,
                                  target.source.storage_pool_id, target.source.snapshot_rel);
  }
  (void)history->commit(request.pools);
  return framed;
}

Result<std::string> preview_coalesced(const AppState& state, std::string_view key,
                                      const PreviewRenderRequest& request) {
  return process_coalescer().run(key, [&]() -> Result<std::string> {
    // A render of this key that finished just before this one began has stored its
    // picture: that is the answer, not a second render.
    if (auto stored = read_stored_version_preview(state, request.pools, request.target, request.max_px)) {
      return std::move(*stored);
    }
    const VersionPreviewTarget& t = request.target;
    diagnostic_log(state, "[perf] history_get_version_preview cache=materialize drive=" + t.drive_id +
                              " file=" + t.file_name + " versionId=" + t.version_id +
                              " maxPx=" + std::to_string(request.max_px));
    return render_version_preview_cached(state, request);
  });
}

}  // namespace kelvo::previews
