#include "capture/record_local_version.h"
#include "history/hooks/cloud_version_uploads.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <memory>
#include <system_error>
#include <mutex>
#include <variant>

#include "activity/activity_log.h"
#include "base/clock.h"
#include "base/utf8.h"
#include "capture/capture_index_session.h"
#include "capture/capture_thumbnails.h"
#include "capture/checkpoint_decisions.h"
#include "capture/delta_capture.h"
#include "capture/duplicate_checkpoints.h"
#include "capture/file_identity_relink.h"
#include "capture/semantic_merge_commit.h"
#include "capture/semantic_save_operations.h"
#include "capture/version_content_store.h"
#include "capture/version_ids.h"
#include "history/branches/branch_head_cache.h"
#include "history/branches/branch_ids.h"
#include "history/branches/new_version_branch.h"
#include "history/chunks/content_source.h"
#include "history/documents/document_load.h"
#include "history/location/storage_pool_eviction.h"
#include "history/documents/document_normalize.h"
#include "history/documents/file_history.h"
#include "history/index/history_damage_notice_file.h"
#include "history/index/history_index_file.h"
#include "history/index/history_index_lock.h"
#include "history/location/history_folder_config.h"
#include "history/opened_copies/open_context.h"
#include "history/records/open_version_context.h"
#include "history/versions/save_reasons.h"
#include "history/versions/timeline_events.h"
#include "history/versions/version_append.h"

