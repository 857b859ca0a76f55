/*
 * Puts a version's thumbnail PNGs on disk and records the normal one in the history document.
 * Where the version's content lies decides the path: staged content gets its thumbnails in the
 * staging tree, other content at the history's own thumbnail paths. Both sizes go through
 * write_version_thumb, which swaps the finished file into place. The attach functions write the
 * picture first and set thumbRel afterwards, so a failed write does not leave the document naming
 * a picture that was not written.
 */
#include "previews/version_thumb_files.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>

#include "base/atomic_file.h"
#include "base/clock.h"
#include "base/create_dirs.h"
#include "base/utf8.h"
#include "history/documents/document_paths.h"
#include "history/location/storage_pool_resolution.h"
#include "history/versions/version_paths.h"
#include "previews/history_document_helpers.h"

namespace kelvo::previews {
namespace {

constexpr std::string_view kStagingPrefix = "Metadata/cloud_upload_staging";
constexpr std::string_view kLocalPrefix = "History/local";

// Told apart when two writes fall in the same millisecond.
std::atomic<uint64_t> thumb_write_counter{0};

IoStatus write_new_file(const std::filesystem::path& path, std::string_view bytes) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return failure(IoError::from_errno(errno));
  IoStatus written = write_all(fd, bytes);
  // close comes first in the condition so that the descriptor is released after a failed write
  // too. Its error counts only when the write succeeded, which keeps the first error as the one
  // reported.
  if (::close(fd) != 0 && written.ok()) return failure(IoError::from_errno(errno));
  return written;
}

}  // namespace

std::string staged_version_thumb_rel_path(std::string_view drive_id, std::string_view file_name,
                                          std::string_view version_id) {
  // The first 13 characters of the folder path, History/local, are exchanged for the staging
  // prefix: History/local/a/b with the id v1 gives Metadata/cloud_upload_staging/a/b/v1.thumb.png.
  // The cut goes by length without comparing, so the folder path has to begin with that prefix.
  const std::string local_dir = history::local_history_dir_rel_path(drive_id, file_name);
  return std::string(kStagingPrefix) + local_dir.substr(kLocalPrefix.size()) + "/" +
         history::sanitize_ascii_path_segment(version_id) + ".thumb.png";
}

bool is_staged_rel_path(std::string_view rel) {
  return trim_unicode_whitespace(rel).starts_with(kStagingPrefix);
}

IoStatus write_version_thumb(const AppState& state, const history::HistoryStoragePoolsConfig& pools,
                             std::string_view png, std::string_view rel, const std::optional<std::string>& pool_id) {
  const bool staged = is_staged_rel_path(rel);
  // The temporary file goes under the root the thumbnail belongs to, because rename works only
  // within one file system. A staged path uses the state root even when a pool id is given.
  const std::filesystem::path root = staged ? state.root : history::storage_pool_root(state.root, pools, pool_id);
  auto target = resolve_history_rel_path(state.root, pools, rel, pool_id);
  if (!target) return std::move(target).take_failure();
  if (auto made = create_dir_all(target->parent_path()); !made) return made;
  const std::filesystem::path tmp_dir = root / "tmp" / "thumb_write";
  if (auto made = create_dir_all(tmp_dir); !made) return made;
  const std::filesystem::path tmp =
      tmp_dir / ("t_" + std::to_string(::getpid()) + "_" + std::to_string(now_ms()) + "_" +
                 std::to_string(thumb_write_counter.fetch_add(1)) + ".png");
  IoStatus written = write_new_file(tmp, png);
  // The rename replaces an existing thumbnail in one step, so a reader sees the old picture or the
  // new one, not half of one. The error is taken from errno before the unlink can change it.
  if (written && std::rename(tmp.c_str(), target->c_str()) != 0) written = failure(IoError::from_errno(errno));
  if (!written) ::unlink(tmp.c_str());
  return written;
}

std::string version_thumb_hq_rel_path_for(std::string_view drive_id, std::string_view file_name,
                                          std::string_view version_id, std::string_view snapshot_rel) {
  if (!is_staged_rel_path(snapshot_rel)) return history::version_thumb_hq_rel_path(drive_id, file_name, version_id);
  std::string staged = staged_version_thumb_rel_path(drive_id, file_name, version_id);
  const size_t at = staged.find(".thumb.png");
  // 10 is the length of .thumb.png, so v1.thumb.png becomes v1.thumb.hq.png in the same folder.
  if (at != std::string::npos) staged.replace(at, 10, ".thumb.hq.png");
  return staged;
}

