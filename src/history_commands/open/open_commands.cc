/*
 * Opens a stored version of a file in a desktop application, sending progress events as it goes.
 * Checked arguments become an OpenRequest, from which the version and its live folder are resolved
 * into a ResolvedOpen; an OpenTarget is then picked, filled, recorded as opened and handed to the
 * opener. The order matters: an in-place open must have its checkpoint before the write, and the
 * open is recorded before the application starts. Resolving, checkpointing and the final activity
 * entry each enter a CommandFrame of their own, so none of these is held while content is written
 * or the application is started.
 */
#include "history_commands/open/open_commands.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <iostream>
#include <system_error>
#include <vector>

#include "activity/activity_log.h"
#include "archive/version_location.h"
#include "base/io_error.h"
#include "base/text.h"
#include "base/unique_fd.h"
#include "base/utf8.h"
#include "capture/record_local_version.h"
#include "capture/restore_support.h"
#include "core/argument_checks.h"
#include "core/command_frame.h"
#include "core/desktop_opener.h"
#include "core/input_checks.h"
#include "drives/drive_registry.h"
#include "base/sha256.h"
#include "history/documents/document_normalize.h"
#include "history/documents/file_history.h"
#include "history/documents/file_key.h"
#include "history/index/history_index_file.h"
#include "history/location/stable_file_id_text.h"
#include "history/location/stable_file_ids.h"
#include "history/opened_copies/open_context.h"
#include "history/opened_copies/opened_copies.h"
#include "history/opened_copies/opened_copy_cleanup.h"
#include "history/opened_copies/opened_copy_names.h"
#include "history_commands/history_command_support.h"
#include "history_commands/open/opened_copy_files.h"
#include "history_commands/restore/restore_steps.h"
#include "history_commands/restore/version_content_write.h"
#include "os/folders/private_temp_dir.h"

