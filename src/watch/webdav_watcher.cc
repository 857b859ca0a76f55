/*
 * Polls the mounted WebDAV drives and turns changed ETags into recorded versions. run_pass goes
 * drive by drive; drive_items_pass sends the HEADs, sets baselines, hands changed files to
 * capture_change at once and collects files without history for record_first_seen at the end.
 * capture_change downloads, rebuilds a delta pointer if it got one, records, and answers with a
 * Captured that tells the caller whether to move the remembered ETag on. That ETag is the only
 * retry mechanism: leaving it old, or absent, brings the file back at the next pass. drive_pass
 * then prunes and saves the shared etags_ map.
 */
#include "watch/webdav_watcher.h"

#include <algorithm>
#include <string>

#include "activity/activity_log.h"
#include "base/json.h"
#include "base/text.h"
#include "base/utf8.h"
#include "capture/record_local_version.h"
#include "drives/drive_registry.h"
#include "history/documents/file_key.h"
#include "history/documents/internal_paths.h"
#include "history/index/history_index_file.h"
#include "watch/capture_retry.h"
#include "watch/local_watcher_internal.h"
#include "watch/snapshot_gate.h"
#include "os/folders/private_temp_file.h"
#include "watch/webdav_delta_pointer.h"
#include "watch/webdav_watch_rules.h"
#include "watch/webdav_watcher_etags.h"
#include "watch/webdav_watcher_log.h"
#include "webdav/items/item_store.h"
#include "webdav/webdav_get_file.h"