// The result of the write is dropped, so a caller cannot take it that the high-quality file exists
// afterwards. No path is recorded in the document either.
void write_version_thumb_hq(const AppState& state, const history::HistoryStoragePoolsConfig& pools,
                            std::string_view drive_id, std::string_view file_name, std::string_view version_id,
                            std::string_view png, const std::optional<std::string>& pool_id,
                            std::string_view snapshot_rel) {
  if (png.empty()) return;
  // This id has one fixed path and no pool id, so each picture written for it replaces the one
  // before. The drive, the file name and the snapshot path play no part.
  if (version_id == kLiveGuardSlotVersionId) {
    (void)write_version_thumb(state, pools, png, kLiveGuardSlotThumbRel, std::nullopt);
    return;
  }
  (void)write_version_thumb(state, pools, png,
                            version_thumb_hq_rel_path_for(drive_id, file_name, version_id, snapshot_rel), pool_id);
}

namespace {

// The thumbnail's relative path for a version whose content lies at `snapshot_rel`.
std::string normal_thumb_rel(std::string_view drive_id, std::string_view file_name, std::string_view version_id,
                             std::string_view snapshot_rel) {
  return is_staged_rel_path(snapshot_rel) ? staged_version_thumb_rel_path(drive_id, file_name, version_id)
                                          : history::version_thumb_rel_path(drive_id, file_name, version_id);
}

// Records `rel` as the version's thumbRel when it has none; false when the document
// does not hold the version.
bool record_thumb_rel(history::FileHistory& history, std::string_view version_id, const std::string& rel) {
  const auto& versions = history.doc().versions;
  auto found = std::find_if(versions.begin(), versions.end(),
                            [&](const history::LocalHistoryVersion& v) { return v.id == version_id; });
  if (found == versions.end()) return false;
  // White space alone counts as no path. A thumbRel with text is left as it is without calling
  // edit(), and the answer is still true because the version was found.
  if (trim_unicode_whitespace(found->thumb_rel).empty()) {
    history.edit().versions[size_t(found - versions.begin())].thumb_rel = rel;
  }
  return true;
}

}  // namespace

// The change is made in the history the caller has open and is not committed here; the caller has
// to commit it.
std::optional<std::string> attach_preview_as_thumb(const AppState& state,
                                                   const history::HistoryStoragePoolsConfig& pools,
                                                   history::FileHistory& history, std::string_view version_id,
                                                   std::string_view png, const std::optional<std::string>& pool_id,
                                                   std::string_view snapshot_rel) {
  if (png.empty() || version_id == kLiveGuardSlotVersionId) return std::nullopt;
  const std::string rel = normal_thumb_rel(history.drive_id(), history.file_name(), version_id, snapshot_rel);
  if (!write_version_thumb(state, pools, png, rel, pool_id)) return std::nullopt;
  if (!record_thumb_rel(history, version_id, rel)) return std::nullopt;
  return rel;
}

// For callers with no open history. The document is opened only after the picture is on disk, so
// just the lookup and the thumbRel change lie between open and commit. The returned path means
// that the picture was written and the version found; the commit's result is not part of it.
std::optional<std::string> attach_preview_as_thumb(const AppState& state,
                                                   const history::HistoryStoragePoolsConfig& pools,
                                                   std::string_view drive_id, std::string_view file_name,
                                                   std::string_view version_id, std::string_view png,
                                                   const std::optional<std::string>& pool_id,
                                                   std::string_view snapshot_rel) {
  if (png.empty() || version_id == kLiveGuardSlotVersionId) return std::nullopt;
  const std::string rel = normal_thumb_rel(drive_id, file_name, version_id, snapshot_rel);
  if (!write_version_thumb(state, pools, png, rel, pool_id)) return std::nullopt;
  auto history = history::FileHistory::open_for_write(state, drive_id, history::FileKey::of(file_name));
  if (!history.ok() || !history->existed()) return std::nullopt;
  if (!record_thumb_rel(*history, version_id, rel)) return std::nullopt;
  (void)history->commit(pools);
  return rel;
}

}  // namespace kelvo::previews