namespace kelvo::history_commands {

namespace fs = std::filesystem;

namespace {

constexpr size_t kApplicationMaxBytes = 262144;
constexpr size_t kCloudVersionIdMaxBytes = 8192;

// The JSON is built by hand, which works because an int needs no escaping: 38 gives
// {"percent":38}.
void emit_open_progress(const AppState& state, int percent) {
  state.services->emit(kOpenProgressEvent, "{\"percent\":" + std::to_string(percent) + "}");
}

// The checked arguments of one open.
struct OpenRequest {
  std::string drive_id;
  std::string file_name;
  std::string version_id;
  std::optional<std::string> application;  // a desktop-entry id
  // Asks for a copy beside the live file instead of the live file itself. Without a live folder
  // the target is a temporary copy whatever this says.
  bool force_isolated = false;
  // Counts only together with force_isolated; alone it changes nothing.
  bool reuse_isolated_sibling = false;
  std::optional<std::string> cloud_version_id;
  // Held in normalized form; absent when the caller gave none or a blank one.
  std::optional<std::string> stable_file_id;
};

// What was resolved under the I/O lock.
struct ResolvedOpen {
  // An empty folder in here is not an error: it leads to a temporary copy.
  LiveFolder live;
  archive::VersionSource source;
  // Absent when the version's record is missing or gives size 0. Without it no file can stand in
  // on the strength of its size.
  std::optional<uint64_t> expected_size;
};

// Where the version goes.
struct OpenTarget {
  fs::path path;                      // as the application and the reply are given it
  fs::path write_path;                // where it is written and read: beneath the held live folder
  std::optional<fs::path> live_path;  // given to the live-file fallback (beneath the held live folder)
  std::optional<LiveFileBeneath> live;  // the live folder, held open while the target is written
  bool is_copy = true;                // false: the live file itself
  bool reused = false;                // nothing is written
  // Tells the failure path that an empty file must be taken away again.
  bool claimed_sibling = false;       // an empty sibling was created for it
};

// Turns the raw arguments into the request that the later stages read in their place. The first
// check that fails decides the error code, so reordering the checks changes what a caller with
// several bad arguments is told.
Result<OpenRequest> check_open_arguments(const AppState& state, const std::string& drive_id,
                                         const std::string& file_name, const std::string& version_id,
                                         const std::optional<std::string>& application,
                                         const std::optional<bool>& force_isolated,
                                         const std::optional<bool>& reuse_isolated_sibling,
                                         const std::optional<std::string>& cloud_version_id,
                                         const std::optional<std::string>& stable_file_id) {
  OpenRequest request;
  auto names = validate_drive_file_args(drive_id, file_name);
  if (!names.ok()) return std::move(names).take_failure();
  request.drive_id = names->first;
  request.file_name = names->second;
  auto version = validate_id_input(version_id);
  if (!version.ok()) return std::move(version).take_failure();
  request.version_id = *version;
  auto app = optional_trimmed_arg(application, kApplicationMaxBytes);
  if (!app.ok()) return std::move(app).take_failure();
  auto cloud = optional_trimmed_arg(cloud_version_id, kCloudVersionIdMaxBytes);
  if (!cloud.ok()) return std::move(cloud).take_failure();
  request.cloud_version_id = *cloud;
  // A blank id counts as not given, rather than as an invalid one.
  if (stable_file_id && !is_blank(*stable_file_id)) {
    auto normal = history::normalize_stable_file_id(*stable_file_id);
    if (!normal.ok()) return std::move(normal).take_failure();
    request.stable_file_id = *normal;
  }
  // One star unwraps the Result and leaves an optional, so this tests whether an application was
  // named; the text itself is **app.
  if (*app) {
    // An application is only ever a desktop entry the desktop lists for this type.
    DesktopOpener* opener = state.services->find<DesktopOpener>();
    // Checked here only for a named application. Without one, a missing opener shows up in
    // start_application, after the content was written.
    if (opener == nullptr) return failure("open_failed");
    // Only the last component is looked up: "docs/a.txt" is checked as "a.txt".
    if (!desktop_app_known_for(*opener, fs::path(request.file_name).filename(), **app)) {
      return failure("invalid_input");
    }
    request.application = *app;
  }
  request.force_isolated = force_isolated.value_or(false);
  request.reuse_isolated_sibling = reuse_isolated_sibling.value_or(false);
  return request;
}

// Reads drives and history inside one frame and returns plain values, so the slow steps that
// follow don't need the frame. An early return leaves without reaching finish().
Result<ResolvedOpen> resolve_open(AppState& state, const OpenRequest& request) {
  auto frame = CommandFrame::enter(state, {history::history_index_ensure, ensure_drives_file, activity_log_ensure});
  if (!frame.ok()) return std::move(frame).take_failure();
  auto drives = load_drives(state.root);
  if (!drives.ok()) return failure(io_error_code(drives.error()));
  ResolvedOpen resolved;
  resolved.live = find_live_folder(state, *drives, request.drive_id, request.file_name);
  // The document the version was found in, read once for its place and its record.
  auto location = archive::resolve_version_source_located(state, request.drive_id, request.file_name,
                                                          request.version_id, request.cloud_version_id);
  if (!location.ok()) return std::move(location).take_failure();
  resolved.source = std::move(location->source);
  if (const auto& doc = location->history) {
    for (const auto& v : doc->versions) {
      if (v.id != request.version_id) continue;
      // A recorded size of 0 is treated as unknown and leaves expected_size unset.
      if (v.size_bytes != 0) resolved.expected_size = v.size_bytes;
      // The cloud id the resolver settled on wins; the record's id only fills a gap. A blank id
      // from the resolver and " abc " in the record give "abc".
      const bool has_cloud = resolved.source.cloud_version_id && !is_blank(*resolved.source.cloud_version_id);
      if (!has_cloud && v.cloud_version_id && !is_blank(*v.cloud_version_id)) {
        resolved.source.cloud_version_id = std::string(trim_unicode_whitespace(*v.cloud_version_id));
      }
      break;
    }
  }
  frame->finish();
  return resolved;
}

// The SHA-256 of the regular file at `path` (never through a link), or none.
std::optional<std::string> live_file_sha256(const fs::path& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd.valid()) return std::nullopt;
  Sha256 hasher;
  // Hashes in pieces of up to 65536 bytes, so a large file is not loaded whole.
  char buffer[1 << 16];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    // A read error gives no hash, which the caller takes as "not the same content", and a
    // checkpoint is recorded.
    if (n < 0) return std::nullopt;
    if (n == 0) break;
    hasher.update(std::string_view(buffer, static_cast<size_t>(n)));
  }
  return hasher.final_hex();
}

