/*
 * Builds the protection summary in layers: the index's stored status, the concerns drawn from the
 * drive registry, then the watcher's progress, each able to change the level left by the one
 * before. The two functions that take plain values do the deciding, and protection_status_now
 * gathers their inputs without locking. The commands check their text arguments first, then enter
 * a frame that ensures the index before anything reads it. The array writers at the end are
 * separate and only append text to a page being built.
 */
#include "history_commands/maintenance/safety_commands.h"

#include <span>
#include <algorithm>
#include <limits>

#include "archive/archive_version_queries.h"
#include "base/record_kit/record_io.h"
#include "base/text.h"
#include "core/argument_checks.h"
#include "core/command_frame.h"
#include "drives/drive_registry.h"
#include "history/index/history_index_file.h"
#include "watch/folder_walk.h"
#include "watch/orphan_histories.h"

namespace kelvo::history_commands {

namespace {

constexpr uint32_t kOrphanDefaultLimit = 100;

// `object_text` must be an object still open, without its closing brace. The key is written
// unescaped, so it has to be plain text that needs no JSON escaping.
template <class T>
void append_array_field(std::string& object_text, std::string_view key, std::span<const T> list) {
  // The last character is enough to tell whether a field came before, since no finished JSON value
  // ends in "{". `{"a":1` continues as `{"a":1,"versions":[`, while `{` takes no comma.
  if (object_text.empty() || object_text.back() != '{') object_text += ',';
  object_text += '"';
  object_text += key;
  object_text += "\":[";
  for (size_t i = 0; i < list.size(); ++i) {
    if (i > 0) object_text += ',';
    object_text += kit::to_json_compact(list[i]);
  }
  object_text += ']';
}

}  // namespace

std::vector<ProtectionConcern> protection_concerns_of(const std::vector<Drive>& drives,
                                                      const watch::CaptureProgress* progress) {
  std::vector<ProtectionConcern> concerns;
  bool protecting = false;
  for (const Drive& drive : drives) {
    const bool webdav = ascii_equal_ignoring_case(drive.type, "webdav");
    const bool cloud_history = webdav && drive_is_cloud_history(drive);
    // A drive whose mounted state is absent counts as not mounted.
    const bool mounted = drive.mounted.value_or(false);
    if (watch::drive_is_watchable_local(drive)) {
      protecting = true;
      // Without progress nothing is known of the folder, so no concern is raised and the drive
      // still counts as protecting.
      if (progress && progress->unreachable(drive.id))
        concerns.push_back({"folder_unreachable", drive.id, drive.name});
    } else if (webdav && (mounted || cloud_history)) {
      // A cloud history drive never counts as protection, mounted or not, but its error is still
      // reported. A registry holding just one such drive in error gives "no_folders" followed by
      // "drive_error".
      if (mounted && !cloud_history) protecting = true;
      if (drive.status == "error") concerns.push_back({"drive_error", drive.id, drive.name});
    }
  }
  // Known only after the whole loop, yet put in front, so it precedes the concerns of single
  // drives.
  if (!protecting) concerns.insert(concerns.begin(), ProtectionConcern{"no_folders", "", ""});
  return concerns;
}

ProtectionStatus protection_status_of(const history::SafetyStatus& stored, const watch::CaptureProgress* progress,
                                      const std::vector<Drive>& drives) {
  ProtectionStatus status{.level = stored.level,
                          .subtitle = stored.subtitle,
                          .last_updated_ms = stored.last_updated_ms,
                          .protected_file_count = stored.protected_file_count,
                          .concerns = protection_concerns_of(drives, progress)};
  // Done before the progress is weighed, so that "recording" or "danger" can still replace
  // "risky". A stored "danger" is left as it is.
  if (!status.concerns.empty() && status.level == "safe") status.level = "risky";
  if (progress == nullptr) return status;
  const watch::CaptureProgressTotals totals = progress->totals();
  // A drive the watcher has not looked at yet (added since its last cycle) is being
  // looked at: nothing is known of its files.
  const bool unseen_drive = std::any_of(drives.begin(), drives.end(), [&](const Drive& drive) {
    // Drives that are not watchable are passed over, as the watcher will never look at them and
    // they would keep the status checking for good.
    return watch::drive_is_watchable_local(drive) && !progress->looked_at(drive.id);
  });
  // Without a folder to look at there is nothing to check: the concern says why.
  const bool any_watched = std::any_of(drives.begin(), drives.end(), watch::drive_is_watchable_local);
  // Before the first cycle ends `totals.looked` is false, which gives checking without
  // checking_added. If a folder is added later, both are true until that folder has been looked
  // at.
  CaptureStatus capture{.checking = any_watched && (!totals.looked || unseen_drive),
                        .checking_added = totals.looked && unseen_drive,
                        .waiting = totals.waiting,
                        .waiting_new = totals.waiting_new,
                        .failed = totals.failed,
                        .unreadable = totals.unreadable,
                        .total = stored.protected_file_count + totals.waiting_new};
  for (const auto& [id, drive] : progress->drives()) {
    // Drives with nothing to tell are left out; catching up alone is enough to keep one in the
    // list.
    if (drive.waiting == 0 && drive.failed == 0 && drive.unreadable == 0 && !drive.catching_up) continue;
    capture.drives.push_back({id, drive.waiting, drive.waiting_new, drive.failed, drive.unreadable, drive.catching_up});
  }
  // The worst finding is tested first. With 2 files waiting and 1 failed the level is "danger";
  // with only the 2 waiting, a "risky" level becomes "recording" while its concerns stay in the
  // list.
  if (capture.failed > 0 || capture.unreadable > 0) {
    status.level = "danger";
  } else if (status.level != "danger" && (capture.waiting > 0 || capture.checking)) {
    status.level = "recording";
  }
  status.capture = std::move(capture);
  return status;
}

uint32_t protected_file_count_now(const AppState& state) {
  uint64_t count = history::history_index_protected_file_count(state.root);
  // A full index no longer names every protected file (it keeps its newest items
  // only): the archive, which has a row for every file, counts them then.
  if (history::history_index_recent_is_full(state.root)) {
    // The archive can only raise the count: if its query fails or gives less, the index's number
    // stands.
    if (auto archived = archive::timeline_archive_protected_file_count(state); archived.ok()) {
      count = std::max(count, *archived);
    }
  }
  // Counted in 64 bits and capped before the cast, which would otherwise wrap a huge count to a
  // small one.
  return static_cast<uint32_t>(std::min<uint64_t>(count, std::numeric_limits<uint32_t>::max()));
}

IoResult<ProtectionStatus> protection_status_now(const AppState& state) {
  auto stored = history::history_index_safety_status(state.root, "");
  if (!stored.ok()) return std::move(stored).take_failure();
  // Takes the larger number, so the total computed from it later also covers files a full index no
  // longer names.
  stored->protected_file_count = std::max(stored->protected_file_count, protected_file_count_now(state));
  const watch::CaptureProgress* progress = watch::find_capture_progress(*state.services);
  std::vector<Drive> drives;
  if (auto loaded = load_drives(state.root); loaded.ok()) drives = std::move(loaded).value();
  return protection_status_of(*stored, progress, drives);
}

Result<ProtectionStatus> history_get_safety_status(AppState& state, std::optional<std::string> drive_id) {
  // The id is only checked, before the frame is entered, so a bad one is refused without taking
  // the lock.
  auto id = optional_trimmed_arg(drive_id, kMaxIdBytes);
  if (!id.ok()) return std::move(id).take_failure();
  auto frame = CommandFrame::enter(state, {history::history_index_ensure});
  if (!frame.ok()) return std::move(frame).take_failure();
  auto status = protection_status_now(state);
  if (!status.ok()) return failure(io_error_code(status.error()));
  return std::move(status).value();
}

Result<std::vector<history::OrphanFileHistoryRow>> history_list_orphan_file_histories(
    AppState& state, DriveId drive_id, std::optional<uint32_t> limit, std::optional<std::string> exclude_file_name) {
  // npos means that the name has no length limit, unlike the drive id of the status command.
  auto excluded = optional_trimmed_arg(exclude_file_name, std::string::npos);
  if (!excluded.ok()) return std::move(excluded).take_failure();
  auto frame = CommandFrame::enter(state, {history::history_index_ensure});
  if (!frame.ok()) return std::move(frame).take_failure();
  std::optional<std::string_view> excluded_name;
  // A view into `excluded`, which must therefore outlive the listing call below.
  if (*excluded) excluded_name = **excluded;
  auto orphans = watch::file_identity_orphan_candidates(state, drive_id, limit.value_or(kOrphanDefaultLimit),
                                                        excluded_name);
  if (!orphans.ok()) return failure(io_error_code(orphans.error()));
  return std::move(orphans).value();
}

void serialize_history_branches_field(std::string& object_text, const std::vector<history::LocalHistoryBranch>& branches) {
  // The element type is spelled out because the compiler cannot deduce it for a span from a
  // vector.
  append_array_field<history::LocalHistoryBranch>(object_text, "branches", branches);
}

void serialize_history_versions_field(std::string& object_text, const history::LocalHistoryVersions& versions) {
  append_array_field<history::LocalHistoryVersion>(object_text, "versions", versions);
}

}  // namespace kelvo::history_commands