namespace kelvo::capture {
namespace {

namespace fs = std::filesystem;
using history::RecentFileItem;

constexpr std::string_view kCloudHistoryDriveId = "__cloud_history_server__";
constexpr std::string_view kCloudHistoryDriveName = "클라우드 히스토리";

std::mutex& store_fault_mutex() {
  static std::mutex mutex;
  return mutex;
}
std::function<std::optional<IoError>()>& store_fault() {
  static std::function<std::optional<IoError>()> fault;
  return fault;
}
std::optional<IoError> store_fault_now() {
  std::lock_guard<std::mutex> hold(store_fault_mutex());
  return store_fault() ? store_fault()() : std::nullopt;
}

std::function<void()>& after_history_save() {
  static auto* hook = new std::function<void()>;  // lives to the end of the process
  return *hook;
}

void after_history_save_now() {
  std::function<void()> hook;
  {
    std::lock_guard<std::mutex> hold(store_fault_mutex());
    hook = after_history_save();
  }
  if (hook) hook();
}

std::function<void()>& before_index_write() {
  static auto* hook = new std::function<void()>;  // lives to the end of the process
  return *hook;
}

void before_index_write_now() {
  std::function<void()> hook;
  {
    std::lock_guard<std::mutex> hold(store_fault_mutex());
    hook = before_index_write();
  }
  if (hook) hook();
}

IoError refusal(IoErrorKind kind, std::string_view code) { return IoError::with_message(kind, std::string(code)); }

bool is_ordinary_save(std::string_view reason) { return reason == "saved" || reason == "auto_saved"; }

// What there is to store, with the content identity computed once for the capture.
// A file is opened once: the hash before the store and the store read the same file.
struct CaptureContent {
  enum class From { nothing, bytes, file } from = From::nothing;
  CheckpointContentIdentity identity;
  std::optional<history::FileContentStamp> hashed_stamp;  // the file's, when its hash is known
  std::optional<history::FileContentSource> source;       // the file, when it could be opened
  std::optional<IoError> source_error;                    // why it could not be
};

void keep_source(CaptureContent& out, IoResult<history::FileContentSource> opened) {
  if (opened.ok()) {
    out.source.emplace(std::move(opened).value());
  } else {
    out.source_error = opened.error();
  }
}

// What there is to store: content in memory is hashed at once (it is at most the
// watchers' read cap); a file's hash is left to hash_file_content or the store. An open
// descriptor is read in place of the path; a path that names nothing is no content.
CaptureContent settle_content(const RecordVersionRequest& request) {
  CaptureContent out;
  if (request.content) {
    out.from = CaptureContent::From::bytes;
    out.identity.content_hash = content_hash_hex(*request.content);
    out.identity.size = request.content->size();
    return out;
  }
  if (request.source_fd >= 0) {
    out.from = CaptureContent::From::file;
    keep_source(out, history::FileContentSource::of_open_file(request.source_fd));
    if (out.source) {
      if (auto stamp = out.source->stamp(); stamp.ok()) out.identity.size = stamp->size;
    }
    return out;
  }
  if (!request.source_path) return out;
  std::error_code ec;
  const auto status = fs::status(*request.source_path, ec);
  if (ec || status.type() == fs::file_type::not_found) return out;
  out.from = CaptureContent::From::file;
  if (fs::is_regular_file(status)) {
    const auto size = fs::file_size(*request.source_path, ec);
    if (!ec) out.identity.size = size;
  }
  keep_source(out, history::FileContentSource::open(*request.source_path));
  return out;
}

// Hashes the source file of `content` before the store, for a duplicate decision.
// Streamed: a large file is never held in memory. A read failure leaves the hash to
// the store (which then fails reading too) and rules out a duplicate. A file that
// changed while it was hashed keeps no hash.
void hash_file_content(CaptureContent& out) {
  if (!out.source) return;
  history::FileContentSource& source = *out.source;
  auto before = source.stamp();
  auto hash = content_hash_hex(source);
  auto after = source.stamp();
  if (hash.ok() && before.ok() && after.ok() && *before == *after) {
    out.identity.content_hash = std::move(hash).value();
    out.identity.size = before->size;
    out.hashed_stamp = *before;
  }
}

// Whether an ordinary save of `size` bytes can be a duplicate of the file's branch
// head, so that its hash is needed before the store: not without a head, not when the
// head has another known size, and for a "saved" one not when the head is older than
// the identical-content window. A history that cannot be read counts as possible.
bool duplicate_possible(const AppState& state, const RecordVersionRequest& request, const history::LocalHistory* doc,
                        std::optional<uint64_t> size) {
  if (doc == nullptr) return true;
  const history::LocalHistoryVersion* head = active_branch_head_version(*doc);
  if (!head) return false;
  if (size && head->size_bytes != 0 && head->size_bytes != *size) return false;
  if (request.reason == "auto_saved") return true;
  const uint64_t now = unix_ms_from(state.services->clock->wall_now());
  return now <= head->timestamp_ms || now - head->timestamp_ms < kIdenticalContentWindowMs;
}

// The branch of a fresh open context becomes the file's active branch before an
// ordinary save is recorded (in the handle's document, saved with the capture).
void follow_opened_branch(const AppState& state, history::FileHistory& history) {
  if (!history.existed()) return;
  // Normalised as every save leaves it: a stored document does not change here (and
  // one the handle knows is as saved is not passed over).
  history.normalize();
  const history::LocalHistory& doc = history.newest();  // its fields only, and no open context for a partial one
  auto branch = history::open_context_branch_for(state.root, doc);
  if (!branch) return;
  const std::string wanted = history::normalize_branch_id(*branch);
  const auto& active = doc.active_branch_id;
  if (wanted == history::normalize_branch_id(active ? std::optional<std::string_view>(*active) : std::nullopt)) return;
  for (const history::LocalHistoryBranch& entry : doc.branches) {
    if (history::normalize_branch_id(entry.branch_id) == wanted) {
      std::string id = entry.branch_id;
      history.edit_fields([&](history::LocalHistory& fields) { fields.active_branch_id = std::move(id); });
      return;
    }
  }
}

struct FinalReason {
  std::string reason;
  std::string risk_detail;
};

FinalReason final_reason(const RecordVersionRequest& request, const history::LocalHistory* doc,
                         const CaptureContent& content) {
  if (!is_ordinary_save(request.reason)) return {request.reason, request.risk_detail.value_or("")};
  const uint64_t new_size = content.identity.size.value_or(0);
  bool has_previous = false;
  uint64_t previous_size = 0;
  if (doc != nullptr && !doc->versions.empty()) {
    const history::LocalHistoryVersion* newest = &doc->versions.front();
    for (const auto& v : doc->versions)
      if (v.timestamp_ms >= newest->timestamp_ms) newest = &v;
    has_previous = true;
    previous_size = newest->size_bytes;
  }
  FinalReason out;
  out.reason = std::string(checkpoint_reason_for_size_change(has_previous, previous_size, new_size));
  out.risk_detail = std::string(risk_detail_for_size_change(has_previous, previous_size, new_size).value_or(""));
  if (request.reason == "auto_saved" && out.reason != "large_change") out.reason = "auto_saved";
  return out;
}

// The stable file id a fresh open context of the same cloud-history file carries.
std::optional<std::string> cloud_stable_file_id(const AppState& state, std::string_view drive_id,
                                                std::string_view file_name, uint64_t now) {
  auto context = history::open_context_load(state);
  if (!context.ok() || !history::open_context_is_fresh(*context, now)) return std::nullopt;
  if (trim_unicode_whitespace(context->drive_id) != trim_unicode_whitespace(drive_id)) return std::nullopt;
  const bool same_file = context->file_name == file_name ||
                         history::file_stems_equal(file_name, context->file_name);
  const std::string_view stable = trim_unicode_whitespace(context->stable_file_id);
  if (!same_file || stable.empty()) return std::nullopt;
  return std::string(stable);
}

RecentFileItem build_recent_item(const AppState& state, const RecordVersionRequest& request,
                                 std::string_view file_name, const FinalReason& final, std::string_view version_id,
                                 uint64_t now) {
  RecentFileItem item;
  item.id = std::string(version_id);
  item.drive_id = request.drive_id;
  item.file_name = std::string(file_name);
  item.reason = final.reason;
  item.timestamp_ms = now;
  item.reason_label = std::string(trim_unicode_whitespace(history::save_reason_label(trim_unicode_whitespace(final.reason))));
  if (!is_blank(final.risk_detail)) item.risk_detail = final.risk_detail;
  if (request.drive_id == kCloudHistoryDriveId) {
    item.drive_name = std::string(kCloudHistoryDriveName);
    item.stable_file_id = cloud_stable_file_id(state, request.drive_id, file_name, now);
  }
  item.source = "local";
  item.storage = history::RecentItemStorage{.type = "local"};
  return item;
}

// The history a capture writes into: its handle, or the error the handle could not be
// opened with; whether the capture releases the stripe after its save (the handle is
// its own) or leaves it to the caller.
struct CaptureHistory {
  history::FileHistory* handle = nullptr;
  std::optional<IoError> open_error;
  bool release_after_save = true;