// Whether the live file holds exactly the content of the file's newest version, which
// the history keeps already.
bool live_file_is_newest_version(const AppState& state, const OpenRequest& request, const fs::path& live,
                                 uint64_t live_size) {
  // An unreadable or empty history answers false. False is the cautious answer throughout: it
  // costs at most one more checkpoint, while a wrong true would let content be overwritten
  // unrecorded.
  auto history = history::FileHistory::open_for_read(state, request.drive_id, history::FileKey::of(request.file_name));
  if (!history.ok() || history->doc().versions.empty()) return false;
  const auto& versions = history->doc().versions;
  const history::LocalHistoryVersion* newest = &versions.front();
  for (const auto& v : versions) {
    // On equal timestamps the later entry wins: with 5, 9, 9 the third is taken. The list is not
    // assumed to be sorted.
    if (v.timestamp_ms >= newest->timestamp_ms) newest = &v;
  }
  // These cheap tests come before the hash, so the live file is read in full only when the
  // recorded size already matches and there is a hash to compare with.
  if (!newest->content_hash || newest->size_bytes != live_size || is_blank(newest->snapshot_rel)) return false;
  const auto hash = live_file_sha256(live);
  // The recorded hash is trimmed and lowercased first, so "AB12" matches a computed "ab12".
  return hash && ascii_lower(trim_unicode_whitespace(*newest->content_hash)) == *hash;
}

// Records the live file's current content before a version is written over it,
// unless the newest version already holds it.
Status checkpoint_before_in_place_open(AppState& state, const OpenRequest& request, const fs::path& live) {
  struct stat st {};
  // lstat does not follow a link, so a link at this path is seen as a link and refused by the
  // regular-file test below.
  if (::lstat(live.c_str(), &st) != 0) {
    if (errno == ENOENT) return {};  // nothing there to keep
    return failure("open_backup_failed");
  }
  if (!S_ISREG(st.st_mode)) return failure("open_backup_failed");
  if (live_file_is_newest_version(state, request, live, static_cast<uint64_t>(st.st_size))) return {};
  // Declared outside the block because the index update needs the id after the frame is gone.
  std::string id;
  {
    // The frame lives only in this block and has ended by the time the history index is updated.
    auto frame = CommandFrame::enter(state, {history::history_index_ensure});
    if (!frame.ok()) return failure("open_backup_failed");
    capture::RecordVersionRequest record{request.drive_id, request.file_name, "risk_checkpoint", live,
                                         std::nullopt,     std::string(kOpenInPlaceBackupDetail), std::nullopt};
    auto recorded = capture::record_local_version(state, record);
    // Failing here stops the whole open before anything is written. The detailed message goes to
    // stderr; the caller gets just the code.
    if (!recorded.ok()) {
      std::cerr << "open_history_version: backup before opening in place failed: " << recorded.error().message
                << "\n";
      return failure("open_backup_failed");
    }
    id = recorded->item.id;
  }
  (void)capture::restore_update_history_index(state, request.drive_id, request.file_name, id);
  // The result of the index update is dropped: the version is recorded by then, so the content
  // about to be overwritten is kept either way.
  return {};
}

// The cases are tried in a fixed order: no live folder gives a temporary copy, both flags together
// may give a copy opened earlier, no force_isolated gives the live file, and what remains gets a
// new sibling. So reuse_isolated_sibling without force_isolated still opens in place.
Result<OpenTarget> choose_target(AppState& state, const OpenRequest& request, const ResolvedOpen& resolved) {
  OpenTarget target;
  if (!resolved.live.folder) {
    auto temp = prepare_temp_copy_target(state, request.stable_file_id, request.drive_id, request.file_name,
                                         request.version_id);
    if (!temp.ok()) return std::move(temp).take_failure();
    target.path = *temp;
    target.write_path = *temp;
    return target;
  }
  // Finding no earlier copy is no failure; the code goes on to claim a new sibling.
  if (request.force_isolated && request.reuse_isolated_sibling) {
    if (auto copy = history::open_context_copy_path_for(state, request.drive_id, request.file_name,
                                                        request.version_id, false)) {
      target.path = *copy;
      target.write_path = *copy;
      // Since nothing will be written, the live folder is not opened and target.live stays empty.
      target.reused = true;
      return target;
    }
  }
  // The live file and its sibling are reached beneath the live folder, never through a link.
  auto live = open_live_file(state, resolved.live, request.file_name);
  if (!live.ok()) return std::move(live).take_failure();
  if (!request.force_isolated) {
    target.path = live->path;
    target.write_path = live->file.entry.path();
    target.is_copy = false;
    // Moved last, because the lines above still read paths out of it. The target must then outlive
    // the write, as write_path relies on the folder held in here.
    target.live = std::move(live).value();
    return target;
  }
  // From here on an empty file exists on disk, so a write that fails has to be followed by
  // release_claimed_sibling.
  auto sibling = claim_live_sibling(*live, request.file_name, detail::restore_now_ms(state));
  if (!sibling.ok()) return std::move(sibling).take_failure();
  target.path = sibling->path;
  target.write_path = sibling->write_path;
  // Set only for a new sibling, which limits the copy fallback in materialize_open_target to
  // isolated opens.
  target.live_path = live->file.entry.path();
  target.claimed_sibling = true;
  target.live = std::move(live).value();
  return target;
}

