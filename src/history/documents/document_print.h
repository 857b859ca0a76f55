// What a history document was, kept without a copy of it: its fields but the versions,
// and of each version its id and two digests (record_digest.h), of the whole record
// and of the stored files it refers to.
//
// A save compares the document it writes with the one it loaded, version by version
// (history_document_changes). For a history of tens of thousands of versions a copy of
// the loaded document costs more than the rest of the save; the print holds what the
// comparison needs, in a few flat arrays. The write handle (file_history.h) takes one
// before its first edit, keeps the one of what it saved, and the kept documents
// (kept_documents.h) keep it beside the document, so a save of a long history takes no
// print of what it loaded either.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "history/hooks/archive_hooks.h"
#include "history/records/local_history_document.h"

namespace kelvo::history {

// One version's digests.
struct HistoryVersionPrint {
  uint64_t record = 0;  // every field of the version
  uint64_t files = 0;   // its snapshot, thumbnail, pool and storage (what its stored files are)
  bool operator==(const HistoryVersionPrint&) const = default;
};

class HistoryDocumentPrint {
 public:
  // The print of a document of nothing: no fields set, no versions.
  HistoryDocumentPrint() = default;
  // The print of `doc` (one pass over its versions, no copy of them).
  static HistoryDocumentPrint of(const LocalHistory& doc);

  size_t size() const { return prints_.size(); }
  // The id of the i-th version, as stored.
  std::string_view id(size_t i) const {
    return std::string_view(ids_).substr(id_begin_[i], id_begin_[i + 1] - id_begin_[i]);
  }
  const HistoryVersionPrint& at(size_t i) const { return prints_[i]; }
  // The document's fields but its versions (its versions empty).
  const LocalHistory& head() const { return head_; }

  // Whether `doc` is the printed document: the same fields and, in the same order,
  // versions of the same digests. Stops at the first difference (a different count at
  // once).
  bool matches(const LocalHistory& doc) const;
  // Whether `doc`'s fields but its versions are the printed document's.
  bool fields_match(const LocalHistory& doc) const;

  // The print of `doc` when it is the document printed in `before` with versions
  // added at the positions `added` (ascending) and its fields but the versions
  // changed: the added versions printed, every other taken from `before` without a
  // digest. None when the versions not added are not, by id and in order, those of
  // `before` (then the document is printed whole).
  static std::optional<HistoryDocumentPrint> with_added(const HistoryDocumentPrint& before, const LocalHistory& doc,
                                                        std::span<const size_t> added);

 private:
  LocalHistory head_;
  std::string ids_;                 // every id, one after the other
  std::vector<size_t> id_begin_{0};  // where each id begins in ids_, and the end
  std::vector<HistoryVersionPrint> prints_;
};

// The fields of `doc` but its versions (its head).
LocalHistory local_history_head(const LocalHistory& doc);

// The digests of one version; `scratch` as for kit::record_digest.
HistoryVersionPrint history_version_print(const LocalHistoryVersion& version, std::string& scratch);

// history_document_changes (archive_hooks.h) between the documents `before` and `after`
// printed: the same changes, compared by the versions' digests instead of their records.
HistoryDocumentChanges history_document_changes(const HistoryDocumentPrint& before, const HistoryDocumentPrint& after);

// The same changes when `doc` is the document printed in `before` with versions added
// under new ids at the positions `added` (ascending): those versions written, nothing
// removed, no stored file released.
HistoryDocumentChanges history_document_changes_of_added(const LocalHistory& doc, std::span<const size_t> added);

}  // namespace kelvo::history