  bool ok() const { return handle != nullptr; }
  history::FileHistory* operator->() const { return handle; }
  history::FileHistory& operator*() const { return *handle; }
  const IoError& error() const { return *open_error; }
};

// Stores the content into the file's history: the version as the document keeps it,
// none when there is no content to store; the store's error when it fails (the
// history's own when it could not be opened).
IoResult<std::optional<history::LocalHistoryVersion>> store_content(const AppState& state,
                                                                    const RecordVersionRequest& request,
                                                                    CaptureContent& content,
                                                                    const CaptureHistory& history,
                                                                    StoreVersionRequest& store,
                                                                    std::optional<history::FileContentStamp>& hashed_stamp) {
  if (content.from == CaptureContent::From::nothing) return std::optional<history::LocalHistoryVersion>{};
  if (!history.ok()) return failure(history.error());
  store.content_hash = content.identity.content_hash;
  store.content_hash_stamp = content.hashed_stamp;
  store.content_hash_beside = request.content_hash_beside;
  if (content.from == CaptureContent::From::file && !content.source) return failure(*content.source_error);
  if (auto fault = store_fault_now()) return failure(std::move(*fault));
  auto stored = content.from == CaptureContent::From::bytes
                    ? store_version_from_bytes(state, *history, store, *request.content)
                    : store_version_from_source(state, *history, store, *content.source, &hashed_stamp);
  if (!stored.ok()) return std::move(stored).take_failure();
  return std::optional<history::LocalHistoryVersion>(std::move(stored).value());
}

history::SafetyStatus safety_for(std::string_view reason, bool store_failed, uint64_t now) {
  history::SafetyStatus status = history::safety_status_after_save(reason, now);
  if (store_failed) {
    // A version whose content could not be stored protects nothing: a failure.
    status.level = "danger";
    status.subtitle = std::string(kStoreFailedSubtitle);
  }
  return status;
}

// Whether the document of a commit that failed holds the version nonetheless: its
// bytes were put in place and a follow-up failed (the folder's sync after the rename,
// the removal of files no version names). Read only after a failure.
bool document_holds_version(const AppState& state, const history::FileHistory& history, std::string_view drive_id,
                            std::string_view file_name, std::string_view version_id) {
  if (history.path()) {
    auto doc = history::local_history_read_abs(*history.path());
    return doc.ok() && std::any_of(doc->versions.begin(), doc->versions.end(),
                                   [&](const history::LocalHistoryVersion& v) { return v.id == version_id; });
  }
  return history::local_history_version_lookup(state.root, drive_id, file_name, version_id).has_value();
}

void log_store_failure(const AppState& state, std::string_view drive_id, std::string_view file_name,
                       std::string_view version_id, const IoError& error) {
  activity_log_append_best_effort(state.root, kCaptureStoreFailedActivity,
                                  {{"driveId", drive_id},
                                   {"fileName", file_name},
                                   {"versionId", version_id},
                                   {"code", io_error_code(error)}});
}

// The file's history for the capture, in write mode: the caller's read handle made a
// write handle when it is this file's (not read again unless it was saved since it
// was read), else opened for write.
IoResult<history::FileHistory> open_for_capture(const AppState& state, const RecordVersionRequest& request,
                                                std::string_view file_name, bool newest = false) {
  const history::FileKey key = history::FileKey::of(file_name);
  history::FileHistory* opened = request.opened;
  if (opened == nullptr || opened->drive_id() != request.drive_id || opened->key() != key)
    return newest ? history::FileHistory::open_for_write_newest(state, request.drive_id, key)
                  : history::FileHistory::open_for_write(state, request.drive_id, key);
  auto upgraded = opened->upgrade_to_write();
  if (!upgraded.ok()) return std::move(upgraded).take_failure();
  return std::move(*opened);
}

// The refusals that come before anything is locked.
std::optional<IoError> capture_refusal(const AppState& state, const RecordVersionRequest& request) {
  if (std::holds_alternative<history::HistoryFolderUnavailable>(history::history_folder_availability()) &&
      !cloud_primary_storage_enabled(state.root))
    return refusal(IoErrorKind::other, "history_folder_unavailable");
  if (request.reason == "live_guard") return refusal(IoErrorKind::unsupported, "live_guard_disabled");
  if (!request.content && request.source_path) return capture_source_unreadable(*request.source_path);
  return std::nullopt;
}

// Whether a partial handle's newest versions (file_history.h) settle every question
// the capture asks of the document: a save of new content ("saved", or a checkpoint's
// "manual_backup": no late duplicate to look for, no patch), with no open context that
// could name another branch or an opened-from parent, and the active branch's head
// among the versions held (the duplicate checks' head). The prior content a text file's
// save compares with is settled by the store (begin_store), from the versions held
// where it can be. A merge to finish or save operations to record edit through
// edit(), as does everything else the capture changes, which completes the handle.
bool newest_settle_capture(const AppState& state, const RecordVersionRequest& request, history::FileHistory& history) {
  if ((request.reason != "saved" && request.reason != "manual_backup") || request.new_version_patch) return false;
  if (open_context_may_name(state, history.newest())) return false;
  return active_branch_head_version(history.newest()) != nullptr;
}

// The capture itself, from the first look at the document to the index entry, under
// the history index lock the caller holds, into `history`; the index is `index`'s
// (read once for all the captures of a batch), written by its owner.
IoResult<RecordedCheckpoint> capture_into(const AppState& state, const RecordVersionRequest& request,
                                          const std::string& file_name, CaptureHistory& history,
                                          CaptureIndexSession& session) {
  const bool ordinary = is_ordinary_save(request.reason);
  if (history.ok() && history->partial() && !newest_settle_capture(state, request, *history)) {
    if (auto completed = history->complete(); !completed.ok()) {
      if (history.release_after_save) history->release();
      return std::move(completed).take_failure();
    }
  }
  // A partial handle's newest versions, where they settle every read below (else it
  // was completed above); the whole document otherwise.
  const history::LocalHistory* doc = history.ok() ? &history->newest() : nullptr;
  if (ordinary && history.ok()) follow_opened_branch(state, *history);

  CaptureContent content = settle_content(request);
  if (ordinary && content.from == CaptureContent::From::file &&
      duplicate_possible(state, request, doc, content.identity.size))
    hash_file_content(content);
  const history::HistoryStoragePoolsConfig pools =
      request.pools_config ? *request.pools_config : history::load_history_storage_pools_config(state.root);
  const uint64_t now = unix_ms_from(state.services->clock->wall_now());

  // A duplicate keeps what the capture changed besides (the branch it follows).
  auto answer_duplicate = [&](RecentFileItem earlier) -> IoResult<RecordedCheckpoint> {
    if (history.ok()) (void)history->commit(pools);
    return RecordedCheckpoint{std::move(earlier), false, content.identity.content_hash};
  };
  bool merge_pending = false;
  if (ordinary) {
    auto same = duplicate_of_recent_head(state, pools, doc, request.drive_id, file_name, content.identity, &session);
    if (!same.ok()) return std::move(same).take_failure();
    if (*same) return answer_duplicate(std::move(**same));
    if (auto session = pending_semantic_merge_for_file(state, request.drive_id, file_name); session.ok())
      merge_pending = session->has_value();
    if (request.reason == "auto_saved") {
      auto head = duplicate_of_branch_head(state, pools, doc, request.drive_id, file_name, content.identity,
                                           merge_pending, &session);
      if (!head.ok()) return std::move(head).take_failure();
      if (*head) return answer_duplicate(std::move(**head));
    }
  } else if (request.unless_branch_head_holds_content) {
    if (content.from == CaptureContent::From::file) hash_file_content(content);
    auto head = duplicate_of_branch_head(state, pools, doc, request.drive_id, file_name, content.identity, false);
    if (!head.ok()) return std::move(head).take_failure();
    if (*head) return answer_duplicate(std::move(**head));
  }

  const FinalReason final = final_reason(request, doc, content);
  const std::string version_id = new_version_id(now);
  if (!is_generated_version_id(version_id)) return failure(refusal(IoErrorKind::invalid_input, "invalid_version_id"));
  RecentFileItem item = build_recent_item(state, request, file_name, final, version_id, now);

  StoreVersionRequest store{.drive_id = request.drive_id,
                            .file_name = file_name,
                            .version_id = version_id,
                            .now_ms = now,
                            .saved_at_ms = request.saved_at_ms,
                            .reason = final.reason,
                            .risk_detail = final.risk_detail,
                            .pools = pools};
  // The stamp of the file whose bytes the store hashed, for the thumbnail job.
  std::optional<history::FileContentStamp> hashed_stamp;
  // The version's pictures are drawn from the file while it is stored and committed;
  // the thumbnail job records them when the file held the bytes hashed throughout.
  // On every path that does not hand it to the job (a failed store, a late duplicate,
  // a hash lost to a change of the file) it is let go by the thumbnail worker: its last
  // holder waits for the picture being drawn, and this capture holds the file's stripe
  // (and a batch's, the history index lock).
  previews::HeldThumbDrawing drawing(
      state, content.from == CaptureContent::From::file && content.source && history.ok()
                 ? checkpoint_start_thumbnail_drawing(state, doc, file_name, request.source_fd, request.source_path)
                 : nullptr);
  IoResult<std::optional<history::LocalHistoryVersion>> stored =
      store_content(state, request, content, history, store, hashed_stamp);
  if (!stored.ok() && request.record_nothing_if_store_fails) {
    if (history.ok() && history.release_after_save) history->release();
    return std::move(stored).take_failure();
  }
  // The entry stays listed even without content (the attempt is part of the file's
  // history); a failed store is reported below and never counted safe.
  if ((!stored.ok() || !*stored) && history.ok())
    (void)history::local_history_add_contentless_version(state.root, history->edit(), version_id, now, final.reason,
                                                         final.risk_detail);

  // The index is shared with the captures recorded alongside: read and changed only
  // under the session's mutex.
  auto loaded = [&] {
    std::lock_guard<std::mutex> hold(session.mutex());
    return session.index(now);
  }();
  if (!loaded.ok()) return std::move(loaded).take_failure();
  history::HistoryIndex* index = *loaded;
  RecentFileItem completed = item;
  if (history.ok()) recent_item_from_version(history->newest(), completed);  // the new version is held
  if (request.reason == "auto_saved" && !merge_pending && stored.ok() && *stored) {
    // The stored content repeats the branch head after all: the new version goes again
    // before anything is saved, and its stored files with it: by the commit's orphan
    // removal when it saves a change, else by the removal asked for after it (the
    // version never reached the document, so a commit with nothing to save removes
    // nothing).
    std::optional<RecentFileItem> earlier;
    {
      std::lock_guard<std::mutex> hold(session.mutex());
      earlier = late_auto_saved_duplicate(state, pools, doc, index->recent, completed, content.identity);
    }
    if (earlier) {
      std::vector<std::string> dropped_pools;
      if ((*stored)->storage_pool_id) dropped_pools.push_back(*(*stored)->storage_pool_id);
      kelvo::erase_if(history->edit().versions,
                    [&](const history::LocalHistoryVersion& v) { return v.id == version_id; });
      auto removed = history->commit(pools, dropped_pools);
      IoStatus cleaned = removed.ok() ? IoStatus{} : IoStatus(failure(removed.error()));
      if (removed.ok() && removed->written_version_ids.empty() && removed->removed_version_ids.empty())
        cleaned = history->remove_unreferenced_files(pools, dropped_pools);
      if (!cleaned.ok())
        std::fprintf(stderr, "%s\n",
                     late_duplicate_rollback_failure_line(version_id, io_error_code(cleaned.error())).c_str());
      history::branch_head_cache_invalidate(request.drive_id, file_name);
      history::emit_history_timeline_changed(*state.services);
      return RecordedCheckpoint{std::move(*earlier), false, (*stored)->content_hash};
    }
  }

  std::optional<AppliedSemanticMerge> merged;
  std::optional<PendingSaveOpsApplied> save_ops;
  if ((ordinary || request.finishes_semantic_merge) && history.ok()) {
    merged = apply_pending_semantic_merge(state, *history, request.drive_id, file_name, version_id);
  }
  if (ordinary && history.ok()) {
    save_ops = apply_pending_semantic_save_ops(state, *history, request.drive_id, file_name, version_id);
  }
  if (request.new_version_patch && history.ok()) {
    history::VersionPatch patch = *request.new_version_patch;
    if (patch.parent_ids) std::erase(*patch.parent_ids, version_id);
    (void)history::local_history_patch_version(history->edit(), version_id, patch);
  }
  IoStatus outcome = stored.ok() ? IoStatus{} : IoStatus(failure(stored.error()));
  bool saved = false;
  bool landed = false;  // saved, or the failed commit's document holds the version
  std::vector<std::string> dropped_ids;  // the versions the save dropped (retention)
  // The save's note on the archive's pending ledger, held until a write of the index
  // holds its item: the commit's own note goes with the archive's sync, which comes
  // before the index is written, and a process ended between the two would leave
  // nothing that names the file for the replay (index_saves_left_noted_locked).
  std::shared_ptr<HeldWriteNote> note;
  if (history.ok()) {
    // The version goes into the cloud upload ledger before the document is saved, so
    // a version once saved reaches the cloud even when the program ends at once.
    const bool has_content = stored.ok() && stored->has_value();
    const bool listed = has_content && history::cloud_history_version_saving(state, request.drive_id, file_name,
                                                                             version_id, !request.note_cloud_upload);
    note = std::make_shared<HeldWriteNote>(state, request.drive_id, file_name);
    auto committed = history->commit(pools);
    saved = committed.ok();
    landed = saved || document_holds_version(state, *history, request.drive_id, file_name, version_id);
    // A document that landed although its commit failed dropped what its save dropped:
    // those versions leave the index as a saved one's do.
    if (saved) {
      dropped_ids = std::move(committed->removed_version_ids);
    } else if (landed) {
      dropped_ids = history->changes_of_landed_failure().removed_version_ids;
    }
    if (!landed && listed) history::cloud_history_version_not_saved(state, request.drive_id, file_name, version_id);
    if (saved) after_history_save_now();
    if (!saved && outcome.ok()) outcome = failure(committed.error());
    // What a failed store wrote before it stopped (a full disk's partial snapshot or
    // chunks) is named by no version: it goes now, not at a later save that drops one.
    if (saved && !stored.ok()) (void)history->remove_unreferenced_files(pools);
    if (history.release_after_save) history->release();
  }
  if (history.ok() && !landed && request.record_nothing_if_store_fails) {
    // The version never reached the document (its write or the write's sync failed):
    // for a caller that tries the save again, nothing tells of it, as for a failed
    // store; what was stored for it is named by no version. A document that did land
    // (a follow-up failed) is indexed and its failure logged, as any failed save's.
    return std::move(outcome).take_failure();
  }
  if (landed) {
    // The merge and the save operations went into the version (one without content too).
    if (merged) finish_pending_semantic_merge(state, *merged, request.drive_id, file_name, version_id);
    if (save_ops) finish_pending_semantic_save_ops(state, request.drive_id, file_name, version_id, *save_ops);
  }
  if (!outcome.ok()) {
    log_store_failure(state, request.drive_id, file_name, version_id, outcome.error());
  } else if (*stored) {
    // The thumbnail job reads a source by its path later: never one given as a descriptor.
    const bool from_path = content.from == CaptureContent::From::file && request.source_fd < 0;
    // The stamp the content was hashed at goes either way: the job finds a descriptor's
    // file again as the drive's live file, by that stamp.
    queue_stored_version_thumbnail(state, store, **stored, from_path ? request.source_path : std::nullopt,
                                   hashed_stamp, drawing.take());
  }
  if (history.ok()) {
    if (merged || save_ops) {
      recent_item_from_version(history->doc(), item);
    } else {
      item = std::move(completed);
    }
  }

  if (landed) before_index_write_now();
  // The versions retention dropped leave the index with the document; the item is put
  // in its place newest first when the index is written.
  if (auto written = session.change({request.drive_id, file_name, std::move(dropped_ids), item,
                                     safety_for(final.reason, !outcome.ok(), now), std::move(note)});
      !written.ok())
    return std::move(written).take_failure();
  // A capture that stored its version after a damaged history was rebuilt (by an
  // earlier operation, not by its own load) ends the notice of it.
  if (outcome.ok() && history.ok() && !history->repaired_on_load()) history::history_damage_notice_clear(state.root);
  history::branch_head_cache_invalidate(request.drive_id, file_name);
  if (session.emits_each()) history::emit_history_timeline_changed(*state.services);
  if (!outcome.ok()) return std::move(outcome).take_failure();
  std::optional<std::string> hash;
  if (stored.ok() && *stored) hash = (*stored)->content_hash;
  return RecordedCheckpoint{std::move(item), true, std::move(hash)};
}

// A new version, once saved, is noted for the cloud history's uploads (which only
// queue it: nothing waits for the network here).
void note_cloud_upload(const AppState& state, const RecordVersionRequest& request, const std::string& file_name,
                       const IoResult<RecordedCheckpoint>& recorded) {
  if (request.note_cloud_upload && recorded.ok() && recorded->is_new)
    history::cloud_history_version_appended(state, request.drive_id, file_name, recorded->item.id);
}

}  // namespace

void set_store_fault_for_testing(std::function<std::optional<IoError>()> fault) {
  std::lock_guard<std::mutex> hold(store_fault_mutex());
  store_fault() = std::move(fault);
}

void set_after_history_save_for_testing(std::function<void()> hook) {
  std::lock_guard<std::mutex> hold(store_fault_mutex());
  after_history_save() = std::move(hook);
}

void set_before_capture_index_write_for_testing(std::function<void()> hook) {
  std::lock_guard<std::mutex> hold(store_fault_mutex());
  before_index_write() = std::move(hook);
}

std::optional<IoError> capture_source_unreadable(const fs::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0 && errno == ENOENT) return std::nullopt;  // nothing there
  auto source = history::FileContentSource::open(path);
  if (source.ok()) return std::nullopt;
  return std::move(source).error();
}