// An unknown size or an empty file answers false, so neither can pass for the version.
bool regular_file_of_size(const fs::path& path, std::optional<uint64_t> size) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size == 0) return false;
  return size && *size == static_cast<uint64_t>(st.st_size);
}

// Writes the version into the target, or lets the live file stand in for it. Stored
// content that fails its hash check is never stood in for: the live file is not the
// version the user asked for, and the failure goes to the page.
Status materialize_open_target(AppState& state, const OpenRequest& request, const ResolvedOpen& resolved,
                               const archive::VersionSource& source, const OpenTarget& target) {
  emit_open_progress(state, 38);
  // The write goes through a staging file, so after a failure the target still has its earlier
  // content and the checks below can judge it.
  auto written = write_version_over(state, source, target.write_path);
  if (written.ok()) return {};
  const std::string& error = written.error();
  if (error == kVersionContentCorrupt) return failure(error);
  // For an in-place open with a recorded size of 1200, a live file of 1200 bytes is opened as it
  // is. A newly claimed sibling is empty and can't match, so it goes on to the copy below.
  if (history::is_cloud_unavailable_error(error) && regular_file_of_size(target.write_path, resolved.expected_size)) {
    std::cerr << "open_history_version: reuse existing live file after materialize soft-fail (" << error << ")\n";
    return {};
  }
  if (target.live_path) {
    // For an isolated open with no cloud history set up, the live file is copied whatever its size
    // and whatever the error, the corrupt case having returned above.
    const bool forced = request.force_isolated && !cloud_history_configured(state);
    auto copied =
        open_version_copy_write(*target.live_path, target.write_path, resolved.expected_size, error, forced);
    // A failed copy reports its own error. A copy that was not allowed gives false, and the
    // original error is returned at the end.
    if (!copied.ok()) return std::move(copied).take_failure();
    if (*copied) {
      std::cerr << "open_history_version: copied live file to isolated sibling after materialize soft-fail ("
                << error << ")\n";
      return {};
    }
  }
  return failure(error);
}

// Removes the empty sibling claimed for a write that did not happen.
void release_claimed_sibling(const OpenTarget& target) {
  struct stat st {};
  // Only a regular file that is still empty is deleted; if something has put content there since,
  // it stays.
  if (::lstat(target.write_path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size == 0) {
    ::unlink(target.write_path.c_str());
  }
}

void remove_copy(const fs::path& path) {
  struct stat st {};
  // Neither lstat nor unlink follows a link, so a link is removed itself and its destination is
  // left alone. Directories are skipped.
  if (::lstat(path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode)) ::unlink(path.c_str());
}

// Does the bookkeeping of an open before the application starts, so the open context is already in
// place when the application first saves. Results of these calls are dropped, so a failure among
// them does not stop the open.
void record_opened(AppState& state, const OpenRequest& request, const fs::path& opened) {
  if (request.force_isolated) {
    // Stale siblings are looked for in the folder of the opened file, which is the temporary
    // folder when there is no live one.
    const fs::path folder = opened.parent_path();
    const history::OpenedCopyJudge judge(state, history::opened_copies_load(state.root));
    (void)history::remove_stale_kelvo_new_siblings(folder, request.file_name, {opened.string()}, judge);
  }
  emit_open_progress(state, 78);
  if (request.stable_file_id) {
    (void)history::set_stable_file_id(state.root, request.drive_id, request.file_name, *request.stable_file_id);
  }
  // The view points into the request, which outlives this call.
  const std::optional<std::string_view> stable =
      request.stable_file_id ? std::optional<std::string_view>(*request.stable_file_id) : std::nullopt;
  (void)history::open_context_begin(state, request.drive_id, request.file_name, request.version_id, opened.string(),
                                    stable);
  if (request.force_isolated) {
    const auto branch = history::history_active_branch_id(state, request.drive_id, request.file_name);
    // The optional named branch owns the text this view points to, so it has to stay in scope
    // until the update is done.
    const std::optional<std::string_view> branch_view =
        branch ? std::optional<std::string_view>(*branch) : std::nullopt;
    (void)history::open_context_update_ids(state, request.drive_id, request.file_name, request.version_id,
                                           branch_view);
    (void)history::remember_opened_version_path(state, opened, request.drive_id, request.file_name,
                                                request.version_id);
  }
  emit_open_progress(state, 88);
}

Status start_application(const AppState& state, const OpenRequest& request, const fs::path& opened) {
  DesktopOpener* opener = state.services->find<DesktopOpener>();
  // Reached when no application was named and no opener is installed. The caller then deletes the
  // copy, as for a start that failed.
  if (opener == nullptr) return failure("open_failed");
  if (request.application) return opener->open_with_desktop_id(opened, *request.application);
  return opener->open_path(opened);
}

}  // namespace

