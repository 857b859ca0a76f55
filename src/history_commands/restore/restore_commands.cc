#include "history_commands/restore/restore_commands.h"

#include <stdio.h>
#include <unistd.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <iostream>
#include <system_error>

#include "activity/activity_log.h"
#include "archive/version_location.h"
#include "base/beneath_open.h"
#include "base/io_error.h"
#include "base/unique_fd.h"
#include "base/text.h"
#include "base/utf8.h"
#include "capture/checkpoint_decisions.h"
#include "capture/delta_capture.h"
#include "capture/file_identity_relink.h"
#include "capture/record_local_version.h"
#include "capture/restore_support.h"
#include "capture/restored_thumbnails.h"
#include "core/argument_checks.h"
#include "core/command_frame.h"
#include "core/diagnostic_log.h"
#include "history/documents/drive_folder_temp_names.h"
#include "history/chunks/content_source.h"
#include "history/documents/file_key.h"
#include "core/input_checks.h"
#include "drives/drive_file_beneath.h"
#include "drives/drive_registry.h"
#include "drives/portable_workspaces.h"
#include "history/documents/file_history.h"
#include "history/index/history_index_file.h"
#include "history/index/history_index_lock.h"
#include "history/location/storage_pools_config.h"
#include "history/versions/timeline_events.h"
#include "history_commands/history_command_support.h"
#include "history_commands/restore/restore_steps.h"
#include "history_commands/restore/version_content_write.h"
#include "settings/ui_locale.h"