IoResult<RecordedCheckpoint> record_local_version(const AppState& state, const RecordVersionRequest& request) {
  const std::string file_name = request.file_name.value_or(std::string(kManualBackupFileName));
  // What is refused records nothing: not even the relink of a renamed file runs.
  if (auto refused = capture_refusal(state, request)) return failure(std::move(*refused));
  file_identity_rename_on_capture(state, request.drive_id, file_name, request.known_orphans.get());
  // The history index lock comes before the file's stripe, which the capture's handle
  // holds from the one load of the document to its one save.
  auto index_lock = history::history_index_lock(state.root);
  if (!index_lock.ok()) return std::move(index_lock).take_failure();
  // A long history is opened from its summary where it can be (its newest versions).
  IoResult<history::FileHistory> opened = open_for_capture(state, request, file_name, true);
  // What the capture writes into a folder it makes is what its version refers to (or
  // what it removes when its store fails): its first save need not list the folder.
  if (opened.ok()) (void)opened->note_folder_made_here();
  CaptureHistory history{opened.ok() ? &*opened : nullptr,
                         opened.ok() ? std::nullopt : std::optional<IoError>(opened.error()), true};
  CaptureIndexSession session(state.root, CaptureIndexSession::Mode::write_each);
  auto recorded = capture_into(state, request, file_name, history, session);
  // After a recorded checkpoint, with every lock of the capture let go: an automatic
  // eviction when the history root's volume fills up (it takes its own locks).
  if (opened.ok()) opened->release();
  index_lock->release();
  note_cloud_upload(state, request, file_name, recorded);
  if (recorded.ok() && !cloud_primary_storage_enabled(state.root))
    history::storage_pool_auto_evict_after_checkpoint(state, history::load_history_storage_pools_config(state.root));
  return recorded;
}

