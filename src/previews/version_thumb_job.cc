#include "previews/version_thumb_job.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <algorithm>
#include <chrono>
#include <iostream>
#include <system_error>

#include "analysis/file_extension.h"
#include "base/sha256.h"
#include "base/unique_fd.h"
#include "base/utf8.h"
#include "core/diagnostic_log.h"
#include "drives/drive_file_beneath.h"
#include "history/chunks/version_content.h"
#include "history/documents/document_paths.h"
#include "history/documents/file_history.h"
#include "history/versions/version_paths.h"
#include "os/folders/private_temp_dir.h"
#include "previews/history_document_helpers.h"
#include "previews/platform_preview.h"
#include "previews/preview_acceptance.h"
#include "previews/thumb_frame.h"
#include "previews/version_thumb_drawing.h"
#include "previews/version_thumb_files.h"

namespace kelvo::previews {
namespace {

constexpr uint32_t kNormalThumbSide = kVersionThumbNormalSide;
constexpr std::string_view kManifestSuffix = ".manifest.json";
// The largest version materialised for its picture, as for a version's preview.
constexpr uint64_t kThumbMaterializeMaxBytes = 512ull * 1024 * 1024;

bool thumb_source_is_file(const std::filesystem::path& path) {
  std::error_code ec;
  return std::filesystem::is_regular_file(path, ec);
}

bool thumb_job_is_photoshop(std::string_view file_name) {
  const auto ext = analysis::file_name_extension(file_name);
  return ext && (*ext == "psd" || *ext == "psb");
}

// A fresh folder "thumb_gen-XXXXXX" of the private temporary folder, removed with all
// it holds when this goes.
class ThumbWorkFolder {
 public:
  static std::optional<ThumbWorkFolder> create() {
    auto base = desktop::ensure_private_temp_dir();
    if (!base) return std::nullopt;
    std::string pattern = (*base / "thumb_gen-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) return std::nullopt;
    return ThumbWorkFolder(pattern);
  }
  ThumbWorkFolder(ThumbWorkFolder&& other) noexcept : path_(std::move(other.path_)) { other.path_.clear(); }
  ThumbWorkFolder& operator=(ThumbWorkFolder&&) = delete;
  ~ThumbWorkFolder() {
    std::error_code ec;
    if (!path_.empty()) std::filesystem::remove_all(path_, ec);
  }
  const std::filesystem::path& path() const { return path_; }

 private:
  explicit ThumbWorkFolder(std::filesystem::path path) : path_(std::move(path)) {}
  std::filesystem::path path_;
};

// The materialised copy's name: "mat_<version segment>.<extension as written>" ("bin"
// without one), so the renderer sees the file's kind.
std::string work_copy_name(std::string_view version_id, std::string_view file_name) {
  std::string ext = "bin";
  const std::string_view last = file_name.substr(file_name.find_last_of("/\\") + 1);
  if (const size_t dot = last.rfind('.'); dot != std::string_view::npos && dot != 0 && dot + 1 < last.size()) {
    if (const std::string_view raw = last.substr(dot + 1); is_valid_utf8(raw)) ext = std::string(raw);
  }
  return "mat_" + history::sanitize_ascii_path_segment(version_id) + "." + ext;
}

// One rendering at `side` laid out on the file's frame (a frame found is recorded in
// the handle) and passed by the acceptance rule; none otherwise.
// `own_long_side`, when given, gets the picture's own longer side (PlatformPreview).
std::optional<std::string> render_framed(history::FileHistory& history, const std::filesystem::path& source,
                                         uint32_t side, uint32_t* own_long_side = nullptr) {
  const std::string& file_name = history.file_name();
  auto rendered = render_platform_preview_with_source(source, file_name, side);
  if (!rendered || rendered->png.empty()) return std::nullopt;
  if (own_long_side != nullptr) *own_long_side = rendered->own_long_side;
  std::string png = std::move(rendered->png);
  if (auto framed = frame_rendered_preview(history, png, side, source)) {
    png = std::move(framed).value();
  }
  if (png.empty() || !is_valid_preview_png(png, file_name)) return std::nullopt;
  return png;
}

// The live file of the drive, opened beneath its folder (never through a link); its
// read_path() names it while the result is held.
std::optional<FoundDriveFile> live_file(const AppState& state, std::string_view drive_id,
                                        std::string_view file_name) {
  if (!state.services || !state.services->volumes) return std::nullopt;
  return find_drive_file_beneath(state.root, *state.services->volumes, drive_id, file_name);
}

// A source of a version's picture that holds the version's bytes: the file opened, to be
// drawn through `path` ("/proc/self/fd/<n>", this very file whatever is put at its name).
struct CheckedSource {
  UniqueFd file;
  std::filesystem::path path;
};

// The file at `source` opened as a source of the version's picture: when the version has
// a content hash, only a regular file whose SHA-256 is that hash (a working file saved
// again since, or a damaged snapshot, is another content's picture); without one, any
// regular file, as nothing can check it. None otherwise.
std::optional<CheckedSource> open_checked_source(const std::filesystem::path& source,
                                                 const std::optional<std::string>& expected_sha256) {
  UniqueFd file(::open(source.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (!file.valid()) return std::nullopt;
  struct stat st {};
  if (::fstat(file.get(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  if (expected_sha256) {
    Sha256 hash;
    std::string buffer(size_t{1} << 20, '\0');
    off_t at = 0;
    for (;;) {
      const ssize_t n = ::pread(file.get(), buffer.data(), buffer.size(), at);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return std::nullopt;
      if (n == 0) break;
      hash.update(std::string_view(buffer.data(), static_cast<size_t>(n)));
      at += n;
    }
    if (hash.final_hex() != *expected_sha256) return std::nullopt;
  }
  std::filesystem::path path = "/proc/self/fd/" + std::to_string(file.get());
  return CheckedSource{std::move(file), std::move(path)};
}

// Whether the open file `fd` has the stamp the capture proved.
bool has_proven_stamp(int fd, const VersionThumbSourceProof& proof) {
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return false;
  return static_cast<uint64_t>(st.st_dev) == proof.device && static_cast<uint64_t>(st.st_ino) == proof.inode &&
         static_cast<uint64_t>(st.st_size) == proof.size &&
         static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec == proof.mtime_ns &&
         static_cast<int64_t>(st.st_ctim.tv_sec) * 1000000000 + st.st_ctim.tv_nsec == proof.ctime_ns;
}

// The open `file` as a source of the version's picture when it still has the stamp the
// capture proved for the version's contentHash: it holds the version's bytes, and
// nothing of it is read to check them. None otherwise.
std::optional<CheckedSource> proven_source(UniqueFd file, const VersionThumbSourceProof& proof) {
  if (!file.valid() || !has_proven_stamp(file.get(), proof)) return std::nullopt;
  std::filesystem::path path = "/proc/self/fd/" + std::to_string(file.get());
  return CheckedSource{std::move(file), std::move(path)};
}

// The file the capture proved, while it keeps its stamp: the job's source file (never
// opened through a final link), else the drive's live file (a capture that read an open
// descriptor names no path). None when neither is that file as it was.
std::optional<CheckedSource> open_proven_source(const AppState& state, const VersionThumbJob& job) {
  const VersionThumbSourceProof& proof = *job.source_proof;
  if (job.source_path) {
    UniqueFd file(::open(job.source_path->c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOFOLLOW));
    if (auto proven = proven_source(std::move(file), proof)) return proven;
  }
  if (auto live = live_file(state, job.drive_id, job.file_name)) return proven_source(std::move(live->file), proof);
  return std::nullopt;
}

// The sources of the picture, cheapest first (see the header); the first that holds the
// version's bytes and gives a thumbnail wins. The newest version is the handle's
// document's.
std::optional<std::string> draw_from_best_source(const AppState& state,
                                                 const history::HistoryStoragePoolsConfig& pools,
                                                 history::FileHistory& history, const VersionThumbJob& job,
                                                 const history::LocalHistoryVersion& version) {
  const std::string snapshot(trim_unicode_whitespace(version.snapshot_rel));
  const std::optional<std::string> pool_id = version.storage_pool_id;
  auto draw = [&](const std::filesystem::path& source, bool fresh, std::string_view snapshot_rel) {
    return generate_version_thumb(state, pools, history, source, job.version_id, snapshot_rel, pool_id, fresh);
  };
  const history::VersionContentRef ref{snapshot, pool_id, version.content_hash};
  const std::optional<std::string> expected = history::expected_content_sha256(ref);
  const bool full_snapshot =
      !snapshot.empty() && !snapshot.ends_with(kManifestSuffix) && version.commit_kind.value_or("") != "delta";
  // The file the capture read and hashed, while it keeps the stamp it had then: drawn
  // with no read of the version again. A picture drawn while the file changed stands
  // for other bytes and is drawn again from the next source.
  if (job.source_proof && expected && version.content_hash && job.source_proof->content_hash == *version.content_hash) {
    if (auto proven = open_proven_source(state, job)) {
      if (auto rel = draw(proven->path, false, snapshot); rel && has_proven_stamp(proven->file.get(), *job.source_proof))
        return rel;
    }
  }
  if (full_snapshot) {
    if (auto path = resolve_history_rel_path(state.root, pools, snapshot, pool_id); path && thumb_source_is_file(*path)) {
      if (auto checked = open_checked_source(*path, expected)) {
        if (auto rel = draw(checked->path, true, snapshot)) return rel;
      }
    }
  }
  if (job.source_path && thumb_source_is_file(*job.source_path)) {
    if (auto checked = open_checked_source(*job.source_path, expected)) {
      if (auto rel = draw(checked->path, false, snapshot)) return rel;
    }
  }
  // The newest version is among a partial handle's (those it does not hold are older).
  const auto latest = latest_history_version(history.newest());
  if (latest && latest->id == job.version_id) {
    if (auto live = live_file(state, job.drive_id, job.file_name)) {
      if (auto checked = open_checked_source(live->read_path(), expected)) {
        if (auto rel = draw(checked->path, false, snapshot)) return rel;
      }
    }
  }
  if (snapshot.empty()) {
    if (auto live = live_file(state, job.drive_id, job.file_name)) {
      if (auto checked = open_checked_source(live->read_path(), expected)) return draw(checked->path, false, "");
    }
    return std::nullopt;
  }
  // Materialised only up to the bound: a larger version's picture is not worth writing
  // it out whole.
  if (version.size_bytes > kThumbMaterializeMaxBytes) return std::nullopt;
  auto folder = ThumbWorkFolder::create();
  if (!folder) return std::nullopt;
  const std::filesystem::path copy = folder->path() / work_copy_name(job.version_id, job.file_name);
  if (!history::materialize_version_to_file(state.root, pools, ref, copy) || !thumb_source_is_file(copy)) {
    return std::nullopt;
  }
  return draw(copy, true, snapshot);
}

// The pictures drawn while the version was stored, written as its thumbnails with the
// frame they were laid out on recorded in the handle, when they stand for the version:
// drawn from a file that kept, through the drawing, the stamp the capture proved for
// the version's contentHash, on the frame the document records (or on none when it
// records none). The normal thumbnail's relative path; none otherwise, and when the
// write fails (the job then draws the picture itself).
std::optional<std::string> record_drawn_pictures(const AppState& state,
                                                 const history::HistoryStoragePoolsConfig& pools,
                                                 history::FileHistory& history, const VersionThumbJob& job,
                                                 const history::LocalHistoryVersion& version) {
  if (!job.drawing || !job.source_proof || !version.content_hash ||
      job.source_proof->content_hash != *version.content_hash) {
    return std::nullopt;
  }
  const auto started = std::chrono::steady_clock::now();
  const std::optional<DrawnVersionThumb>& drawn = job.drawing->pictures();
  if (!drawn || !same_thumb_source_stamp(drawn->stamp, *job.source_proof)) return std::nullopt;
  // The frame is a field of the document, which a partial handle holds.
  const history::LocalHistory& doc = history.newest();
  const bool frame_known = doc.thumb_frame_w.value_or(0) != 0 && doc.thumb_frame_h.value_or(0) != 0;
  if (frame_known && (*doc.thumb_frame_w != drawn->frame_w || *doc.thumb_frame_h != drawn->frame_h))
    return std::nullopt;
  const std::string snapshot(trim_unicode_whitespace(version.snapshot_rel));
  const std::optional<std::string> pool_id = version.storage_pool_id;
  const std::string& drive_id = history.drive_id();
  const std::string& file_name = history.file_name();
  const std::string rel = is_staged_rel_path(snapshot)
                              ? staged_version_thumb_rel_path(drive_id, file_name, job.version_id)
                              : history::version_thumb_rel_path(drive_id, file_name, job.version_id);
  if (!write_version_thumb(state, pools, drawn->normal_png, rel, pool_id)) return std::nullopt;
  if (!drawn->hq_png.empty()) {
    (void)write_version_thumb(state, pools, drawn->hq_png,
                              version_thumb_hq_rel_path_for(drive_id, file_name, job.version_id, snapshot), pool_id);
  }
  if (!frame_known) record_thumb_frame_size(history, drawn->frame_w, drawn->frame_h);
  const auto elapsed =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
  diagnostic_log(state, "[perf] version_thumb result=ok versionId=" + job.version_id + " file=" + file_name +
                            " assumeFresh=false drawnWhileStored=true elapsed_ms=" + std::to_string(elapsed.count()));
  return rel;
}

// What became of a drawn thumbnail in the handle's document: not recorded (nothing
// drawn, or the version gone), left (the version has one) or recorded.
enum class ThumbRecord { none, already_set, recorded };

// Records `rel` as the version's thumbnail in the handle's document when it has none
// (the frame recorded while drawing stays). The version is among those the handle
// holds (the job found it there); a partial handle stays partial.
ThumbRecord attach_thumb_rel(history::FileHistory& history, std::string_view version_id, const std::string& rel) {
  const auto& versions = history.newest().versions;
  auto version = std::find_if(versions.begin(), versions.end(),
                              [&](const history::LocalHistoryVersion& v) { return v.id == version_id; });
  if (version == versions.end()) return ThumbRecord::none;
  if (!trim_unicode_whitespace(version->thumb_rel).empty()) return ThumbRecord::already_set;
  if (!history.edit_held_version(version_id, [rel](history::LocalHistoryVersion& v) { v.thumb_rel = rel; }))
    return ThumbRecord::none;
  return ThumbRecord::recorded;
}

}  // namespace

std::optional<std::string> generate_version_thumb(const AppState& state,
                                                  const history::HistoryStoragePoolsConfig& pools,
                                                  history::FileHistory& history, const std::filesystem::path& source,
                                                  std::string_view version_id, std::string_view snapshot_rel,
                                                  const std::optional<std::string>& pool_id, bool assume_fresh) {
  const auto started = std::chrono::steady_clock::now();
  if (!thumb_source_is_file(source)) return std::nullopt;
  const std::string& drive_id = history.drive_id();
  const std::string& file_name = history.file_name();
  uint32_t own_long_side = 0;
  auto png = render_framed(history, source, kNormalThumbSide, &own_long_side);
  if (!png) return std::nullopt;
  const std::string rel = is_staged_rel_path(snapshot_rel)
                              ? staged_version_thumb_rel_path(drive_id, file_name, version_id)
                              : history::version_thumb_rel_path(drive_id, file_name, version_id);
  if (!write_version_thumb(state, pools, *png, rel, pool_id)) return std::nullopt;
  // A picture smaller than the high-quality side is drawn at its own size, never enlarged.
  if (auto hq = render_framed(history, source, version_thumb_hq_side(own_long_side))) {
    (void)write_version_thumb(state, pools, *hq,
                              version_thumb_hq_rel_path_for(drive_id, file_name, version_id, snapshot_rel), pool_id);
  }
  const auto elapsed =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
  diagnostic_log(state, "[perf] version_thumb result=ok versionId=" + std::string(version_id) + " file=" + file_name +
                            " assumeFresh=" + (assume_fresh ? "true" : "false") +
                            " elapsed_ms=" + std::to_string(elapsed.count()));
  return rel;
}

bool run_version_thumb_job(const AppState& state, const VersionThumbJob& job) {
  // A kind that has no picture is never drawn: nothing is read, nothing materialised.
  if (!platform_preview_may_draw(job.file_name)) return false;
  const std::optional<uint64_t> most_bytes = platform_preview_max_source_bytes(job.file_name);
  // The one read of the file's history: the stripe is held from here to the commit.
  // A long history opens from its summary: the version just saved is among its newest
  // versions, and every other read below completes the handle (file_history.h).
  auto history = history::FileHistory::open_for_write_newest(state, job.drive_id, history::FileKey::of(job.file_name));
  if (!history.ok()) return false;
  const history::HistoryStoragePoolsConfig pools = history::load_history_storage_pools_config(state.root);
  const auto held = [&]() -> std::optional<history::LocalHistoryVersion> {
    for (const history::LocalHistoryVersion& v : history->newest().versions)
      if (v.id == job.version_id) return v;
    return std::nullopt;
  };
  std::optional<history::LocalHistoryVersion> found = held();
  if (!found && history->partial()) {
    if (!history->complete().ok()) return false;
    found = held();
  }
  if (!found) return false;
  const history::LocalHistoryVersion version = std::move(*found);
  if (!trim_unicode_whitespace(version.thumb_rel).empty() && !thumb_job_is_photoshop(job.file_name)) return false;
  // Larger than its kind is drawn from: nothing to read.
  if (most_bytes && version.size_bytes > *most_bytes) return false;
  // Drawn while the version was stored, else drawn now.
  auto rel = record_drawn_pictures(state, pools, *history, job, version);
  if (!rel) rel = draw_from_best_source(state, pools, *history, job, version);
  const ThumbRecord record = rel ? attach_thumb_rel(*history, job.version_id, *rel) : ThumbRecord::none;
  // Saved once: the thumbnail's path and a frame recorded while drawing (which stays
  // when nothing could be drawn). Against the document as it was read, so the archive
  // is told of this version's row only.
  auto saved = history->commit(pools);
  if (!saved && record == ThumbRecord::recorded) {
    std::cerr << "[version_thumb_worker] persist thumb failed drive=" << job.drive_id << " file=" << job.file_name
              << " versionId=" << job.version_id << ": " << saved.error().message << std::endl;
    return false;
  }
  return record != ThumbRecord::none;
}

}  // namespace kelvo::previews
