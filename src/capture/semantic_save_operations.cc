/*
 * Brings semantic operations into a version from two sources: comparisons of old and new content,
 * and a pending record stored on disk ahead of time. A pending record is read, merged into a
 * version through a write handle, and deleted only after that handle has committed. The pending
 * file's mutex is not held across those steps, so PendingSaveOpsApplied carries the record's time,
 * drive id and file name, by which the last step recognises it again. The one-call commits and the
 * apply and finish pair share the same helpers for this path.
 */
#include "capture/semantic_save_operations.h"

#include <cstdio>
#include <mutex>
#include <system_error>

#include "activity/activity_log.h"
#include "analysis/psd/adapter_operation_predicates.h"
#include "analysis/text_comparable_file.h"
#include "analysis/text_compare.h"
#include "analysis/timeline_compare.h"
#include "base/clock.h"
#include "base/text.h"
#include "base/utf8.h"
#include "core/data_paths.h"
#include "core/json_file.h"
#include "history/documents/file_history.h"
#include "history/documents/semantic_mode.h"
#include "history/records/pending_semantic_merge_records.h"
#include "history/versions/semantic_operation_lists.h"

namespace kelvo::capture {
namespace {

using history::SemanticOperations;

// Both limits apply when a record is stored and again when it is loaded, so the file's content is
// bounded whoever wrote it.
constexpr size_t kMaxPendingOps = 256;
constexpr size_t kMaxPendingOpBytes = 8192;
// The name limits are applied on each load, so the read before the save and the check after it
// compare names cut the same way.
constexpr size_t kPendingDriveIdMaxBytes = 8192;
constexpr size_t kPendingFileNameMaxBytes = 262'144;

// The pending file's own lock: it serialises the store, the clear, the commit's read
// and its delete after the history was saved (which deletes only the record it read),
// so that a record stored between a commit's read and its delete is never removed
// unseen. A leaf lock: nothing else is taken while it is held.
std::mutex& pending_save_ops_file_mutex() {
  // One mutex for the process, created on first use. It is not recursive: load_pending_record and
  // clear_pending_semantic_save_ops must not lock it, because they are called here with it held.
  static std::mutex mutex;
  return mutex;
}

std::optional<SemanticOperations> merge_in_front(std::optional<SemanticOperations> list,
                                                 std::optional<std::vector<nlohmann::json>> incoming) {
  // With nothing incoming the list passes through untouched, so an absent list stays absent rather
  // than becoming an empty one.
  if (!incoming || incoming->empty()) return list;
  return history::merge_semantic_operations(std::move(*incoming), std::move(list));
}

// The record's age check; a clock before the epoch leaves every record fresh.
bool pending_record_is_fresh(const AppState& state, uint64_t prepared_at_ms) {
  const auto wall = state.services->clock->wall_now();
  if (wall < std::chrono::system_clock::time_point{}) return true;
  const uint64_t now = unix_ms_from(wall);
  // A record dated after now gets age 0 instead of a wrapped unsigned difference. Prepared at
  // 1,000,000, a record is still fresh at 1,900,000 and stale at 1,900,001.
  const uint64_t age = now > prepared_at_ms ? now - prepared_at_ms : 0;
  return age <= kPendingSemanticSaveOpsFreshMs;
}

std::optional<std::filesystem::path> pending_file_path(const std::filesystem::path& data_root) {
  auto path = resolve_data_path(data_root, history::kPendingSemanticSaveOpsRel);
  if (!path.ok()) return std::nullopt;
  return *path;
}

// The error_code overload reports failures without throwing; a file that could not be deleted is
// simply met again at the next load.
void remove_quietly(const std::filesystem::path& path) {
  std::error_code ignored;
  std::filesystem::remove(path, ignored);
}

// "failed" means the file is there but could not be read: it stays in place and a diagnostic line
// is written. Both callers go on only with "loaded".
enum class PendingLoad { loaded, absent, failed };

// Reads the pending record; an oversized regular file is deleted unread and counts
// as absent.
PendingLoad load_pending_record(const std::filesystem::path& data_root, const std::filesystem::path& path,
                                history::PendingSemanticSaveOps& out) {
  std::error_code ec;
  // symlink_status does not follow links, so the size rule deletes only a regular file at this
  // very path. Anything else, a missing file included, is left to the capped read below.
  const auto status = std::filesystem::symlink_status(path, ec);
  if (!ec && std::filesystem::is_regular_file(status)) {
    const auto size = std::filesystem::file_size(path, ec);
    if (!ec && size > kPendingSemanticSaveOpsMaxBytes) {
      remove_quietly(path);
      return PendingLoad::absent;
    }
  }
  auto record = read_json_capped<history::PendingSemanticSaveOps>(data_root, history::kPendingSemanticSaveOpsRel);
  if (!record.ok()) {
    if (record.error().kind == IoErrorKind::not_found) return PendingLoad::absent;
    std::fprintf(stderr, "pending semantic save ops load failed: %s\n", record.error().message.c_str());
    return PendingLoad::failed;
  }
  out = std::move(record).value();
  out.drive_id = truncate_utf8_to(out.drive_id, kPendingDriveIdMaxBytes);
  out.file_name = truncate_utf8_to(out.file_name, kPendingFileNameMaxBytes);
  // Normalising again changes nothing in a record that store_pending_semantic_save_ops wrote,
  // since the operations it kept pass the same tests; it matters for a file that came from
  // elsewhere.
  out.semantic_operations = normalize_pending_semantic_save_ops(out.semantic_operations);
  return PendingLoad::loaded;
}

// The pending record of this drive and file, left in the pending file until the
// version it goes into is saved (settle_pending_record): a stale record is deleted,
// another file's left in place.
std::optional<history::PendingSemanticSaveOps> read_pending_record(const AppState& state, std::string_view drive_id,
                                                                  std::string_view file_name) {
  auto path = pending_file_path(state.root);
  if (!path) return std::nullopt;
  // Held over the load, the age check and the delete, so the stale record judged here cannot be
  // swapped for a newly stored one before it is removed.
  std::lock_guard guard(pending_save_ops_file_mutex());
  history::PendingSemanticSaveOps record;
  if (load_pending_record(state.root, *path, record) != PendingLoad::loaded) return std::nullopt;
  // Age is checked before the names, so a stale record goes whichever file is being saved.
  if (!pending_record_is_fresh(state, record.prepared_at_ms)) {
    remove_quietly(*path);
    return std::nullopt;
  }
  if (trim_unicode_whitespace(record.drive_id) != trim_unicode_whitespace(drive_id) ||
      record.file_name != file_name)
    return std::nullopt;
  return record;
}

// Once the version holding them is saved: deletes the pending file when it still holds
// the record that was read (a record stored since, for a later save, stays).
void settle_pending_record(const AppState& state, const PendingSaveOpsApplied& applied) {
  auto path = pending_file_path(state.root);
  if (!path) return;
  std::lock_guard guard(pending_save_ops_file_mutex());
  history::PendingSemanticSaveOps record;
  // The lock was released while the history was saved, so the file is loaded again instead of
  // trusting the earlier read. Age is not checked: a record that went stale during the save is
  // still deleted.
  if (load_pending_record(state.root, *path, record) != PendingLoad::loaded) return;
  // If the record applied was prepared at 5000 and another was stored at 6000 in the meantime, the
  // times differ and the newer one stays.
  if (record.prepared_at_ms != applied.prepared_at_ms ||
      trim_unicode_whitespace(record.drive_id) != trim_unicode_whitespace(applied.drive_id) ||
      record.file_name != applied.file_name)
    return;
  remove_quietly(*path);
}

}  // namespace

bool semantic_operations_read_prior(std::string_view file_name) {
  return analysis::is_text_comparable_file(file_name) || analysis::is_timeline_compare_file(file_name);
}

std::optional<SemanticOperations> compute_semantic_operations(std::string_view file_name,
                                                              std::string_view new_content,
                                                              std::optional<SemanticOperations> gathered,
                                                              const std::optional<std::string>& prior) {
  if (!prior) return gathered;
  // The text comparison is merged first and the timeline comparison in front of its result, so the
  // second call sees the first one's operations as part of the existing list.
  auto list = merge_in_front(std::move(gathered), analysis::text_change_operations(file_name, *prior, new_content));
  return merge_in_front(std::move(list), analysis::timeline_change_operations(file_name, *prior, new_content));
}

SemanticOperations normalize_pending_semantic_save_ops(const SemanticOperations& ops) {
  SemanticOperations kept;
  for (const auto& op : ops) {
    // The limit counts operations kept, not operations looked at: ten rejected entries followed by
    // 256 good ones still yield all 256, while of 300 good ones the last 44 are dropped.
    if (kept.size() >= kMaxPendingOps) break;
    if (!op.is_object()) continue;
    if (!history::is_semantic_change_op(op) && !analysis::psd::is_adapter_hint_operation(op)) continue;
    // An operation that is too long is left out whole, never cut, and the ones after it are still
    // considered.
    if (op.dump().size() > kMaxPendingOpBytes) continue;
    kept.push_back(op);
  }
  return kept;
}

IoStatus clear_pending_semantic_save_ops(const std::filesystem::path& data_root) {
  auto path = resolve_data_path(data_root, history::kPendingSemanticSaveOpsRel);
  if (!path.ok()) return std::move(path).take_failure();
  std::error_code ec;
  // The link itself is examined, so a link whose target is gone still counts as present and is
  // removed.
  if (!std::filesystem::exists(std::filesystem::symlink_status(*path, ec))) return {};
  // remove also returns false, without an error, when the file vanished after the check above;
  // only a real error is reported.
  if (!std::filesystem::remove(*path, ec) && ec) return failure(IoError::from_errno(ec.value()));
  return {};
}

IoStatus store_pending_semantic_save_ops(const AppState& state, std::string_view drive_id,
                                         std::string_view file_name, const SemanticOperations& ops) {
  history::PendingSemanticSaveOps record;
  record.semantic_operations = normalize_pending_semantic_save_ops(ops);
  std::lock_guard guard(pending_save_ops_file_mutex());
  // There is one record for all files, so storing nothing usable also drops an earlier record,
  // even one of another file.
  if (record.semantic_operations.empty()) return clear_pending_semantic_save_ops(state.root);
  record.drive_id = std::string(trim_unicode_whitespace(drive_id));
  record.file_name = std::string(file_name);
  // The time is taken under the lock and serves twice: for the age check and for recognising the
  // record after the save.
  record.prepared_at_ms = unix_ms_from(state.services->clock->wall_now());
  return write_json_atomic(state.root, history::kPendingSemanticSaveOpsRel, record);
}

namespace {

// Moves `record`'s operations into the version `version_id` of `doc`; the count of the
// version's operations then, none when the document has no such version.
std::optional<size_t> merge_record_into(history::LocalHistory& doc, std::string_view file_name,
                                        std::string_view version_id, history::PendingSemanticSaveOps record) {
  history::LocalHistoryVersion* version = nullptr;
  // The loop runs to the end, so if an id occurred twice the last version with it would be used.
  // The pointer stays valid because the vector is not resized below.
  for (auto& v : doc.versions)
    if (v.id == version_id) version = &v;
  if (version == nullptr) return std::nullopt;
  std::optional<SemanticOperations> existing;
  if (version->semantic_operations) existing = *version->semantic_operations;
  auto merged = history::merge_semantic_operations(std::move(record.semantic_operations), std::move(existing));
  if (merged) version->semantic_operations = std::move(*merged);
  else version->semantic_operations.reset();
  // Runs after the operations are in place, so the mode is inferred from a version that already
  // holds the merged list.
  history::version_infer_semantic_mode(file_name, *version);
  // Zero means the version was found but ended up without operations; no value means there was no
  // such version. Callers must test the optional, not the number.
  return version->semantic_operations ? version->semantic_operations->size() : 0;
}

}  // namespace

void pending_semantic_save_ops_commit(const AppState& state, std::string_view drive_id, std::string_view file_name,
                                      std::string_view version_id, const history::HistoryStoragePoolsConfig& pools) {
  auto record = read_pending_record(state, drive_id, file_name);
  if (!record || record->semantic_operations.empty()) return;
  // The identity is copied now because the record is moved from below; the 0 is a placeholder, the
  // real count being passed at the end.
  const PendingSaveOpsApplied applied{0, record->prepared_at_ms, record->drive_id, record->file_name};
  std::optional<size_t> op_count;
  {
    // The handle lives only in this block, so it is closed before the pending file is locked again
    // and the activity is logged.
    auto history = history::FileHistory::open_for_write(state, drive_id, history::FileKey::of(file_name));
    if (!history.ok() || !history->existed()) return;
    op_count = merge_record_into(history->edit(), file_name, version_id, std::move(*record));
    // Without the version nothing was changed, so the handle is dropped uncommitted and the record
    // stays.
    if (!op_count) return;
    if (!history->commit(pools).ok()) return;  // the record stays for the next save
  }
  finish_pending_semantic_save_ops(state, drive_id, file_name, version_id, {*op_count, applied.prepared_at_ms,
                                                                           applied.drive_id, applied.file_name});
}

std::optional<PendingSaveOpsApplied> apply_pending_semantic_save_ops(const AppState& state,
                                                                     history::FileHistory& history,
                                                                     std::string_view drive_id,
                                                                     std::string_view file_name,
                                                                     std::string_view version_id) {
  auto record = read_pending_record(state, drive_id, file_name);
  // A record left with no operations after normalising is not applied, and it stays in the file
  // until it is replaced or goes stale.
  if (!record || record->semantic_operations.empty()) return std::nullopt;
  PendingSaveOpsApplied applied{0, record->prepared_at_ms, record->drive_id, record->file_name};
  // The merge is only in the handle's document so far. The caller must commit it and, if that
  // fails, discard the returned value without calling finish_pending_semantic_save_ops.
  auto count = merge_record_into(history.edit(), file_name, version_id, std::move(*record));
  if (!count) return std::nullopt;
  applied.op_count = *count;
  return applied;
}

void commit_pending_semantic_save_ops_now(const AppState& state, std::string_view drive_id,
                                         std::string_view file_name) {
  const history::HistoryStoragePoolsConfig pools = history::load_history_storage_pools_config(state.root);
  std::optional<PendingSaveOpsApplied> applied;
  std::string version_id;
  {
    auto history = history::FileHistory::open_for_write(state, drive_id, history::FileKey::of(file_name));
    // The check for an empty version list also guarantees that the search below finds a version,
    // which the dereference of its result relies on.
    if (!history.ok() || !history->existed() || history->doc().versions.empty()) return;
    // The newest version: the greatest timestampMs, the last of equal ones.
    const history::LocalHistoryVersion* newest = nullptr;
    // With times 10, 30, 30 and 20 this picks the third version, because >= lets a later equal
    // time win.
    for (const auto& v : history->doc().versions)
      if (!newest || v.timestamp_ms >= newest->timestamp_ms) newest = &v;
    // Copied out because the pointer into the document is of no use once the handle closes, and
    // the id is still needed for the log.
    version_id = newest->id;
    applied = apply_pending_semantic_save_ops(state, *history, drive_id, file_name, version_id);
    if (!applied || !history->commit(pools).ok()) return;  // the record stays for the next save
  }
  finish_pending_semantic_save_ops(state, drive_id, file_name, version_id, *applied);
}

void finish_pending_semantic_save_ops(const AppState& state, std::string_view drive_id, std::string_view file_name,
                                      std::string_view version_id, const PendingSaveOpsApplied& applied) {
  // The event is logged whether or not the record was deleted here: a newer record left in the
  // file does not undo the saved merge.
  settle_pending_record(state, applied);
  log_semantic_save_ops_commit(state, drive_id, file_name, version_id, applied.op_count);
}

// explicitOpCount is the version's whole operation count after the merge, including operations it
// had before, not just those the pending record brought.
void log_semantic_save_ops_commit(const AppState& state, std::string_view drive_id, std::string_view file_name,
                                  std::string_view version_id, size_t op_count) {
  activity_log_append_best_effort(state.root, "history.semantic_save_ops_commit",
                                  {{"driveId", drive_id},
                                   {"fileName", file_name},
                                   {"historyEventId", version_id},
                                   {"explicitOpCount", op_count}});
}

}  // namespace kelvo::capture
