/*
 * Reduces a history document to digests and later tells from them what a save changed. A print is
 * built whole by `of`, or by with_added, which digests the new versions and carries the rest over
 * by id. history_document_changes then sets two prints against each other through a hash table of
 * first positions, giving the written ids, the removed ids and whether stored files were released.
 * The ids lie end to end in one string, whose list of offsets must grow in step with the digests.
 */
#include "history/documents/document_print.h"

#include <functional>
#include <unordered_set>
#include <utility>

#include "base/record_kit/record_digest.h"

namespace kelvo::history {
namespace {

// Must name the same fields as local_history_head: one copied there but not compared here would
// change unnoticed, and one compared here but not copied there could make a document differ from
// its own print.
bool same_fields_but_versions(const LocalHistory& head, const LocalHistory& doc) {
  return head.v == doc.v && head.drive_id == doc.drive_id && head.file_name == doc.file_name &&
         head.active_branch_id == doc.active_branch_id && head.branches == doc.branches &&
         head.thumb_frame_w == doc.thumb_frame_w && head.thumb_frame_h == doc.thumb_frame_h;
}

// The first version of each id of a print: an open-addressed table of positions.
class PrintedFirstOfId {
 public:
  explicit PrintedFirstOfId(const HistoryDocumentPrint& print) : print_(print) {
    // Doubling from 16 keeps the size a power of two, which the masks in start_of and next need,
    // and at least twice the count: 9 versions need 18 and get 32. With half the slots or more
    // empty, a probe for an unknown id is sure to reach an empty one and stop.
    size_t slots = 16;
    while (slots < print.size() * 2) slots <<= 1;
    slots_.assign(slots, kNone);
    for (size_t i = 0; i < print.size(); ++i) {
      for (size_t s = start_of(print.id(i));; s = next(s)) {
        if (slots_[s] == kNone) {
          slots_[s] = i;
          break;
        }
        if (print.id(slots_[s]) == print.id(i)) break;  // a later entry of an id
      }
    }
  }
  static constexpr size_t kNone = static_cast<size_t>(-1);
  // The position of the first version with `id`, or kNone.
  size_t find(std::string_view id) const {
    for (size_t s = start_of(id);; s = next(s)) {
      if (slots_[s] == kNone) return kNone;
      if (print_.id(slots_[s]) == id) return slots_[s];
    }
  }

 private:
  size_t start_of(std::string_view id) const { return std::hash<std::string_view>{}(id) & (slots_.size() - 1); }
  size_t next(size_t s) const { return (s + 1) & (slots_.size() - 1); }