std::optional<IoError> capture_refusal_before_locks(const AppState& state, const RecordVersionRequest& request) {
  return capture_refusal(state, request);
}

IoResult<RecordedCheckpoint> record_local_version_batched(const AppState& state, const RecordVersionRequest& request,
                                                          CaptureIndexSession& session) {
  const std::string file_name = request.file_name.value_or(std::string(kManualBackupFileName));
  IoResult<history::FileHistory> opened = open_for_capture(state, request, file_name);
  // What the capture writes into a folder it makes is what its version refers to (or
  // what it removes when its store fails): its first save need not list the folder.
  if (opened.ok()) (void)opened->note_folder_made_here();
  CaptureHistory history{opened.ok() ? &*opened : nullptr,
                         opened.ok() ? std::nullopt : std::optional<IoError>(opened.error()), true};
  auto recorded = capture_into(state, request, file_name, history, session);
  if (opened.ok()) opened->release();
  note_cloud_upload(state, request, file_name, recorded);
  return recorded;
}

IoResult<RecordedCheckpoint> record_local_version_into(const AppState& state, const RecordVersionRequest& request,
                                                       history::FileHistory& history) {
  const std::string file_name = request.file_name.value_or(std::string(kManualBackupFileName));
  if (history.drive_id() != request.drive_id || history.key() != history::FileKey::of(file_name))
    return failure(refusal(IoErrorKind::invalid_input, "invalid_input"));
  if (auto refused = capture_refusal(state, request)) return failure(std::move(*refused));
  CaptureHistory into{&history, std::nullopt, false};
  CaptureIndexSession session(state.root, CaptureIndexSession::Mode::write_each);
  auto recorded = capture_into(state, request, file_name, into, session);
  note_cloud_upload(state, request, file_name, recorded);
  return recorded;
}

IoResult<RecordedCheckpoint> history_checkpoint_live_guard(const AppState& state, std::string_view drive_id,
                                                           std::string_view file_name,
                                                           std::optional<std::filesystem::path> source_path,
                                                           std::optional<std::string> content) {
  RecordVersionRequest request;
  request.drive_id = std::string(drive_id);
  request.file_name = std::string(file_name);
  request.reason = "live_guard";
  request.source_path = std::move(source_path);
  request.content = std::move(content);
  return record_local_version(state, request);
}

}  // namespace kelvo::capture
