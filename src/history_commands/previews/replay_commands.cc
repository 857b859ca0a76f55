/*
 * Exports a file's versions as an MP4 replay. The command checks and normalises every argument
 * into one request, then runs the export on the blocking pool and waits for its result. There the
 * task takes the I/O lock, ensures the history index, loads the storage pools and gives the
 * exporter a callback that finds a picture for a version id. That callback tries the stored
 * preview before rendering the content, and falls back to the live file when the version can't be
 * resolved.
 */
#include "history_commands/previews/replay_commands.h"

#include <algorithm>
#include <cmath>
#include <exception>
#include <future>
#include <memory>

#include "archive/version_location.h"
#include "base/utf8.h"
#include "core/argument_checks.h"
#include "core/blocking_job.h"
#include "core/history_root.h"
#include "core/input_checks.h"
#include "core/services.h"
#include "history/documents/document_paths.h"
#include "history/index/history_index_file.h"
#include "history/location/storage_pools_config.h"
#include "history_commands/history_command_support.h"
#include "previews/preview_acceptance.h"
#include "previews/version_preview.h"
#include "previews/version_replay_export.h"

namespace kelvo::history_commands {

namespace fs = std::filesystem;

namespace {

// The version's preview at `max_px`: when the version cannot be found, the live
// file's; else its stored preview, else one rendered from its content into
// tmp/previews/ql_bust/vreplay_<drive>_<version>_<max_px>.<ext>. Only a picture that
// passes the acceptance rule for the file; none otherwise.
std::optional<std::string> replay_version_preview(const AppState& state,
                                                  const history::HistoryStoragePoolsConfig& pools,
                                                  const previews::ReplayExportRequest& request,
                                                  std::string_view version_id) {
  // No cloud version id is given, so the version is looked up by its own id alone.
  auto source = archive::resolve_version_source(state, request.drive_id, request.file_name, version_id, std::nullopt);
  // The live file stands in only when the lookup fails. A version that is found but has no usable
  // picture gives none, not the live file's.
  if (!source.ok()) return previews::live_file_preview_checked(state, request.drive_id, request.file_name, request.max_px);

  previews::VersionPreviewTarget target;
  target.drive_id = request.drive_id;
  target.file_name = request.file_name;
  target.version_id = std::string(version_id);
  // Both relative paths are trimmed so that stray blanks in stored data don't become part of a
  // path; the ids and the hash are copied unchanged.
  target.source.snapshot_rel = std::string(trim_unicode_whitespace(source->snapshot_rel));
  target.source.thumb_rel = std::string(trim_unicode_whitespace(source->thumb_rel));
  target.source.cloud_version_id = source->cloud_version_id;
  target.source.storage_pool_id = source->storage_pool_id;
  target.source.content_hash = source->content_hash;
  // A stored picture that fails the acceptance rule counts as missing, and the code goes on to
  // render one.
  if (auto stored = previews::read_stored_version_preview(state, pools, target, request.max_px);
      stored && previews::is_valid_preview_png(*stored, request.file_name)) {
    return stored;
  }

  const fs::path previews_dir = history_root(state.root) / "tmp" / "previews";
  const fs::path work_dir = previews_dir / "ql_bust";
  // Drive, version and size are all in the name, so renders for different versions or sizes get
  // separate files: "d1", "v2", 640 and "a.psd" give vreplay_d1_v2_640.psd. The ids are sanitised
  // because they become part of a file name, and the extension keeps the file's type visible.
  const fs::path target_file =
      work_dir / ("vreplay_" + history::sanitize_ascii_path_segment(request.drive_id) + "_" +
                  history::sanitize_ascii_path_segment(version_id) + "_" + std::to_string(request.max_px) + "." +
                  previews::file_extension_as_written(request.file_name));
  auto made = previews::materialize_version_preview(state, pools, target, request.max_px, previews_dir, work_dir,
                                                    target_file);
  // A fresh render must pass the same rule as a stored one. A failed render's error is dropped
  // here; the exporter only learns that there is no picture.
  if (made.ok() && previews::is_valid_preview_png(made->png, request.file_name)) return std::move(made->png);
  return std::nullopt;
}

// The export under the I/O lock, after the history index is made sure of.
Result<std::string> replay_blocking_task(AppState& state, const previews::ReplayExportRequest& request) {
  // The guard lives to the end of the function, so the I/O lock covers the whole export, including
  // each preview the callback makes.
  auto guard = state.io_lock->lock();
  if (!guard) return failure("io_error");
  if (auto ensured = history::history_index_ensure(state.root); !ensured.ok()) {
    return failure(io_error_code(ensured.error()));
  }
  // Loaded once and shared by every callback, so all versions of one export are read with the same
  // pool settings.
  const history::HistoryStoragePoolsConfig pools = history::load_history_storage_pools_config(state.root);
  // Captures by reference, so it must not be kept beyond this function; it is used by the export
  // call below, whose result is returned directly.
  const previews::ReplayPreviewSource previews = [&](std::string_view version_id) {
    return replay_version_preview(state, pools, request, version_id);
  };
  return previews::export_version_replay(state, request, previews, previews::replay_encoder_places_of_process());
}

// Runs the export on the blocking pool and waits; "join_error" when the task fails in itself.
Result<std::string> run_on_blocking_pool(AppState& state, previews::ReplayExportRequest request) {
  // The job owns the request, moved into it, but refers to `state`, which must outlive the job;
  // waiting for the result here ensures that.
  return run_blocking_job<std::string>(*state.services, [&state, request = std::move(request)] {
    return replay_blocking_task(state, request);
  });
}

}  // namespace

// An absent size takes the default; a size outside the limits is moved to the nearest one instead
// of being refused.
uint32_t replay_max_px(std::optional<uint32_t> requested) {
  if (!requested) return kReplayDefaultMaxPx;
  return std::clamp(*requested, kReplayMinMaxPx, kReplayMaxMaxPx);
}

// Accepts only an absolute path to a name ending in ".mp4", and reports every refusal as
// "invalid_path", whatever code the path check gave.
Result<fs::path> replay_output_path(std::string_view text) {
  auto checked = validate_path_arg(text);
  if (!checked.ok()) return failure("invalid_path");
  const fs::path path(*checked);
  // A relative path would depend on the process's working directory.
  if (!path.is_absolute()) return failure("invalid_path");
  const std::string name = path.filename().string();
  const size_t dot = name.rfind('.');
  // The dot must exist and not come first, and the comparison is case-sensitive: "/v/clip.mp4"
  // passes with its dot at 4, while "/v/.mp4", "/v/clip.MP4" and "/v/clip" are refused. Only the
  // last dot counts, so "/v/a.b.mp4" passes.
  if (dot == std::string::npos || dot == 0 || name.substr(dot + 1) != "mp4") return failure("invalid_path");
  return path;
}

// All or nothing: the first bad id fails the whole list. Order and duplicates are kept, and an
// empty list passes as an empty list.
Result<std::vector<std::string>> validate_version_ids(const std::vector<std::string>& ids) {
  std::vector<std::string> checked;
  checked.reserve(ids.size());
  for (const std::string& id : ids) {
    auto valid = validate_id_input(id);
    if (!valid.ok()) return std::move(valid).take_failure();
    checked.push_back(std::move(valid).value());
  }
  return checked;
}

// Every argument is checked before the job is started, so bad input costs no pool thread and never
// waits for the I/O lock.
Result<std::string> export_version_replay_mp4(AppState& state, const std::string& drive_id,
                                              const std::string& file_name,
                                              const std::vector<std::string>& version_ids,
                                              const std::string& play_order, double speed,
                                              std::optional<uint32_t> max_px, const std::string& output_path) {
  auto names = validate_drive_file_key(drive_id, file_name);
  if (!names.ok()) return std::move(names).take_failure();
  const std::string_view order = trim_unicode_whitespace(play_order);
  // The two words must match exactly once trimmed; there is no default order.
  if (order != "newest_first" && order != "oldest_first") return failure("invalid_input");
  // isfinite rejects NaN and infinity, the comparison zero and negatives. No upper limit is
  // applied here.
  if (!std::isfinite(speed) || !(speed > 0)) return failure("invalid_input");
  const uint32_t side = replay_max_px(max_px);
  auto output = replay_output_path(output_path);
  if (!output.ok()) return std::move(output).take_failure();
  auto ids = validate_version_ids(version_ids);
  if (!ids.ok()) return std::move(ids).take_failure();

  previews::ReplayExportRequest request;
  request.drive_id = names->first;
  request.file_name = names->second;
  request.version_ids = std::move(ids).value();
  // One flag is enough because the check above left only two possible words; false means newest
  // first.
  request.oldest_first = order == "oldest_first";
  request.speed = speed;
  request.max_px = side;
  request.output_path = std::move(output).value();
  return run_on_blocking_pool(state, std::move(request));
}

}  // namespace kelvo::history_commands
