#include "previews/version_thumb_files.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>

#include "base/atomic_file.h"
#include "base/clock.h"
#include "base/create_dirs.h"
#include "base/utf8.h"
#include "history/document_paths.h"
#include "history/location/storage_pool_resolution.h"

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
  auto target = history::history_rel_to_abs(root, staged ? trim_unicode_whitespace(rel) : rel);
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

}  // namespace kelvo::previews
