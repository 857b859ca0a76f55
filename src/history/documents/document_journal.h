// The journal beside a long history document: the saves since its last whole write.
//
// A history of tens of thousands of versions written whole at every save spends most
// of the save serialising and writing versions that did not change. A document with at
// least history_journal_min_versions() versions is therefore stored as its base file
// (history.json, written whole as before) and a journal beside it
// (history.json.journal) of the saves made since: one line per save, each line the
// document's fields but its versions, the versions the save wrote, the ids of those it
// removed. The stored document is the base with every line applied in order.
//
// The journal's first line names its base: its length and its SipHash-1-3; a journal
// whose first line does not name the base beside it (written for another base, by a
// save that stopped between its two writes, or copied apart) is ignored whole, so a
// whole write never needs the journal removed first. A line without its end, or one
// that does not read as an entry, is skipped (an append that stopped half-way: its save
// failed, and no save followed it that had seen it); an append never follows a line
// without its end (the save writes the document whole instead), so no later line is
// joined to it.
//
// A save appends its line when the journal names the base, ends with a whole line, and
// stays below a quarter of the base (at least kHistoryJournalMinBudget) and, with the
// base, below the write limit (document_size_limit.h); and when the saved document's
// versions are the loaded ones with the removed taken out, the written ones in their
// places, and the new ones after them (the order the lines restore). Otherwise the save
// writes the document whole (history_document_write_whole), which folds the journal
// into the new base. Every copy of a history folder carries the journal with the base
// (both are files of the folder, and the journal names its base by content).
//
// Every reader goes through the loader (document_load.h), which adds the journal's
// text to the base's (history_journal_open, history_journal_text_from) and applies it
// in the parse; writers go through the saver (document_persist.h) or
// history_document_write_whole.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/atomic_file.h"
#include "base/file_stamp.h"
#include "base/io_error.h"
#include "base/unique_fd.h"
#include "history/documents/document_print.h"
#include "history/hooks/archive_hooks.h"
#include "history/records/local_history_document.h"