namespace kelvo::watch {

namespace {

// The parts are copied before the call returns, so they may be views of temporaries made in the
// same expression, such as the text of an error code.
std::string webdav_line(std::initializer_list<std::string_view> parts) {
  std::string text("[webdav_watcher] ");
  for (std::string_view part : parts) text.append(part);
  return text;
}

// Absent, empty and whitespace-only text all count as blank.
bool blank_text(const std::optional<std::string>& text) { return !text || trim_unicode_whitespace(*text).empty(); }

// A drive the watcher polls, before its password is asked for.
bool webdav_drive_watchable(const Drive& drive) {
  // A drive whose mounted flag is absent counts as not mounted.
  return ascii_equal_ignoring_case(drive.type, "webdav") && drive.mounted.value_or(false) &&
         !drive_is_cloud_history(drive) && !blank_text(drive.server_url) && !blank_text(drive.username);
}

// A failure that the same server and disk could spare at a later pass: the network,
// the server, a full disk, a busy file.
bool passing_webdav_failure(const IoError& error) {
  // Decides between the two outcomes of a failure: true leaves the old ETag in place for another
  // try, false lets the new one be remembered, so that the same content is not downloaded again at
  // each pass.
  const std::string code = io_error_code(error);
  return code == "connection_failed" || code == "timeout" || code == "auth_failed" || code == "path_not_found" ||
         capture_error_is_transient(error);
}

}  // namespace

WebdavWatcher::WebdavWatcher(std::shared_ptr<const AppState> state, WebdavWatcherOptions options)
    : state_(std::move(state)), options_(std::move(options)) {
  // From here on options_.capture holds a function, so capture_change calls it without a check.
  if (!options_.capture) options_.capture = capture::record_local_version;
  etags_ = load_webdav_watcher_etags(*state_);
}

std::optional<std::string> WebdavWatcher::remembered_etag(std::string_view item_key) const {
  auto it = etags_.find(item_key);
  if (it == etags_.end()) return std::nullopt;
  return it->second;
}

void WebdavWatcher::run_pass() {
  auto drives = load_drives(state_->root);
  if (!drives.ok()) return;
  for (const Drive& drive : *drives) {
    if (stopping()) return;
    // Without a credential store no drive can be polled; a drive whose credentials can't be had is
    // skipped and the others still get their turn.
    if (!webdav_drive_watchable(drive) || !state_->services->credentials) continue;
    auto credentials = webdav::webdav_drive_credentials(*state_->services->credentials, drive);
    if (!credentials.ok()) continue;
    drive_pass(drive, *credentials);
  }
}

void WebdavWatcher::drive_pass(const Drive& drive, const webdav::WebdavCredentials& credentials) {
  std::set<std::string> seen;
  bool changed = false;
  // `seen` can be trusted for forgetting only after a complete pass. After a stop or at the
  // capture limit it lacks the files not reached, and pruning by it would drop their ETags.
  if (drive_items_pass(drive, credentials, seen, changed)) {
    // Every file was looked at: those the item store no longer lists are forgotten.
    const std::string prefix = drive.id + "::";
    // The map is sorted, so the drive's keys lie side by side from lower_bound on. The "::" in the
    // prefix keeps drive "d1" from reaching the keys of "d10".
    for (auto it = etags_.lower_bound(prefix); it != etags_.end() && it->first.starts_with(prefix);) {
      if (seen.contains(it->first)) {
        ++it;
      } else {
        it = etags_.erase(it);
        changed = true;
      }
    }
  }
  // An incomplete pass is saved too, so the ETags it did move on are not lost.
  if (!changed) return;
  // The whole map is handed over, so a failed save is made up for by the next one, whichever
  // drive's pass causes it.
  if (auto saved = save_webdav_watcher_etags(*state_, etags_); !saved.ok())
    webdav_watcher_log(state_->root, webdav_line({"etags_not_saved code=", io_error_code(saved.error())}));
}

bool WebdavWatcher::drive_items_pass(const Drive& drive, const webdav::WebdavCredentials& credentials,
                                     std::set<std::string>& seen, bool& changed) {
  auto items = webdav::items_store_load_domain(state_->root, drive.id);
  if (!items.ok()) return false;
  // Dropped for each drive's pass, so that its first capture loads the storage pools configuration
  // afresh and the later ones reuse it.
  drive_pools_.reset();
  const std::string server = drive.server_url.value_or("");
  const std::string mount = drive.mount_point.value_or("/");
  uint32_t captured = 0;
  bool complete = true;
  std::vector<FirstSeen> first_seen;
  for (const auto& [item_id, item] : *items) {
    // A stop here also skips the first-seen files collected so far; they have no ETag yet and are
    // found again at a later pass.
    if (stopping()) return false;
    if (item.is_dir || !item.path) continue;
    const std::optional<std::string> path = webdav_watcher_ignore(*item.path);
    if (!path) continue;
    // The remaining changes keep their old ETag and come at the next pass.
    if (captured >= kWebdavCapturesPerPass) {
      complete = false;
      break;
    }
    std::string key = drive.id + "::" + *path;
    // Noted before the HEAD, so that a file whose HEAD fails is still taken as listed and keeps
    // its ETag.
    seen.insert(key);
    auto head = webdav::webdav_head(server, mount, *path, credentials.username, credentials.password);
    if (!head.ok()) continue;
    const std::string etag = head->etag.value_or("");
    auto known = etags_.find(key);
    // has_no_history is asked only for a file without an entry. An entry with an empty ETag takes
    // the baseline branch below instead.
    if (known == etags_.end() && has_no_history(drive, *path)) {
      first_seen.push_back({std::move(key), *path, *head, item.mtime.value_or(0)});
      continue;
    }
    if (known == etags_.end() || known->second.empty()) {
      // A server that sends no ETag gives an empty one each time; comparing first keeps such a
      // file from causing a save at every pass.
      if (known == etags_.end() || known->second != etag) changed = true;
      etags_.insert_or_assign(std::move(key), etag);
      continue;
    }
    if (webdav_etags_same(known->second, etag)) continue;
    const Captured outcome = capture_change(drive, credentials, *path, *head);
    if (outcome.change == Change::take_new) {
      // The ETag of the download comes before that of the HEAD: if the file changed between the
      // two requests, the remembered ETag belongs to the content that was handled. `known` is
      // still valid here, because capture_change doesn't touch etags_.
      known->second = outcome.got_etag.value_or(etag);
      changed = true;
    }
    // Duplicates count as well, failures and gate refusals don't. Once 50 are counted, the next
    // watched file ends the loop before its HEAD; if no watched file follows, the pass still
    // counts as complete.
    if (outcome.counted) ++captured;
  }
  // Runs after a loop ended by the capture limit too, since first-seen files have a budget of
  // their own in bytes.
  record_first_seen(drive, credentials, std::move(first_seen), changed);
  return complete && !stopping();
}

bool WebdavWatcher::has_no_history(const Drive& drive, const std::string& remote_path) const {
  const std::string file_name = webdav_watcher_file_name(remote_path);
  // Internal paths and names that make no valid key can't be recorded, so the answer is false and
  // the caller only sets their baseline.
  if (history::is_internal_history_path(file_name)) return false;
  auto key = history::FileKey::from_disk_name(file_name);
  if (!key.ok()) return false;
  return !internal::newest_version(*state_, drive.id, *key).time_ms.has_value();
}

void WebdavWatcher::record_first_seen(const Drive& drive, const webdav::WebdavCredentials& credentials,
                                      std::vector<FirstSeen> files, bool& changed) {
  // Newest first; files with the same time keep the order in which the item store listed them.
  std::stable_sort(files.begin(), files.end(), [](const FirstSeen& a, const FirstSeen& b) { return a.mtime > b.mtime; });
  uint64_t taken = 0;
  for (FirstSeen& file : files) {
    if (stopping()) return;
    const uint64_t size = file.head.size.value_or(0);
    if (size > kWebdavWatcherGetMax) {
      webdav_watcher_log(state_->root, webdav_line({"first_seen_too_large driveId=", drive.id, " file=",
                                                    webdav_watcher_file_name(file.path), " bytes=",
                                                    std::to_string(size)}));
      // Remembering the ETag, even an empty one, takes the file out of the first-seen group, so
      // the line above is not written again at each pass.
      etags_.insert_or_assign(std::move(file.key), file.head.etag.value_or(""));
      changed = true;
      continue;
    }
    // The rest waits for the next pass, without an ETag so that it is taken up again.
    if (taken > 0 && taken + size > options_.first_seen_bytes_per_pass) return;
    const Captured outcome = capture_change(drive, credentials, file.path, file.head);
    // keep_old leaves the file without an entry, which is what makes it first seen again at the
    // next pass.
    if (outcome.change != Change::take_new) continue;
    // The size from the HEAD is charged also when a lasting failure led to take_new, not only for
    // a recorded version.
    taken += size;
    etags_.insert_or_assign(std::move(file.key), outcome.got_etag.value_or(file.head.etag.value_or("")));
    changed = true;
  }
}

WebdavWatcher::Captured WebdavWatcher::capture_change(const Drive& drive, const webdav::WebdavCredentials& credentials,
                                                      const std::string& remote_path,
                                                      const webdav::WebdavHeadInfo& head) {
  const AppState& state = *state_;
  const std::filesystem::path& root = state.root;
  const std::string file_name = webdav_watcher_file_name(remote_path);
  const Captured keep_old{Change::keep_old, false, std::nullopt};
  const Captured take_new{Change::take_new, false, std::nullopt};
  // The new ETag is taken for a file that can't be recorded, so it is left alone until it changes
  // again. No content was downloaded, hence no got_etag, and the caller uses the one from the
  // HEAD.
  if (history::is_internal_history_path(file_name)) return take_new;
  auto key = history::FileKey::from_disk_name(file_name);
  if (!key.ok()) {
    webdav_watcher_log(root, webdav_line({"name_refused driveId=", drive.id, " file=", utf8_lossy(file_name),
                                   " code=", key.error()}));
    return take_new;
  }

  // The minimum interval only: a new ETag is a change whatever its size.
  const internal::NewestVersion newest = internal::newest_version(state, drive.id, *key);
  SnapshotGateInput gate;
  gate.for_webdav = true;
  gate.now_ms = unix_ms_from(state.services->clock->wall_now());
  gate.last_version_ms = newest.time_ms;
  gate.previous_size_bytes = newest.size_bytes;
  // A HEAD without a size falls back on the newest version's size, and on 0 when there is no
  // version.
  gate.new_size_bytes = head.size.value_or(newest.size_bytes.value_or(0));
  gate.known_changed = true;
  const SnapshotGateVerdict verdict = snapshot_gate(root, gate);
  if (verdict != SnapshotGateVerdict::pass) {
    webdav_watcher_log(root, webdav_line({"gate_skip driveId=", drive.id, " file=", file_name,
                                   " reason=", snapshot_gate_reason_text(verdict)}));
    // Nothing has been downloaded at this point, so a change held back by the gate costs one HEAD
    // per pass until it is let through.
    return keep_old;
  }

  const std::string server = drive.server_url.value_or("");
  const std::string mount = drive.mount_point.value_or("/");
  auto download = desktop::PrivateTempFile::create("kelvon-webdav-watch");
  if (!download.ok()) {
    webdav_watcher_log(root, webdav_line({"driveId=", drive.id, " file=", file_name,
                                   " temp_file_failed: ", io_error_code(download.error())}));
    return keep_old;
  }
  auto got = webdav::webdav_get_into_fd(server, mount, remote_path, credentials.username, credentials.password,
                                        download->fd(), kWebdavWatcherGetMax);
  if (!got.ok()) {
    webdav_watcher_log(root, webdav_line({"driveId=", drive.id, " file=", file_name,
                                   " webdav_get 실패: ", io_error_code(got.error())}));
    // A lasting failure gives up on this content: its ETag is remembered and the file is tried
    // again only when the server shows another one.
    return passing_webdav_failure(got.error()) ? keep_old : take_new;
  }
  // From here on the content is known by the ETag the download came with, and each return of
  // `done` passes that one to the caller.
  Captured done{Change::take_new, false, got->etag};

  // A delta pointer stands for its file: the file is rebuilt and recorded, never the pointer.
  std::optional<desktop::PrivateTempFile> rebuilt;
  // Both later uses of the download read by offset or by path, so the position the transfer left
  // in the descriptor doesn't matter.
  if (std::optional<std::string> pointer = read_delta_pointer(download->fd(), got->size)) {
    const WebdavDeltaRebuild* rebuild = state.services->find<WebdavDeltaRebuild>();
    if (!rebuild) {
      webdav_watcher_log(root, webdav_line({"delta_pointer_skip driveId=", drive.id, " file=", file_name,
                                     " reason=no_delta_reader"}));
      // The pointer's ETag is taken although nothing was recorded, so the line above is written
      // once per pointer and not at each pass.
      return done;
    }
    auto target = desktop::PrivateTempFile::create("kelvon-webdav-delta");
    if (!target.ok()) return keep_old;
    IoStatus made = rebuild->rebuild(drive, credentials, remote_path, *pointer, target->fd());
    if (!made.ok()) {
      webdav_watcher_log(root, webdav_line({"delta_pointer_skip driveId=", drive.id, " file=", file_name,
                                     " reason=", io_error_code(made.error())}));
      return passing_webdav_failure(made.error()) ? keep_old : done;
    }
    // Moved to the outer scope because the capture below opens the file by its path, and the
    // temporary file has to live until that is done.
    rebuilt.emplace(std::move(target).value());
  }

  // Loaded only when a capture gets this far, so a drive without changes to record never reads the
  // configuration.
  if (!drive_pools_) drive_pools_ = history::load_history_storage_pools_config(root);
  (void)history::history_index_ensure(root);
  capture::RecordVersionRequest request;
  request.drive_id = drive.id;
  request.file_name = file_name;
  request.reason = "auto_saved";
  request.source_path = rebuilt ? rebuilt->path() : download->path();
  request.pools_config = drive_pools_;
  request.record_nothing_if_store_fails = true;  // a failed store is tried again at the next pass
  auto recorded = options_.capture(state, request);
  if (!recorded.ok()) {
    webdav_watcher_log(root, webdav_line({"create_checkpoint 실패 driveId=", drive.id, " fileName=", file_name,
                                   " err=", recorded.error().message}));
    // `done` here still has `counted` false, so a failed capture doesn't use up one of the pass's
    // 50 places.
    return passing_webdav_failure(recorded.error()) ? keep_old : done;
  }
  const std::string& version_id = recorded->item.id;
  // Content the history already has comes back as a duplicate: it adds neither to
  // versions_recorded nor to the activity log, but it is logged and counted below like a new
  // version.
  if (recorded->is_new) {
    versions_recorded_.fetch_add(1);
    (void)activity_log_ensure(root);
    // The recorder is optional; without one the version still stands and only the activity entry
    // is left out.
    if (state.services->record_activity) {
      state.services->record_activity(root, "history.auto_saved",
                                      nlohmann::json{{"driveId", drive.id},
                                                     {"driveName", drive.name},
                                                     {"fileName", file_name},
                                                     {"historyEventId", version_id},
                                                     {"note", "webdav_watcher"},
                                                     {"reason", "auto_saved"}});
    }
    // A new version would go on to the cloud history here; this program has no cloud
    // history client yet.
  }
  webdav_watcher_log(root, webdav_line({"history_ok driveId=", drive.id, " fileName=", file_name, " historyId=", version_id}));
  done.counted = true;
  return done;
}

}  // namespace kelvo::watch
