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
#include "history/documents/document_load.h"
#include "history/documents/document_paths.h"
#include "history/documents/document_persist.h"
#include "history/hooks/archive_hooks.h"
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
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (fd < 0) return failure(IoError::from_errno(errno));
  IoStatus written = write_all(fd, bytes);
  if (::close(fd) != 0 && written.ok()) return failure(IoError::from_errno(errno));
  return written;
}

}  // namespace

std::string staged_version_thumb_rel_path(std::string_view drive_id, std::string_view file_name,
                                          std::string_view version_id) {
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
  if (written && std::rename(tmp.c_str(), target->c_str()) != 0) written = failure(IoError::from_errno(errno));
  if (!written) ::unlink(tmp.c_str());
  return written;
}

std::string version_thumb_hq_rel_path_for(std::string_view drive_id, std::string_view file_name,
                                          std::string_view version_id, std::string_view snapshot_rel) {
  if (!is_staged_rel_path(snapshot_rel)) return history::version_thumb_hq_rel_path(drive_id, file_name, version_id);
  std::string staged = staged_version_thumb_rel_path(drive_id, file_name, version_id);
  const size_t at = staged.find(".thumb.png");
  if (at != std::string::npos) staged.replace(at, 10, ".thumb.hq.png");
  return staged;
}

void write_version_thumb_hq(const AppState& state, const history::HistoryStoragePoolsConfig& pools,
                            std::string_view drive_id, std::string_view file_name, std::string_view version_id,
                            std::string_view png, const std::optional<std::string>& pool_id,
                            std::string_view snapshot_rel) {
  if (png.empty()) return;
  if (version_id == kLiveGuardSlotVersionId) {
    (void)write_version_thumb(state, pools, png, kLiveGuardSlotThumbRel, std::nullopt);
    return;
  }
  (void)write_version_thumb(state, pools, png,
                            version_thumb_hq_rel_path_for(drive_id, file_name, version_id, snapshot_rel), pool_id);
}

std::optional<std::string> attach_preview_as_thumb(const AppState& state,
                                                   const history::HistoryStoragePoolsConfig& pools,
                                                   std::string_view drive_id, std::string_view file_name,
                                                   std::string_view version_id, std::string_view png,
                                                   const std::optional<std::string>& pool_id,
                                                   std::string_view snapshot_rel) {
  if (png.empty() || version_id == kLiveGuardSlotVersionId) return std::nullopt;
  const std::string rel = is_staged_rel_path(snapshot_rel)
                              ? staged_version_thumb_rel_path(drive_id, file_name, version_id)
                              : history::version_thumb_rel_path(drive_id, file_name, version_id);
  if (!write_version_thumb(state, pools, png, rel, pool_id)) return std::nullopt;
  auto doc = history::local_history_load(state.root, drive_id, file_name);
  if (!doc) return std::nullopt;
  auto version = std::find_if(doc->versions.begin(), doc->versions.end(),
                              [&](const history::LocalHistoryVersion& v) { return v.id == version_id; });
  if (version == doc->versions.end()) return std::nullopt;
  if (trim_unicode_whitespace(version->thumb_rel).empty()) {
    version->thumb_rel = rel;
    if (history::local_history_persist(state, history::local_history_rel_path(drive_id, file_name), *doc, pools)) {
      (void)history::timeline_archive_upsert_version(state, drive_id, file_name, *version);
    }
  }
  return rel;
}

}  // namespace kelvo::previews