namespace kelvo::history {

// The journal's file beside the document at `document`: its name with ".journal" added.
std::filesystem::path history_journal_path(const std::filesystem::path& document);

// A journal may always grow to this many bytes, whatever its base's size (1 MiB).
inline constexpr uint64_t kHistoryJournalMinBudget = 1048576;

// The fewest versions a document has for its saves to go to a journal (1000 unless a
// test set another); smaller documents are always written whole, with no journal.
size_t history_journal_min_versions();
// Test seam: the fewest versions for a journal in this process (0: back to 1000).
void history_journal_set_min_versions_for_testing(size_t versions);

// The text a journal beside `document` continues, as its first line names it: its
// SipHash-1-3 (16 hex digits) and its length; none without a journal or with a first
// line that is not a header.
struct HistoryJournalBase {
  std::string hash;
  uint64_t bytes = 0;
  bool operator==(const HistoryJournalBase&) const = default;
};
std::optional<HistoryJournalBase> history_journal_named_base(const std::filesystem::path& document);
// The same of the document "history.json" in the open history folder `folder_fd`, its
// journal opened beneath it without following a link.
std::optional<HistoryJournalBase> history_journal_named_base_in(int folder_fd);

// The stamp of a stored document: its base file's and its journal's (none without one).
// Every save changes one of them.
struct HistoryDocumentStamp {
  FileStamp base;
  std::optional<FileStamp> journal;
  bool operator==(const HistoryDocumentStamp&) const = default;
};
// The stamp of the document at `document`, now; none when the base cannot be examined.
std::optional<HistoryDocumentStamp> history_document_stamp_at(const std::filesystem::path& document);
// The same of the document "history.json" in the open history folder `folder_fd` (a
// final link not followed: the link's own stamp, as at a path).
std::optional<HistoryDocumentStamp> history_document_stamp_in(int folder_fd);

// What the loader adds to the text `base` read from `document`: the journal's entries
// after a separator (a NUL byte and "journal"), when its journal names that base;
// empty otherwise (no journal, one for another base, one that cannot be read). In two
// steps, for a reader that has not read the base yet: the journal is opened first (an
// invalid descriptor when there is none), then the base read, then its text taken from
// the journal opened. A fold in between replaces the journal's file: the one held then
// names the old base, so the new base read is taken alone, and the old base is taken
// with its own journal; a reader never pairs a base with a journal of another.
UniqueFd history_journal_open(const std::filesystem::path& document);
std::string history_journal_text_from(const UniqueFd& fd, std::string_view base);

// The base part of a text as the loader reads it (up to the journal's separator, all of
// it when there is none), and the journal's entries after it (empty when none).
std::string_view history_text_base(std::string_view text);
std::string_view history_text_journal(std::string_view text);
// Both parts, the text searched once for the separator.
struct HistoryTextParts {
  std::string_view base;
  std::string_view journal;
};
HistoryTextParts history_text_parts(std::string_view text);

// Applies the journal entries `entries` (history_text_journal) to `doc`, parsed from the
// base, in order; lines that do not read as an entry are skipped. The number of lines
// applied.
// With `version_bytes`, for a holder that counts the document's memory: when the
// versions were changed where they lie (at most one line names versions), `known` and
// the change in the sum of their records' kit::owned_bytes (the records replaced,
// dropped and added; not the list's own block) go there; otherwise `known` is false.
// When `known`, the ids of the versions the lines added (new in the document), replaced
// (written over a version it held) and dropped (taken out of it) go there too, each once
// in each list (an id dropped and written again is both dropped and added). While the
// records dropped and replaced number at most kJournalRecordsKeptBefore, `before` holds
// each as it was before the lines (`before_kept`; a reader that derives what the
// change made of them compares them with what the lines wrote).
inline constexpr size_t kJournalRecordsKeptBefore = 16;
struct JournalVersionBytes {
  bool known = false;
  int64_t change = 0;
  std::vector<std::string> added;
  std::vector<std::string> replaced;
  std::vector<std::string> dropped;
  bool before_kept = false;
  std::vector<LocalHistoryVersion> before;
};
size_t history_journal_apply(std::string_view entries, LocalHistory& doc,
                             JournalVersionBytes* version_bytes = nullptr);

// Appends the save from the document printed as `as_loaded` (document_print.h) to
// `doc` (normalised and checked, `changes` what history_document_changes gives
// between them) to the journal of the document at
// `document`, synced as `durability` says. True when the line was appended; false when
// the save must write the document whole instead (see the header), nothing written.
// Fails with the append's or the sync's failure, the journal cut back to where it was.
//
// `hidden_versions`: for a document known by its newest versions only (its summary,
// document_summary.h), how many stored versions follow the last of `doc`'s, none of
// them in `doc` or `as_loaded` and each strictly older than every one of them. The
// document's true count is then doc.versions.size() + hidden_versions, and a new
// version with no version of `doc` after it is refused (false, nothing written): its
// place among the versions not held is not known. False never asks such a caller to
// write its partial document whole: it loads the whole document and saves that.
IoResult<bool> history_journal_append(const std::filesystem::path& document, const HistoryDocumentPrint& as_loaded,
                                      const LocalHistory& doc, const HistoryDocumentChanges& changes,
                                      Durability durability, size_t hidden_versions = 0);

// Writes the document's whole text `text` (of a document of `versions` versions) at
// `document`, so that the stored document is that text: the base is replaced atomically
// (unless it already is `text`), then the journal is started afresh naming it (for a
// document of at least history_journal_min_versions() versions) or removed. A stop
// between the two leaves a journal that names the old base, and is ignored.
IoStatus history_document_write_whole(const std::filesystem::path& document, std::string_view text, size_t versions,
                                      Durability durability);

// Removes the journal of the document at `document` (none counts as removed).
IoStatus history_journal_remove(const std::filesystem::path& document);

}  // namespace kelvo::history
