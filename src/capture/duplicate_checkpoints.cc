/*
 * Finds out whether a checkpoint's content is already held by the file's history and answers with
 * a recent item when it is. The two head checks compare the content with the active branch's head
 * through branch_head_with_content and get their item from duplicate_answer; one accepts a head of
 * limited age, the other a head of any age unless a merge is pending. The late check instead
 * starts from an item with a version id of its own and searches for a previous one. Each check has
 * a form that takes the caller's document and a form that loads it. An empty optional means no
 * duplicate; the head checks return an error just when the index cannot be loaded.
 */
#include "capture/duplicate_checkpoints.h"

#include <algorithm>

#include "base/clock.h"
#include "base/text.h"
#include "base/utf8.h"
#include "capture/capture_index_session.h"
#include "capture/checkpoint_decisions.h"
#include "history/branches/branch_ids.h"
#include "base/sha256.h"
#include "history/chunks/version_content.h"
#include "history/documents/file_history.h"
#include "history/index/history_index_file.h"
#include "history/index/history_index_rebuild.h"
#include "history/versions/version_prior_content.h"

namespace kelvo::capture {
namespace {

using history::LocalHistoryVersion;
using history::RecentFileItem;

// Age of `timestamp_ms` by state's wall clock; 0 for a time in the future or a clock
// before 1970.
uint64_t duplicate_age_ms(const AppState& state, uint64_t timestamp_ms) {
  const auto now = state.services->clock->wall_now();
  // Tested while the count is still signed, before the time is turned into unsigned milliseconds.
  if (now.time_since_epoch().count() < 0) return 0;
  const uint64_t now_ms = unix_ms_from(now);
  // The comparison guards the unsigned subtraction. With now 5000 and a timestamp of 7000 the
  // difference would wrap to a huge age and put a fresh head outside the window; here it gives 0.
  // A timestamp of 2000 gives 3000.
  return now_ms > timestamp_ms ? now_ms - timestamp_ms : 0;
}

// What a duplicate of `head` (a version of `doc`) is answered with: the file's recent
// item of the index (the capture's `session`'s when given, else a fresh load); when the
// index keeps none of the file (it keeps the newest 5000 items of all files), the item
// that stands for the head itself.
IoResult<std::optional<RecentFileItem>> duplicate_answer(const AppState& state, const history::LocalHistory& doc,
                                                         const LocalHistoryVersion& head, std::string_view drive_id,
                                                         std::string_view file_name, CaptureIndexSession* session) {
  std::optional<RecentFileItem> indexed;
  if (session != nullptr) {
    // Held until the item has been copied into `indexed`, because the found pointer leads into the
    // session's own index.
    std::lock_guard<std::mutex> hold(session->mutex());
    auto index = session->index(unix_ms_from(state.services->clock->wall_now()));
    if (!index.ok()) return std::move(index).take_failure();
    if (const RecentFileItem* item = history_index_find_recent_item((*index)->recent, drive_id, file_name))
      indexed = *item;
  } else {
    // This index lives just to the end of the branch, so the item is copied out of it here as
    // well.
    auto index = history::history_index_load(state.root);
    if (!index.ok()) return std::move(index).take_failure();
    if (const RecentFileItem* item = history_index_find_recent_item(index->recent, drive_id, file_name))
      indexed = *item;
  }
  if (indexed) return indexed;
  // Reached when the index loaded but has no item for the file. The caller's drive id and file
  // name are put in before recent_item_from_version, so that call works on an item that already
  // bears them.
  RecentFileItem item = history::recent_item_of_document_version(doc, head);
  item.drive_id = std::string(drive_id);
  item.file_name = std::string(file_name);
  recent_item_from_version(doc, item);
  return std::optional<RecentFileItem>(std::move(item));
}

// The head of the file's active branch in `doc` when it holds the new content; none
// otherwise (also without a document).
std::optional<LocalHistoryVersion> branch_head_with_content(const AppState& state,
                                                            const history::HistoryStoragePoolsConfig& pools,
                                                            const history::LocalHistory* doc,
                                                            const CheckpointContentIdentity& identity) {
  // Without a hash nothing can match, so this ends before version_has_content, which may have to
  // read the stored content of a version that has no hash.
  if (!identity.content_hash || identity.content_hash->empty() || doc == nullptr) return std::nullopt;
  const LocalHistoryVersion* head = active_branch_head_version(*doc);
  if (!head || !version_has_content(state, pools, *head, identity)) return std::nullopt;
  // A copy, so the result stays valid after the document it came from is gone.
  return *head;
}

// A read handle of the file's document as it stands (file_history.h), none when it
// has none or it cannot be read.
std::optional<history::FileHistory> loaded_or_none(const AppState& state, std::string_view drive_id,
                                                   std::string_view file_name) {
  // A failed open and a file without a document look the same to the callers: no document, hence
  // no duplicate. The error itself is dropped.
  auto history = history::FileHistory::open_for_read(state, drive_id, history::FileKey::of(file_name));
  if (!history.ok() || !history->existed()) return std::nullopt;
  return std::move(history).value();
}

// The pointer leads into the handle, so the optional must outlive every use of it.
const history::LocalHistory* pointer_to(const std::optional<history::FileHistory>& history) {
  return history ? &history->newest() : nullptr;  // a read handle is whole
}

}  // namespace

const RecentFileItem* history_index_find_recent_item(const std::vector<RecentFileItem>& recent,
                                                     std::string_view drive_id, std::string_view file_name) {
  // Walks the whole list, so the items may be in any order. The result points into `recent` and is
  // null when the file has no item; it is valid only as long as that vector is unchanged.
  const RecentFileItem* best = nullptr;
  for (const auto& item : recent) {
    if (item.drive_id != drive_id || item.file_name != file_name) continue;
    // On equal times the later item in the list wins: with times 10, 30 and 30 the third is
    // returned.
    if (!best || item.timestamp_ms >= best->timestamp_ms) best = &item;
  }
  return best;
}

IoResult<std::optional<RecentFileItem>> duplicate_of_recent_head(const AppState& state,
                                                                 const history::HistoryStoragePoolsConfig& pools,
                                                                 const history::LocalHistory* doc,
                                                                 std::string_view drive_id, std::string_view file_name,
                                                                 const CheckpointContentIdentity& identity,
                                                                 CaptureIndexSession* session) {
  const auto head = branch_head_with_content(state, pools, doc, identity);
  // The window is open at its end: a head aged exactly kIdenticalContentWindowMs no longer counts,
  // one a millisecond younger does. The head is tested first, since its timestamp is read only
  // when there is one.
  if (!head || duplicate_age_ms(state, head->timestamp_ms) >= kIdenticalContentWindowMs) {
    return std::optional<RecentFileItem>{};
  }
  return duplicate_answer(state, *doc, *head, drive_id, file_name, session);
}

IoResult<std::optional<RecentFileItem>> duplicate_of_recent_head(const AppState& state,
                                                                 const history::HistoryStoragePoolsConfig& pools,
                                                                 std::string_view drive_id, std::string_view file_name,
                                                                 const CheckpointContentIdentity& identity) {
  // Tested here as well as in branch_head_with_content, so that a checkpoint without a hash does
  // not open the document at all.
  if (!identity.content_hash || identity.content_hash->empty()) return std::optional<RecentFileItem>{};
  // The loaded handle is a temporary that lives until the whole call has returned, which keeps the
  // pointer valid inside it. The answer is held by value and does not depend on it.
  return duplicate_of_recent_head(state, pools, pointer_to(loaded_or_none(state, drive_id, file_name)), drive_id,
                                  file_name, identity);
}

IoResult<std::optional<RecentFileItem>> duplicate_of_branch_head(const AppState& state,
                                                                 const history::HistoryStoragePoolsConfig& pools,
                                                                 const history::LocalHistory* doc,
                                                                 std::string_view drive_id, std::string_view file_name,
                                                                 const CheckpointContentIdentity& identity,
                                                                 bool merge_pending, CaptureIndexSession* session) {
  // While a merge is pending, equal content is not answered as a duplicate, so the checkpoint is
  // not folded into the branch head.
  if (merge_pending) return std::optional<RecentFileItem>{};
  const auto head = branch_head_with_content(state, pools, doc, identity);
  // Unlike duplicate_of_recent_head, the head's age is not asked: a head saved months ago still
  // answers.
  if (!head) return std::optional<RecentFileItem>{};
  return duplicate_answer(state, *doc, *head, drive_id, file_name, session);
}

IoResult<std::optional<RecentFileItem>> duplicate_of_branch_head(const AppState& state,
                                                                 const history::HistoryStoragePoolsConfig& pools,
                                                                 std::string_view drive_id, std::string_view file_name,
                                                                 const CheckpointContentIdentity& identity,
                                                                 bool merge_pending) {
  // Both reasons for an empty answer are known without the document, so they are settled before it
  // is loaded.
  if (merge_pending || !identity.content_hash || identity.content_hash->empty())
    return std::optional<RecentFileItem>{};
  return duplicate_of_branch_head(state, pools, pointer_to(loaded_or_none(state, drive_id, file_name)), drive_id,
                                  file_name, identity, merge_pending);
}

std::optional<RecentFileItem> late_auto_saved_duplicate(const AppState& state,
                                                        const history::HistoryStoragePoolsConfig& pools,
                                                        const std::vector<RecentFileItem>& recent,
                                                        const RecentFileItem& new_item,
                                                        const CheckpointContentIdentity& identity) {
  // Kept in a named variable, because the pointer handed on below leads into it.
  const auto doc = loaded_or_none(state, new_item.drive_id, new_item.file_name);
  return late_auto_saved_duplicate(state, pools, pointer_to(doc), recent, new_item, identity);
}

std::optional<RecentFileItem> late_auto_saved_duplicate(const AppState& state,
                                                        const history::HistoryStoragePoolsConfig& pools,
                                                        const history::LocalHistory* doc,
                                                        const std::vector<RecentFileItem>& recent,
                                                        const RecentFileItem& new_item,
                                                        const CheckpointContentIdentity& identity) {
  // Describes the new version to the search. The branch id is normalised first, and the size is
  // the item's own when it has one, else the size known for the checkpoint. The hash set here is a
  // first value that the stored version may replace below.
  DedupeCandidateQuery query{.drive_id = new_item.drive_id,
                             .file_name = new_item.file_name,
                             .new_version_id = new_item.id,
                             .branch_id = history::normalize_branch_id(new_item.branch_id),
                             .size = new_item.byte_length ? new_item.byte_length : identity.size,
                             .content_hash = identity.content_hash};
  if (doc == nullptr) return std::nullopt;
  // Looks for the new version by id. When the document does not hold it, the hash from `identity`
  // stays in the query.
  auto stored = std::find_if(doc->versions.begin(), doc->versions.end(),
                             [&](const LocalHistoryVersion& v) { return v.id == new_item.id; });
  // The stored version's own hash: none when its file changed while it was stored.
  if (stored != doc->versions.end()) {
    // The stored hash replaces the checkpoint's even when it is missing or blank, so the query
    // then goes out without a hash instead of with one that may not fit what was stored. " ab12 "
    // is searched for as "ab12", and "  " counts as none.
    query.content_hash = stored->content_hash && !is_blank(*stored->content_hash)
                             ? std::optional<std::string>(trim_unicode_whitespace(*stored->content_hash))
                             : std::nullopt;
  }
  return recent_item_find_previous_for_dedupe(state, pools, *doc, recent, query);
}

// Only builds the text; writing it to a log is left to the caller. Version "v7" with the error
// "busy" gives a line that ends in "id=v7: busy".
std::string late_duplicate_rollback_failure_line(std::string_view version_id, std::string_view error) {
  return "[history_store] late auto_saved dedupe: orphan rollback failed id=" + std::string(version_id) + ": " +
         std::string(error);
}

}  // namespace kelvo::capture
