/*
 * Answers the two preview requests by turning a PNG from the previews layer into Base64 text. For
 * a stored version it tries the archive's thumbnail first, then resolves the version fully and
 * lets the previews layer choose a source. For the live file it opens the file beneath its drive's
 * folder under the I/O lock, then renders from the open descriptor after the lock is released.
 * Arguments are checked before any disk work, and the history index or drive registry is ensured
 * before it is read.
 */
#include "history_commands/previews/preview_commands.h"

#include <fcntl.h>

#include <filesystem>
#include <system_error>

#include "archive/version_location.h"
#include "base/base64.h"
#include "base/beneath_open.h"
#include "base/create_dirs.h"
#include "base/io_error.h"
#include "base/relative_path.h"
#include "base/unique_fd.h"
#include "base/utf8.h"
#include "core/argument_checks.h"
#include "core/argument_types.h"
#include "core/command_frame.h"
#include "core/diagnostic_log.h"
#include "core/history_root.h"
#include "drives/drive_file_beneath.h"
#include "drives/drive_registry.h"
#include "history/index/history_index_file.h"
#include "history_commands/history_command_support.h"
#include "previews/preview_render_cache.h"
#include "previews/version_preview.h"
#include "previews/version_preview_sources.h"

namespace kelvo::history_commands {

namespace {

namespace fs = std::filesystem;

// Narrows the resolved source to the fields the previews layer takes. A failure is returned as it
// is, since the caller passes the whole result on rather than stopping at it.
Result<history::VersionSnapshotRef> resolve_preview_source(const AppState& state, const std::string& drive_id,
                                                           const std::string& file_name,
                                                           const std::string& version_id,
                                                           const std::optional<std::string>& cloud_version_id) {
  auto source = archive::resolve_version_source(state, drive_id, file_name, version_id, cloud_version_id);
  if (!source.ok()) return std::move(source).take_failure();
  return history::VersionSnapshotRef{source->snapshot_rel, source->thumb_rel, source->cloud_version_id,
                                     source->storage_pool_id, source->content_hash};
}

// The live file of its drive, found under the I/O lock and opened beneath the drive's
// folder (checked as the drive's own; never through a link: "invalid_path").
Result<UniqueFd> open_live_file(AppState& state, const std::string& drive_id, const std::string& file_name) {
  // Held until this function returns, so the registry read and both opens happen under one lock;
  // the descriptor handed back outlives it.
  auto guard = state.io_lock->lock();
  if (!guard) return failure("io_error");
  if (auto ensured = ensure_drives_file(state.root); !ensured.ok()) return failure(io_error_code(ensured.error()));
  auto drives = load_drives(state.root);
  if (!drives.ok()) return failure(io_error_code(drives.error()));
  // Points into `drives`, so it is valid only while that list lives and is not changed. The first
  // drive with the id is taken.
  const Drive* drive = nullptr;
  for (const Drive& d : *drives) {
    if (d.id == drive_id) {
      drive = &d;
      break;
    }
  }
  if (!drive) return failure("drive_not_found");
  if (!drive->local_mount_path || drive->local_mount_path->empty()) return failure("live_preview_not_supported");
  // Refuses a name that could lead out of the folder before anything is opened.
  if (!relative_path_is_safe(file_name)) return failure("invalid_path");
  const fs::path folder(std::string(trim_unicode_whitespace(*drive->local_mount_path)));
  // The root is opened with the drive's id so that it can be checked as that drive's own folder;
  // the name is then opened relative to this descriptor, not through a joined path.
  auto root = open_drive_root(state.root, drive->id, folder);
  // A refusal, such as a link on the way, is told apart from every other open error, which is
  // reported as a missing path. The file's open below follows the same rule.
  if (!root.ok()) return failure(root.error().message == kBeneathRefused ? "invalid_path" : "path_not_found");
  // O_NONBLOCK keeps the open from waiting when the name is a FIFO without a writer, which would
  // otherwise stall the command with the I/O lock held.
  auto file = open_beneath(root->get(), file_name, O_RDONLY | O_NONBLOCK);
  if (!file.ok()) return failure(file.error().message == kBeneathRefused ? "invalid_path" : "path_not_found");
  return std::move(file).value();
}

}  // namespace

// Works in two stages, the cheap one first: the archive's stored thumbnail, then full resolution
// and, if needed, a render. The first stage never fails the command; having no picture just leads
// to the second.
Result<std::string> history_get_version_preview_png_base64(AppState& state, std::string drive_id,
                                                           std::string file_name, std::string version_id,
                                                           std::optional<uint32_t> max_px,
                                                           std::optional<std::string> cloud_version_id) {
  auto names = validate_drive_file_key(drive_id, file_name);
  if (!names.ok()) return std::move(names).take_failure();
  // Clamped rather than refused, so 50 becomes 128 and 4000 becomes 1600; the size itself never
  // causes an error.
  const uint32_t side = previews::clamp_preview_max_px(max_px);
  auto version = HistoryItemId::from_arg(version_id);
  if (!version.ok()) return std::move(version).take_failure();
  // Stays empty for a blank argument, so the resolver sees "no cloud id" instead of an empty one.
  std::optional<std::string> cloud;
  if (cloud_version_id && !trim_unicode_whitespace(*cloud_version_id).empty()) {
    cloud = std::string(trim_unicode_whitespace(*cloud_version_id));
  }
  // The index write takes the I/O lock and, inside the ensure, the index's own lock.
  if (auto ensured = ensure_under_io_lock(state, {history::history_index_ensure}); !ensured.ok()) {
    return std::move(ensured).take_failure();
  }
  // Built from the checked values, not the raw arguments; both stages below share it, so they ask
  // for the same version at the same size.
  const previews::VersionPreviewQuery query{names->first, names->second.str(), version->str(), side};
  // A stored thumbnail needs no history document where the archive answers for the file.
  if (auto archived = archive::timeline_archive_version_source(state, query.drive_id, query.file_name,
                                                               query.version_id)) {
    // The content hash is left empty on this path; the full resolution below fills it from the
    // resolved source.
    const history::VersionSnapshotRef source{archived->source.snapshot_rel, archived->source.thumb_rel,
                                             archived->source.cloud_version_id, archived->source.storage_pool_id,
                                             std::nullopt};
    if (auto png = previews::stored_version_preview_png(
            state, query, source, previews::PreviewFrame{archived->thumb_frame_w, archived->thumb_frame_h})) {
      return base64_encode(*png);
    }
  }
  // Deliberately not checked here: version_preview_png takes the failed result too, because the
  // live file may still give a picture when the version can't be found. The resolver's error comes
  // back only when that fails as well.
  auto resolved = resolve_preview_source(state, query.drive_id, query.file_name, query.version_id, cloud);
  auto png = previews::version_preview_png(state, query, resolved);
  if (!png.ok()) return std::move(png).take_failure();
  return base64_encode(*png);
}

// Opens first, renders second: once open_live_file returns, the lock is free, so a slow render
// doesn't hold up other commands.
Result<std::string> history_get_live_file_preview_png_base64(AppState& state, std::string drive_id,
                                                             std::string file_name, std::optional<uint32_t> max_px) {
  // The working file is found by the name as sent (its escapes undone), not by the key:
  // a separator the key would turn around is refused as a path.
  auto names = validate_drive_file_args(drive_id, file_name);
  if (!names.ok()) return std::move(names).take_failure();
  auto live = open_live_file(state, names->first, history::file_key_disk_name(names->second));
  if (!live.ok()) return std::move(live).take_failure();
  // The renderer is given a path to the very file opened.
  const fs::path path = "/proc/self/fd/" + std::to_string(live->get());
  const uint32_t side = previews::clamp_preview_max_px(max_px);
  // Both working folders are made before the render, and failing to make either ends the command
  // with its I/O code.
  for (const fs::path& dir : {previews::preview_cache_dir(state.root) / "out",
                              history_root(state.root) / "tmp" / "live_preview_ql_bust"}) {
    if (auto made = create_dir_all(dir); !made.ok()) return failure(io_error_code(made.error()));
  }
  // The name is passed beside the path because a /proc/self/fd path ends in a number and shows
  // neither the file's name nor its extension.
  auto png = previews::live_file_preview_with_source(path, names->second, side);
  if (!png.ok()) return std::move(png).take_failure();
  diagnostic_log(state, "[perf] history_get_live_file_preview source=" +
                            std::string(previews::preview_source_name(png->source)) + " drive=" + names->first +
                            " file=" + names->second + " maxPx=" + std::to_string(side));
  return base64_encode(png->png);
}

}  // namespace kelvo::history_commands