namespace kelvo::history_commands {

namespace fs = std::filesystem;
using detail::RestoreRequest;

namespace {

// A path as a reply gives it: as it is when it is UTF-8, else with the bytes that are
// not (and its "%") escaped as a file key escapes them.
std::string shown_path(const std::string& path) {
  return is_valid_utf8(path) ? path : utf8_percent_escape_invalid(path);
}

constexpr int kLastCopyCounter = 50;

bool path_inside(const fs::path& path, const fs::path& folder) {
  const fs::path p = path.lexically_normal();
  const fs::path f = folder.lexically_normal();
  auto pi = p.begin();
  for (auto fi = f.begin(); fi != f.end(); ++fi) {
    if (fi->empty()) continue;  // a trailing separator
    if (pi == p.end() || *pi != *fi) return false;
    ++pi;
  }
  return true;
}

std::optional<std::string> local_drive_folder(const Drive& drive) {
  if (!ascii_equal_ignoring_case(drive.type, "local")) return std::nullopt;
  const std::optional<std::string>& path = drive.local_mount_path ? drive.local_mount_path : drive.system_mount_path;
  if (!path) return std::nullopt;
  std::string trimmed(trim_unicode_whitespace(*path));
  if (trimmed.empty()) return std::nullopt;
  return trimmed;
}

// The name of the temporary file beside `target_name` its content is written into
// first: the target's stem followed by ".restore-tmp.<pid>.<ms>"
// (history/documents/drive_folder_temp_names.h).
std::string restore_temp_name(const std::string& target_name, uint64_t ms) {
  return history::restore_temp_name(fs::path(target_name).stem().string(), ::getpid(), ms);
}

// Removes the temporary file from its folder unless it was moved into place.
struct TempBeside {
  int folder = -1;
  std::string name;
  ~TempBeside() {
    if (!name.empty()) ::unlinkat(folder, name.c_str(), 0);
  }
};

std::string errno_code(int err) { return io_error_code(IoError::from_errno(err)); }

// Moves `temp` onto `target` in the folder `folder` without replacing anything there.
Status move_into_free_name(int folder, const std::string& temp, const std::string& target) {
  if (::renameat2(folder, temp.c_str(), folder, target.c_str(), RENAME_NOREPLACE) == 0) return {};
  if (errno != EINVAL && errno != ENOSYS) return failure(errno_code(errno));
  // A file system without the exclusive rename: a hard link refuses an existing name too.
  if (::linkat(folder, temp.c_str(), folder, target.c_str(), 0) != 0) return failure(errno_code(errno));
  ::unlinkat(folder, temp.c_str(), 0);
  return {};
}

// Copies `temp` over the content of the regular file `working` (never through a link),
// both in `folder`.
Status copy_over_working_file(int folder, const std::string& temp, const std::string& working) {
  UniqueFd in(::openat(folder, temp.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (!in.valid()) return failure(errno_code(errno));
  UniqueFd out(::openat(folder, working.c_str(), O_WRONLY | O_TRUNC | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!out.valid()) return failure(errno == ELOOP ? std::string(kBeneathRefused) : errno_code(errno));
  struct stat st {};
  if (::fstat(out.get(), &st) != 0) return failure(errno_code(errno));
  if (!S_ISREG(st.st_mode)) return failure("not_a_regular_file");
  char buffer[1 << 16];
  for (;;) {
    const ssize_t n = ::read(in.get(), buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return failure(errno_code(errno));
    if (n == 0) break;
    for (ssize_t done = 0; done < n;) {
      const ssize_t w = ::write(out.get(), buffer + done, static_cast<size_t>(n - done));
      if (w < 0 && errno == EINTR) continue;
      if (w < 0) return failure(errno_code(errno));
      done += w;
    }
  }
  if (const int err = out.close_now(); err != 0) return failure(errno_code(err));
  return {};
}

// Gives the restored content `temp` in `folder` the permission bits of the working
// file (`working_mode`), so a file only its owner could read stays so after a restore
// (the set-id bits are not carried over). `temp` is opened without following a link.
Status keep_working_file_mode(int folder, const std::string& temp, mode_t working_mode) {
  UniqueFd fd(::openat(folder, temp.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd.valid()) return failure(errno_code(errno));
  if (::fchmod(fd.get(), working_mode & 0777) != 0) return failure(errno_code(errno));
  return {};
}

// Moves `temp` over the working file, both in `folder`: a rename (true), else a copy
// over it (false: `temp` is still there).
Result<bool> replace_working_file(int folder, const std::string& temp, const std::string& working) {
  if (::renameat(folder, temp.c_str(), folder, working.c_str()) == 0) return true;
  if (Status copied = copy_over_working_file(folder, temp, working); !copied.ok()) return std::move(copied).take_failure();
  return false;
}

// The stored size of the version `version_id` in `doc`; none when it lacks the version.
std::optional<uint64_t> expected_version_size(const history::LocalHistory& doc, std::string_view version_id) {
  for (const auto& v : doc.versions) {
    if (v.id == version_id) return v.size_bytes;
  }
  return std::nullopt;
}

// The fault a test installs for the backup of this restore, if any.
std::optional<std::string> backup_fault(AppState& state, const RestoreRequest& request) {
  auto* faults = state.services->find<RestoreBackupFaults>();
  return faults ? faults->backup_fault(request.drive_id, request.file_name) : std::nullopt;
}

// The capture of the backup before a restore (detail::record_restore_backup).
capture::RecordVersionRequest backup_request(const RestoreRequest& request, const fs::path& source) {
  const bool overwrite = request.mode == "overwrite";
  return capture::RecordVersionRequest{
      request.drive_id,
      request.file_name,
      overwrite ? "risk_checkpoint" : "manual_backup",
      source,
      std::nullopt,
      overwrite ? std::optional<std::string>(std::string(detail::kOverwriteBackupDetail)) : std::nullopt,
      std::nullopt};
}

// The version that already holds the working file's content (read beneath `folder`,
// without following a link), so an overwrite needs no backup of it
// (detail::version_holding_content). None when the file cannot be read, or changed
// while it was hashed.
std::optional<detail::RestoreBackup> version_holding_working_file(AppState& state, const RestoreRequest& request,
                                                                  int folder, const std::string& name,
                                                                  const history::LocalHistory& doc) {
  if (doc.versions.empty()) return std::nullopt;
  UniqueFd fd(::openat(folder, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd.valid()) return std::nullopt;
  auto source = history::FileContentSource::of_open_file(fd.get());
  if (!source.ok()) return std::nullopt;
  const auto before = source->stamp();
  const auto hash = capture::content_hash_hex(*source);
  const auto after = source->stamp();
  if (!hash.ok() || !before.ok() || !after.ok() || !(*before == *after)) return std::nullopt;
  return detail::version_holding_content(state, request, *hash, doc);
}

// detail::record_restore_backup into the file's history the restore holds (`history`,
// opened under the history index lock the caller holds): the backup is recorded into
// the handle and its item put into the index from the handle's document.
Result<detail::RestoreBackup> record_restore_backup_into(AppState& state, const RestoreRequest& request,
                                                        const fs::path& source, history::FileHistory& history) {
  if (auto code = backup_fault(state, request)) return failure(*code);
  auto recorded = capture::record_local_version_into(state, backup_request(request, source), history);
  if (!recorded.ok()) return failure(io_error_code(recorded.error()));
  (void)capture::restore_update_history_index_locked(state, request.drive_id, request.file_name, recorded->item.id,
                                                     history.doc());
  return detail::RestoreBackup{recorded->item.id, recorded->item.timestamp_ms, recorded->item.saved_at_ms};
}

// Records the restored working file (overwrite) into the file's history the restore
// holds and attaches it to the restored version's line, with the restored version's
// thumbnails; the attach and the thumbnails are saved by one commit. Failures are
// dropped.
void record_restored_working_file(AppState& state, const RestoreRequest& request, const fs::path& working,
                                  std::string_view locale, history::FileHistory& history) {
  const auto pools = history::load_history_storage_pools_config(state.root);
  capture::RecordVersionRequest record{request.drive_id, request.file_name, "manual_backup", working, std::nullopt,
                                       restore_working_file_text(request.version_id, locale), pools};
  auto recorded = capture::record_local_version_into(state, record, history);
  if (!recorded.ok()) return;
  const std::string& id = recorded->item.id;
  auto attached = capture::restore_attach_working_head(history, request.version_id, id);
  (void)capture::restore_copy_version_thumbnails(state, pools, history, request.version_id, id);
  auto saved = history.commit(pools);
  if (!attached.ok()) {
    std::cerr << "[restore] attach restored working head failed: " << attached.error().message << "\n";
  } else if (!saved.ok()) {
    std::cerr << "[restore] attach restored working head failed: " << saved.error().message << "\n";
  } else {
    capture::restore_point_open_context(state, request.drive_id, request.file_name, *attached, request.version_id);
  }
  (void)capture::restore_update_history_index_locked(state, request.drive_id, request.file_name, id, history.doc());
}

// Starts the restored copy's own history, inside the I/O lock and the history index
// lock the restore holds since before the copy appeared (and no stripe), so a capture
// of the copy meanwhile never finds it without versions and takes it for a renamed
// file (file_identity_rename_on_capture): the copy is recorded into its own handle,
// without a relink. `copy` is its path as the reply gives it, `source` the path its
// content is read through (beneath the drive folder). Failures are dropped.
void seed_copy_history(AppState& state, const RestoreRequest& request, const fs::path& folder, const fs::path& copy,
                       const fs::path& source, std::string_view locale) {
  if (!path_inside(copy, folder)) return;
  std::string rel = copy.lexically_normal().lexically_relative(folder.lexically_normal()).generic_string();
  std::replace(rel.begin(), rel.end(), '\\', '/');
  if (rel.empty() || rel == ".") return;
  auto history = history::FileHistory::open_for_write(state, request.drive_id, history::FileKey::of(rel));
  if (!history.ok()) return;
  capture::RecordVersionRequest record{request.drive_id, rel, "manual_backup", source, std::nullopt,
                                       restore_saved_as_new_text(request.version_id, locale), std::nullopt};
  auto recorded = capture::record_local_version_into(state, record, *history);
  if (!recorded.ok()) return;
  diagnostic_log(state, "[restore] seeded_new_file_history driveId=" + request.drive_id + " fileName=" + rel +
                            " versionId=" + recorded->item.id + " sourceVersionId=" + request.version_id);
  (void)capture::restore_update_history_index_locked(state, request.drive_id, rel, recorded->item.id,
                                                     history->doc());
}

// The folder a restore writes into: its path as the drive (or the search for it) gives
// it, and the drive whose own folder it is (checked to be the one the drive was given),
// none for a folder found otherwise.
struct RestoreFolder {
  fs::path path;
  std::optional<std::string> drive_id;
};

// Where a folder restore writes, opened before anything is written: the working file's
// path as replies give it, its name below the drive folder, the drive folder and,
// beneath it, the folder holding the working file (none until that folder exists; the
// restore makes it). Every change is made through these descriptors.
struct RestorePlace {
  fs::path working;
  std::string relative;
  UniqueFd root;
  std::optional<BeneathEntry> entry;
};

// Whether `entry`'s name is a symbolic link.
bool names_a_link(const BeneathEntry& entry) {
  auto st = stat_in_folder(entry.folder.get(), entry.name);
  return st.ok() && S_ISLNK(st->st_mode);
}

// Opens the place of the restore: "invalid_path" for a name that would leave the
// folder, a drive folder that is not the drive's, a link on the way to the working
// file, or (for an overwrite) a working file that is a link; the folder's own errors.
Result<RestorePlace> open_restore_place(AppState& state, const RestoreRequest& request, const RestoreFolder& folder) {
  // The file on disk by its name's real bytes (a key escapes those that are not UTF-8).
  RestorePlace place;
  place.relative = history::file_key_disk_name(request.file_name);
  auto working = join_relative_checked(folder.path, place.relative);
  if (!working.ok()) return failure("invalid_path");
  place.working = std::move(working).value();
  const std::optional<std::string_view> drive_id =
      folder.drive_id ? std::optional<std::string_view>(*folder.drive_id) : std::nullopt;
  auto root = open_drive_root(state.root, drive_id, folder.path);
  if (!root.ok()) return failure(io_error_code(root.error()));
  place.root = std::move(root).value();
  auto entry = open_file_folder_beneath(place.root.get(), place.relative, false);
  if (entry.ok()) {
    place.entry = std::move(entry).value();
    if (request.mode == "overwrite" && names_a_link(*place.entry)) return failure(std::string(kBeneathRefused));
  } else if (entry.error().kind != IoErrorKind::not_found) {
    return failure(io_error_code(entry.error()));
  }
  return place;
}

// Where the restored content went (its name in the working file's folder), and the
// backup recorded before.
struct PlacedRestore {
  std::string target_name;
  std::optional<detail::RestoreBackup> backup;
  bool unverified = false;  // the content written could not be checked
};

// The restore's one write of the file's history, inside the I/O lock and the history
// index lock the caller holds: the file's handle, opened once; the version is found in
// its document, its content materialised beside the target, the working file backed
// up into the handle, the content moved into place and, for an overwrite, recorded
// and attached. The file's stripe goes when this returns. Every file is reached through
// `place`'s folder: a working file that is a link is never read (a copy is restored
// beside it without a backup) and never replaced ("invalid_path").
Result<PlacedRestore> place_restored_version(AppState& state, const RestoreRequest& request, RestorePlace& place,
                                             std::string_view locale) {
  auto history = history::FileHistory::open_for_write(state, request.drive_id, history::FileKey::of(request.file_name));
  if (!history.ok()) return failure(io_error_code(history.error()));

  auto source = archive::resolve_version_source(state, request.drive_id, request.file_name, request.version_id,
                                                std::nullopt, history->doc());
  if (!source.ok()) return std::move(source).take_failure();
  const auto expected = expected_version_size(history->doc(), request.version_id);
  if (!place.entry) {
    // The working file's folder is gone: it is made again, beneath the drive folder.
    auto made = open_file_folder_beneath(place.root.get(), place.relative, true);
    if (!made.ok()) return failure(io_error_code(made.error()));
    place.entry = std::move(made).value();
  }
  const BeneathEntry& entry = *place.entry;
  const int folder = entry.folder.get();
  auto working_stat = stat_in_folder(folder, entry.name);
  const bool working_exists = working_stat.ok();
  const bool working_is_link = working_exists && S_ISLNK(working_stat->st_mode);
  const bool overwrite = request.mode == "overwrite";
  if (overwrite && working_is_link) return failure(std::string(kBeneathRefused));
  const uint64_t now = detail::restore_now_ms(state);

  std::string target_name = entry.name;
  if (!overwrite) {
    auto copy = restored_copy_name(entry.path(), locale, now);
    if (!copy.ok()) return std::move(copy).take_failure();
    target_name = copy->filename().string();
  }
  TempBeside temp{folder, restore_temp_name(target_name, now)};
  const auto step_start = state.services->clock->steady_now();
  auto written = write_version_content(state, *source, entry.sibling(temp.name), false);
  // Nothing is in the user's folder yet on a failure: the temporary file never came
  // into being (the caller logs a failed content check in its frame).
  if (!written.ok()) return std::move(written).take_failure();
  if (expected && *expected != 0 && *written != *expected) return failure("materialized_size_mismatch");
  if (working_exists && !working_is_link) {
    if (Status kept = keep_working_file_mode(folder, temp.name, working_stat->st_mode); !kept.ok()) {
      return std::move(kept).take_failure();
    }
  }
  diagnostic_log(state, "[restore] history_restore_materialize versionId=" + request.version_id +
                            " mode=" + request.mode + " snapshot_rel=" + source->snapshot_rel +
                            " snapshotKind=" + std::string(detail::snapshot_kind(source->snapshot_rel)) +
                            " bytes=" + std::to_string(*written) + " expectedSize=" +
                            (expected ? "Some(" + std::to_string(*expected) + ")" : std::string("None")) +
                            " fallbackUsed=false elapsed_ms=" + std::to_string(detail::elapsed_ms(state, step_start)));

  // Only an overwrite replaces the working file, so only it backs the file up first; a
  // copy beside it leaves the file and its history as they were. A working file whose
  // content a version already holds is not recorded again (nor is the file's branch
  // moved for it): that version is its backup.
  std::optional<detail::RestoreBackup> backup;
  if (overwrite && working_exists && !working_is_link) {
    backup = version_holding_working_file(state, request, folder, entry.name, history->doc());
  }
  if (overwrite && working_exists && !working_is_link && !backup) {
    auto recorded = record_restore_backup_into(state, request, entry.path(), *history);
    if (!recorded.ok()) return failure("restore_backup_failed");
    backup = std::move(recorded).value();
  }

  if (overwrite && working_exists) {
    auto replaced = replace_working_file(folder, temp.name, entry.name);
    if (!replaced.ok()) return std::move(replaced).take_failure();
    if (*replaced) temp.name.clear();
    auto size = stat_in_folder(folder, entry.name);
    if (!size.ok()) return failure(io_error_code(size.error()));
    if (static_cast<uint64_t>(size->st_size) != *written) return failure("materialized_size_mismatch");
  } else {
    // Nothing was there to back up: nothing that appears meanwhile is replaced.
    auto moved = move_into_free_name(folder, temp.name, target_name);
    if (!moved.ok()) return std::move(moved).take_failure();
    temp.name.clear();
  }

  if (overwrite) record_restored_working_file(state, request, entry.path(), locale, *history);
  return PlacedRestore{std::move(target_name), std::move(backup), version_content_unverified(*source)};
}

// detail::finish_restore in the frame the restore holds, which it finishes.
void finish_restore_in(CommandFrame& frame, const RestoreRequest& request, const std::string& restored_path,
                       const std::optional<detail::RestoreBackup>& backup, bool unverified) {
  const bool undo = request.mode == "overwrite" && request.version_id.starts_with("bk_");
  nlohmann::json meta = {{"driveId", request.drive_id},
                         {"driveName", request.drive_name},
                         {"fileName", request.file_name},
                         {"versionId", request.version_id},
                         {"historyEventId", request.version_id},
                         {"mode", request.mode},
                         {"undo", undo},
                         {"restoredPath", utf8_lossy(restored_path)},
                         {"backupVersionId", backup ? nlohmann::json(backup->id) : nlohmann::json()}};
  if (unverified) meta["contentUnverified"] = true;
  frame.add_activity("history.restore", std::move(meta));
  frame.add_event("history:timeline-changed", "{}");
  frame.finish();
}

Result<RestoreLocalVersionResult> restore_into_folder(AppState& state, const RestoreRequest& request,
                                                      const std::optional<RestoreFolder>& folder) {
  if (!folder) return failure("restore_not_supported");
  // The drive folder and the working file's folder are opened (and checked) before
  // anything is written or recorded.
  auto place = open_restore_place(state, request, *folder);
  if (!place.ok()) return std::move(place).take_failure();
  const std::string locale = current_ui_locale(state.root);
  const bool overwrite = request.mode == "overwrite";

  // One hold of the I/O lock for the history work, so the file's history is read once
  // (its handle) from finding the version to recording what the restore wrote.
  auto frame = CommandFrame::enter(state);
  if (!frame.ok()) return std::move(frame).take_failure();
  (void)history::history_index_ensure(state.root);
  capture::file_identity_rename_on_capture(state, request.drive_id, request.file_name);
  // The history index lock from before the content is placed until the copy's history
  // is seeded (and no longer).
  fs::path target;
  auto placed = [&]() -> Result<PlacedRestore> {
    auto index_lock = history::history_index_lock(state.root);
    if (!index_lock.ok()) return failure(io_error_code(index_lock.error()));
    auto done = place_restored_version(state, request, *place, locale);
    if (!done.ok()) return done;
    target = overwrite ? place->working : place->working.parent_path() / done->target_name;
    // The copy's own history is another file's: its handle comes after this file's.
    if (!overwrite) {
      seed_copy_history(state, request, folder->path, target, place->entry->sibling(done->target_name), locale);
    }
    return done;
  }();
  if (!placed.ok()) {
    add_content_check_failed_activity(*frame, placed.error(), request.drive_id, request.file_name,
                                      request.version_id, "restore");
    frame->finish();
    return std::move(placed).take_failure();
  }
  finish_restore_in(*frame, request, target.string(), placed->backup, placed->unverified);
  diagnostic_log(state, "[perf] history_restore_total versionId=" + request.version_id + " mode=" + request.mode +
                            " total_ms=" + std::to_string(detail::elapsed_ms(state, request.started)));
  // A path whose bytes are not UTF-8 is given with those bytes escaped, as keys are.
  return detail::restore_result(shown_path(target.string()), placed->backup, placed->unverified);
}

}  // namespace

namespace detail {

std::string_view snapshot_kind(std::string_view snapshot_rel) {
  constexpr std::string_view kManifest = ".manifest.json";
  return snapshot_rel.size() >= kManifest.size() && snapshot_rel.ends_with(kManifest) ? "delta" : "full";
}

uint64_t elapsed_ms(const AppState& state, std::chrono::steady_clock::time_point since) {
  const auto d = std::chrono::duration_cast<std::chrono::milliseconds>(state.services->clock->steady_now() - since);
  return d.count() < 0 ? 0 : static_cast<uint64_t>(d.count());
}

uint64_t restore_now_ms(const AppState& state) {
  const auto since = state.services->clock->wall_now().time_since_epoch();
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
  return ms < 0 ? 0 : static_cast<uint64_t>(ms);
}

std::optional<RestoreBackup> version_holding_content(AppState& state, const RestoreRequest& request,
                                                     std::string_view sha256, const history::LocalHistory& doc) {
  const history::LocalHistoryVersion* newest = nullptr;
  for (const auto& v : doc.versions) {
    if (!newest || v.timestamp_ms >= newest->timestamp_ms) newest = &v;
  }
  for (const history::LocalHistoryVersion* v : {capture::active_branch_head_version(doc), newest}) {
    if (!v || !v->content_hash || *v->content_hash != sha256) continue;
    if (!archive::resolve_version_source(state, request.drive_id, request.file_name, v->id, std::nullopt, doc).ok())
      continue;
    return RestoreBackup{v->id, v->timestamp_ms, v->saved_at_ms};
  }
  return std::nullopt;
}

Result<RestoreBackup> record_restore_backup(AppState& state, const RestoreRequest& request, const fs::path& source) {
  auto frame = CommandFrame::enter(state);
  if (!frame.ok()) return std::move(frame).take_failure();
  (void)history::history_index_ensure(state.root);
  if (auto code = backup_fault(state, request)) return failure(*code);
  auto recorded = capture::record_local_version(state, backup_request(request, source));
  if (!recorded.ok()) return failure(io_error_code(recorded.error()));
  (void)capture::restore_update_history_index(state, request.drive_id, request.file_name, recorded->item.id);
  return RestoreBackup{recorded->item.id, recorded->item.timestamp_ms, recorded->item.saved_at_ms};
}

void finish_restore(AppState& state, const RestoreRequest& request, const std::string& restored_path,
                    const std::optional<RestoreBackup>& backup, bool unverified) {
  auto frame = CommandFrame::enter(state);
  if (!frame.ok()) return;
  finish_restore_in(*frame, request, restored_path, backup, unverified);
}

RestoreLocalVersionResult restore_result(std::string restored_path, const std::optional<RestoreBackup>& backup,
                                         bool unverified) {
  RestoreLocalVersionResult result{std::move(restored_path), std::nullopt, std::nullopt};
  if (unverified) result.content_unverified = true;
  if (backup) {
    result.backup_version_id = backup->id;
    result.backup_timestamp_ms = backup->timestamp_ms;
    if (backup->saved_at_ms != 0) result.backup_saved_at_ms = backup->saved_at_ms;
  }
  return result;
}

}  // namespace detail

std::string restore_working_file_text(std::string_view version_id, std::string_view locale) {
  if (normalize_ui_locale(locale) == "en") return "Working file restored from version (" + std::string(version_id) + ").";
  return "작업 파일을 버전(" + std::string(version_id) + ")으로 복구했어요.";
}

std::string restore_saved_as_new_text(std::string_view version_id, std::string_view locale) {
  if (normalize_ui_locale(locale) == "en") {
    return "Saved as a new file from recovered version (" + std::string(version_id) + ").";
  }
  return "복구한 버전(" + std::string(version_id) + ")에서 새 파일로 저장했어요.";
}

RestoreMade restore_made_of(std::string_view detail) {
  // The texts above with the version id cut out: their opening and their ending.
  struct Shape {
    std::string_view head;
    std::string_view tail;
    RestoreMade made;
  };
  static constexpr Shape kShapes[] = {
      {"작업 파일을 버전(", ")으로 복구했어요.", RestoreMade::restored},
      {"Working file restored from version (", ").", RestoreMade::restored},
      {"복구한 버전(", ")에서 새 파일로 저장했어요.", RestoreMade::restored_copy},
      {"Saved as a new file from recovered version (", ").", RestoreMade::restored_copy},
  };
  if (detail == detail::kOverwriteBackupDetail) return RestoreMade::backup;
  for (const Shape& shape : kShapes) {
    if (detail.size() > shape.head.size() + shape.tail.size() && detail.starts_with(shape.head) &&
        detail.ends_with(shape.tail)) {
      return shape.made;
    }
  }
  return RestoreMade::none;
}

std::string restored_copy_time_text(uint64_t now_ms) {
  const std::time_t seconds = static_cast<std::time_t>(now_ms / 1000);
  std::tm local{};
  localtime_r(&seconds, &local);
  char text[32];
  std::snprintf(text, sizeof text, "%04d-%02d-%02d %02d.%02d", local.tm_year + 1900, local.tm_mon + 1, local.tm_mday,
                local.tm_hour, local.tm_min);
  return text;
}

Result<fs::path> restored_copy_name(const fs::path& working_file, std::string_view locale, uint64_t now_ms) {
  const fs::path folder = working_file.has_parent_path() ? working_file.parent_path() : fs::path(".");
  const std::string word = normalize_ui_locale(locale) == "en" ? "Recovered" : "복구됨";
  const std::string stem_text = working_file.stem().string();
  const std::string stem = is_valid_utf8(stem_text) ? stem_text : word;
  std::string ext = working_file.extension().string();
  if (!ext.empty()) ext.erase(0, 1);
  std::string suffix = ext.empty() || !is_valid_utf8(ext) ? "" : "." + ext;
  const std::string marks = " (" + word + " " + restored_copy_time_text(now_ms) + ")";
  // The name fits in 255 bytes with its longest counter (" 50"): a long stem is cut, on a
  // character boundary, and an extension that leaves no room for a stem is dropped.
  constexpr size_t kNameMax = 255;
  const size_t counter_room = 1 + std::to_string(kLastCopyCounter).size();
  if (marks.size() + counter_room + suffix.size() + 1 > kNameMax) suffix.clear();
  const std::string head =
      truncate_utf8_to(stem, kNameMax - marks.size() - counter_room - suffix.size()) + marks;
  std::error_code ec;
  for (int counter = 1; counter <= kLastCopyCounter; ++counter) {
    const fs::path candidate = folder / (head + (counter == 1 ? "" : " " + std::to_string(counter)) + suffix);
    if (!fs::exists(fs::symlink_status(candidate, ec))) return candidate;
  }
  return failure("restore_copy_names_exhausted");
}

std::optional<fs::path> resolve_drive_root(const AppState& state, const std::vector<Drive>& drives,
                                           std::string_view drive_id, std::string_view file_name) {
  if (state.services->volumes) {
    if (auto workspace = portable_workspace_root_for(*state.services->volumes, drive_id)) return fs::path(*workspace);
  }
  std::vector<fs::path> candidates;
  for (const auto& drive : drives) {
    if (auto folder = local_drive_folder(drive)) candidates.emplace_back(*folder);
  }
  if (candidates.empty()) return std::nullopt;
  if (auto recent = activity_log_list(state.root, 400); recent.ok()) {
    for (const auto& entry : *recent) {
      if (entry.kind != "history.restore" || !entry.meta.is_object()) continue;
      const auto& m = entry.meta;
      auto text = [&](const char* key) -> const std::string* {
        auto it = m.find(key);
        return it != m.end() && it->is_string() ? it->get_ptr<const std::string*>() : nullptr;
      };
      const std::string* id = text("driveId");
      const std::string* name = text("fileName");
      const std::string* path = text("restoredPath");
      if (!id || !name || !path || *id != drive_id || *name != file_name) continue;
      for (const auto& c : candidates) {
        if (path_inside(fs::path(*path), c)) return c;
      }
    }
  }
  std::vector<fs::path> holding;
  std::error_code ec;
  for (const auto& c : candidates) {
    auto joined = join_relative_checked(c, history::file_key_disk_name(file_name));
    if (joined.ok() && fs::exists(*joined, ec)) holding.push_back(c);
  }
  if (holding.size() == 1) return holding.front();
  return std::nullopt;
}

Result<RestoreLocalVersionResult> restore_local_history_version(AppState& state, const std::string& drive_id,
                                                                const std::string& file_name,
                                                                const std::string& version_id,
                                                                const std::optional<std::string>& mode) {
  const auto started = state.services->clock->steady_now();
  auto parsed_mode = restore_mode_parse(mode);
  if (!parsed_mode.ok()) return std::move(parsed_mode).take_failure();
  auto names = validate_drive_file_args(drive_id, file_name);
  if (!names.ok()) return std::move(names).take_failure();
  auto id = validate_id_input(version_id);
  if (!id.ok()) return std::move(id).take_failure();
  RestoreRequest request{names->first, "", names->second, *id, *parsed_mode, started};

  std::optional<Drive> drive;
  std::optional<fs::path> root_found;
  {
    auto frame = CommandFrame::enter(state, {history::history_index_ensure, ensure_drives_file, activity_log_ensure});
    if (!frame.ok()) return std::move(frame).take_failure();
    auto drives = load_drives(state.root);
    if (!drives.ok()) return failure(io_error_code(drives.error()));
    for (const auto& d : *drives) {
      if (d.id == request.drive_id) {
        drive = d;
        break;
      }
    }
    root_found = resolve_drive_root(state, *drives, request.drive_id, request.file_name);
    frame->finish();
  }

  if (drive && ascii_equal_ignoring_case(drive->type, "webdav")) {
    request.drive_name = drive->name;
    return detail::restore_to_webdav(state, request, *drive);
  }
  const std::optional<RestoreFolder> found =
      root_found ? std::optional<RestoreFolder>(RestoreFolder{*root_found, std::nullopt}) : std::nullopt;
  if (drive) {
    request.drive_name = drive->name;
    const bool has_own = drive->local_mount_path && !is_blank(*drive->local_mount_path);
    if (!has_own) return restore_into_folder(state, request, found);
    const fs::path own(std::string(trim_unicode_whitespace(*drive->local_mount_path)));
    return restore_into_folder(state, request, RestoreFolder{own, drive->id});
  }
  if (!found) return failure("drive_not_found");
  return restore_into_folder(state, request, found);
}

}  // namespace kelvo::history_commands