Result<OpenedHistoryVersion> open_history_version_in_default_app(
    AppState& state, const std::string& drive_id, const std::string& file_name, const std::string& version_id,
    const std::optional<std::string>& application, const std::optional<bool>& force_isolated,
    const std::optional<bool>& reuse_isolated_sibling, const std::optional<std::string>& cloud_version_id,
    const std::optional<std::string>& stable_file_id) {
  auto checked = check_open_arguments(state, drive_id, file_name, version_id, application, force_isolated,
                                      reuse_isolated_sibling, cloud_version_id, stable_file_id);
  if (!checked.ok()) return std::move(checked).take_failure();
  const OpenRequest& request = *checked;
  emit_open_progress(state, 8);
  // This extra step is sent for one special version id only; other opens go from 8 straight to 22.
  if (request.version_id == archive::kLiveGuardSlotVersionId) emit_open_progress(state, 14);

  auto resolved = resolve_open(state, request);
  if (!resolved.ok()) return std::move(resolved).take_failure();
  emit_open_progress(state, 22);

  // A copy, so the cloud id can be cleared for the write while the resolved source stays as it was
  // found.
  archive::VersionSource source = resolved->source;
  // With no download service a cloud id can't be fetched, so an isolated open goes on with what
  // the source holds otherwise.
  if (request.force_isolated && !cloud_history_configured(state)) source.cloud_version_id.reset();

  auto target = choose_target(state, request, *resolved);
  if (!target.ok()) return std::move(target).take_failure();
  if (target->reused) {
    emit_open_progress(state, 72);
  } else {
    // Only an in-place open replaces the user's own file, so only it needs a checkpoint, and the
    // write must not begin unless that succeeded.
    if (!target->is_copy) {
      if (Status kept = checkpoint_before_in_place_open(state, request, target->write_path); !kept.ok()) {
        return std::move(kept).take_failure();
      }
    }
    if (Status put = materialize_open_target(state, request, *resolved, source, *target); !put.ok()) {
      // The sibling is released before the failure is reported, so no empty file is left beside
      // the live one.
      if (target->claimed_sibling) release_claimed_sibling(*target);
      record_content_check_failed(state, put.error(), request.drive_id, request.file_name, request.version_id,
                                  "open");
      return std::move(put).take_failure();
    }
    emit_open_progress(state, 72);
  }

  // The plain path is for the application, the records and the reply; deleting goes through
  // write_path, beneath the held folder.
  const fs::path opened = target->path;
  record_opened(state, request, opened);

  if (Status started = start_application(state, request, opened); !started.ok()) {
    // The live file is never deleted here: after an in-place open it stays, with the content it
    // now has.
    if (target->is_copy) remove_copy(target->write_path);
    return std::move(started).take_failure();
  }
  emit_open_progress(state, 100);

  // Invalid UTF-8 is replaced because JSON text must be valid UTF-8, while a Linux path may hold
  // other bytes.
  const std::string opened_text = utf8_lossy(opened.string());
  // Judged on the source used for the write, after its cloud id may have been cleared.
  const bool unverified = version_content_unverified(source);
  // The application is already running, so failing to enter the frame only loses the activity
  // entry; the open still succeeds.
  if (auto frame = CommandFrame::enter(state, {activity_log_ensure}); frame.ok()) {
    nlohmann::json meta = {{"driveId", request.drive_id},
                         {"fileName", request.file_name},
                         {"versionId", request.version_id},
                         {"openedPath", opened_text},
                         {"isOriginalPath", !target->is_copy},
                         {"reboundMissingDrive", resolved->live.rebound_missing_drive},
                         {"applicationBundle", request.application ? nlohmann::json(*request.application)
                                                                   : nlohmann::json(nullptr)}};
    if (unverified) meta["contentUnverified"] = true;
    frame->add_activity("os.open_history_version.ok", std::move(meta));
    frame->finish();
  }
  OpenedHistoryVersion answer{opened_text, std::nullopt};
  if (unverified) answer.content_unverified = true;
  return answer;
}

}  // namespace kelvo::history_commands