  // Held by reference, so the print must outlive the table.
  const HistoryDocumentPrint& print_;
  std::vector<size_t> slots_;
};

}  // namespace

LocalHistory local_history_head(const LocalHistory& doc) {
  LocalHistory head;
  head.v = doc.v;
  head.drive_id = doc.drive_id;
  head.file_name = doc.file_name;
  head.active_branch_id = doc.active_branch_id;
  head.branches = doc.branches;
  head.thumb_frame_w = doc.thumb_frame_w;
  head.thumb_frame_h = doc.thumb_frame_h;
  return head;
}

HistoryVersionPrint history_version_print(const LocalHistoryVersion& v, std::string& scratch) {
  HistoryVersionPrint print;
  print.record = kit::record_digest(v, scratch);
  // The stored files: the snapshot (or manifest), the thumbnail and the pool they lie
  // in (a high-quality thumbnail is named by the id, which the record digest holds).
  kit::digest_detail::Bytes files(scratch);
  kit::digest_detail::add_value(files, v.snapshot_rel);
  kit::digest_detail::add_value(files, v.thumb_rel);
  kit::digest_detail::add_value(files, v.storage_pool_id);
  kit::digest_detail::add_value(files, v.storage);
  print.files = siphash13(files.bytes());
  return print;
}

HistoryDocumentPrint HistoryDocumentPrint::of(const LocalHistory& doc) {
  HistoryDocumentPrint out;
  out.head_ = local_history_head(doc);
  size_t id_bytes = 0;
  for (const LocalHistoryVersion& v : doc.versions) id_bytes += v.id.size();
  out.ids_.reserve(id_bytes);
  out.id_begin_.reserve(doc.versions.size() + 1);
  out.prints_.reserve(doc.versions.size());
  std::string scratch;
  for (const LocalHistoryVersion& v : doc.versions) {
    out.ids_.append(v.id);
    // id_begin_ already holds 0, so pushing the end after each append leaves one offset more than
    // versions: ids "ab" and "cde" give 0, 2, 5, and id(1) reads 3 characters from 2.
    out.id_begin_.push_back(out.ids_.size());
    out.prints_.push_back(history_version_print(v, scratch));
  }
  return out;
}

bool HistoryDocumentPrint::fields_match(const LocalHistory& doc) const { return same_fields_but_versions(head_, doc); }

bool HistoryDocumentPrint::matches(const LocalHistory& doc) const {
  // The count comes first because the loop below indexes doc.versions by the print's own size.
  if (doc.versions.size() != prints_.size() || !same_fields_but_versions(head_, doc)) return false;
  std::string scratch;
  for (size_t i = 0; i < prints_.size(); ++i) {
    const LocalHistoryVersion& v = doc.versions[i];
    if (v.id != id(i) || kit::record_digest(v, scratch) != prints_[i].record) return false;
  }
  return true;
}

std::optional<HistoryDocumentPrint> HistoryDocumentPrint::with_added(const HistoryDocumentPrint& before,
                                                                     const LocalHistory& doc,
                                                                     std::span<const size_t> added) {
  if (doc.versions.size() != before.size() + added.size()) return std::nullopt;
  HistoryDocumentPrint out;
  out.head_ = local_history_head(doc);
  out.ids_.reserve(before.ids_.size() + 64 * added.size());
  out.id_begin_.reserve(doc.versions.size() + 1);
  out.prints_.reserve(doc.versions.size());
  std::string scratch;
  size_t next_added = 0;
  size_t j = 0;  // the next version of `before`
  for (size_t i = 0; i < doc.versions.size(); ++i) {
    const LocalHistoryVersion& v = doc.versions[i];
    // With before A, B, doc A, X, B and added {1}: A is carried over, X digested, B carried over,
    // ending at next_added 1 and j 2. A position out of order or repeated holds next_added back,
    // so the versions run past the end of before or meet a wrong id, and the result is none.
    if (next_added < added.size() && added[next_added] == i) {
      ++next_added;
      out.prints_.push_back(history_version_print(v, scratch));
    } else {
      if (j == before.size() || before.id(j) != v.id) return std::nullopt;
      // The old digests are reused on the strength of the id alone, so the caller must know that
      // no carried-over record has changed.
      out.prints_.push_back(before.at(j++));
    }
    out.ids_.append(v.id);
    out.id_begin_.push_back(out.ids_.size());
  }
  if (next_added != added.size() || j != before.size()) return std::nullopt;
  return out;
}

HistoryDocumentChanges history_document_changes_of_added(const LocalHistory& doc, std::span<const size_t> added) {
  HistoryDocumentChanges changes;
  changes.written_version_ids.reserve(added.size());
  for (const size_t i : added) changes.written_version_ids.push_back(doc.versions[i].id);
  return changes;
}

HistoryDocumentChanges history_document_changes(const HistoryDocumentPrint& before, const HistoryDocumentPrint& after) {
  // As history_document_changes of the documents: each id of the loaded document by
  // its first entry, met once in the written document or counted as removed.
  const PrintedFirstOfId loaded(before);
  std::vector<char> met(before.size(), 0);
  HistoryDocumentChanges changes;
  std::unordered_set<std::string_view> added;  // the ids only the written document holds
  for (size_t j = 0; j < after.size(); ++j) {
    const std::string_view id = after.id(j);
    const size_t was = loaded.find(id);
    // True from an id's second entry in `after` on: the set refuses a repeated new id, and met,
    // indexed by first position in `before`, already holds 1 for a known one.
    const bool again = was == PrintedFirstOfId::kNone ? !added.insert(id).second : std::exchange(met[was], 1) != 0;
    if (again) {
      // A second entry of one id is not compared: its files are not known to be kept.
      changes.stored_files_released = true;
      continue;
    }
    if (was != PrintedFirstOfId::kNone && before.at(was).record == after.at(j).record) continue;
    changes.written_version_ids.emplace_back(id);
    // A new id releases nothing, and neither does a changed record whose files digest stayed the
    // same.
    if (was != PrintedFirstOfId::kNone && before.at(was).files != after.at(j).files) changes.stored_files_released = true;
  }
  for (size_t i = 0; i < before.size(); ++i) {
    // The ids of `before` are all in the table, so `first` is never kNone. Marking it met reports
    // a repeated id once: before A, B, B and after A give one removal of B.
    const size_t first = loaded.find(before.id(i));
    if (std::exchange(met[first], 1) != 0) continue;
    changes.removed_version_ids.emplace_back(before.id(i));
    changes.stored_files_released = true;
  }
  return changes;
}

}  // namespace kelvo::history
